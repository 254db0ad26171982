// The node database: the header, the node and block B-trees, and blocks.
//
// An Ndb owns its FileReader and a bounded cache. Every page and block it
// hands out has been checked (signature, id, CRC, size against the file);
// a damaged structure gives an error whose description starts with "PST:".
// Reads may come from several threads at once (the read-ahead of messages
// opens them on worker threads): the caches and index maps are behind one
// lock, held for lookups but not while a page or block is read and checked. Reload
// and writers (transactions) need the Ndb to themselves.
#pragma once

#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>  // std::lock_guard
#include <optional>
#include <string>
#include <vector>

#include "mapi/pst/disk/disk.h"
#include "mapi/pst/ndb/block_cache.h"
#include "mapi/pst/ndb/file_reader.h"
#include "mapi/pst/ndb/id_cache.h"
#include "mapi/pst/ndb/ids.h"
#include "mapi/pst/ndb/page_cache.h"
#include "mapi/pst/ndb/spin_lock.h"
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

// Whether a block read from the file goes into the cache: kOnce for what is
// read once and kept by its reader (a scan's message contexts), so that it
// pushes nothing out that is read again.
enum class CacheUse { kCache, kOnce };

struct NdbOptions {
  // Data blocks.
  size_t cacheBytes = size_t{8} << 20;
  // B-tree pages, apart (about 520 bytes each): 16 MiB hold the whole index
  // of a file of several GiB.
  size_t btreeCacheBytes = size_t{16} << 20;
  // Checksums of the header, pages and blocks. Only the fuzzer turns them
  // off, so that its changes reach the parsers behind them.
  bool checkCrcs = true;
  // Threads that open messages ahead of a scan (PstFile::PrefetchMessages);
  // 0 opens every message on the caller's thread, -1 takes the process's
  // default (see DefaultReadAheadWorkers in messaging/pst_file.h).
  int readAheadWorkers = -1;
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
  Result<BlockData> ReadRawBlock(Bid bid, CacheUse use = CacheUse::kCache);
  // As ReadRawBlock, with the index entry FindBlock(bid) gave.
  Result<BlockData> ReadRawBlock(Bid bid, const BlockEntry& entry, CacheUse use);

  // Asks for the blocks bids to be read ahead (see FileReader::WillRead):
  // nearby blocks are asked for together. Blocks that cannot be found are
  // left out; the reads that follow report them.
  // Nothing is asked for while the file's reads find it in the page cache.
  void Prefetch(const std::vector<Bid>& bids);
  // Whether read-ahead hints would gain anything now (see FileReader::RecentReadsCached).
  bool ReadAheadUseful() const { return !mFile->RecentReadsCached(); }

  // Calls visit for every node in key order until it returns false.
  Result<void> ForEachNode(const std::function<bool(const NodeEntry&)>& visit);

  // How many sub-node lists were looked into (SubnodeTree::Find and
  // ForEach), cached or not: tests count the lookups a walk makes.
  uint64_t subnodeLookups() const { return mSubnodeLookups.load(std::memory_order_relaxed); }
  void CountSubnodeLookup() { mSubnodeLookups.fetch_add(1, std::memory_order_relaxed); }

 private:
  Ndb(std::unique_ptr<FileReader> file, NdbOptions options);
  Result<void> ReadHeader();
  Result<const CachedPage*> ReadPage(Bid bid, uint64_t ib, uint8_t ptype);
  Result<BlockData> LoadBlock(Bid bid, bool decode, CacheUse use = CacheUse::kCache);
  // Reads block bid at its index entry e, checks it, and caches it under key (as use says).
  Result<BlockData> ReadChecked(Bid bid, const BlockEntry& e, bool decode, CacheUse use, uint64_t key);
  struct PageView;
  Result<PageView> LoadBtPage(Bid bid, uint64_t ib, uint8_t ptype, int parentLevel);
  // The leaf entry of `key` in the B-tree rooted at (bid, ib): node keys
  // (nbt) or block keys; nullopt when absent, an error past the depth limit
  // (for blocks: that block `wanted` is missing).
  struct LeafHit;
  Result<BlockEntry> FindBlockLocked(Bid bid);
  Result<std::optional<LeafHit>> FindLeaf(Bid bid, uint64_t ib, uint8_t ptype, bool nbt, uint64_t key,
                                          Bid wanted);
  Result<void> WalkNodes(Bid bid, uint64_t ib, int parentLevel,
                         const std::function<bool(const NodeEntry&)>& visit, bool& stop);

  std::unique_ptr<FileReader> mFile;
  // Guards the caches and the index maps below (see the class comment).
  SpinLock mLock;
  BlockCache mCache;
  PageCache mPages;
  bool mCheckCrcs = true;
  HeaderInfo mHeader;
  std::string mRawHeader;
  uint64_t mWalkBudget = 0;  // pages a node walk may still read
  std::atomic<uint64_t> mSubnodeLookups{0};
  // Block index entries already looked up: a scan meets most blocks twice
  // (size, then data).
  IdCache<BlockEntry> mBlockIndex;
  // Likewise for nodes: read ahead, then opened.
  IdCache<NodeEntry> mNodeIndex;
  // The pages of each B-tree's last descent, each with the keys [lo, hi)
  // for which a descent from the root reaches it the same way: a scan looks
  // up ids in rising runs, and most share all but the lowest pages.
  struct Step {
    uint64_t lo, hi;
    Bid bid;
    uint64_t ib;
    int parentLevel;
  };
  struct Path {
    Step steps[17];  // one per depth, root first (kMaxTreeDepth + 1)
    int depth = 0;   // the deepest step in use
  };
  Path mNodePath, mBlockPath;
};

}  // namespace vnex::pst
