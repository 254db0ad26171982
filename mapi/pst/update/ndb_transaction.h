// A transaction on an open PST file: new blocks and B-tree pages go
// to free space (or to new space at the end), nothing the committed state
// uses is overwritten, and the header, with its checksums, is written last.
//
// Order of a commit: the new blocks and pages, the allocation-map pages with
// the new space marked used, sync; the header, sync; then the allocation-map
// pages with the released space marked free, sync. A crash before the header
// leaves the old state (the space taken stays marked used: it leaks, nothing
// is lost); a crash after it leaves the new one. The maps stay valid: space is
// marked used before it is used and free only after nothing uses it. A file
// whose maps are marked invalid keeps them so and grows at its end. While
// other readers of this process have the file open (a scan whose handlers
// change what it reports), new space comes only from beyond the size the
// file had when the last of them opened it, so what they read stays intact.
//
// ANSI and Unicode files alike: the structures differ in the width of ids
// and offsets, the trailers and the header's checksums, not in how they
// change.
//
// Before the header is written, the commit checks the state it is about to
// publish (see Commit); a state that fails is abandoned: the bytes written
// are put back, the old header stays, and the commit fails with the reason.
//
// The file is locked (flock, exclusive) from Begin to the transaction's end,
// and Begin checks that the header is still the one the Ndb read: a change by
// another program since then is an error, not a merge.
//
// Blocks are reference counted as Outlook counts them: 2 for a block one
// structure uses, one more for each further user. Release drops one use and,
// at the last, the block with the blocks only it uses.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mapi/pst/builder/ndb_writer.h"
#include "mapi/pst/disk/disk.h"
#include "mapi/pst/ndb/ndb.h"

namespace vnex::pst {

// Tests only: a transaction ends the process with _exit(kCrashExitCode) right
// after its step-th write or sync (0: never), so that a test can stop one at
// every step. The count starts again with each transaction.
void SetCrashAfterStepForTesting(int step);
inline constexpr int kCrashExitCode = 86;
// Tests only: the next transaction goes wrong at its nth (1-based) write or
// allocation as a faulty writer would, so that its checks before the header
// must catch it: the first byte of the nth page or block written (in offset
// order) changed after it was sealed; the nth space allocated left unmarked
// in the map, given again (the previous allocation's place), or placed on
// the interval's allocation map page.
enum class TestFault { kNone, kDamageWrite, kUnmarked, kOverlap, kOnMapPage };
void SetFaultForTesting(TestFault fault, int nth);

struct CommitStats {
  int steps = 0;               // writes and syncs
  uint64_t bytesWritten = 0;   // header and maps included
  uint64_t oldEof = 0, newEof = 0;
  double syncSeconds = 0;      // spent waiting for the syncs
  double checkSeconds = 0;     // spent checking the new state before the header
};

class Ndb;
// A check of the new state that the caller adds to the commit's own: it gets
// the node database as the new header will show it (valid only during the
// call) and fails to have the commit abandoned.
using CommitCheck = std::function<Result<void>(Ndb& newState)>;

class NdbTransaction final : public BlockWriter {
 public:
  // Locks path (the file ndb reads) for writing. Fails, changing nothing, for
  // read-only files, a file another program holds locked or has changed
  // since ndb read it.
  static Result<std::unique_ptr<NdbTransaction>> Begin(Ndb& ndb, const std::string& path);
  ~NdbTransaction() override;

  Ndb& ndb() { return *mNdb; }

  // Writes a new block (reference count 2).
  Result<Bid> WriteBlock(std::string_view data, bool internal) override;
  bool ansiFormat() const override { return mAnsi; }
  // One more use of block bid (an existing tree reused by a new structure).
  Result<void> AddRef(Bid bid);
  // One use fewer of the tree at bid; at the last, it leaves the block B-tree
  // with what only it uses (XBLOCK leaves, sub-node entries' trees).
  Result<void> Release(Bid bid);
  // Replaces a node's entry in the node B-tree (the node must exist).
  void SetNode(const NodeEntry& node) { mNodes[node.nid] = node; }
  // A new node index of type t from the header's counters, at least atLeast;
  // the counter moves past it, so that an index is never given twice.
  uint32_t TakeNidIndex(uint32_t type, uint32_t atLeast = 0);

  // Writes everything, then the header. Before the header, it checks the
  // state it is about to publish: every page and block written reads back as
  // written, with its type, signature, trailer and checksum; every page and
  // block listed by a new B-tree page is inside the file, marked used in the
  // maps, not about to be freed, and overlaps neither another one nor a map
  // page's fixed place; every node of a changed node B-tree leaf (the
  // changed ones and their neighbours) reads, its data tree and sub-nodes
  // found in the new block B-tree; then `check`. On a failure the state is
  // abandoned (the file keeps its old bytes) and the error says why. The
  // transaction is spent after, whatever the result; the Ndb must be
  // reloaded to see the new state.
  Result<CommitStats> Commit(const CommitCheck& check = {});

 private:
  struct MapPage {
    std::string bits;  // the 496 bytes of bits
    std::string padding;  // ANSI: the 4 bytes before the bits, kept as read
    bool dirty = false;
    bool fresh = false;    // a new interval's page
    uint32_t failedRun = UINT32_MAX;  // the shortest run this page was found not to hold
  };

  NdbTransaction() = default;
  Result<void> Step(bool ok, const char* what);
  bool Sync();
  Result<BlockEntry> Current(Bid bid);
  Result<MapPage*> Map(uint64_t k);
  Result<uint64_t> Allocate(size_t bytes, size_t align);
  Result<uint64_t> AllocateFree(size_t bytes, size_t align);
  Result<void> Grow();
  void Mark(uint64_t ib, uint64_t bytes, bool used);
  Result<void> WritePages();
  // The checks of Commit; header: the new header's bytes.
  Result<void> CheckRanges();
  Result<void> CheckWritten(const std::map<uint64_t, std::string>& written, const std::string& header,
                            const CommitCheck& check);
  // Puts back what step 1 of a commit wrote (backup: offset, old bytes).
  void Abandon(const std::vector<std::pair<uint64_t, std::string>>& backup);
  struct NewPage {
    bool nbt = false;
    int level = 0;
    Bid bid = 0;
    uint64_t ib = 0;
    std::vector<std::string> entries;
  };
  std::vector<NewPage> mNewPages;  // the B-tree pages this commit writes
  struct Ref {
    uint64_t key;
    Bid bid;
    uint64_t ib;
  };
  using Changes = std::map<uint64_t, std::optional<std::string>>;
  Result<std::vector<Ref>> Rewrite(bool nbt, const Ref& page, int parentLevel, Changes::const_iterator first,
                                   Changes::const_iterator last, int& level);
  Result<std::vector<Ref>> Pack(bool nbt, int level, std::vector<std::pair<uint64_t, std::string>> entries);
  Result<Ref> RewriteTree(bool nbt, Bid rootBid, uint64_t rootIb, const Changes& changes);
  Result<void> PutAt(uint64_t ib, std::string_view bytes);
  // A page's bytes with its trailer, in the file's form.
  std::string Seal(std::string body, uint8_t ptype, Bid bid, uint64_t ib) const;
  // An allocation-map page (AMap, PMap, FMap) at ib: the ANSI form has 4
  // bytes of padding before the 496 bytes of bits, the Unicode form none.
  std::string MapPageBytes(const std::string& bits, uint8_t ptype, uint64_t ib, const std::string& padding = {}) const;
  size_t MapBitsAt() const { return mAnsi ? 4 : 0; }
  std::string BtPage(const std::string& entries, size_t entrySize, int count, int level, uint8_t ptype, Bid bid,
                     uint64_t ib) const;
  std::string ChildEntry(const Ref& r) const;
  size_t BtArea() const { return mAnsi ? disk::kBtEntriesAnsi : disk::kBtEntriesUnicode; }
  size_t BlockTrailer() const { return mAnsi ? sizeof(disk::BlockTrailerAnsi) : sizeof(disk::BlockTrailerUnicode); }
  std::string HeaderBytes() const;

  Ndb* mNdb = nullptr;
  std::string mPath;
  int mFd = -1;
  bool mAnsi = false;
  disk::HeaderUnicode mHeader{};   // of a Unicode file
  disk::HeaderAnsi mHeaderAnsi{};  // of an ANSI one
  // What a commit changes, in either form.
  struct Root {
    uint64_t eof = 0, amapLast = 0, amapFree = 0, nbtBid = 0, nbtIb = 0, bbtBid = 0, bbtIb = 0;
    uint8_t amapValid = 0;
    uint8_t crypt = 0;
    uint32_t rgnid[32] = {};
    uint32_t unique = 0;
  } mRoot;
  bool mMapsValid = false;
  bool mAppend = false;         // grow at the end rather than use the maps' free space
  uint64_t mOldEof = 0, mEof = 0, mNext = 0;
  uint64_t mIntervals = 0, mOldIntervals = 0;
  uint64_t mLowestFree = 0;  // no new space below this offset (see Begin)
  int64_t mFreeDelta = 0;
  Bid mNextB = 0, mNextP = 0;
  std::map<uint64_t, MapPage> mMaps;
  std::map<uint64_t, std::string> mWrites;  // offset -> bytes, none the committed state uses
  std::map<Bid, std::optional<BlockEntry>> mBlocks;  // by BidKey; nullopt: leaves the tree
  std::map<Bid, BlockEntry> mOriginal;
  std::set<Bid> mFresh;
  std::map<Nid, NodeEntry> mNodes;
  std::vector<std::pair<uint64_t, uint64_t>> mFreed;  // offset, bytes: marked free after the commit
  int mSteps = 0;
  int mAllocations = 0;
  uint64_t mLastAllocation = 0;
  uint64_t mBytesWritten = 0;
  double mSyncSeconds = 0;
  bool mSpent = false;
};

}  // namespace vnex::pst
