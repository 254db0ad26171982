// The node database: the header, the node and block B-trees, and blocks.
//
// An Ndb owns its FileReader and a bounded cache. Every page and block it
// hands out has been checked (signature, id, CRC, size against the file);
// a damaged structure gives an error whose description starts with "PST:".
// Not thread-safe: one Ndb per thread, or a lock around it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mapi/pst/disk/disk.h"
#include "mapi/pst/ndb/block_cache.h"
#include "mapi/pst/ndb/file_reader.h"
#include "mapi/pst/ndb/ids.h"
#include "mapi/pst/ndb/page_cache.h"
#include "platform/base/result.h"

namespace vnex::pst {

struct NodeEntry {
  Nid nid = 0;
  Bid bidData = 0;
  Bid bidSub = 0;
  Nid nidParent = 0;
};

struct BlockEntry {
  Bid bid = 0;
  uint64_t ib = 0;
  uint16_t cb = 0;
  uint16_t cRef = 0;
};

struct NdbOptions {
  // Data blocks.
  size_t cacheBytes = size_t{8} << 20;
  // B-tree pages, apart (about 520 bytes each): 16 MiB hold the whole index
  // of a file of several GiB.
  size_t btreeCacheBytes = size_t{16} << 20;
  // Checksums of the header, pages and blocks. Only the fuzzer turns them
  // off, so that its changes reach the parsers behind them.
  bool checkCrcs = true;
};

struct HeaderInfo {
  bool unicode = false;
  uint16_t version = 0;
  uint16_t clientVersion = 0;
  uint8_t cryptMethod = 0;
  uint64_t fileEof = 0;
  uint8_t amapValid = 0;
  Bid nbtBid = 0, bbtBid = 0;
  uint64_t nbtIb = 0, bbtIb = 0;
};

class Ndb {
 public:
  // Reads and checks the header. Rejects what is not a PST ("PST: not a PST
  // file ..."), unsupported versions and encodings.
  static Result<std::unique_ptr<Ndb>> Open(std::unique_ptr<FileReader> file, NdbOptions options = {});

  const HeaderInfo& header() const { return mHeader; }
  // The header's bytes as read (564 Unicode, 512 ANSI): a writer checks that
  // the file still holds them before it changes anything.
  const std::string& rawHeader() const { return mRawHeader; }
  // Forgets every cached page, block and index entry and reads the header
  // and the file's size again: after a transaction, the new state is read.
  Result<void> Reload();

  // A B-tree page, checked as lookups check it: level and raw entries.
  struct BtPage {
    int level = 0;
    int maxEntries = 0;
    std::vector<std::string> entries;
  };
  // parentLevel: the level of the page that points here, -1 for a root.
  Result<BtPage> ReadBtPage(bool nbt, Bid bid, uint64_t ib, int parentLevel);
  bool unicode() const { return mHeader.unicode; }
  uint64_t fileSize() const { return mFile->size(); }
  const FileReader& fileReader() const { return *mFile; }
  // The most data bytes one block holds (8176 Unicode, 8180 ANSI).
  size_t maxBlockData() const {
    return mHeader.unicode ? disk::Format<true>::kMaxBlockData : disk::Format<false>::kMaxBlockData;
  }

  // The node nid from the node B-tree; nullopt when it is not there.
  Result<std::optional<NodeEntry>> FindNode(Nid nid);
  // As FindNode, but a missing node is an error.
  Result<NodeEntry> GetNode(Nid nid);
  // The block bid from the block B-tree (an error when it is not there).
  Result<BlockEntry> FindBlock(Bid bid);
  // The data of block bid, checked and decoded. Shared with the cache.
  Result<BlockData> ReadBlock(Bid bid);
  // The data of block bid, checked but still encoded; decode what is needed
  // with DecodeRange(header().cryptMethod, bid, ...). Internal blocks are
  // never encoded.
  Result<BlockData> ReadRawBlock(Bid bid);

  // Asks for the blocks bids to be read ahead (see FileReader::WillRead):
  // nearby blocks are asked for together. Blocks that cannot be found are
  // left out; the reads that follow report them.
  void Prefetch(const std::vector<Bid>& bids);

  // Calls visit for every node in key order until it returns false.
  Result<void> ForEachNode(const std::function<bool(const NodeEntry&)>& visit);

  // How many sub-node lists were looked into (SubnodeTree::Find and
  // ForEach), cached or not: tests count the lookups a walk makes.
  uint64_t subnodeLookups() const { return mSubnodeLookups; }
  void CountSubnodeLookup() { ++mSubnodeLookups; }

 private:
  Ndb(std::unique_ptr<FileReader> file, NdbOptions options);
  Result<void> ReadHeader();
  Result<const CachedPage*> ReadPage(Bid bid, uint64_t ib, uint8_t ptype);
  Result<BlockData> LoadBlock(Bid bid, bool decode);
  struct PageView;
  Result<PageView> LoadBtPage(Bid bid, uint64_t ib, uint8_t ptype, int parentLevel);
  // The leaf entry of `key` in the B-tree rooted at (bid, ib): node keys
  // (nbt) or block keys; nullopt when absent, `tooDeep` past the depth limit.
  struct LeafHit;
  Result<std::optional<LeafHit>> FindLeaf(Bid bid, uint64_t ib, uint8_t ptype, bool nbt, uint64_t key,
                                          const std::string& tooDeep);
  Result<void> WalkNodes(Bid bid, uint64_t ib, int parentLevel,
                         const std::function<bool(const NodeEntry&)>& visit, bool& stop);

  std::unique_ptr<FileReader> mFile;
  BlockCache mCache;
  PageCache mPages;
  bool mCheckCrcs = true;
  HeaderInfo mHeader;
  std::string mRawHeader;
  uint64_t mWalkBudget = 0;  // pages a node walk may still read
  uint64_t mSubnodeLookups = 0;
  // Block index entries already looked up: a scan meets most blocks twice
  // (size, then data). Bounded: cleared when full.
  std::unordered_map<Bid, BlockEntry> mBlockIndex;
  // Likewise for nodes: read ahead, then opened.
  std::unordered_map<Nid, NodeEntry> mNodeIndex;
};

}  // namespace vnex::pst
