// The heap-on-node: small allocations (HIDs) inside a node's data blocks.
//
// A Heap keeps its DataTree (and so a pointer to the Ndb, which must outlive
// it); blocks are read on demand through the Ndb's cache.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mapi/pst/ndb/data_tree.h"

namespace vnex::pst {

class Heap {
 public:
  Heap() = default;
  // Opens the heap in the node data at bidData. clientSig 0 accepts any
  // client. use: for the first block, which the heap keeps.
  static Result<Heap> Open(Ndb& ndb, Bid bidData, uint8_t clientSig, CacheUse use = CacheUse::kCache);

  uint8_t clientSig() const { return mClientSig; }
  uint32_t userRoot() const { return mUserRoot; }
  // The bytes of the heap's blocks: a bound on what it can hold.
  uint64_t byteSize() const { return mData.size(); }
  // The bytes of allocation hid (hid 0: empty). Only the bytes asked for
  // are decoded: a scan reads a few properties of blocks that hold bodies.
  Result<std::string> Get(uint32_t hid);
  // As Get, without a copy: the bytes in the heap's block, or for an
  // encoded file in a buffer the heap reuses. Valid until the heap is used
  // again (or moved).
  Result<std::string_view> View(uint32_t hid);

 private:
  Result<std::pair<BlockData, Bid>> BlockAt(size_t i);

  DataTree mData;
  // The block read last: a context's items mostly share one block.
  size_t mLastIndex = SIZE_MAX;
  std::pair<BlockData, Bid> mLast;
  std::string mDecoded;  // what View decoded last
  uint8_t mCrypt = 0;
  uint8_t mClientSig = 0;
  uint32_t mUserRoot = 0;
};

// An HNID names a heap allocation when its low five bits are zero, else a sub-node.
inline bool IsHid(uint32_t hnid) { return (hnid & 0x1F) == 0; }

}  // namespace vnex::pst
