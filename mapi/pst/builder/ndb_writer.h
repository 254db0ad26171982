// Writes the node database of a new Unicode PST file: blocks and data trees,
// sub-node blocks, the node and block B-trees, the allocation maps and the
// header. Used by PstBuilder; it knows nothing of folders or messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mapi/pst/ndb/ids.h"
#include "mapi/pst/ndb/ndb.h"
#include "mapi/pst/ndb/subnodes.h"
#include "platform/base/result.h"

namespace vnex::pst {

// Writes blocks and the trees made of them; what a block costs and where it
// goes is the subclass's (a new file, or a transaction on an open one).
class BlockWriter {
 public:
  virtual ~BlockWriter() = default;
  // Writes data as one data block or as an XBLOCK/XXBLOCK tree of them and
  // returns the id to put in a node or sub-node entry (0 for no data).
  Result<Bid> WriteStream(std::string_view data);
  // As WriteStream, with the data blocks given (each at most 8176 bytes):
  // heaps and row matrices must keep their own block boundaries.
  Result<Bid> WriteChunks(const std::vector<std::string_view>& chunks);
  // Writes the sub-node blocks for entries (sorted here) and returns the id
  // to use as bidSub (0 when there are none).
  Result<Bid> WriteSubnodes(std::vector<SubnodeEntry> entries);
  // Writes one block (encoded here unless internal) and returns its id.
  virtual Result<Bid> WriteBlock(std::string_view data, bool internal) = 0;
  // The file's form: ANSI files have 32-bit ids and blocks of up to 8180 bytes.
  virtual bool ansiFormat() const { return false; }
  size_t maxBlockData() const { return ansiFormat() ? 8180 : 8176; }
};

class NdbWriter : public BlockWriter {
 public:
  // Creates (or truncates) path. cryptMethod: 0 none, 1 permute, 2 cyclic.
  static Result<std::unique_ptr<NdbWriter>> Create(const std::string& path, uint8_t cryptMethod);
  ~NdbWriter();

  Result<Bid> WriteBlock(std::string_view data, bool internal) override;
  // Records a node for the node B-tree.
  void AddNode(const NodeEntry& node) { mNodes.push_back(node); }
  // Bytes written in blocks so far (for message sizes).
  uint64_t blockBytes() const { return mBlockBytes; }

  // Writes both B-trees, the allocation maps and the header, then syncs.
  // nextNidIndex[t] is the first unused node index of type t.
  Result<void> Finish(const uint32_t (&nextNidIndex)[32]);

 private:
  NdbWriter() = default;
  uint64_t Allocate(size_t bytes, size_t align);
  Result<void> WriteAt(uint64_t ib, std::string_view bytes);
  Result<std::pair<Bid, uint64_t>> WriteBtPages(uint8_t ptype, std::vector<std::string> leaves,
                                                std::vector<uint64_t> firstKeys);

  int mFd = -1;
  std::string mPath;
  uint8_t mCrypt = 0;
  uint64_t mNext = 0;       // first unallocated byte
  uint64_t mNextBid = 1;    // block ids count in steps of 4
  uint64_t mNextPageBid = 1;
  uint64_t mBlockBytes = 0;
  std::vector<NodeEntry> mNodes;
  std::vector<BlockEntry> mBlocks;
  std::vector<uint8_t> mUsed;  // one bit per 64 bytes from the first AMap on
};

}  // namespace vnex::pst
