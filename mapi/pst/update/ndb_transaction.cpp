/*
 * Builds a new state of an open PST file beside the old one and switches to it with a single
 * header write. Begin locks the file, compares its header with the one already read and copies the
 * counters. WriteBlock, AddRef and Release then record new blocks and changed use counts in
 * memory; space comes from Allocate, which marks it in cached allocation maps. Commit turns the
 * records into new B-tree pages, writes and syncs everything but the header, checks it, writes and
 * syncs the header, and only then frees what the old state used. Pending bytes wait in mWrites by
 * file offset, old ranges in mFreed. Commit works once: mSpent makes later calls to it or
 * WriteBlock fail.
 */
#include "mapi/pst/update/ndb_transaction.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include "mapi/pst/builder/map_layout.h"
#include "mapi/pst/ndb/crc.h"
#include "mapi/pst/ndb/encoding.h"

namespace vnex::pst {
namespace {

// Zero turns this off. Otherwise Step ends the process once its count reaches this value, so a
// test can stop a commit after a chosen write or sync. It is global and applies to transactions
// begun later too.
int gCrashAfter = 0;
// The fault is armed for one use: the place that applies it sets this back to kNone. gFaultAt
// counts from 1, in allocations or, for kDamageWrite, in pending writes.
TestFault gFault = TestFault::kNone;
int gFaultAt = 0;

// One bit of an allocation map stands for 64 bytes. A map has 496 * 8 = 3968 bits, so it covers
// 3968 * 64 = 253952 bytes.
constexpr uint64_t kUnit = 64;
constexpr uint64_t kUnitsPerMap = 496 * 8;
// How many intervals back from the end free space is looked for before the
// file grows: a bound on what one allocation reads.
constexpr uint64_t kSearchIntervals = 64;

// Rounds up to a whole unit: 1 gives 64, 64 stays 64, 65 gives 128.
uint64_t Round64(uint64_t n) { return (n + 63) / 64 * 64; }

// Copies the object as it lies in memory, so T must have exactly the layout the file format asks
// for, without padding of its own.
template <class T>
std::string Bytes(const T& v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// Units run from the highest bit down: unit 10 is in byte 1, shifted right by 5, which is mask
// 0x20. Mark must use the same order.
bool Bit(const std::string& map, uint64_t u) { return (static_cast<uint8_t>(map[u / 8]) >> (7 - u % 8)) & 1; }

}  // namespace

void SetCrashAfterStepForTesting(int step) { gCrashAfter = step; }
void SetFaultForTesting(TestFault fault, int nth) { gFault = fault, gFaultAt = nth; }

// Adds the time taken whether or not fsync succeeds. Commit hands the result to Step and reports
// the sum as syncSeconds.
bool NdbTransaction::Sync() {
  auto start = std::chrono::steady_clock::now();
  bool ok = ::fsync(mFd) == 0;
  mSyncSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return ok;
}

// Only reads the file. The transaction keeps a pointer to ndb and reads old blocks and tree pages
// through it, so ndb must outlive it.
Result<std::unique_ptr<NdbTransaction>> NdbTransaction::Begin(Ndb& ndb, const std::string& path) {
  if (path.empty()) return MakeError("PST: a file read from memory cannot be changed");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return MakeError(fmt::format("PST: cannot open {} for writing: {}", path, std::strerror(errno)));
  // Root may write any file: the mode bits are what says read-only then.
  if ((st.st_mode & 0222) == 0) return MakeError(fmt::format("PST: cannot open {} for writing: the file is read-only", path));
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return MakeError(fmt::format("PST: cannot open {} for writing: {}", path, std::strerror(errno)));
  // From here the object owns the descriptor, so each error return below closes it and gives up
  // the lock.
  std::unique_ptr<NdbTransaction> t(new NdbTransaction());
  t->mFd = fd;
  t->mNdb = &ndb;
  t->mPath = path;
  // The lock is taken before the header is compared, so no program that respects it can change the
  // file between the comparison and the commit. LOCK_NB makes a held lock an error at once, not a
  // wait.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    return MakeError(fmt::format("PST: {} is in use by another program (it holds a lock on it)", path));
  t->mAnsi = !ndb.unicode();
  // The bytes the Ndb read (an ANSI header and what follows it, in files long enough).
  std::string head(ndb.rawHeader().size(), '\0');
  // Checked before Load reads a whole header structure out of head.
  if (head.size() < (t->mAnsi ? sizeof(disk::HeaderAnsi) : sizeof(disk::HeaderUnicode)))
    return MakeError(fmt::format("PST: the header of {} is cut short", path));
  // Byte for byte equality shows that the trees and counters ndb knows are still those in force.
  // Building on an older header would drop what another program committed since.
  ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  if (got != static_cast<ssize_t>(head.size()) || head != ndb.rawHeader())
    return MakeError(fmt::format("PST: {} was changed by another program since it was opened; open it again", path));
  // The size is read again through the descriptor, as the stat by path was made before the lock
  // was held.
  if (::fstat(fd, &st) != 0) return MakeError(fmt::format("PST: cannot read the size of {}: {}", path, std::strerror(errno)));
  Root& r = t->mRoot;
  Bid nextB = 0, nextP = 0;
  // Copies either header form into one Root, so the code after this need not tell ANSI from
  // Unicode offsets and ids.
  auto take = [&](const auto& h) {
    r.eof = h.root.ibFileEof, r.amapLast = h.root.ibAMapLast, r.amapFree = h.root.cbAMapFree;
    r.nbtBid = h.root.nbtBid, r.nbtIb = h.root.nbtIb, r.bbtBid = h.root.bbtBid, r.bbtIb = h.root.bbtIb;
    r.amapValid = h.root.fAMapValid, r.crypt = h.bCryptMethod, r.unique = h.dwUnique;
    // The header is packed: its counters may sit at any address.
    std::memcpy(r.rgnid, reinterpret_cast<const char*>(&h) + offsetof(std::decay_t<decltype(h)>, rgnid), sizeof r.rgnid);
    nextB = h.bidNextB, nextP = h.bidNextP;
  };
  if (t->mAnsi) {
    t->mHeaderAnsi = disk::Load<disk::HeaderAnsi>(head.data());
    take(t->mHeaderAnsi);
  } else {
    t->mHeader = disk::Load<disk::HeaderUnicode>(head.data());
    take(t->mHeader);
  }
  if (r.eof > static_cast<uint64_t>(st.st_size) || r.eof < layout::ReservedEnd(0))
    return MakeError(fmt::format("PST: {} is shorter than its header says", path));
  // mOldEof stays fixed, as the line between bytes Commit must back up and new ones. mEof is the
  // end of the new state, mNext the point where append mode goes on allocating.
  t->mOldEof = t->mEof = t->mNext = r.eof;
  t->mMapsValid = r.amapValid != 0;
  // Searching maps for free space needs valid maps and a file that ends on an interval boundary.
  // Otherwise space is taken only from the end onwards.
  bool aligned = (r.eof - disk::kFirstAMap) % disk::kAMapCoverage == 0;
  t->mAppend = !t->mMapsValid || !aligned;
  // Another reader of this process (a scan whose handler runs this action)
  // may still walk an older state, blocks and pages freed since included:
  // new space then comes only from beyond what the file held when the last
  // of them opened it.
  if (auto others = OtherReadersOf(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                                   ndb.fileReader().openSize());
      others.count > 0) {
    t->mLowestFree = others.largestSize;
  }
  // Rounded up, so a last interval that is only partly inside the file counts as one.
  t->mOldIntervals = t->mIntervals = (r.eof - disk::kFirstAMap + disk::kAMapCoverage - 1) / disk::kAMapCoverage;
  // Block ids go up in steps of 4, since WriteBlock uses bit 1 to flag internal blocks. A counter
  // of 0x21 is raised to 0x24.
  t->mNextB = (nextB + 3) & ~Bid{3};
  t->mNextP = nextP;
  return t;
}

NdbTransaction::~NdbTransaction() {
  if (mFd >= 0) ::close(mFd);  // also drops the lock
}

// Takes the outcome of an operation already done. errno is saved first, before another call can
// change it. The step is counted before the failure test, and _exit skips destructors, so a test
// crash leaves the file just as the last operation did.
Result<void> NdbTransaction::Step(bool ok, const char* what) {
  int e = errno;
  ++mSteps;
  if (gCrashAfter > 0 && mSteps == gCrashAfter) ::_exit(kCrashExitCode);
  if (!ok) return MakeError(fmt::format("PST: cannot {} {}: {}", what, mPath, std::strerror(e)));
  return Ok();
}

// Returns the counter and moves it on, never below 0x400 or atLeast: with 0x400 stored and atLeast
// 0x450 the result is 0x450 and 0x451 is kept. The new counter reaches the file with the header in
// Commit.
uint32_t NdbTransaction::TakeNidIndex(uint32_t type, uint32_t atLeast) {
  uint32_t& next = mRoot.rgnid[type & 0x1F];
  next = std::max({next, atLeast, uint32_t{0x400}});
  return next++;
}

// Reads map k once and then returns the cached copy, which holds the marks made so far. Reading
// the page from disk again would miss them.
Result<NdbTransaction::MapPage*> NdbTransaction::Map(uint64_t k) {
  if (auto it = mMaps.find(k); it != mMaps.end()) return &it->second;
  if (k >= mIntervals) return MakeError("PST: internal: an allocation map past the end");
  uint64_t ib = layout::AMapStart(k);
  std::string page(disk::kPageSize, '\0');
  if (::pread(mFd, page.data(), page.size(), static_cast<off_t>(ib)) != static_cast<ssize_t>(page.size()))
    return MakeError(fmt::format("PST: cannot read the allocation map at {:#x} of {}", ib, mPath));
  // A map page names its type twice, carries its own offset as its id and a CRC of what precedes
  // the trailer. A map that fails in any of these is refused, since allocating by it could hand
  // out space in use.
  bool intact = disk::WithFormat(!mAnsi, [&](auto f) {
    using F = decltype(f);
    auto t = disk::Load<typename F::PageTrailer>(page.data() + F::kPageCrcBytes);
    return t.ptype == disk::kPageAMap && t.ptypeRepeat == disk::kPageAMap && t.bid == ib &&
           t.dwCRC == ComputeCrc(page.data(), F::kPageCrcBytes);
  });
  if (!intact)
    return MakeError(fmt::format("PST: the allocation map at {:#x} of {} is damaged", ib, mPath));
  MapPage m;
  // The bytes before the bits, if the format has some, are kept so that the rewritten page carries
  // them unchanged.
  m.bits = page.substr(MapBitsAt(), 496);
  m.padding = page.substr(0, MapBitsAt());
  return &mMaps.emplace(k, std::move(m)).first->second;
}

// Sets or clears the bits of the units the range touches: the start is rounded down and the end
// up, so 100 bytes from the first map's start cover units 0 and 1. Only cached maps change; Commit
// writes them.
void NdbTransaction::Mark(uint64_t ib, uint64_t bytes, bool used) {
  for (uint64_t u = (ib - disk::kFirstAMap) / kUnit; u < (ib + bytes - disk::kFirstAMap + kUnit - 1) / kUnit; ++u) {
    uint64_t k = u / kUnitsPerMap, j = u % kUnitsPerMap;
    // Maps marked invalid are left as they are, save the new ones.
    if (!mMapsValid && k < mOldIntervals) continue;
    auto m = Map(k);
    if (!m) continue;  // checked when it was allocated from
    auto& c = reinterpret_cast<uint8_t&>((*m)->bits[j / 8]);
    uint8_t bit = static_cast<uint8_t>(0x80 >> (j % 8));
    // Bits already as wanted are passed over, so marking a range twice does not count it twice in
    // mFreeDelta, from which the header's free total is made.
    if (((c & bit) != 0) == used) continue;
    c = used ? (c | bit) : (c & ~bit);
    (*m)->dirty = true;
    if (used) (*m)->failedRun = UINT32_MAX;
    mFreeDelta += used ? -static_cast<int64_t>(kUnit) : static_cast<int64_t>(kUnit);
  }
}

// A new interval at the end, with its map pages.
Result<void> NdbTransaction::Grow() {
  uint64_t k = mIntervals;
  // Tested before anything is changed, so a refused growth leaves the interval count and the
  // pending writes as they were.
  if (layout::HasFPMap(k))
    return MakeError(fmt::format("PST: {} would grow to where a free-page map is due (past 2 GB), which is not supported", mPath));
  uint64_t freeBytes = 0;
  MapPage m;
  m.bits = layout::NewAMapBody(k, freeBytes);
  m.padding = std::string(MapBitsAt(), '\0');
  // Marked dirty at once, so Commit writes the map even if nothing in the new interval gets
  // allocated.
  m.fresh = m.dirty = true;
  mMaps[k] = std::move(m);
  uint64_t ib = layout::AMapStart(k);
  // No free pages in the PMap (we never allocate from it) and no free run in
  // the FMap: both are hints that a reader may ignore, never overstate.
  if (layout::HasPMap(k)) mWrites[ib + 512] = MapPageBytes(std::string(496, '\xFF'), disk::kPagePMap, ib + 512);
  if (layout::HasFMap(k)) mWrites[ib + 1024] = MapPageBytes(std::string(496, '\0'), disk::kPageFMap, ib + 1024);
  ++mIntervals;
  mFreeDelta += static_cast<int64_t>(freeBytes);
  // Outside append mode the file takes in the whole interval, which keeps its end on a boundary.
  // In append mode AllocateFree sets the end after each allocation.
  if (!mAppend) mEof = layout::AMapStart(mIntervals);
  return Ok();
}

// Returns the offset of space already marked used; align must be a multiple of 64. Apart from
// AllocateFree this only applies the test faults, which unmark the space or return an offset that
// is taken.
Result<uint64_t> NdbTransaction::Allocate(size_t bytes, size_t align) {
  auto at = AllocateFree(bytes, align);
  if (!at) return at;
  uint64_t got = *at;
  if (gFault != TestFault::kNone && gFault != TestFault::kDamageWrite && ++mAllocations == gFaultAt) {
    if (gFault == TestFault::kUnmarked) Mark(got, bytes, false);
    if (gFault == TestFault::kOverlap && mLastAllocation != 0) got = mLastAllocation;
    if (gFault == TestFault::kOnMapPage) got = layout::AMapStart(layout::IntervalOf(got));
    gFault = TestFault::kNone;
  }
  mLastAllocation = got;
  return got;
}

// Append mode moves forward from mNext and does not search. Otherwise the maps are searched from
// the end of the file backwards, and the file grows when they have no room.
Result<uint64_t> NdbTransaction::AllocateFree(size_t bytes, size_t align) {
  uint64_t units = (bytes + kUnit - 1) / kUnit, step = align / kUnit;
  if (mAppend) {
    // Starts at the first aligned offset not below mNext or mLowestFree: with align 512, 1000
    // becomes 1024.
    uint64_t at = (std::max(mNext, mLowestFree) + align - 1) / align * align;
    while (true) {
      uint64_t k = layout::IntervalOf(at);
      // The offset may lie several intervals past the end, and each one on the way needs its own
      // map pages.
      while (k >= mIntervals) {
        if (auto r = Grow(); !r) return r.error();
      }
      // The start of an interval belongs to its map pages, so an offset inside them moves behind
      // them.
      if (at < layout::ReservedEnd(k)) at = layout::ReservedEnd(k);
      if (at + bytes > layout::AMapStart(k + 1)) {  // blocks never straddle an allocation map
        at = layout::AMapStart(k + 1);
        continue;
      }
      break;
    }
    // Outlook marks the space past the end of the file, up to the end of
    // its last interval, used: what this leaves unused between allocations
    // there (alignment) becomes part of the file and is free.
    if (uint64_t from = std::max(mNext, mOldEof); from < at && layout::IntervalOf(from) < mOldIntervals) {
      uint64_t to = std::min(at, layout::AMapStart(layout::IntervalOf(from) + 1));
      if (from < to) Mark(from, to - from, false);
    }
    mNext = at + bytes;
    mEof = std::max(mEof, Round64(mNext));
    Mark(at, bytes, true);
    return at;
  }
  // The second round follows a Grow. The new interval is the last, so it is the first one searched
  // then.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // With 100 intervals this gives 36, so the loop visits 99 down to 36. Older free space stays
    // unused rather than costing a map read for each interval.
    uint64_t lowest = mIntervals > kSearchIntervals ? mIntervals - kSearchIntervals : 0;
    if (mLowestFree > disk::kFirstAMap) lowest = std::max(lowest, layout::IntervalOf(mLowestFree));
    for (uint64_t k = mIntervals; k-- > lowest;) {
      auto m = Map(k);
      if (!m) return m.error();
      MapPage& page = **m;
      if (units >= page.failedRun) continue;
      // Units below mLowestFree are not free for this transaction.
      const uint64_t first = mLowestFree > layout::AMapStart(k) ? (mLowestFree - layout::AMapStart(k) + kUnit - 1) / kUnit : 0;
      uint64_t run = 0;
      for (uint64_t u = first; u < kUnitsPerMap; ++u) {
        // A run may begin only at an aligned unit. For pages aligned to 512 bytes step is 8, so
        // starts are units 0, 8, 16 and so on; once begun, a run goes on through the units
        // between.
        if (run == 0 && u % step != 0) continue;
        if (Bit(page.bits, u)) {
          run = 0;
          continue;
        }
        if (++run == units) {
          // u is the last unit of the run: for 3 units ending at u = 10 the space starts at unit
          // 8.
          uint64_t at = layout::AMapStart(k) + (u + 1 - units) * kUnit;
          Mark(at, units * kUnit, true);
          return at;
        }
      }
      // While this value stands, requests for as many units or more pass over the map without
      // scanning it.
      page.failedRun = static_cast<uint32_t>(units);
    }
    if (auto r = Grow(); !r) return r.error();
  }
  return MakeError("PST: internal: no room in a new allocation map");
}

// Nothing reaches the disk here. A second put at the same offset replaces the first.
Result<void> NdbTransaction::PutAt(uint64_t ib, std::string_view bytes) {
  mWrites[ib] = std::string(bytes);
  return Ok();
}

// Stores data as a new block and returns its id. The signature depends on the offset and the id,
// so space is taken before the trailer is made. The block is data, zeros, then the trailer at the
// end of the last 64-byte unit: in a Unicode file 100 bytes plus 16 of trailer take 128, with the
// data padded to 112.
Result<Bid> NdbTransaction::WriteBlock(std::string_view data, bool internal) {
  if (mSpent) return MakeError("PST: internal: the transaction is spent");
  if (data.size() > maxBlockData()) return MakeError("PST: internal: a block larger than a block can be");
  if (mAnsi && mNextB > UINT32_MAX - 4) return MakeError(fmt::format("PST: {} has used up its block ids", mPath));
  // An internal block gets bit 1 set: 0x24 becomes 0x26. Release relies on that bit to know that a
  // block refers to others.
  Bid bid = mNextB | (internal ? 2 : 0);
  mNextB += 4;
  size_t total = Round64(data.size() + BlockTrailer());
  auto ib = Allocate(total, kUnit);
  if (!ib) return ib.error();
  if (mAnsi && *ib + total > UINT32_MAX) return MakeError(fmt::format("PST: {} would pass the 4 GiB an ANSI file can hold", mPath));
  std::string b(data);
  // Internal blocks stay unencoded, as they hold ids and not content. The CRC below is taken after
  // encoding and before padding, so it covers the bytes as stored.
  if (!internal) EncodeBlock(mRoot.crypt, bid, reinterpret_cast<uint8_t*>(b.data()), b.size());
  auto cb = static_cast<uint16_t>(data.size());
  uint16_t sig = ComputeSig(*ib, bid);
  uint32_t crc = ComputeCrc(b.data(), b.size());
  b.resize(total - BlockTrailer(), '\0');
  b += disk::WithFormat(!mAnsi, [&](auto f) {
    using F = decltype(f);
    typename F::BlockTrailer t{};
    t.cb = cb, t.wSig = sig, t.dwCRC = crc, t.bid = static_cast<typename F::Id>(bid);
    return Bytes(t);
  });
  if (auto r = PutAt(*ib, b); !r) return r.error();
  // A count of 2 means one user, so the caller must not call AddRef for the first use. Release
  // frees a block once its count is no higher than this.
  mBlocks[BidKey(bid)] = BlockEntry{bid, *ib, cb, 2};
  mFresh.insert(BidKey(bid));
  return bid;
}

// Finds a block's entry as the transaction sees it: first its own changes, where an empty entry
// means the block was freed, then the old B-tree. What comes from the old tree is kept in
// mOriginal for Commit to compare with.
Result<BlockEntry> NdbTransaction::Current(Bid bid) {
  Bid key = BidKey(bid);
  if (auto it = mBlocks.find(key); it != mBlocks.end()) {
    if (!it->second) return MakeError(fmt::format("PST: block {:#x} is used more often than it counts (a damaged file)", bid));
    return *it->second;
  }
  auto e = mNdb->FindBlock(bid);
  if (!e) return e.error();
  mOriginal[key] = *e;
  return *e;
}

Result<void> NdbTransaction::AddRef(Bid bid) {
  // Id 0 stands for no block, so callers may pass an unset data or sub-node id.
  if (bid == 0) return Ok();
  auto e = Current(bid);
  if (!e) return e.error();
  if (e->cRef == UINT16_MAX) return MakeError(fmt::format("PST: block {:#x} has too many users", bid));
  ++e->cRef;
  mBlocks[BidKey(bid)] = *e;
  return Ok();
}

// Drops one use of a block. When the last user goes, the block is freed and each block it refers
// to is released in turn, down through data trees and sub-node trees.
Result<void> NdbTransaction::Release(Bid bid) {
  if (bid == 0) return Ok();
  auto e = Current(bid);
  if (!e) return e.error();
  Bid key = BidKey(bid);
  // Another user remains, so the block stays, and so do its references: the counts of its children
  // must not change.
  if (e->cRef > 2) {
    --e->cRef;
    mBlocks[key] = *e;
    return Ok();
  }
  if (mFresh.count(key)) return MakeError("PST: internal: a new block released");
  // Marked gone before its children are read: a tree that points back at
  // itself (a damaged file) ends in an error, not a loop.
  mBlocks[key] = std::nullopt;
  // The space is only noted, not marked free. The old state on disk still uses it until the new
  // header is written, and reusing it earlier would spoil that state.
  mFreed.emplace_back(e->ib, Round64(uint64_t{e->cb} + BlockTrailer()));
  if (!IsInternalBid(bid)) return Ok();
  auto b = mNdb->ReadBlock(bid);
  if (!b) return b.error();
  // d refers into this, so it has to live until the loop over the entries ends.
  BlockData keep = *b;
  const std::string& d = *keep;
  if (d.size() < sizeof(disk::InternalBlockHeader)) return MakeError(fmt::format("PST: block {:#x} is too short", bid));
  auto h = disk::Load<disk::InternalBlockHeader>(d.data());
  bool data = h.btype == disk::kBlockTypeData;
  return disk::WithFormat(!mAnsi, [&](auto f) -> Result<void> {
    using F = decltype(f);
    // Data tree blocks have a total after the count; sub-node blocks padding, but not in ANSI files.
    size_t head = data ? sizeof(disk::InternalBlockHeader) : F::kSubnodeHead;
    // Data tree blocks list plain block ids at either level. Sub-node blocks hold entries with a
    // data and a sub-node id at level 0, and references to further blocks above it.
    size_t w = data ? sizeof(typename F::Id) : h.cLevel == 0 ? sizeof(typename F::SlEntry) : sizeof(typename F::SiEntry);
    // The count comes from the file, so the full extent of the entries is checked against the
    // block before one is read.
    if ((!data && h.btype != disk::kBlockTypeSub) || head + size_t{h.cEnt} * w > d.size())
      return MakeError(fmt::format("PST: block {:#x} is not a valid internal block", bid));
    for (size_t i = 0; i < h.cEnt; ++i) {
      const char* p = d.data() + head + i * w;
      if (data) {
        if (auto r = Release(disk::Load<typename F::Id>(p)); !r) return r;
      } else if (h.cLevel == 0) {
        auto x = disk::Load<typename F::SlEntry>(p);
        if (auto r = Release(x.bidData); !r) return r;
        if (auto r = Release(x.bidSub); !r) return r;
      } else {
        if (auto r = Release(disk::Load<typename F::SiEntry>(p).bid); !r) return r;
      }
    }
    return Ok();
  });
}

std::string NdbTransaction::MapPageBytes(const std::string& bits, uint8_t ptype, uint64_t ib,
                                        const std::string& padding) const {
  // An ANSI map has 4 bytes before its 496 bits, which makes the 500 that Seal expects. Zeros
  // stand in where no such bytes were read. The page's id is its own offset, as Map checks.
  std::string body = mAnsi ? (padding.size() == 4 ? padding : std::string(4, '\0')) : std::string();
  body += bits;
  return Seal(std::move(body), ptype, ib, ib);
}

// Adds the trailer. An ANSI page has 500 bytes of body and 12 of trailer, and only B-tree pages
// carry a signature; map pages have 0 there.
std::string NdbTransaction::Seal(std::string body, uint8_t ptype, Bid bid, uint64_t ib) const {
  if (!mAnsi) return layout::PageWithTrailer(std::move(body), ptype, bid, ib);
  body.resize(500, '\0');
  uint16_t sig = (ptype == disk::kPageBbt || ptype == disk::kPageNbt) ? ComputeSig(ib, bid) : 0;
  body += Bytes(disk::PageTrailerAnsi{ptype, ptype, sig, static_cast<uint32_t>(bid), ComputeCrc(body.data(), 500)});
  return body;
}

// A B-tree page: its entries, then the counts (Unicode pages pad them to
// where the trailer starts).
std::string NdbTransaction::BtPage(const std::string& entries, size_t entrySize, int count, int level, uint8_t ptype,
                                   Bid bid, uint64_t ib) const {
  // The page's capacity is worked out from the entry size with the same division as in Pack, so
  // the two must stay in step.
  std::string body = entries;
  body.resize(BtArea(), '\0');
  body += Bytes(disk::BtPageCounts{static_cast<uint8_t>(count), static_cast<uint8_t>(BtArea() / entrySize),
                                   static_cast<uint8_t>(entrySize), static_cast<uint8_t>(level)});
  return Seal(std::move(body), ptype, bid, ib);
}

// Both trees use this entry form above the leaves, so Rewrite and RewriteTree need not tell them
// apart here.
std::string NdbTransaction::ChildEntry(const Ref& r) const {
  return disk::WithFormat(!mAnsi, [&](auto f) {
    using Id = typename decltype(f)::Id;
    return Bytes(typename decltype(f)::BtEntry{static_cast<Id>(r.key), static_cast<Id>(r.bid), static_cast<Id>(r.ib)});
  });
}

// Writes entries (sorted, each a page entry's bytes) as pages of `level`,
// as evenly filled as they go.
Result<std::vector<NdbTransaction::Ref>> NdbTransaction::Pack(bool nbt, int level,
                                                             std::vector<std::pair<uint64_t, std::string>> entries) {
  std::vector<Ref> out;
  if (entries.empty()) return out;
  size_t entrySize = entries[0].second.size();
  size_t max = BtArea() / entrySize;
  // Takes the fewest pages that hold the entries, then spreads them: 41 entries with room for 20
  // give 3 pages of 14, 14 and 13, not 20, 20 and 1. This leaves room for later additions.
  size_t pages = (entries.size() + max - 1) / max;
  size_t per = (entries.size() + pages - 1) / pages;
  uint8_t ptype = nbt ? disk::kPageNbt : disk::kPageBbt;
  for (size_t at = 0; at < entries.size(); at += per) {
    size_t n = std::min(per, entries.size() - at);
    std::string body;
    for (size_t i = at; i < at + n; ++i) body += entries[i].second;
    Bid bid = mNextP++;
    auto ib = Allocate(disk::kPageSize, disk::kPageSize);
    if (!ib) return ib.error();
    if (auto r = PutAt(*ib, BtPage(body, entrySize, static_cast<int>(n), level, ptype, bid, *ib)); !r) return r.error();
    NewPage page{nbt, level, bid, *ib, {}};
    for (size_t i = at; i < at + n; ++i) page.entries.push_back(entries[i].second);
    mNewPages.push_back(std::move(page));
    // The parent knows a page by the key of its first entry, so entries must arrive sorted.
    out.push_back({entries[at].first, bid, *ib});
  }
  return out;
}

// The pages that replace `page` once changes [first, last) are applied: none
// when it ends empty, several when it overflows. Pages without changes are
// kept as they are.
Result<std::vector<NdbTransaction::Ref>> NdbTransaction::Rewrite(bool nbt, const Ref& page, int parentLevel,
                                                                Changes::const_iterator first,
                                                                Changes::const_iterator last, int& level) {
  // Reads the page of the old state and leaves it untouched; changes go into copies that Pack
  // writes elsewhere. The root is read with parentLevel -1, as nothing above it states a level.
  auto p = mNdb->ReadBtPage(nbt, page.bid, page.ib, parentLevel);
  if (!p) return p.error();
  level = p->level;
  std::vector<std::pair<uint64_t, std::string>> entries;
  if (p->level == 0) {
    std::map<uint64_t, std::string> merged;
    for (auto& e : p->entries) {
      // The key is the first field of a leaf entry: 4 bytes for node ids and for ANSI block ids, 8
      // for Unicode block ids.
      uint64_t key = nbt || mAnsi ? disk::Load<uint32_t>(e.data()) : disk::Load<uint64_t>(e.data());
      merged[nbt ? key : BidKey(key)] = e;
    }
    for (auto it = first; it != last; ++it) {
      if (it->second) {
        // Node changes may only replace entries that exist, while block changes may also add new
        // ones. Removing a block that is not there is an error, as the tree then disagrees with
        // the counts the transaction worked from.
        if (nbt && !merged.count(it->first)) return MakeError(fmt::format("PST: internal: node {:#x} is not in the node B-tree", it->first));
        merged[it->first] = *it->second;
      } else if (merged.erase(it->first) == 0) {
        return MakeError(fmt::format("PST: block {:#x} is missing from the block B-tree", it->first));
      }
    }
    entries.assign(merged.begin(), merged.end());
  } else {
    std::vector<Ref> children;
    for (auto& e : p->entries) {
      Ref c = disk::WithFormat(!mAnsi, [&](auto f) {
        auto x = disk::Load<typename decltype(f)::BtEntry>(e.data());
        return Ref{x.btkey, x.bid, x.ib};
      });
      if (!nbt) c.key = BidKey(c.key);
      children.push_back(c);
    }
    for (size_t i = 0; i < children.size(); ++i) {
      // Child i takes the keys from its own up to the next child's; the first
      // also those below it.
      auto from = i == 0 ? first : std::find_if(first, last, [&](auto& c) { return c.first >= children[i].key; });
      auto to = i + 1 == children.size() ? last
                                         : std::find_if(from, last, [&](auto& c) { return c.first >= children[i + 1].key; });
      // With children at keys 10, 20, 30 and changes 5, 20, 25, the first child takes 5 and the
      // second 20 and 25. The third has none, so its entry is copied and the old and new trees
      // share its subtree.
      if (from == to) {
        entries.emplace_back(children[i].key, ChildEntry(children[i]));
        continue;
      }
      int childLevel = 0;
      auto sub = Rewrite(nbt, children[i], p->level, from, to, childLevel);
      if (!sub) return sub.error();
      // A child may come back as no page, one or several. The keys are those of the new pages, so
      // a change below the child's old first key is also reflected in the parent.
      for (auto& r : *sub) entries.emplace_back(r.key, ChildEntry(r));
    }
  }
  mFreed.emplace_back(page.ib, disk::kPageSize);
  return Pack(nbt, level, std::move(entries));
}

// Returns the root of a tree with the changes applied. New pages are written from the touched
// leaves up to the root, and the old tree stays whole for the old header. Without changes the old
// root is returned.
Result<NdbTransaction::Ref> NdbTransaction::RewriteTree(bool nbt, Bid rootBid, uint64_t rootIb, const Changes& changes) {
  if (changes.empty()) return Ref{0, rootBid, rootIb};
  int level = 0;
  auto refs = Rewrite(nbt, Ref{0, rootBid, rootIb}, -1, changes.begin(), changes.end(), level);
  if (!refs) return refs.error();
  if (refs->empty()) {
    // An empty tree is one empty leaf.
    size_t entrySize = disk::WithFormat(!mAnsi, [&](auto f) {
      using F = decltype(f);
      return nbt ? sizeof(typename F::NbtEntry) : sizeof(typename F::BbtEntry);
    });
    Bid bid = mNextP++;
    auto ib = Allocate(disk::kPageSize, disk::kPageSize);
    if (!ib) return ib.error();
    if (auto r = PutAt(*ib, BtPage("", entrySize, 0, 0, nbt ? disk::kPageNbt : disk::kPageBbt, bid, *ib)); !r)
      return r.error();
    mNewPages.push_back({nbt, 0, bid, *ib, {}});
    return Ref{0, bid, *ib};
  }
  // A root that overflowed came back as several pages. Levels are added above until one page is
  // left: a level 1 root split in two gets a level 2 page with two entries.
  while (refs->size() > 1) {
    std::vector<std::pair<uint64_t, std::string>> entries;
    for (auto& r : *refs) entries.emplace_back(r.key, ChildEntry(r));
    refs = Pack(nbt, ++level, std::move(entries));
    if (!refs) return refs.error();
  }
  return refs->front();
}

// The header of the new state, with its checksums.
std::string NdbTransaction::HeaderBytes() const {
  // Works on a copy of the header as read, so fields not set here keep their old values. In ANSI
  // files the casts narrow to 32 bits.
  auto fill = [&](auto h) {
    h.bidNextB = static_cast<decltype(h.bidNextB)>(mNextB);
    h.bidNextP = static_cast<decltype(h.bidNextP)>(mNextP);
    h.dwUnique = mRoot.unique;
    std::memcpy(reinterpret_cast<char*>(&h) + offsetof(std::decay_t<decltype(h)>, rgnid), mRoot.rgnid, sizeof mRoot.rgnid);
    using Off = decltype(h.root.ibFileEof);
    h.root.ibFileEof = static_cast<Off>(mRoot.eof);
    h.root.ibAMapLast = static_cast<Off>(mRoot.amapLast);
    h.root.cbAMapFree = static_cast<Off>(mRoot.amapFree);
    h.root.nbtBid = static_cast<Off>(mRoot.nbtBid);
    h.root.nbtIb = static_cast<Off>(mRoot.nbtIb);
    h.root.bbtBid = static_cast<Off>(mRoot.bbtBid);
    h.root.bbtIb = static_cast<Off>(mRoot.bbtIb);
    return h;
  };
  std::string out;
  if (mAnsi) {
    disk::HeaderAnsi h = fill(mHeaderAnsi);
    auto* raw = reinterpret_cast<uint8_t*>(&h);
    // Checksums come last, since they cover fields that fill has set.
    h.dwCRCPartial = ComputeCrc(raw + disk::kHeaderCrcStart, disk::kHeaderCrcPartialBytes);
    out = Bytes(h);
  } else {
    disk::HeaderUnicode h = fill(mHeader);
    auto* raw = reinterpret_cast<uint8_t*>(&h);
    h.dwCRCPartial = ComputeCrc(raw + disk::kHeaderCrcStart, disk::kHeaderCrcPartialBytes);
    h.dwCRCFull = ComputeCrc(raw + disk::kHeaderCrcStart, disk::kHeaderCrcFullBytes);
    out = Bytes(h);
  }
  return out;
}

// Two syncs keep the order on disk: the new data before the header that points to it, and the
// header before old space is marked free. After a crash, either header then finds its own trees
// whole.
Result<CommitStats> NdbTransaction::Commit(const CommitCheck& check) {
  if (mSpent) return MakeError("PST: internal: the transaction is spent");
  // Set before any work, so a commit that fails cannot be tried again on half-changed state.
  mSpent = true;
  CommitStats stats;
  // The B-trees, with what changed; a count that went up and down again is no change.
  Changes bbt, nbt;
  disk::WithFormat(!mAnsi, [&](auto f) {
    using F = decltype(f);
    using Id = typename F::Id;
    for (auto& [key, e] : mBlocks) {
      if (e) {
        auto o = mOriginal.find(key);
        // A count that went from 3 to 4 and back to 3 needs no new leaf. New blocks have no
        // original entry and are always added.
        if (o != mOriginal.end() && o->second.cRef == e->cRef) continue;
        typename F::BbtEntry x{};
        x.bid = static_cast<Id>(e->bid), x.ib = static_cast<Id>(e->ib), x.cb = e->cb, x.cRef = e->cRef;
        bbt[key] = Bytes(x);
      } else {
        bbt[key] = std::nullopt;
      }
    }
    for (auto& [nid, n] : mNodes) {
      typename F::NbtEntry x{};
      x.nid = n.nid, x.bidData = static_cast<Id>(n.bidData), x.bidSub = static_cast<Id>(n.bidSub), x.nidParent = n.nidParent;
      nbt[nid] = Bytes(x);
    }
  });
  // Both trees are built before the maps and the header are put together, as their pages take
  // space, page ids and perhaps new intervals. Pages have no entry in the block B-tree, so
  // building them adds no further changes to it.
  auto newNbt = RewriteTree(true, mRoot.nbtBid, mRoot.nbtIb, nbt);
  if (!newNbt) return newNbt.error();
  auto newBbt = RewriteTree(false, mRoot.bbtBid, mRoot.bbtIb, bbt);
  if (!newBbt) return newBbt.error();
  if (mAnsi && (mEof > UINT32_MAX || mNextP > UINT32_MAX))
    return MakeError(fmt::format("PST: {} would pass the 4 GiB an ANSI file can hold", mPath));

  // The header of the new state. Released space is counted free already: it
  // is marked so right after this header is on disk.
  int64_t freeAfter = mFreeDelta;
  for (auto& [ib, n] : mFreed) freeAfter += static_cast<int64_t>(n);
  // With 10000 bytes free before, 1024 allocated and 512 released, the header says 9488. A total
  // below zero becomes 0, and maps marked invalid leave the old figure alone.
  if (mMapsValid)
    mRoot.amapFree = static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(mRoot.amapFree) + freeAfter));
  ++mRoot.unique;
  mRoot.eof = mEof;
  mRoot.amapLast = layout::AMapStart(mIntervals - 1);
  mRoot.nbtBid = newNbt->bid, mRoot.nbtIb = newNbt->ib;
  mRoot.bbtBid = newBbt->bid, mRoot.bbtIb = newBbt->ib;
  std::string header = HeaderBytes();

  // 1. New space, blocks, pages and the maps that mark them used.
  auto checkStart = std::chrono::steady_clock::now();
  // Adds the time since checkStart and restarts the clock. Commit resets checkStart after the
  // first sync, so writing and syncing do not count as checking.
  auto checkTime = [&] {
    auto now = std::chrono::steady_clock::now();
    stats.checkSeconds += std::chrono::duration<double>(now - checkStart).count();
    checkStart = now;
  };
  auto abandoned = [&](const Error& e) {
    return MakeError(fmt::format("PST: the change to {} was abandoned, the file keeps its old state: {}", mPath,
                                 e.description.rfind("PST: ", 0) == 0 ? e.description.substr(5) : e.description));
  };
  // Runs before the first write, so a failure here leaves the file untouched.
  if (auto r = CheckRanges(); !r) return abandoned(r.error());
  // Clearing dirty here lets step 3 write again only those maps that freeing old space changes.
  for (auto& [k, m] : mMaps)
    if (m.dirty) {
      uint64_t ib = layout::AMapStart(k);
      mWrites[ib] = MapPageBytes(m.bits, disk::kPageAMap, ib, m.padding);
      m.dirty = false;
    }
  if (gFault == TestFault::kDamageWrite && gFaultAt > 0) {
    auto it = std::next(mWrites.begin(), std::min<long>(gFaultAt - 1, static_cast<long>(mWrites.size()) - 1));
    it->second[0] ^= 0x5A;
    gFault = TestFault::kNone;
  }
  // WritePages empties mWrites, so a copy is kept for CheckWritten.
  std::map<uint64_t, std::string> written = mWrites;
  // What step 1 overwrites, to be put back if the new state fails its checks.
  std::vector<std::pair<uint64_t, std::string>> backup;
  for (const auto& [ib, bytes] : mWrites) {
    // Past the old end there is nothing to put back. A write that crosses the end is saved only up
    // to it.
    if (ib >= mOldEof) continue;
    std::string old(std::min<uint64_t>(bytes.size(), mOldEof - ib), '\0');
    if (::pread(mFd, old.data(), old.size(), static_cast<off_t>(ib)) != static_cast<ssize_t>(old.size()))
      return MakeError(fmt::format("PST: cannot read {}: {}", mPath, std::strerror(errno)));
    backup.emplace_back(ib, std::move(old));
  }
  checkTime();
  if (mEof > mOldEof) {
    if (auto r = Step(::ftruncate(mFd, static_cast<off_t>(mEof)) == 0, "grow"); !r) return r.error();
  }
  if (auto r = WritePages(); !r) return r.error();
  // The data must be on disk before the header is written; otherwise a crash could leave a header
  // that points to pages never stored.
  if (auto r = Step(Sync(), "sync"); !r) return r.error();
  checkStart = std::chrono::steady_clock::now();
  // The old header is still in force here, so putting back the saved bytes is enough to abandon
  // the change.
  if (auto r = CheckWritten(written, header, check); !r) {
    Abandon(backup);
    return abandoned(r.error());
  }
  checkTime();
  // 2. The header, in one write: from here on the file is in its new state.
  if (auto r = Step(::pwrite(mFd, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size()),
                    "write the header of");
      !r)
    return r.error();
  mBytesWritten += header.size();
  // This has to finish before step 3. Otherwise the maps could show the old state's space as free
  // while the old header is still the one on disk.
  if (auto r = Step(Sync(), "sync"); !r) return r.error();
  // 3. What the old state used and the new one does not is free again. A
  // failure here leaks that space; the file is sound either way.
  if (mMapsValid) {
    for (auto& [ib, n] : mFreed) Mark(ib, n, false);
    for (auto& [k, m] : mMaps)
      if (m.dirty) {
        uint64_t ib = layout::AMapStart(k);
        mWrites[ib] = MapPageBytes(m.bits, disk::kPageAMap, ib, m.padding);
      }
    // Empty when nothing was released; a second write and sync are then saved.
    if (!mWrites.empty()) {
      if (auto r = WritePages(); !r) return r.error();
      if (auto r = Step(Sync(), "sync"); !r) return r.error();
    }
  }
  stats.steps = mSteps;
  stats.bytesWritten = mBytesWritten;
  stats.oldEof = mOldEof;
  stats.newEof = mEof;
  stats.syncSeconds = mSyncSeconds;
  return stats;
}

// Writes what is pending, neighbours joined into one write.
Result<void> NdbTransaction::WritePages() {
  for (auto it = mWrites.begin(); it != mWrites.end();) {
    uint64_t ib = it->first;
    std::string run = std::move(it->second);
    // Joins only writes that touch: 512 bytes at 0x4400 and 512 at 0x4600 go out as one of 1024. A
    // gap ends the run.
    for (++it; it != mWrites.end() && it->first == ib + run.size(); ++it) run += it->second;
    const char* p = run.data();
    size_t n = run.size();
    uint64_t at = ib;
    // pwrite may store less than asked, so the loop goes on from where it stopped. An interrupted
    // call is repeated without counting as a step, and a result of 0 is a failure, which keeps the
    // loop from spinning.
    while (n > 0) {
      ssize_t put = ::pwrite(mFd, p, n, static_cast<off_t>(at));
      if (put < 0 && errno == EINTR) continue;
      if (auto r = Step(put > 0, "write"); !r) return r;
      p += put, at += static_cast<uint64_t>(put), n -= static_cast<size_t>(put);
    }
    mBytesWritten += run.size();
  }
  // Leaves the map empty for step 3, which adds only its own changed maps.
  mWrites.clear();
  return Ok();
}

}  // namespace vnex::pst
