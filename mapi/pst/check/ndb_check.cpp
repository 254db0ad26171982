// The node-database half of the check: the header, both B-trees, every
// block's trailer and the allocation maps, read straight from the file as
// the format lays them out (not through the engine's Ndb, so that a mistake
// shared by our reader and our writers still shows).
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "mapi/pst/check/check_parts.h"
#include "mapi/pst/disk/disk.h"
#include "mapi/pst/ndb/crc.h"

namespace vnex::pst::check {
namespace {

constexpr int kMaxDepth = 16;
constexpr uint64_t kUnit = 64;  // what one allocation-map bit covers
constexpr uint64_t kUnitsPerAMap = 496 * 8;
constexpr uint64_t kPagesPerPMap = 496 * 8;
constexpr uint8_t kPageFpMap = 0x85;
constexpr uint8_t kPageDList = 0x86;
constexpr uint64_t kDListOffset = 0x4200;

uint64_t AlignUp(uint64_t n, uint64_t a) { return (n + a - 1) / a * a; }

enum class ExtentKind : uint8_t { kBbtPage, kNbtPage, kBlock, kAMap, kPMap, kFMap, kFpMap };

struct Extent {
  uint64_t ib;
  uint64_t id;    // the page's or block's id
  uint32_t size;  // bytes it takes (a block: with its trailer, rounded up)
  uint16_t cb;    // a block's data bytes, as its entry gives them
  ExtentKind kind;
};

std::string ExtentName(const Extent& e) {
  switch (e.kind) {
    case ExtentKind::kBbtPage: return fmt::format("block B-tree page {:#x} at {:#x}", e.id, e.ib);
    case ExtentKind::kNbtPage: return fmt::format("node B-tree page {:#x} at {:#x}", e.id, e.ib);
    case ExtentKind::kBlock: return fmt::format("block {:#x} at {:#x} ({} bytes)", e.id, e.ib, e.size);
    case ExtentKind::kAMap: return fmt::format("allocation map page at {:#x}", e.ib);
    case ExtentKind::kPMap: return fmt::format("page map at {:#x}", e.ib);
    case ExtentKind::kFMap: return fmt::format("free map page at {:#x}", e.ib);
    case ExtentKind::kFpMap: return fmt::format("free page map at {:#x}", e.ib);
  }
  return "?";
}

struct Trailer {
  uint8_t type = 0, repeat = 0;
  uint16_t sig = 0;
  uint32_t crc = 0;
  uint64_t bid = 0;
};

// The map pages of interval k (the AMap at its start, then a PMap every
// eight intervals, an FMap every 496 intervals after the 128 the header's
// rgbFM covers, an FPMap every 496 * 8 PMaps after the 128 * 8 the header's
// rgbFP covers), each at the next page.
struct IntervalMaps {
  bool pmap = false, fmap = false, fpmap = false;
};
IntervalMaps MapsOf(uint64_t k) {
  IntervalMaps m;
  m.pmap = k % 8 == 0;
  m.fmap = k >= 128 && (k - 128) % 496 == 0;
  m.fpmap = k % 8 == 0 && k / 8 >= 1024 && (k / 8 - 1024) % kPagesPerPMap == 0;
  return m;
}

class NdbChecker {
 public:
  NdbChecker(const FileReader& file, ProblemSink& sink, CheckReport& report)
      : mFile(file), mSink(sink), mReport(report) {}

  Result<NdbFacts> Run();

 private:
  Result<void> ReadHeader();
  Trailer PageTrailer(const uint8_t* p) const;
  // Reads page p's trailer into t and checks its type (both bytes) and
  // checksum, adding a problem of kind for each that fails.
  bool CheckPageTrailer(const uint8_t* p, uint64_t ib, uint8_t type, ProblemKind kind, const std::string& where, Trailer& t);
  bool ReadPageAt(uint64_t ib, uint8_t* out, const std::string& what);
  void WalkTree(bool nbt, uint64_t bid, uint64_t ib, int parentLevel, uint64_t low, uint64_t high, bool bounded,
                int depth, bool& complete);
  void CheckBlocks();
  void CheckNodeReferences();
  void CheckMaps();
  void CheckOverlaps();
  bool BlockExists(uint64_t bid) const;
  void CountMessage(Nid nid, Nid parent) {
    if (NidTypeOf(nid) == kNidTypeNormalMessage) ++mFacts.messagesByParent[parent];
    if (NidTypeOf(nid) == kNidTypeAssocMessage) ++mFacts.associatedByParent[parent];
  }

  size_t BtArea() const { return mUnicode ? disk::kBtEntriesUnicode : disk::kBtEntriesAnsi; }
  size_t PageCrcBytes() const { return mUnicode ? 496 : 500; }
  size_t BlockTrailerBytes() const { return mUnicode ? sizeof(disk::BlockTrailerUnicode) : sizeof(disk::BlockTrailerAnsi); }
  size_t MaxBlockData() const { return mUnicode ? 8176 : 8180; }

  const FileReader& mFile;
  ProblemSink& mSink;
  CheckReport& mReport;
  NdbFacts mFacts;

  bool mUnicode = false;
  uint64_t mEnd = 0;  // the end of the data the header gives, bounded by the file
  uint64_t mEof = 0, mAMapLast = 0, mAMapFree = 0;
  uint64_t mNbtBid = 0, mNbtIb = 0, mBbtBid = 0, mBbtIb = 0;
  uint64_t mBidNextB = 0, mBidNextP = 0;
  uint8_t mAMapValid = 0;

  std::vector<bool> mPageSeen;  // B-tree pages met, by page index: a second meeting is a cycle
  std::vector<Extent> mExtents;
  std::vector<uint64_t> mBlockKeys;  // sorted block ids (bit 0 clear), for node references
  struct NodeRef {
    uint64_t nid, bidData, bidSub;
  };
  std::vector<NodeRef> mNodeRefs;  // only while the walk runs; checked against mBlockKeys after
  uint64_t mMaxBid = 0, mMaxPageBid = 0;
  bool mBbtComplete = false;
};

Trailer NdbChecker::PageTrailer(const uint8_t* p) const {
  Trailer t;
  if (mUnicode) {
    auto x = disk::Load<disk::PageTrailerUnicode>(p + 496);
    t = {x.ptype, x.ptypeRepeat, x.wSig, x.dwCRC, x.bid};
  } else {
    auto x = disk::Load<disk::PageTrailerAnsi>(p + 500);
    t = {x.ptype, x.ptypeRepeat, x.wSig, x.dwCRC, x.bid};
  }
  return t;
}

bool NdbChecker::CheckPageTrailer(const uint8_t* p, uint64_t ib, uint8_t type, ProblemKind kind,
                                  const std::string& where, Trailer& t) {
  t = PageTrailer(p);
  bool ok = true;
  if (t.type != type || t.repeat != type) {
    mSink.Add(kind, ib, where, fmt::format("has page type {:#04x}/{:#04x}, expected {:#04x}", t.type, t.repeat, type));
    ok = false;
  }
  uint32_t crc = ComputeCrc(p, PageCrcBytes());
  if (t.crc != crc) {
    mSink.Add(kind, ib, where, fmt::format("fails its checksum (stored {:#010x}, computed {:#010x})", t.crc, crc));
    ok = false;
  }
  return ok;
}

Result<void> NdbChecker::ReadHeader() {
  uint64_t size = mFile.size();
  mReport.fileSize = size;
  if (size < sizeof(disk::HeaderAnsi)) return MakeError(fmt::format("PST: not a PST file (only {} bytes)", size));
  uint8_t buf[sizeof(disk::HeaderUnicode)] = {};
  size_t have = static_cast<size_t>(std::min<uint64_t>(size, sizeof buf));
  if (auto r = mFile.ReadAt(0, buf, have); !r) return r.error();
  auto magic = disk::Load<uint32_t>(buf);
  auto client = disk::Load<uint16_t>(buf + 8);
  if (magic != disk::kMagic || (client != disk::kMagicClientPst && client != disk::kMagicClientOst))
    return MakeError("PST: not a PST file (no \"!BDN\" signature at the start)");
  uint16_t ver = disk::Load<uint16_t>(buf + 10);
  if (ver == disk::kVerUnicode4k) return MakeError("PST: 4 KiB-page files (version 36, newer OST) are not supported");
  if (ver >= disk::kVerAnsiMin && ver <= disk::kVerAnsiMax) {
    mUnicode = false;
  } else if (ver >= disk::kVerUnicode && ver < disk::kVerUnicode4k) {
    mUnicode = true;
    if (have < sizeof(disk::HeaderUnicode)) return MakeError("PST: the file ends inside its header");
  } else {
    return MakeError(fmt::format("PST: unknown file version {}", ver));
  }
  mReport.unicode = mUnicode;
  bool sound = true;
  auto bad = [&](std::string what) {
    mSink.Add(ProblemKind::kHeader, 0, "header", std::move(what));
    sound = false;
  };
  uint32_t partial = disk::Load<uint32_t>(buf + 4);
  uint32_t partialWant = ComputeCrc(buf + disk::kHeaderCrcStart, disk::kHeaderCrcPartialBytes);
  if (partial != partialWant)
    bad(fmt::format("the partial checksum is {:#010x}, the bytes give {:#010x}", partial, partialWant));
  uint8_t sentinel, crypt;
  if (mUnicode) {
    auto h = disk::Load<disk::HeaderUnicode>(buf);
    uint32_t fullWant = ComputeCrc(buf + disk::kHeaderCrcStart, disk::kHeaderCrcFullBytes);
    if (h.dwCRCFull != fullWant)
      bad(fmt::format("the full checksum is {:#010x}, the bytes give {:#010x}", h.dwCRCFull, fullWant));
    sentinel = h.bSentinel, crypt = h.bCryptMethod;
    mEof = h.root.ibFileEof, mAMapLast = h.root.ibAMapLast, mAMapFree = h.root.cbAMapFree;
    mNbtBid = h.root.nbtBid, mNbtIb = h.root.nbtIb, mBbtBid = h.root.bbtBid, mBbtIb = h.root.bbtIb;
    mAMapValid = h.root.fAMapValid;
    mBidNextB = h.bidNextB, mBidNextP = h.bidNextP;
  } else {
    auto h = disk::Load<disk::HeaderAnsi>(buf);
    sentinel = h.bSentinel, crypt = h.bCryptMethod;
    mEof = h.root.ibFileEof, mAMapLast = h.root.ibAMapLast, mAMapFree = h.root.cbAMapFree;
    mNbtBid = h.root.nbtBid, mNbtIb = h.root.nbtIb, mBbtBid = h.root.bbtBid, mBbtIb = h.root.bbtIb;
    mAMapValid = h.root.fAMapValid;
    mBidNextB = h.bidNextB, mBidNextP = h.bidNextP;
  }
  if (sentinel != 0x80) bad(fmt::format("the sentinel byte is {:#04x}, not 0x80", sentinel));
  if (crypt > disk::kCryptCyclic) bad(fmt::format("the encoding {} is none the format knows", crypt));
  if (mEof > size) {
    bad(fmt::format("the header gives {} bytes, the file has {} (truncated)", mEof, size));
  } else if (mEof < size) {
    mReport.notes.push_back(fmt::format("the file has {} bytes after the end the header gives ({:#x})", size - mEof, mEof));
  }
  if (mEof <= disk::kFirstAMap) {
    bad(fmt::format("the end of the file ({:#x}) is before the first allocation map", mEof));
  } else {
    uint64_t last = disk::kFirstAMap + (mEof - disk::kFirstAMap - 1) / disk::kAMapCoverage * disk::kAMapCoverage;
    if (mAMapLast != last) bad(fmt::format("the last allocation map is given at {:#x}, the file's end puts it at {:#x}", mAMapLast, last));
  }
  if (mAMapValid > 2) bad(fmt::format("the allocation-map state {} is none the format knows", mAMapValid));
  mEnd = std::min(mEof, size);
  mFacts.headerSound = sound && crypt <= disk::kCryptCyclic;
  return Ok();
}

bool NdbChecker::ReadPageAt(uint64_t ib, uint8_t* out, const std::string& what) {
  if (ib % disk::kPageSize != 0 || ib < disk::kFirstAMap || ib > mEnd || mEnd - ib < disk::kPageSize) {
    mSink.Add(ProblemKind::kBtPage, ib, what, fmt::format("lies outside the file's pages (offset {:#x})", ib));
    return false;
  }
  if (auto r = mFile.ReadAt(ib, out, disk::kPageSize); !r) {
    mSink.Add(ProblemKind::kBtPage, ib, what, r.error().description);
    return false;
  }
  ++mReport.counts.pages;
  return true;
}

// Checks the page (bid, ib) and everything below it. Keys of the page must lie
// in [low, high) (high only when bounded): a child holds the keys from its
// entry's key up to the next entry's. complete turns false when a part of the
// tree could not be read.
void NdbChecker::WalkTree(bool nbt, uint64_t bid, uint64_t ib, int parentLevel, uint64_t low, uint64_t high,
                          bool bounded, int depth, bool& complete) {
  const char* tree = nbt ? "node" : "block";
  std::string where = fmt::format("{} B-tree page {:#x} at {:#x}", tree, bid, ib);
  if (depth > kMaxDepth) {
    mSink.Add(ProblemKind::kBtree, ib, where, "the tree is deeper than any file needs (a loop)");
    complete = false;
    return;
  }
  uint8_t p[disk::kPageSize];
  if (!ReadPageAt(ib, p, where)) {
    complete = false;
    return;
  }
  size_t pageIndex = static_cast<size_t>(ib / disk::kPageSize);
  if (mPageSeen[pageIndex]) {
    mSink.Add(ProblemKind::kBtree, ib, where, "is referenced a second time (a cycle or a shared page)");
    complete = false;
    return;
  }
  mPageSeen[pageIndex] = true;
  Trailer t;
  bool trusted = CheckPageTrailer(p, ib, nbt ? disk::kPageNbt : disk::kPageBbt, ProblemKind::kBtPage, where, t);
  if (BidKey(t.bid) != BidKey(bid)) {
    mSink.Add(ProblemKind::kBtPage, ib, where, fmt::format("holds page id {:#x}", t.bid));
    trusted = false;
  }
  if (t.sig != ComputeSig(ib, t.bid))
    mSink.Add(ProblemKind::kBtPage, ib, where, fmt::format("has signature {:#06x}, expected {:#06x}", t.sig, ComputeSig(ib, t.bid)));
  mExtents.push_back({ib, t.bid, static_cast<uint32_t>(disk::kPageSize), 0, nbt ? ExtentKind::kNbtPage : ExtentKind::kBbtPage});
  mMaxPageBid = std::max(mMaxPageBid, BidKey(t.bid));
  if (!trusted) {  // entries of a page that fails its checks lead nowhere reliable
    complete = false;
    return;
  }

  auto counts = disk::Load<disk::BtPageCounts>(p + BtArea());
  int level = counts.cLevel;
  if (parentLevel >= 0 && level != parentLevel - 1) {
    mSink.Add(ProblemKind::kBtree, ib, where, fmt::format("has level {} under a page of level {}", level, parentLevel));
    complete = false;
    return;
  }
  size_t entry = level > 0 ? (mUnicode ? sizeof(disk::BtEntryUnicode) : sizeof(disk::BtEntryAnsi))
                 : nbt     ? (mUnicode ? sizeof(disk::NbtEntryUnicode) : sizeof(disk::NbtEntryAnsi))
                           : (mUnicode ? sizeof(disk::BbtEntryUnicode) : sizeof(disk::BbtEntryAnsi));
  if (counts.cbEnt != entry) {
    mSink.Add(ProblemKind::kBtree, ib, where, fmt::format("gives entries of {} bytes, a level {} entry has {}", counts.cbEnt, level, entry));
    complete = false;
    return;
  }
  size_t fit = BtArea() / entry;
  if (counts.cEntMax != fit)
    mSink.Add(ProblemKind::kBtree, ib, where, fmt::format("gives room for {} entries, the page holds {}", counts.cEntMax, fit));
  if (counts.cEnt > fit) {
    mSink.Add(ProblemKind::kBtree, ib, where, fmt::format("gives {} entries, more than the {} it holds", counts.cEnt, fit));
    complete = false;
    return;
  }
  if (counts.cEnt == 0 && parentLevel >= 0)
    mSink.Add(ProblemKind::kBtree, ib, where, "is empty but not the root");

  uint64_t prev = 0;
  for (int i = 0; i < counts.cEnt; ++i) {
    const uint8_t* e = p + static_cast<size_t>(i) * entry;
    // Every entry starts with its key: a node id or a block id.
    uint64_t key = mUnicode ? disk::Load<uint64_t>(e) : disk::Load<uint32_t>(e);
    if (i > 0 && key <= prev)
      mSink.Add(ProblemKind::kBtree, ib, where, fmt::format("entry {} has key {:#x}, not above {:#x} before it", i, key, prev));
    if (key < low || (bounded && key >= high))
      mSink.Add(ProblemKind::kBtree, ib, where,
                fmt::format("entry {} has key {:#x}, outside the range {:#x}..{} its parent gives", i, key, low,
                            bounded ? fmt::format("{:#x}", high) : std::string("end")));
    prev = key;
    if (level > 0) {
      uint64_t childBid, childIb;
      if (mUnicode) {
        auto x = disk::Load<disk::BtEntryUnicode>(e);
        childBid = x.bid, childIb = x.ib;
      } else {
        auto x = disk::Load<disk::BtEntryAnsi>(e);
        childBid = x.bid, childIb = x.ib;
      }
      bool last = i + 1 == counts.cEnt;
      uint64_t next = high;
      bool nextBounded = bounded;
      if (!last) {
        const uint8_t* n = p + static_cast<size_t>(i + 1) * entry;
        next = mUnicode ? disk::Load<uint64_t>(n) : disk::Load<uint32_t>(n);
        nextBounded = true;
      }
      WalkTree(nbt, childBid, childIb, level, key, next, nextBounded, depth + 1, complete);
    } else if (nbt) {
      NodeRef n;
      if (mUnicode) {
        auto x = disk::Load<disk::NbtEntryUnicode>(e);
        n = {x.nid, x.bidData, x.bidSub};
        CountMessage(static_cast<Nid>(x.nid), x.nidParent);
      } else {
        auto x = disk::Load<disk::NbtEntryAnsi>(e);
        n = {x.nid, x.bidData, x.bidSub};
        CountMessage(x.nid, x.nidParent);
      }
      ++mReport.counts.nodes;
      mNodeRefs.push_back(n);
    } else {
      uint64_t bBid, bIb;
      uint16_t cb;
      if (mUnicode) {
        auto x = disk::Load<disk::BbtEntryUnicode>(e);
        bBid = x.bid, bIb = x.ib, cb = x.cb;
      } else {
        auto x = disk::Load<disk::BbtEntryAnsi>(e);
        bBid = x.bid, bIb = x.ib, cb = x.cb;
      }
      mMaxBid = std::max(mMaxBid, BidKey(bBid));
      mBlockKeys.push_back(BidKey(bBid));
      uint64_t size = AlignUp(uint64_t{cb} + BlockTrailerBytes(), disk::kBlockAlign);
      std::string name = fmt::format("block {:#x}", bBid);
      if (cb > MaxBlockData()) {
        mSink.Add(ProblemKind::kBlock, bIb, name, fmt::format("is given {} bytes, more than a block holds", cb));
      } else if (bIb % disk::kBlockAlign != 0 || bIb < disk::kFirstAMap || bIb > mEnd || mEnd - bIb < size) {
        mSink.Add(ProblemKind::kBlock, bIb, name, fmt::format("lies outside the file's data (offset {:#x}, {} bytes)", bIb, size));
      } else {
        mExtents.push_back({bIb, bBid, static_cast<uint32_t>(size), cb, ExtentKind::kBlock});
      }
    }
  }
}

bool NdbChecker::BlockExists(uint64_t bid) const {
  return std::binary_search(mBlockKeys.begin(), mBlockKeys.end(), BidKey(bid));
}

void NdbChecker::CheckNodeReferences() {
  for (const NodeRef& n : mNodeRefs) {
    std::string where = fmt::format("node {:#x}", n.nid);
    // A node without data (bidData 0) is an empty one, such as a search queue nothing was added to.
    if (n.bidData != 0 && !BlockExists(n.bidData)) {
      mSink.Add(ProblemKind::kBtree, 0, where, fmt::format("names data block {:#x}, which the block B-tree lacks", n.bidData));
    }
    if (n.bidSub != 0 && !BlockExists(n.bidSub))
      mSink.Add(ProblemKind::kBtree, 0, where, fmt::format("names sub-node block {:#x}, which the block B-tree lacks", n.bidSub));
  }
}

void NdbChecker::CheckBlocks() {
  std::vector<const Extent*> blocks;
  for (const Extent& e : mExtents)
    if (e.kind == ExtentKind::kBlock) blocks.push_back(&e);
  // In file order, so that the reads go forward.
  std::sort(blocks.begin(), blocks.end(), [](const Extent* a, const Extent* b) { return a->ib < b->ib; });
  std::vector<uint8_t> buf(disk::kMaxBlockBytes + disk::kBlockAlign);
  for (const Extent* e : blocks) {
    std::string where = fmt::format("block {:#x} at {:#x}", e->id, e->ib);
    if (auto r = mFile.ReadAt(e->ib, buf.data(), e->size); !r) {
      mSink.Add(ProblemKind::kBlock, e->ib, where, r.error().description);
      continue;
    }
    ++mReport.counts.blocks;
    const uint8_t* t = buf.data() + e->size - BlockTrailerBytes();
    uint16_t cb, sig;
    uint32_t crc;
    uint64_t bid;
    if (mUnicode) {
      auto x = disk::Load<disk::BlockTrailerUnicode>(t);
      cb = x.cb, sig = x.wSig, crc = x.dwCRC, bid = x.bid;
    } else {
      auto x = disk::Load<disk::BlockTrailerAnsi>(t);
      cb = x.cb, sig = x.wSig, crc = x.dwCRC, bid = x.bid;
    }
    if (cb != e->cb) {
      mSink.Add(ProblemKind::kBlock, e->ib, where, fmt::format("has a trailer giving {} bytes, its entry {}", cb, e->cb));
      continue;
    }
    if (BidKey(bid) != BidKey(e->id)) {
      mSink.Add(ProblemKind::kBlock, e->ib, where, fmt::format("has a trailer naming block {:#x}", bid));
      continue;
    }
    uint32_t want = ComputeCrc(buf.data(), cb);
    if (crc != want)
      mSink.Add(ProblemKind::kBlock, e->ib, where, fmt::format("fails its checksum (stored {:#010x}, computed {:#010x})", crc, want));
    if (sig != ComputeSig(e->ib, bid))
      mSink.Add(ProblemKind::kBlock, e->ib, where, fmt::format("has signature {:#06x}, expected {:#06x}", sig, ComputeSig(e->ib, bid)));
  }
}

void NdbChecker::CheckOverlaps() {
  std::sort(mExtents.begin(), mExtents.end(), [](const Extent& a, const Extent& b) { return a.ib < b.ib; });
  const Extent* reach = nullptr;  // the extent that reaches furthest so far
  for (const Extent& e : mExtents) {
    if (reach && e.ib < reach->ib + reach->size)
      mSink.Add(ProblemKind::kOverlap, e.ib, ExtentName(e), "overlaps " + ExtentName(*reach));
    if (!reach || e.ib + e.size > reach->ib + reach->size) reach = &e;
  }
}

// The allocation maps against the extents: every extent must lie in space
// its AMap marks used; space marked used that no extent covers is reported
// by interval, except pages the PMap holds in reserve for pages.
void NdbChecker::CheckMaps() {
  uint64_t intervals = (mEnd - disk::kFirstAMap + disk::kAMapCoverage - 1) / disk::kAMapCoverage;
  std::vector<uint8_t> amap(static_cast<size_t>(intervals * 496), 0);
  std::vector<uint8_t> pmapFree(static_cast<size_t>((intervals + 7) / 8 * 496), 0);  // 1: page reserved, free
  bool pmapRead = false;
  uint64_t freeBytes = 0;
  auto checkMapPage = [&](uint64_t ib, uint8_t type, const char* what, uint8_t* bitsOut) {
    std::string where = fmt::format("{} at {:#x}", what, ib);
    if (ib + disk::kPageSize > mEnd) return false;  // the file's end cuts the interval short: reported by the header check
    uint8_t p[disk::kPageSize];
    if (auto r = mFile.ReadAt(ib, p, disk::kPageSize); !r) {
      mSink.Add(ProblemKind::kMapPage, ib, where, r.error().description);
      return false;
    }
    ++mReport.counts.pages;
    Trailer t;
    bool ok = CheckPageTrailer(p, ib, type, ProblemKind::kMapPage, where, t);
    if (t.bid != ib) mSink.Add(ProblemKind::kMapPage, ib, where, fmt::format("holds page id {:#x}, not its offset", t.bid));
    // The ANSI form puts 4 bytes of padding before the bits.
    if (bitsOut) std::memcpy(bitsOut, p + (mUnicode ? 0 : 4), 496);
    return ok;
  };
  for (uint64_t k = 0; k < intervals; ++k) {
    uint64_t a = disk::kFirstAMap + k * disk::kAMapCoverage;
    IntervalMaps m = MapsOf(k);
    uint64_t at = a + disk::kPageSize;
    mExtents.push_back({a, a, static_cast<uint32_t>(disk::kPageSize), 0, ExtentKind::kAMap});
    if (m.pmap) mExtents.push_back({at, at, static_cast<uint32_t>(disk::kPageSize), 0, ExtentKind::kPMap}), at += disk::kPageSize;
    if (m.fmap) mExtents.push_back({at, at, static_cast<uint32_t>(disk::kPageSize), 0, ExtentKind::kFMap}), at += disk::kPageSize;
    if (m.fpmap) mExtents.push_back({at, at, static_cast<uint32_t>(disk::kPageSize), 0, ExtentKind::kFpMap});
    if (!mReport.mapsChecked) continue;
    uint8_t* bits = amap.data() + k * 496;
    if (!checkMapPage(a, disk::kPageAMap, "allocation map page", bits)) {
      std::memset(bits, 0xFF, 496);  // unreadable: give it no false "free" findings
    } else {
      for (size_t i = 0; i < 496; ++i) freeBytes += kUnit * static_cast<uint64_t>(8 - __builtin_popcount(bits[i]));
    }
    at = a + disk::kPageSize;
    if (m.pmap) {
      uint8_t pbits[496];
      if (checkMapPage(at, disk::kPagePMap, "page map", pbits)) {
        pmapRead = true;
        for (size_t i = 0; i < 496; ++i) pmapFree[k / 8 * 496 + i] = static_cast<uint8_t>(~pbits[i]);
      }
      at += disk::kPageSize;
    }
    if (m.fmap) checkMapPage(at, disk::kPageFMap, "free map page", nullptr), at += disk::kPageSize;
    if (m.fpmap) checkMapPage(at, kPageFpMap, "free page map", nullptr);
  }
  if (!mReport.mapsChecked) return;
  if (freeBytes != mAMapFree)
    mSink.Add(ProblemKind::kFreeTotal, 0, "allocation maps",
              fmt::format("mark {} bytes free, the header gives {}", freeBytes, mAMapFree));

  // Bit i of an AMap (most significant first) covers the i-th 64 bytes of its interval.
  auto unitOf = [](uint64_t ib) { return (ib - disk::kFirstAMap) / kUnit; };
  auto marked = [&](uint64_t u) { return (amap[u / 8] >> (7 - u % 8)) & 1; };
  std::vector<bool> used(static_cast<size_t>(intervals * kUnitsPerAMap), false);
  for (const Extent& e : mExtents) {
    uint64_t first = unitOf(e.ib), last = unitOf(std::min(e.ib + e.size, mEnd) - 1);
    uint64_t unmarked = 0;
    for (uint64_t u = first; u <= last && u < used.size(); ++u) {
      used[u] = true;
      if (!marked(u)) ++unmarked;
    }
    if (unmarked)
      mSink.Add(ProblemKind::kUnmarkedSpace, e.ib, ExtentName(e),
                fmt::format("lies in space the allocation map gives as free ({} of its {} bytes)", unmarked * kUnit, e.size));
  }
  // A page the PMap holds in reserve is marked in the AMap but not used yet.
  auto reserved = [&](uint64_t u) {
    if (!pmapRead) return false;
    uint64_t page = u / 8;  // 512-byte pages from the first AMap
    return page / 8 < pmapFree.size() && ((pmapFree[page / 8] >> (7 - page % 8)) & 1);
  };
  uint64_t endUnit = unitOf(mEnd);
  for (uint64_t k = 0; k < intervals; ++k) {
    uint64_t unused = 0, firstAt = 0;
    for (uint64_t u = k * kUnitsPerAMap; u < (k + 1) * kUnitsPerAMap && u < endUnit; ++u) {
      if (marked(u) && !used[u] && !reserved(u)) {
        if (unused == 0) firstAt = disk::kFirstAMap + u * kUnit;
        ++unused;
      }
    }
    if (unused)
      mSink.Add(ProblemKind::kUnusedSpace, firstAt, fmt::format("allocation map at {:#x}", disk::kFirstAMap + k * disk::kAMapCoverage),
                fmt::format("marks {} bytes used that no page or block uses (the first at {:#x})", unused * kUnit, firstAt));
  }
}

Result<NdbFacts> NdbChecker::Run() {
  if (auto r = ReadHeader(); !r) return r.error();
  if (mEnd < disk::kFirstAMap + disk::kPageSize) return std::move(mFacts);  // nothing past the header to read
  mPageSeen.assign(static_cast<size_t>(mEnd / disk::kPageSize + 1), false);
  mReport.mapsChecked = mAMapValid == 1 || mAMapValid == 2;
  if (!mReport.mapsChecked && mAMapValid == 0)
    mReport.notes.push_back("the header marks the allocation maps invalid (a reader rebuilds them): they were not checked");

  // Unicode files of later clients keep a density list in the page before the first AMap.
  if (mUnicode) {
    uint8_t p[disk::kPageSize];
    if (mEnd >= kDListOffset + disk::kPageSize && mFile.ReadAt(kDListOffset, p, sizeof p)) {
      Trailer t = PageTrailer(p);
      if (t.type == kPageDList) {
        ++mReport.counts.pages;
        std::string where = "density list page at 0x4200";
        CheckPageTrailer(p, kDListOffset, kPageDList, ProblemKind::kMapPage, where, t);
        if (t.sig != ComputeSig(kDListOffset, t.bid)) mSink.Add(ProblemKind::kMapPage, kDListOffset, where, "has a wrong signature");
      }
    }
  }

  bool bbtComplete = true;
  WalkTree(false, mBbtBid, mBbtIb, -1, 0, 0, false, 0, bbtComplete);
  mBbtComplete = bbtComplete;
  std::sort(mBlockKeys.begin(), mBlockKeys.end());
  bool nbtComplete = true;
  WalkTree(true, mNbtBid, mNbtIb, -1, 0, 0, false, 0, nbtComplete);
  mFacts.nodeTreeComplete = nbtComplete;
  if (mBbtComplete) {
    CheckNodeReferences();
  } else {
    mReport.notes.push_back("the block B-tree could not be read whole: the nodes' blocks were not looked up");
  }
  std::vector<NodeRef>().swap(mNodeRefs);
  if (mMaxBid >= mBidNextB)
    mSink.Add(ProblemKind::kHeader, 0, "header", fmt::format("the next block id is {:#x}, but block {:#x} exists", mBidNextB, mMaxBid));
  if (mMaxPageBid >= mBidNextP)
    mSink.Add(ProblemKind::kHeader, 0, "header", fmt::format("the next page id is {:#x}, but page {:#x} exists", mBidNextP, mMaxPageBid));

  CheckBlocks();
  CheckMaps();
  CheckOverlaps();
  return std::move(mFacts);
}

}  // namespace

Result<NdbFacts> CheckNdb(const FileReader& file, ProblemSink& sink, CheckReport& report) {
  NdbChecker checker(file, sink, report);
  return checker.Run();
}

}  // namespace vnex::pst::check
