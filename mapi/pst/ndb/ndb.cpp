#include "mapi/pst/ndb/ndb.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "mapi/pst/disk/disk.h"
#include "mapi/pst/ndb/crc.h"
#include "mapi/pst/ndb/encoding.h"

namespace vnex::pst {

namespace {

constexpr int kMaxTreeDepth = 16;
// Decoded blocks are cached under their id (flagged so as not to meet page
// offsets), so that a cached block costs no index lookup.
constexpr uint64_t kBlockKeyFlag = uint64_t{1} << 63;
constexpr uint64_t kRawKeyFlag = uint64_t{1} << 62;

size_t AlignUp(size_t n, size_t a) { return (n + a - 1) / a * a; }

Error MissingBlock(Bid bid) { return MakeError(fmt::format("PST: block {:#x} is missing", bid)); }

}  // namespace

struct Ndb::PageView {
  const CachedPage* page = nullptr;
  int level = 0;
  int count = 0;
  int entrySize = 0;
  const uint8_t* Entry(int i) const { return page->entries + static_cast<size_t>(i) * entrySize; }
};

struct Ndb::LeafHit {
  PageView page;
  int index = 0;
};

Ndb::Ndb(std::unique_ptr<FileReader> file, NdbOptions options)
    : mFile(std::move(file)), mCache(options.cacheBytes), mPages(options.btreeCacheBytes), mCheckCrcs(options.checkCrcs) {}

Result<std::unique_ptr<Ndb>> Ndb::Open(std::unique_ptr<FileReader> file, NdbOptions options) {
  std::unique_ptr<Ndb> ndb(new Ndb(std::move(file), options));
  if (auto r = ndb->ReadHeader(); !r) return r.error();
  return ndb;
}

Result<void> Ndb::ReadHeader() {
  uint8_t buf[sizeof(disk::HeaderUnicode)] = {};
  uint64_t size = mFile->size();
  if (size < sizeof(disk::HeaderAnsi))
    return MakeError(fmt::format("PST: not a PST file (only {} bytes)", size));
  size_t want = size < sizeof(buf) ? sizeof(disk::HeaderAnsi) : sizeof(buf);
  if (auto r = mFile->ReadAt(0, buf, want); !r) return r.error();
  auto magic = disk::Load<uint32_t>(buf);
  auto client = disk::Load<uint16_t>(buf + 8);
  if (magic != disk::kMagic || (client != disk::kMagicClientPst && client != disk::kMagicClientOst))
    return MakeError("PST: not a PST file (no \"!BDN\" signature at the start)");
  uint16_t ver = disk::Load<uint16_t>(buf + 10);
  if (ver == disk::kVerUnicode4k)
    return MakeError("PST: 4 KiB-page files (version 36, newer OST) are not supported");
  if (ver >= disk::kVerAnsiMin && ver <= disk::kVerAnsiMax) {
    mHeader.unicode = false;
  } else if (ver >= disk::kVerUnicode && ver < disk::kVerUnicode4k) {
    mHeader.unicode = true;
    if (want < sizeof(disk::HeaderUnicode)) return MakeError("PST: the file ends inside its header");
  } else {
    return MakeError(fmt::format("PST: unknown file version {}", ver));
  }
  mRawHeader.assign(reinterpret_cast<const char*>(buf), want);
  uint32_t crcPartial = disk::Load<uint32_t>(buf + 4);
  if (mCheckCrcs && ComputeCrc(buf + disk::kHeaderCrcStart, disk::kHeaderCrcPartialBytes) != crcPartial)
    return MakeError("PST: the header checksum is wrong");
  mHeader.version = ver;
  mHeader.clientVersion = disk::Load<uint16_t>(buf + 12);
  // Only the Unicode header has a checksum over the whole of it.
  if (mHeader.unicode && mCheckCrcs &&
      ComputeCrc(buf + disk::kHeaderCrcStart, disk::kHeaderCrcFullBytes) != disk::Load<disk::HeaderUnicode>(buf).dwCRCFull)
    return MakeError("PST: the header checksum is wrong");
  disk::WithFormat(mHeader.unicode, [&](auto f) {
    auto h = disk::Load<typename decltype(f)::Header>(buf);
    mHeader.cryptMethod = h.bCryptMethod;
    mHeader.fileEof = h.root.ibFileEof;
    mHeader.amapValid = h.root.fAMapValid;
    mHeader.nbtBid = h.root.nbtBid;
    mHeader.nbtIb = h.root.nbtIb;
    mHeader.bbtBid = h.root.bbtBid;
    mHeader.bbtIb = h.root.bbtIb;
  });
  if (mHeader.cryptMethod > disk::kCryptCyclic)
    return MakeError(fmt::format("PST: unsupported encoding {}", mHeader.cryptMethod));
  if (mHeader.fileEof > size)
    return MakeError(fmt::format("PST: the file is truncated (header says {} bytes, file has {})",
                                 mHeader.fileEof, size));
  return Ok();
}

Result<void> Ndb::Reload() {
  std::lock_guard<SpinLock> lock(mLock);
  mCache.Clear();
  mPages.Clear();
  mBlockIndex.Clear();
  mNodeIndex.Clear();
  mNodePath = Path();
  mBlockPath = Path();
  if (auto r = mFile->Refresh(); !r) return r;
  mHeader = HeaderInfo{};
  return ReadHeader();
}

Result<Ndb::BtPage> Ndb::ReadBtPage(bool nbt, Bid bid, uint64_t ib, int parentLevel) {
  std::lock_guard<SpinLock> lock(mLock);
  auto v = LoadBtPage(bid, ib, nbt ? disk::kPageNbt : disk::kPageBbt, parentLevel);
  if (!v) return v.error();
  BtPage out;
  out.level = v->level;
  out.maxEntries = v->page->maxEntries;
  for (int i = 0; i < v->count; ++i)
    out.entries.emplace_back(reinterpret_cast<const char*>(v->Entry(i)), static_cast<size_t>(v->entrySize));
  return out;
}

// A page is checked (type, id, checksum, signature) when it is read from the
// file; the cache keeps only pages that passed, with what was read of them,
// so a hit checks again what depends on the caller's request. Called with
// mLock held; the lock is let go while a page is read from the file.
Result<const CachedPage*> Ndb::ReadPage(Bid bid, uint64_t ib, uint8_t ptype) {
  if (ib % disk::kPageSize != 0 || ib < disk::kFirstAMap || ib > fileSize() ||
      fileSize() - ib < disk::kPageSize)
    return MakeError(fmt::format("PST: page {:#x} lies outside the file (offset {:#x})", bid, ib));
  const CachedPage* hit = mPages.Find(ib);
  if (!hit) {
    // Read and checked without the lock, which the caller holds: another
    // thread's lookups go on meanwhile. Only what passed is cached.
    //
    // The pages around it are read in the same call: B-tree pages lie
    // together (a scan reads nearly all of them, one call each before). A
    // neighbour is kept when it passes the checks a page of its own type
    // passes when read (type, checksum, signature); what depends on the
    // request (type and id asked for) is checked when it is asked for, as
    // for every page the cache holds.
    constexpr uint64_t kAround = 8192;
    uint64_t from = std::max<uint64_t>(ib / kAround * kAround, disk::kFirstAMap);
    uint64_t to = std::min<uint64_t>(from + kAround, fileSize() / disk::kPageSize * disk::kPageSize);
    alignas(8) uint8_t window[kAround];
    mLock.unlock();
    if (!mFile->ReadAt(from, window, static_cast<size_t>(to - from))) {
      from = ib, to = ib + disk::kPageSize;  // the page alone, as it would be read without its neighbours
      if (auto r = mFile->ReadAt(ib, window, disk::kPageSize); !r) {
        mLock.lock();
        return r.error();
      }
    }
    struct Trailer {
      uint8_t type, repeat;
      uint16_t sig;
      uint32_t crc;
      Bid bid;
    };
    size_t crcBytes = 0, area = 0;
    auto trailerOf = [&](const uint8_t* p) {
      return disk::WithFormat(unicode(), [&](auto f) {
        using F = decltype(f);
        crcBytes = F::kPageCrcBytes, area = F::kBtEntries;
        auto t = disk::Load<typename F::PageTrailer>(p + F::kPageCrcBytes);
        return Trailer{t.ptype, t.ptypeRepeat, t.wSig, t.dwCRC, t.bid};
      });
    };
    const uint8_t* p = window + (ib - from);
    Trailer t = trailerOf(p);
    auto check = [&]() -> Result<void> {
      if (t.type != ptype || t.repeat != ptype)
        return MakeError(fmt::format("PST: page at offset {:#x} has type {:#x}, expected {:#x}", ib, t.type, ptype));
      if (BidKey(t.bid) != BidKey(bid))
        return MakeError(fmt::format("PST: page at offset {:#x} is {:#x}, expected {:#x}", ib, t.bid, bid));
      if (mCheckCrcs && t.crc != ComputeCrc(p, crcBytes))
        return MakeError(fmt::format("PST: page {:#x} fails its checksum", bid));
      if ((ptype == disk::kPageBbt || ptype == disk::kPageNbt) && t.sig != ComputeSig(ib, t.bid))
        return MakeError(fmt::format("PST: page {:#x} has a wrong signature", bid));
      return Ok();
    };
    auto r = check();
    // The neighbours that are B-tree pages and pass their checks.
    uint64_t good[kAround / disk::kPageSize];
    size_t goodCount = 0;
    if (r) {
      for (uint64_t at = from; at < to; at += disk::kPageSize) {
        if (at == ib) continue;
        const uint8_t* q = window + (at - from);
        Trailer n = trailerOf(q);
        if ((n.type != disk::kPageNbt && n.type != disk::kPageBbt) || n.repeat != n.type) continue;
        if (mCheckCrcs && n.crc != ComputeCrc(q, crcBytes)) continue;
        if (n.sig != ComputeSig(at, n.bid)) continue;
        good[goodCount++] = at;
      }
    }
    mLock.lock();
    if (!r) return r.error();
    auto put = [&](uint64_t at) {
      const uint8_t* q = window + (at - from);
      Trailer n = trailerOf(q);
      CachedPage* page = mPages.Insert(at);
      auto counts = disk::Load<disk::BtPageCounts>(q + area);
      page->bid = n.bid;
      page->ptype = n.type;
      page->level = counts.cLevel;
      page->count = counts.cEnt;
      page->entrySize = counts.cbEnt;
      page->maxEntries = counts.cEntMax;
      std::memcpy(page->entries, q, area);
      return page;
    };
    // The neighbours first: an insert may push out a page handed out before it.
    for (size_t i = 0; i < goodCount; ++i)
      if (!mPages.Find(good[i])) put(good[i]);
    hit = mPages.Find(ib);  // another thread may have read it meanwhile
    if (!hit) return put(ib);
  }
  if (hit->ptype != ptype)
    return MakeError(fmt::format("PST: page at offset {:#x} has type {:#x}, expected {:#x}", ib, hit->ptype, ptype));
  if (BidKey(hit->bid) != BidKey(bid))
    return MakeError(fmt::format("PST: page at offset {:#x} is {:#x}, expected {:#x}", ib, hit->bid, bid));
  return hit;
}

// Loads a B-tree page and checks its counts. parentLevel is the level of the
// page that pointed here (-1 for the root): a child must be one level lower,
// which is also what stops a page that points back up the tree.
Result<Ndb::PageView> Ndb::LoadBtPage(Bid bid, uint64_t ib, uint8_t ptype, int parentLevel) {
  auto page = ReadPage(bid, ib, ptype);
  if (!page) return page.error();
  const CachedPage& c = **page;
  PageView v{&c, c.level, c.count, c.entrySize};
  const char* tree = ptype == disk::kPageNbt ? "node" : "block";
  if (v.level >= kMaxTreeDepth || (parentLevel >= 0 && v.level != parentLevel - 1))
    return MakeError(fmt::format("PST: {} B-tree page {:#x} has level {} under level {} (a loop or a damaged tree)",
                                 tree, bid, v.level, parentLevel));
  size_t want, area;
  disk::WithFormat(unicode(), [&](auto f) {
    using F = decltype(f);
    want = v.level > 0 ? sizeof(typename F::BtEntry)
           : ptype == disk::kPageNbt ? sizeof(typename F::NbtEntry) : sizeof(typename F::BbtEntry);
    area = F::kBtEntries;
  });
  if (static_cast<size_t>(v.entrySize) != want || v.count > c.maxEntries ||
      static_cast<size_t>(v.count) * want > area)
    return MakeError(fmt::format("PST: {} B-tree page {:#x} has bad entry counts ({} of {} bytes)", tree, bid,
                                 v.count, v.entrySize));
  return v;
}

namespace {

struct ChildRef {
  uint64_t key;
  Bid bid;
  uint64_t ib;
};

template <class F>
ChildRef LoadChild(const uint8_t* e) {
  auto x = disk::Load<typename F::BtEntry>(e);
  return {x.btkey, x.bid, x.ib};
}

template <class F>
NodeEntry LoadNode(const uint8_t* e) {
  auto x = disk::Load<typename F::NbtEntry>(e);
  return {static_cast<Nid>(x.nid), x.bidData, x.bidSub, x.nidParent};
}

template <class F>
BlockEntry LoadBlockEntry(const uint8_t* e) {
  auto x = disk::Load<typename F::BbtEntry>(e);
  return {x.bid, x.ib, x.cb, x.cRef};
}

template <class F>
uint64_t LeafKey(const uint8_t* e, bool nbt) {
  if (nbt) return LoadNode<F>(e).nid;
  return BidKey(LoadBlockEntry<F>(e).bid);
}

}  // namespace

Result<std::optional<Ndb::LeafHit>> Ndb::FindLeaf(Bid bid, uint64_t ib, uint8_t ptype, bool nbt, uint64_t key,
                                                  Bid wanted) {
  return disk::WithFormat(unicode(), [&](auto f) -> Result<std::optional<LeafHit>> {
    using F = decltype(f);
    auto searchLeaf = [&](const PageView& v) {
      int lo = 0, hi = v.count;
      while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (LeafKey<F>(v.Entry(mid), nbt) < key) lo = mid + 1; else hi = mid;
      }
      if (lo < v.count && LeafKey<F>(v.Entry(lo), nbt) == key) return std::optional<LeafHit>(LeafHit{v, lo});
      return std::optional<LeafHit>();
    };
    // Start from the deepest page of the last descent whose keys hold this
    // one: a descent from the root would take the same path down to it.
    Path& path = nbt ? mNodePath : mBlockPath;
    int depth = 0;
    Step at{0, ~uint64_t{0}, bid, ib, -1};
    for (int d = path.depth; d > 0; --d) {
      if (key >= path.steps[d].lo && key < path.steps[d].hi) {
        depth = d, at = path.steps[d];
        break;
      }
    }
    for (; depth <= kMaxTreeDepth; ++depth) {
      path.steps[depth] = at;
      path.depth = depth;
      auto v = LoadBtPage(at.bid, at.ib, ptype, at.parentLevel);
      if (!v) return v.error();
      if (v->level == 0) return searchLeaf(*v);
      int pick = -1;
      uint64_t below = 0;  // the largest key up to the pick: a key under it stops earlier
      uint64_t above = at.hi;
      for (int i = 0; i < v->count; ++i) {
        Bid raw = LoadChild<F>(v->Entry(i)).key;
        uint64_t childKey = nbt ? raw : BidKey(raw);
        if (childKey <= key) {
          pick = i;
          below = std::max(below, childKey);
        } else {
          above = std::min(above, childKey);
          break;
        }
      }
      if (pick < 0) return std::optional<LeafHit>();
      ChildRef c = LoadChild<F>(v->Entry(pick));
      at = Step{std::max(at.lo, below), above, c.bid, c.ib, v->level};
    }
    path.depth = 0;
    // A node B-tree too deep to be real; a block one names the block it failed to find.
    return nbt ? MakeError("PST: the node B-tree is too deep") : MissingBlock(wanted);
  });
}

Result<std::optional<NodeEntry>> Ndb::FindNode(Nid nid) {
  std::lock_guard<SpinLock> lock(mLock);
  if (const NodeEntry* known = mNodeIndex.Find(nid)) return std::optional<NodeEntry>(*known);
  auto hit = FindLeaf(mHeader.nbtBid, mHeader.nbtIb, disk::kPageNbt, true, nid, 0);
  if (!hit) return hit.error();
  if (!*hit) return std::optional<NodeEntry>();
  const uint8_t* e = (*hit)->page.Entry((*hit)->index);
  NodeEntry n = disk::WithFormat(unicode(), [&](auto f) { return LoadNode<decltype(f)>(e); });
  mNodeIndex.Put(nid, n);
  return std::optional<NodeEntry>(n);
}

Result<NodeEntry> Ndb::GetNode(Nid nid) {
  auto n = FindNode(nid);
  if (!n) return n.error();
  if (!*n) return MakeError(fmt::format("PST: node {:#x} is missing", nid));
  return **n;
}

Result<BlockEntry> Ndb::FindBlock(Bid want) {
  std::lock_guard<SpinLock> lock(mLock);
  return FindBlockLocked(want);
}

Result<BlockEntry> Ndb::FindBlockLocked(Bid want) {
  Bid key = BidKey(want);
  if (const BlockEntry* known = mBlockIndex.Find(key)) return *known;
  auto hit = FindLeaf(mHeader.bbtBid, mHeader.bbtIb, disk::kPageBbt, false, key, want);
  if (!hit) return hit.error();
  if (!*hit) return MissingBlock(want);
  const uint8_t* e = (*hit)->page.Entry((*hit)->index);
  BlockEntry b = disk::WithFormat(unicode(), [&](auto f) { return LoadBlockEntry<decltype(f)>(e); });
  mBlockIndex.Put(key, b);
  return b;
}

Result<BlockData> Ndb::ReadBlock(Bid bid) { return LoadBlock(bid, true); }

Result<BlockData> Ndb::ReadRawBlock(Bid bid, CacheUse use) { return LoadBlock(bid, IsInternalBid(bid), use); }

Result<BlockData> Ndb::ReadRawBlock(Bid bid, const BlockEntry& e, CacheUse use) {
  bool decode = IsInternalBid(bid);
  uint64_t key = BidKey(bid) | kBlockKeyFlag | (decode ? 0 : kRawKeyFlag);
  // A block read once is not looked for in the cache: it is read from the
  // file whether it is there or not, and its bytes are the same.
  if (use == CacheUse::kCache) {
    std::lock_guard<SpinLock> lock(mLock);
    if (auto hit = mCache.Get(key)) return hit;
  }
  return ReadChecked(bid, e, decode, use, key);
}

Result<BlockData> Ndb::LoadBlock(Bid bid, bool decode, CacheUse use) {
  // Decoded and raw copies live under different keys.
  uint64_t key = BidKey(bid) | kBlockKeyFlag | (decode ? 0 : kRawKeyFlag);
  BlockEntry e;
  {
    std::lock_guard<SpinLock> lock(mLock);
    if (auto hit = mCache.Get(key)) return hit;
    auto entry = FindBlockLocked(bid);
    if (!entry) return entry.error();
    e = *entry;
  }
  return ReadChecked(bid, e, decode, use, key);
}

Result<BlockData> Ndb::ReadChecked(Bid bid, const BlockEntry& e, bool decode, CacheUse use, uint64_t key) {
  size_t trailer = disk::WithFormat(unicode(), [](auto f) { return sizeof(typename decltype(f)::BlockTrailer); });
  size_t total = AlignUp(size_t{e.cb} + trailer, disk::kBlockAlign);
  if (e.cb > maxBlockData() || e.ib < disk::kFirstAMap || e.ib > fileSize() || fileSize() - e.ib < total)
    return MakeError(fmt::format("PST: block {:#x} lies outside the file (offset {:#x}, {} bytes)", bid, e.ib, e.cb));
  std::string raw(total, '\0');
  auto* p = reinterpret_cast<uint8_t*>(raw.data());
  if (auto r = mFile->ReadAt(e.ib, p, total); !r) return r.error();
  uint16_t cb, sig;
  uint32_t crc;
  Bid blockBid;
  disk::WithFormat(unicode(), [&](auto f) {
    auto t = disk::Load<typename decltype(f)::BlockTrailer>(p + total - trailer);
    cb = t.cb, sig = t.wSig, crc = t.dwCRC, blockBid = t.bid;
  });
  if (cb != e.cb || BidKey(blockBid) != BidKey(e.bid))
    return MakeError(fmt::format("PST: block {:#x} at offset {:#x} does not match its index entry", bid, e.ib));
  if (mCheckCrcs && crc != ComputeCrc(p, cb)) return MakeError(fmt::format("PST: block {:#x} fails its checksum", bid));
  if (sig != ComputeSig(e.ib, blockBid))
    return MakeError(fmt::format("PST: block {:#x} has a wrong signature", bid));
  raw.resize(cb);
  if (decode && !IsInternalBid(e.bid))
    DecodeBlock(mHeader.cryptMethod, e.bid, reinterpret_cast<uint8_t*>(raw.data()), cb);
  BlockData data = std::make_shared<const std::string>(std::move(raw));
  if (use == CacheUse::kCache) {
    std::lock_guard<SpinLock> lock(mLock);
    mCache.Put(key, data);
  }
  return data;
}

void Ndb::Prefetch(const std::vector<Bid>& bids) {
  constexpr uint64_t kJoinGap = 4 * 1024;  // a gap this small costs less to read than another request
  if (!ReadAheadUseful()) return;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  {
    std::lock_guard<SpinLock> lock(mLock);
    for (Bid bid : bids) {
      if (bid == 0 || mCache.Contains(BidKey(bid) | kBlockKeyFlag) ||
          mCache.Contains(BidKey(bid) | kBlockKeyFlag | kRawKeyFlag))
        continue;
      auto e = FindBlockLocked(bid);
      if (e) ranges.emplace_back(e->ib, e->ib + e->cb + 16);
    }
  }
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 0; i < ranges.size();) {
    uint64_t start = ranges[i].first, end = ranges[i].second;
    for (++i; i < ranges.size() && ranges[i].first <= end + kJoinGap; ++i) end = std::max(end, ranges[i].second);
    mFile->WillRead(start, end - start);
  }
}

Result<void> Ndb::WalkNodes(Bid bid, uint64_t ib, int parentLevel,
                            const std::function<bool(const NodeEntry&)>& visit, bool& stop) {
  // Entries that point at the same page again would pass the level check and
  // make the walk exponential: no walk reads more pages than the file holds.
  if (mWalkBudget == 0) return MakeError("PST: the node B-tree visits more pages than the file holds");
  --mWalkBudget;
  int level, count;
  size_t entrySize;
  uint8_t entries[sizeof(CachedPage::entries)];
  {
    std::lock_guard<SpinLock> lock(mLock);
    auto v = LoadBtPage(bid, ib, disk::kPageNbt, parentLevel);
    if (!v) return v.error();
    // Copied: reading the children (or another thread) may evict the page from the cache.
    level = v->level, count = v->count;
    entrySize = static_cast<size_t>(v->entrySize);
    std::memcpy(entries, v->page->entries, static_cast<size_t>(count) * entrySize);
  }
  return disk::WithFormat(unicode(), [&](auto f) -> Result<void> {
    using F = decltype(f);
    for (int i = 0; i < count && !stop; ++i) {
      const uint8_t* e = entries + static_cast<size_t>(i) * entrySize;
      if (level == 0) {
        if (!visit(LoadNode<F>(e))) stop = true;
      } else {
        ChildRef c = LoadChild<F>(e);
        if (auto r = WalkNodes(c.bid, c.ib, level, visit, stop); !r) return r;
      }
    }
    return Ok();
  });
}

Result<void> Ndb::ForEachNode(const std::function<bool(const NodeEntry&)>& visit) {
  bool stop = false;
  mWalkBudget = fileSize() / disk::kPageSize;
  return WalkNodes(mHeader.nbtBid, mHeader.nbtIb, -1, visit, stop);
}

}  // namespace vnex::pst
