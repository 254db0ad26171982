#include "mapi/pst/update/ndb_transaction.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "mapi/pst/builder/map_layout.h"
#include "mapi/pst/ndb/crc.h"
#include "mapi/pst/ndb/encoding.h"

namespace vnex::pst {
namespace {

int gCrashAfter = 0;

constexpr size_t kMaxData = 8176;
constexpr uint64_t kUnit = 64;
constexpr uint64_t kUnitsPerMap = 496 * 8;
// How many intervals back from the end free space is looked for before the
// file grows: a bound on what one allocation reads.
constexpr uint64_t kSearchIntervals = 64;

uint64_t Round64(uint64_t n) { return (n + 63) / 64 * 64; }

template <class T>
std::string Bytes(const T& v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

bool Bit(const std::string& map, uint64_t u) { return (static_cast<uint8_t>(map[u / 8]) >> (7 - u % 8)) & 1; }

}  // namespace

void SetCrashAfterStepForTesting(int step) { gCrashAfter = step; }

Result<std::unique_ptr<NdbTransaction>> NdbTransaction::Begin(Ndb& ndb, const std::string& path) {
  if (!ndb.unicode()) return MakeError(fmt::format("PST: changing {} is not supported yet for ANSI PST files", path));
  if (path.empty()) return MakeError("PST: a file read from memory cannot be changed");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return MakeError(fmt::format("PST: cannot open {} for writing: {}", path, std::strerror(errno)));
  // Root may write any file: the mode bits are what says read-only then.
  if ((st.st_mode & 0222) == 0) return MakeError(fmt::format("PST: cannot open {} for writing: the file is read-only", path));
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return MakeError(fmt::format("PST: cannot open {} for writing: {}", path, std::strerror(errno)));
  std::unique_ptr<NdbTransaction> t(new NdbTransaction());
  t->mFd = fd;
  t->mNdb = &ndb;
  t->mPath = path;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    return MakeError(fmt::format("PST: {} is in use by another program (it holds a lock on it)", path));
  std::string head(sizeof(disk::HeaderUnicode), '\0');
  ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  if (got != static_cast<ssize_t>(head.size()) || head != ndb.rawHeader())
    return MakeError(fmt::format("PST: {} was changed by another program since it was opened; open it again", path));
  if (::fstat(fd, &st) != 0) return MakeError(fmt::format("PST: cannot read the size of {}: {}", path, std::strerror(errno)));
  t->mHeader = disk::Load<disk::HeaderUnicode>(head.data());
  const auto& root = t->mHeader.root;
  if (root.ibFileEof > static_cast<uint64_t>(st.st_size) || root.ibFileEof < layout::ReservedEnd(0))
    return MakeError(fmt::format("PST: {} is shorter than its header says", path));
  t->mOldEof = t->mEof = t->mNext = root.ibFileEof;
  t->mMapsValid = root.fAMapValid != 0;
  bool aligned = (root.ibFileEof - disk::kFirstAMap) % disk::kAMapCoverage == 0;
  t->mAppend = !t->mMapsValid || !aligned;
  t->mOldIntervals = t->mIntervals = (root.ibFileEof - disk::kFirstAMap + disk::kAMapCoverage - 1) / disk::kAMapCoverage;
  t->mNextB = (t->mHeader.bidNextB + 3) & ~Bid{3};
  t->mNextP = t->mHeader.bidNextP;
  return t;
}

NdbTransaction::~NdbTransaction() {
  if (mFd >= 0) ::close(mFd);  // also drops the lock
}

Result<void> NdbTransaction::Step(bool ok, const char* what) {
  int e = errno;
  ++mSteps;
  if (gCrashAfter > 0 && mSteps == gCrashAfter) ::_exit(kCrashExitCode);
  if (!ok) return MakeError(fmt::format("PST: cannot {} {}: {}", what, mPath, std::strerror(e)));
  return Ok();
}

uint32_t NdbTransaction::TakeNidIndex(uint32_t type, uint32_t atLeast) {
  uint32_t& next = mHeader.rgnid[type & 0x1F];
  next = std::max({next, atLeast, uint32_t{0x400}});
  return next++;
}

Result<NdbTransaction::MapPage*> NdbTransaction::Map(uint64_t k) {
  if (auto it = mMaps.find(k); it != mMaps.end()) return &it->second;
  if (k >= mIntervals) return MakeError("PST: internal: an allocation map past the end");
  uint64_t ib = layout::AMapStart(k);
  std::string page(disk::kPageSize, '\0');
  if (::pread(mFd, page.data(), page.size(), static_cast<off_t>(ib)) != static_cast<ssize_t>(page.size()))
    return MakeError(fmt::format("PST: cannot read the allocation map at {:#x} of {}", ib, mPath));
  auto t = disk::Load<disk::PageTrailerUnicode>(page.data() + 496);
  if (t.ptype != disk::kPageAMap || t.ptypeRepeat != disk::kPageAMap || t.dwCRC != ComputeCrc(page.data(), 496))
    return MakeError(fmt::format("PST: the allocation map at {:#x} of {} is damaged", ib, mPath));
  MapPage m;
  m.body = page.substr(0, 496);
  return &mMaps.emplace(k, std::move(m)).first->second;
}

void NdbTransaction::Mark(uint64_t ib, uint64_t bytes, bool used) {
  for (uint64_t u = (ib - disk::kFirstAMap) / kUnit; u < (ib + bytes - disk::kFirstAMap + kUnit - 1) / kUnit; ++u) {
    uint64_t k = u / kUnitsPerMap, j = u % kUnitsPerMap;
    // Maps marked invalid are left as they are, save the new ones.
    if (!mMapsValid && k < mOldIntervals) continue;
    auto m = Map(k);
    if (!m) continue;  // checked when it was allocated from
    auto& c = reinterpret_cast<uint8_t&>((*m)->body[j / 8]);
    uint8_t bit = static_cast<uint8_t>(0x80 >> (j % 8));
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
  uint64_t freeBytes = 0;
  MapPage m;
  m.body = layout::NewAMapBody(k, freeBytes);
  m.fresh = m.dirty = true;
  mMaps[k] = std::move(m);
  uint64_t ib = layout::AMapStart(k);
  if (layout::HasPMap(k)) mWrites[ib + 512] = layout::PMapPage(ib + 512);
  if (layout::HasFMap(k)) mWrites[ib + 1024] = layout::FMapPage(ib + 1024);
  ++mIntervals;
  mFreeDelta += static_cast<int64_t>(freeBytes);
  if (!mAppend) mEof = layout::AMapStart(mIntervals);
  return Ok();
}

Result<uint64_t> NdbTransaction::Allocate(size_t bytes, size_t align) {
  uint64_t units = (bytes + kUnit - 1) / kUnit, step = align / kUnit;
  if (mAppend) {
    uint64_t at = (mNext + align - 1) / align * align;
    while (true) {
      uint64_t k = layout::IntervalOf(at);
      while (k >= mIntervals) {
        if (auto r = Grow(); !r) return r.error();
      }
      if (at < layout::ReservedEnd(k)) at = layout::ReservedEnd(k);
      if (at + bytes > layout::AMapStart(k + 1)) {  // blocks never straddle an allocation map
        at = layout::AMapStart(k + 1);
        continue;
      }
      break;
    }
    mNext = at + bytes;
    mEof = std::max(mEof, Round64(mNext));
    Mark(at, bytes, true);
    return at;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint64_t lowest = mIntervals > kSearchIntervals ? mIntervals - kSearchIntervals : 0;
    for (uint64_t k = mIntervals; k-- > lowest;) {
      auto m = Map(k);
      if (!m) return m.error();
      MapPage& page = **m;
      if (units >= page.failedRun) continue;
      uint64_t run = 0;
      for (uint64_t u = 0; u < kUnitsPerMap; ++u) {
        if (run == 0 && u % step != 0) continue;
        if (Bit(page.body, u)) {
          run = 0;
          continue;
        }
        if (++run == units) {
          uint64_t at = layout::AMapStart(k) + (u + 1 - units) * kUnit;
          Mark(at, units * kUnit, true);
          return at;
        }
      }
      page.failedRun = static_cast<uint32_t>(units);
    }
    if (auto r = Grow(); !r) return r.error();
  }
  return MakeError("PST: internal: no room in a new allocation map");
}

Result<void> NdbTransaction::PutAt(uint64_t ib, std::string_view bytes) {
  mWrites[ib] = std::string(bytes);
  return Ok();
}

Result<Bid> NdbTransaction::WriteBlock(std::string_view data, bool internal) {
  if (mSpent) return MakeError("PST: internal: the transaction is spent");
  if (data.size() > kMaxData) return MakeError("PST: internal: a block larger than 8176 bytes");
  Bid bid = mNextB | (internal ? 2 : 0);
  mNextB += 4;
  size_t total = Round64(data.size() + sizeof(disk::BlockTrailerUnicode));
  auto ib = Allocate(total, kUnit);
  if (!ib) return ib.error();
  std::string b(data);
  if (!internal) EncodeBlock(mHeader.bCryptMethod, bid, reinterpret_cast<uint8_t*>(b.data()), b.size());
  disk::BlockTrailerUnicode t{};
  t.cb = static_cast<uint16_t>(data.size());
  t.wSig = ComputeSig(*ib, bid);
  t.dwCRC = ComputeCrc(b.data(), b.size());
  t.bid = bid;
  b.resize(total - sizeof t, '\0');
  b += Bytes(t);
  if (auto r = PutAt(*ib, b); !r) return r.error();
  mBlocks[BidKey(bid)] = BlockEntry{bid, *ib, t.cb, 2};
  mFresh.insert(BidKey(bid));
  return bid;
}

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
  if (bid == 0) return Ok();
  auto e = Current(bid);
  if (!e) return e.error();
  if (e->cRef == UINT16_MAX) return MakeError(fmt::format("PST: block {:#x} has too many users", bid));
  ++e->cRef;
  mBlocks[BidKey(bid)] = *e;
  return Ok();
}

Result<void> NdbTransaction::Release(Bid bid) {
  if (bid == 0) return Ok();
  auto e = Current(bid);
  if (!e) return e.error();
  Bid key = BidKey(bid);
  if (e->cRef > 2) {
    --e->cRef;
    mBlocks[key] = *e;
    return Ok();
  }
  if (mFresh.count(key)) return MakeError("PST: internal: a new block released");
  // Marked gone before its children are read: a tree that points back at
  // itself (a damaged file) ends in an error, not a loop.
  mBlocks[key] = std::nullopt;
  mFreed.emplace_back(e->ib, Round64(uint64_t{e->cb} + sizeof(disk::BlockTrailerUnicode)));
  if (!IsInternalBid(bid)) return Ok();
  auto b = mNdb->ReadBlock(bid);
  if (!b) return b.error();
  BlockData keep = *b;
  const std::string& d = *keep;
  if (d.size() < sizeof(disk::InternalBlockHeader)) return MakeError(fmt::format("PST: block {:#x} is too short", bid));
  auto h = disk::Load<disk::InternalBlockHeader>(d.data());
  size_t w = h.btype == disk::kBlockTypeData ? 8 : h.cLevel == 0 ? sizeof(disk::SlEntryUnicode) : sizeof(disk::SiEntryUnicode);
  if ((h.btype != disk::kBlockTypeData && h.btype != disk::kBlockTypeSub) || 8 + size_t{h.cEnt} * w > d.size())
    return MakeError(fmt::format("PST: block {:#x} is not a valid internal block", bid));
  for (size_t i = 0; i < h.cEnt; ++i) {
    const char* p = d.data() + 8 + i * w;
    if (h.btype == disk::kBlockTypeData) {
      if (auto r = Release(disk::Load<uint64_t>(p)); !r) return r;
    } else if (h.cLevel == 0) {
      auto s = disk::Load<disk::SlEntryUnicode>(p);
      if (auto r = Release(s.bidData); !r) return r;
      if (auto r = Release(s.bidSub); !r) return r;
    } else {
      if (auto r = Release(disk::Load<disk::SiEntryUnicode>(p).bid); !r) return r;
    }
  }
  return Ok();
}

// Writes entries (sorted, each a page entry's bytes) as pages of `level`,
// as evenly filled as they go.
Result<std::vector<NdbTransaction::Ref>> NdbTransaction::Pack(bool nbt, int level,
                                                             std::vector<std::pair<uint64_t, std::string>> entries) {
  std::vector<Ref> out;
  if (entries.empty()) return out;
  size_t entrySize = entries[0].second.size();
  size_t max = disk::kBtEntriesUnicode / entrySize;
  size_t pages = (entries.size() + max - 1) / max;
  size_t per = (entries.size() + pages - 1) / pages;
  uint8_t ptype = nbt ? disk::kPageNbt : disk::kPageBbt;
  for (size_t at = 0; at < entries.size(); at += per) {
    size_t n = std::min(per, entries.size() - at);
    std::string body;
    for (size_t i = at; i < at + n; ++i) body += entries[i].second;
    body.resize(disk::kBtEntriesUnicode, '\0');
    body += Bytes(disk::BtPageCounts{static_cast<uint8_t>(n), static_cast<uint8_t>(max), static_cast<uint8_t>(entrySize),
                                     static_cast<uint8_t>(level)});
    Bid bid = mNextP++;
    auto ib = Allocate(disk::kPageSize, disk::kPageSize);
    if (!ib) return ib.error();
    if (auto r = PutAt(*ib, layout::PageWithTrailer(body, ptype, bid, *ib)); !r) return r.error();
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
  auto p = mNdb->ReadBtPage(nbt, page.bid, page.ib, parentLevel);
  if (!p) return p.error();
  level = p->level;
  std::vector<std::pair<uint64_t, std::string>> entries;
  if (p->level == 0) {
    std::map<uint64_t, std::string> merged;
    for (auto& e : p->entries) {
      uint64_t key = nbt ? disk::Load<uint32_t>(e.data()) : BidKey(disk::Load<uint64_t>(e.data()));
      merged[key] = e;
    }
    for (auto it = first; it != last; ++it) {
      if (it->second) {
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
      auto x = disk::Load<disk::BtEntryUnicode>(e.data());
      children.push_back({nbt ? x.btkey : BidKey(x.btkey), x.bid, x.ib});
    }
    for (size_t i = 0; i < children.size(); ++i) {
      // Child i takes the keys from its own up to the next child's; the first
      // also those below it.
      auto from = i == 0 ? first : std::find_if(first, last, [&](auto& c) { return c.first >= children[i].key; });
      auto to = i + 1 == children.size() ? last
                                         : std::find_if(from, last, [&](auto& c) { return c.first >= children[i + 1].key; });
      if (from == to) {
        entries.emplace_back(children[i].key, Bytes(disk::BtEntryUnicode{children[i].key, children[i].bid, children[i].ib}));
        continue;
      }
      int childLevel = 0;
      auto sub = Rewrite(nbt, children[i], p->level, from, to, childLevel);
      if (!sub) return sub.error();
      for (auto& r : *sub) entries.emplace_back(r.key, Bytes(disk::BtEntryUnicode{r.key, r.bid, r.ib}));
    }
  }
  mFreed.emplace_back(page.ib, disk::kPageSize);
  return Pack(nbt, level, std::move(entries));
}

Result<NdbTransaction::Ref> NdbTransaction::RewriteTree(bool nbt, Bid rootBid, uint64_t rootIb, const Changes& changes) {
  if (changes.empty()) return Ref{0, rootBid, rootIb};
  int level = 0;
  auto refs = Rewrite(nbt, Ref{0, rootBid, rootIb}, -1, changes.begin(), changes.end(), level);
  if (!refs) return refs.error();
  if (refs->empty()) {
    // An empty tree is one empty leaf.
    std::string body(disk::kBtEntriesUnicode, '\0');
    size_t entrySize = nbt ? sizeof(disk::NbtEntryUnicode) : sizeof(disk::BbtEntryUnicode);
    body += Bytes(disk::BtPageCounts{0, static_cast<uint8_t>(disk::kBtEntriesUnicode / entrySize),
                                     static_cast<uint8_t>(entrySize), 0});
    Bid bid = mNextP++;
    auto ib = Allocate(disk::kPageSize, disk::kPageSize);
    if (!ib) return ib.error();
    if (auto r = PutAt(*ib, layout::PageWithTrailer(body, nbt ? disk::kPageNbt : disk::kPageBbt, bid, *ib)); !r)
      return r.error();
    return Ref{0, bid, *ib};
  }
  while (refs->size() > 1) {
    std::vector<std::pair<uint64_t, std::string>> entries;
    for (auto& r : *refs) entries.emplace_back(r.key, Bytes(disk::BtEntryUnicode{r.key, r.bid, r.ib}));
    refs = Pack(nbt, ++level, std::move(entries));
    if (!refs) return refs.error();
  }
  return refs->front();
}

Result<CommitStats> NdbTransaction::Commit() {
  if (mSpent) return MakeError("PST: internal: the transaction is spent");
  mSpent = true;
  CommitStats stats;
  // The B-trees, with what changed; a count that went up and down again is no change.
  Changes bbt, nbt;
  for (auto& [key, e] : mBlocks) {
    if (e) {
      auto o = mOriginal.find(key);
      if (o != mOriginal.end() && o->second.cRef == e->cRef) continue;
      bbt[key] = Bytes(disk::BbtEntryUnicode{e->bid, e->ib, e->cb, e->cRef, 0});
    } else {
      bbt[key] = std::nullopt;
    }
  }
  for (auto& [nid, n] : mNodes) nbt[nid] = Bytes(disk::NbtEntryUnicode{n.nid, n.bidData, n.bidSub, n.nidParent, 0});
  auto& root = mHeader.root;
  auto newNbt = RewriteTree(true, root.nbtBid, root.nbtIb, nbt);
  if (!newNbt) return newNbt.error();
  auto newBbt = RewriteTree(false, root.bbtBid, root.bbtIb, bbt);
  if (!newBbt) return newBbt.error();

  // The header of the new state. Released space is counted free already: it
  // is marked so right after this header is on disk.
  int64_t freeAfter = mFreeDelta;
  for (auto& [ib, n] : mFreed) freeAfter += static_cast<int64_t>(n);
  disk::HeaderUnicode h = mHeader;
  h.bidNextB = mNextB;
  h.bidNextP = mNextP;
  ++h.dwUnique;
  h.root.ibFileEof = mEof;
  h.root.ibAMapLast = layout::AMapStart(mIntervals - 1);
  h.root.cbAMapFree = mMapsValid ? static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(root.cbAMapFree) + freeAfter))
                                 : root.cbAMapFree;
  h.root.nbtBid = newNbt->bid;
  h.root.nbtIb = newNbt->ib;
  h.root.bbtBid = newBbt->bid;
  h.root.bbtIb = newBbt->ib;
  auto* raw = reinterpret_cast<uint8_t*>(&h);
  h.dwCRCPartial = ComputeCrc(raw + disk::kHeaderCrcStart, disk::kHeaderCrcPartialBytes);
  h.dwCRCFull = ComputeCrc(raw + disk::kHeaderCrcStart, disk::kHeaderCrcFullBytes);

  // 1. New space, blocks, pages and the maps that mark them used.
  if (mEof > mOldEof) {
    if (auto r = Step(::ftruncate(mFd, static_cast<off_t>(mEof)) == 0, "grow"); !r) return r.error();
  }
  for (auto& [k, m] : mMaps)
    if (m.dirty) {
      uint64_t ib = layout::AMapStart(k);
      mWrites[ib] = layout::PageWithTrailer(m.body, disk::kPageAMap, ib, ib);
      m.dirty = false;
    }
  if (auto r = WritePages(); !r) return r.error();
  if (auto r = Step(::fsync(mFd) == 0, "sync"); !r) return r.error();
  // 2. The header: from here on the file is in its new state.
  if (auto r = Step(::pwrite(mFd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h), "write the header of"); !r)
    return r.error();
  mBytesWritten += sizeof h;
  if (auto r = Step(::fsync(mFd) == 0, "sync"); !r) return r.error();
  // 3. What the old state used and the new one does not is free again. A
  // failure here leaks that space; the file is sound either way.
  if (mMapsValid) {
    for (auto& [ib, n] : mFreed) Mark(ib, n, false);
    for (auto& [k, m] : mMaps)
      if (m.dirty) {
        uint64_t ib = layout::AMapStart(k);
        mWrites[ib] = layout::PageWithTrailer(m.body, disk::kPageAMap, ib, ib);
      }
    if (!mWrites.empty()) {
      if (auto r = WritePages(); !r) return r.error();
      if (auto r = Step(::fsync(mFd) == 0, "sync"); !r) return r.error();
    }
  }
  stats.steps = mSteps;
  stats.bytesWritten = mBytesWritten;
  stats.oldEof = mOldEof;
  stats.newEof = mEof;
  return stats;
}

// Writes what is pending, neighbours joined into one write.
Result<void> NdbTransaction::WritePages() {
  for (auto it = mWrites.begin(); it != mWrites.end();) {
    uint64_t ib = it->first;
    std::string run = std::move(it->second);
    for (++it; it != mWrites.end() && it->first == ib + run.size(); ++it) run += it->second;
    const char* p = run.data();
    size_t n = run.size();
    uint64_t at = ib;
    while (n > 0) {
      ssize_t put = ::pwrite(mFd, p, n, static_cast<off_t>(at));
      if (put < 0 && errno == EINTR) continue;
      if (auto r = Step(put > 0, "write"); !r) return r;
      p += put, at += static_cast<uint64_t>(put), n -= static_cast<size_t>(put);
    }
    mBytesWritten += run.size();
  }
  mWrites.clear();
  return Ok();
}

}  // namespace vnex::pst
