// The data of a node: one data block, or an XBLOCK / XXBLOCK tree of them.
//
// A DataTree reads the tree lazily: it holds the top block's ids and at most
// one XBLOCK's ids at a time, so a stream of any size costs a few KiB. The
// Ndb must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mapi/pst/ndb/ndb.h"

namespace vnex::pst {

class DataTree {
 public:
  DataTree() = default;
  // Opens the tree whose top block is bid (0: an empty stream).
  static Result<DataTree> Open(Ndb& ndb, Bid bid);

  // The bytes of the stream, as the tree's head states them.
  uint64_t size() const { return mSize; }
  // How many data blocks hold the stream.
  size_t blockCount() const { return mLeafCount; }
  // Data block i (0 <= i < blockCount()), decoded.
  Result<BlockData> Block(size_t i);
  // Data block i still encoded, with its id (see Ndb::ReadRawBlock).
  Result<std::pair<BlockData, Bid>> RawBlock(size_t i, CacheUse use = CacheUse::kCache);

  // Calls sink with each block's bytes in order; checks the total.
  Result<void> Stream(const std::function<Result<void>(std::string_view)>& sink);
  // The whole stream; an error when it is larger than limit bytes.
  Result<std::string> ReadAll(size_t limit);

 private:
  Result<void> LoadX(size_t x);
  Result<Bid> LeafId(size_t i);

  Ndb* mNdb = nullptr;
  uint64_t mSize = 0;
  int mLevel = 0;          // 0: one data block, 1: XBLOCK, 2: XXBLOCK
  Bid mSingle = 0;
  BlockEntry mSingleEntry;  // its index entry
  size_t mLeafCount = 0;
  std::vector<Bid> mTop;   // level 1: leaves; level 2: XBLOCKs
  std::vector<size_t> mFirstLeaf;  // level 2: first leaf index of each XBLOCK loaded so far
  size_t mLoadedX = SIZE_MAX;
  std::vector<Bid> mLeaves;        // level 2: the leaves of XBLOCK mLoadedX
};

}  // namespace vnex::pst
