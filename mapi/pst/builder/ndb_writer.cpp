/*
 * Writes a PST file front to back: each block gets an id and a place, is sealed with a trailer and
 * goes to disk at once, while its location is noted in memory. The chunk and sub-node writers
 * build on this and turn long values and entry lists into small trees of blocks. Finish must come
 * last: it sorts the noted nodes and blocks, writes them as two B-trees, and only then turns the
 * used-space bits into allocation maps, because the B-tree pages take space too. The header is
 * written at the very end, since it holds offsets and counters that the earlier steps produce.
 */
#include "mapi/pst/builder/ndb_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "mapi/pst/builder/map_layout.h"
#include "mapi/pst/disk/disk.h"
#include "mapi/pst/ndb/crc.h"
#include "mapi/pst/ndb/encoding.h"

namespace vnex::pst {
namespace {


using layout::AMapStart;
using layout::HasFMap;
using layout::HasPMap;
using layout::PageWithTrailer;
using layout::ReservedEnd;

// Copies the value's memory as it is, so T must have exactly the on-disk layout and the host must
// be little-endian, as the format is.
template <class T>
void Append(std::string& s, const T& v) {
  s.append(reinterpret_cast<const char*>(&v), sizeof v);
}

}  // namespace

// The encoding is checked before the open, because O_TRUNC would already have emptied an existing
// file. If a later step fails, the writer closes the descriptor but leaves the partial file in
// place.
Result<std::unique_ptr<NdbWriter>> NdbWriter::Create(const std::string& path, uint8_t cryptMethod) {
  if (cryptMethod > disk::kCryptCyclic) return MakeError("PST: unknown encoding for a new file");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return MakeError(fmt::format("PST: cannot create {}: {}", path, std::strerror(errno)));
  std::unique_ptr<NdbWriter> w(new NdbWriter());
  w->mFd = fd;
  w->mPath = path;
  w->mCrypt = cryptMethod;
  // Data starts behind the map pages of interval 0, which Finish fills in later.
  w->mNext = ReservedEnd(0);
  return w;
}

// Only closes the descriptor: without a successful Finish the B-trees and the header may be
// lacking.
NdbWriter::~NdbWriter() {
  if (mFd >= 0) ::close(mFd);
}

// Hands out space in rising order and never takes any back. A position inside an interval's map
// pages moves behind them; a request that would cross into the next interval starts there instead,
// and the tail it skips stays marked free.
uint64_t NdbWriter::Allocate(size_t bytes, size_t align) {
  uint64_t at = (mNext + align - 1) / align * align;
  uint64_t k = (at - disk::kFirstAMap) / disk::kAMapCoverage;
  if (at < ReservedEnd(k)) at = ReservedEnd(k);
  if (at + bytes > AMapStart(k + 1)) at = ReservedEnd(k + 1);  // blocks never straddle an AMap
  mNext = at + bytes;
  // Marks the range in 64-byte units, high bit first, as the AMap stores them. For 128 bytes
  // placed 1024 past the first AMap, first is 16 and last is 18, so byte 2 becomes 0xC0. The units
  // of the map pages are not marked here; Finish does that.
  uint64_t first = (at - disk::kFirstAMap) / 64, last = (at + bytes - disk::kFirstAMap + 63) / 64;
  if (mUsed.size() * 8 < last) mUsed.resize((last + 7) / 8 + 4096, 0);
  for (uint64_t u = first; u < last; ++u) mUsed[u / 8] |= static_cast<uint8_t>(0x80 >> (u % 8));
  return at;
}

// pwrite may store less than asked or be interrupted, so this advances past what was stored and
// goes on until nothing is left.
Result<void> NdbWriter::WriteAt(uint64_t ib, std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    ssize_t put = ::pwrite(mFd, p, n, static_cast<off_t>(ib));
    if (put < 0) {
      if (errno == EINTR) continue;
      return MakeError(fmt::format("PST: cannot write {}: {}", mPath, std::strerror(errno)));
    }
    p += put, ib += static_cast<uint64_t>(put), n -= static_cast<size_t>(put);
  }
  return Ok();
}

Result<Bid> NdbWriter::WriteBlock(std::string_view data, bool internal) {
  // Bit 1 of the id marks an internal block, so ids step by 4: the first block is 4 if it holds
  // data and 6 if it is internal.
  Bid bid = (mNextBid++ << 2) | (internal ? 2 : 0);
  // Data and trailer together are rounded up to 64 bytes: 100 bytes of data and a 16-byte trailer
  // take 128.
  size_t total = (data.size() + sizeof(disk::BlockTrailerUnicode) + 63) / 64 * 64;
  uint64_t ib = Allocate(total, 64);
  std::string b(data);
  if (!internal) EncodeBlock(mCrypt, bid, reinterpret_cast<uint8_t*>(b.data()), b.size());
  disk::BlockTrailerUnicode t{};
  t.cb = static_cast<uint16_t>(data.size());
  t.wSig = ComputeSig(ib, bid);
  // The CRC is taken after encoding and before padding, so it covers just the cb bytes as they lie
  // on disk.
  t.dwCRC = ComputeCrc(b.data(), b.size());
  t.bid = bid;
  b.resize(total - sizeof t, '\0');
  Append(b, t);
  if (auto r = WriteAt(ib, b); !r) return r.error();
  mBlocks.push_back({bid, ib, t.cb, 2});
  mBlockBytes += total;
  return bid;
}

Result<Bid> BlockWriter::WriteStream(std::string_view data) {
  std::vector<std::string_view> chunks;
  const size_t max = maxBlockData();
  // Unicode blocks hold 8176 bytes, so 20000 bytes become chunks of 8176, 8176 and 3648. Empty
  // data gives no chunks and hence id 0.
  for (size_t at = 0; at < data.size(); at += max) chunks.push_back(data.substr(at, std::min(max, data.size() - at)));
  return WriteChunks(chunks);
}

Result<Bid> BlockWriter::WriteChunks(const std::vector<std::string_view>& chunks) {
  if (chunks.empty()) return Bid{0};
  if (chunks.size() == 1) return WriteBlock(chunks[0], false);
  const size_t idBytes = ansiFormat() ? sizeof(disk::Format<false>::Id) : sizeof(disk::Format<true>::Id);
  // In a Unicode file this is (8176 - 8) / 8 = 1021 ids; the 4-byte ids of an ANSI file allow
  // 2043.
  const size_t perX = (maxBlockData() - sizeof(disk::InternalBlockHeader)) / idBytes;  // ids per XBLOCK
  std::vector<Bid> leaves;
  std::vector<uint64_t> sizes;
  uint64_t total = 0;
  for (auto c : chunks) {
    if (c.size() > maxBlockData()) return MakeError("PST: internal: a chunk is larger than a block");
    auto b = WriteBlock(c, false);
    if (!b) return b;
    leaves.push_back(*b);
    sizes.push_back(c.size());
    total += c.size();
  }
  // The tree's header has a 32-bit byte count. The leaves are on disk by now, so an error here
  // leaves them behind without a tree.
  if (total > UINT32_MAX) return MakeError("PST: a value larger than 4 GiB cannot be stored");
  auto xblock = [&](uint8_t level, const Bid* ids, size_t n, uint64_t bytes) -> Result<Bid> {
    std::string x;
    Append(x, disk::InternalBlockHeader{disk::kBlockTypeData, level, static_cast<uint16_t>(n), static_cast<uint32_t>(bytes)});
    // Copies the low idBytes of each id, which on a little-endian host is the 32-bit id for ANSI
    // files.
    for (size_t i = 0; i < n; ++i) x.append(reinterpret_cast<const char*>(&ids[i]), idBytes);
    return WriteBlock(x, true);
  };
  if (leaves.size() <= perX) return xblock(1, leaves.data(), leaves.size(), total);
  std::vector<Bid> xs;
  // Each XBLOCK counts only the bytes of its own leaves, and the XXBLOCK above carries the total.
  // With 1021 ids per block, 1022 leaves make two XBLOCKs, of 1021 ids and 1 id.
  for (size_t at = 0; at < leaves.size(); at += perX) {
    size_t n = std::min(perX, leaves.size() - at);
    uint64_t bytes = 0;
    for (size_t i = at; i < at + n; ++i) bytes += sizes[i];
    auto x = xblock(1, leaves.data() + at, n, bytes);
    if (!x) return x;
    xs.push_back(*x);
  }
  // Full blocks reach the 4 GiB limit first; only a great many short chunks get this far.
  if (xs.size() > perX) return MakeError("PST: a value is too large for one data tree");
  return xblock(2, xs.data(), xs.size(), total);
}

Result<Bid> BlockWriter::WriteSubnodes(std::vector<SubnodeEntry> entries) {
  if (entries.empty()) return Bid{0};
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.nid < b.nid; });
  return disk::WithFormat(!ansiFormat(), [&](auto f) -> Result<Bid> {
    using F = decltype(f);
    using Id = typename F::Id;
    // Head and entry sizes differ between the two forms, so the capacities are worked out per
    // format.
    const size_t head = F::kSubnodeHead;
    const size_t perSl = (maxBlockData() - head) / sizeof(typename F::SlEntry);
    const size_t perSi = (maxBlockData() - head) / sizeof(typename F::SiEntry);
    auto header = [&](uint8_t level, size_t n) {
      std::string h;
      Append(h, disk::InternalBlockHeader{disk::kBlockTypeSub, level, static_cast<uint16_t>(n), 0});
      h.resize(head);
      return h;
    };
    std::vector<std::pair<Nid, Bid>> lists;
    for (size_t at = 0; at < entries.size(); at += perSl) {
      size_t n = std::min(perSl, entries.size() - at);
      std::string sl = header(0, n);
      for (size_t i = 0; i < n; ++i) {
        const auto& e = entries[at + i];
        Append(sl, typename F::SlEntry{e.nid, static_cast<Id>(e.bidData), static_cast<Id>(e.bidSub)});
      }
      auto b = WriteBlock(sl, true);
      if (!b) return b;
      // The first nid of each list becomes its key in the index block, which is why the entries
      // had to be sorted first.
      lists.emplace_back(entries[at].nid, *b);
    }
    // A single list is its own root; the index level exists only for two or more.
    if (lists.size() == 1) return lists[0].second;
    if (lists.size() > perSi) return MakeError("PST: too many sub-nodes for one node");
    std::string si = header(1, lists.size());
    for (auto& [nid, bid] : lists) Append(si, typename F::SiEntry{nid, static_cast<Id>(bid)});
    return WriteBlock(si, true);
  });
}

// Writes one level of B-tree pages over leaves (each a page's entry bytes)
// and the levels above it; returns the root page's id and offset.
Result<std::pair<Bid, uint64_t>> NdbWriter::WriteBtPages(uint8_t ptype, std::vector<std::string> pages,
                                                        std::vector<uint64_t> firstKeys) {
  uint8_t level = 0;
  size_t leafEntry = ptype == disk::kPageNbt ? sizeof(disk::NbtEntryUnicode) : sizeof(disk::BbtEntryUnicode);
  while (true) {
    std::vector<disk::BtEntryUnicode> refs;
    size_t entrySize = level == 0 ? leafEntry : sizeof(disk::BtEntryUnicode);
    for (size_t i = 0; i < pages.size(); ++i) {
      // Pages draw ids from their own counter, apart from block ids, and are not added to mBlocks,
      // so writing the block B-tree does not change the list it is built from.
      Bid bid = mNextPageBid++;
      uint64_t ib = Allocate(disk::kPageSize, disk::kPageSize);
      std::string body = pages[i];
      body.resize(disk::kBtEntriesUnicode, '\0');
      // The entry count comes from the length before padding; an empty leaf gives 0.
      auto count = static_cast<uint8_t>(pages[i].size() / entrySize);
      Append(body, disk::BtPageCounts{count, static_cast<uint8_t>(disk::kBtEntriesUnicode / entrySize),
                                      static_cast<uint8_t>(entrySize), level});
      if (auto r = WriteAt(ib, PageWithTrailer(body, ptype, bid, ib)); !r) return r.error();
      refs.push_back({firstKeys[i], bid, ib});
    }
    // A level with one page is the root. Otherwise its references become the entries of the next
    // level: at 20 per page, 45 leaves need 3 pages and then one root.
    if (refs.size() == 1) return std::pair{refs[0].bid, refs[0].ib};
    ++level;
    size_t per = disk::kBtEntriesUnicode / sizeof(disk::BtEntryUnicode);
    pages.clear();
    firstKeys.clear();
    for (size_t at = 0; at < refs.size(); at += per) {
      std::string p;
      for (size_t i = at; i < std::min(refs.size(), at + per); ++i) Append(p, refs[i]);
      pages.push_back(std::move(p));
      firstKeys.push_back(refs[at].btkey);
    }
  }
}

Result<void> NdbWriter::Finish(const uint32_t (&nextNidIndex)[32]) {
  // Node B-tree.
  std::sort(mNodes.begin(), mNodes.end(), [](auto& a, auto& b) { return a.nid < b.nid; });
  std::vector<std::string> pages;
  std::vector<uint64_t> keys;
  size_t perNode = disk::kBtEntriesUnicode / sizeof(disk::NbtEntryUnicode);
  // The max makes the loop run once even without nodes, so the tree still has a root: one empty
  // leaf with key 0.
  for (size_t at = 0; at < std::max<size_t>(mNodes.size(), 1); at += perNode) {
    std::string p;
    for (size_t i = at; i < std::min(mNodes.size(), at + perNode); ++i) {
      const auto& n = mNodes[i];
      Append(p, disk::NbtEntryUnicode{n.nid, n.bidData, n.bidSub, n.nidParent, 0});
    }
    pages.push_back(std::move(p));
    keys.push_back(at < mNodes.size() ? mNodes[at].nid : 0);
  }
  auto nbt = WriteBtPages(disk::kPageNbt, std::move(pages), std::move(keys));
  if (!nbt) return nbt.error();
  // Block B-tree (its own pages are pages, not blocks: not listed).
  std::sort(mBlocks.begin(), mBlocks.end(), [](auto& a, auto& b) { return a.bid < b.bid; });
  pages.clear();
  keys.clear();
  size_t perBlock = disk::kBtEntriesUnicode / sizeof(disk::BbtEntryUnicode);
  for (size_t at = 0; at < std::max<size_t>(mBlocks.size(), 1); at += perBlock) {
    std::string p;
    for (size_t i = at; i < std::min(mBlocks.size(), at + perBlock); ++i) {
      const auto& b = mBlocks[i];
      Append(p, disk::BbtEntryUnicode{b.bid, b.ib, b.cb, b.cRef, 0});
    }
    pages.push_back(std::move(p));
    keys.push_back(at < mBlocks.size() ? mBlocks[at].bid : 0);
  }
  auto bbt = WriteBtPages(disk::kPageBbt, std::move(pages), std::move(keys));
  if (!bbt) return bbt.error();

  // Allocation maps: the file grows in whole AMap intervals.
  uint64_t intervals = (mNext - disk::kFirstAMap + disk::kAMapCoverage - 1) / disk::kAMapCoverage;
  uint64_t eof = AMapStart(intervals);
  for (uint64_t k = 0; k < intervals; ++k)
    if (layout::HasFPMap(k)) return MakeError("PST: a new file past 2 GB (where a free-page map is due) is not supported");
  uint64_t freeBytes = 0;
  // Brings the bitmap to the final number of intervals, 496 bytes each, dropping the slack that
  // Allocate adds when it grows.
  mUsed.resize(intervals * 496 + 1, 0);
  for (uint64_t k = 0; k < intervals; ++k) {
    std::string amap(mUsed.begin() + static_cast<ptrdiff_t>(k * 496), mUsed.begin() + static_cast<ptrdiff_t>(k * 496 + 496));
    amap[0] = '\xFF';  // each map page maps itself
    if (HasPMap(k)) amap[1] = '\xFF';
    if (HasFMap(k)) amap[2] = '\xFF';
    // Counted after the map pages are marked. An interval 0 with nothing but its AMap and PMap has
    // 494 zero bytes, thus 494 * 512 = 252928 free bytes.
    for (unsigned char c : amap) freeBytes += 64 * (8 - static_cast<unsigned>(std::popcount(c)));
    uint64_t ib = AMapStart(k);
    if (auto r = WriteAt(ib, PageWithTrailer(amap, disk::kPageAMap, ib, ib)); !r) return r;
    if (HasPMap(k)) {
      if (auto r = WriteAt(ib + 512, layout::PMapPage(ib + 512)); !r) return r;
    }
    // An interval with an FMap also has a PMap, since 128 and 496 are both multiples of 8, so the
    // FMap's place is always the third page.
    if (HasFMap(k)) {
      if (auto r = WriteAt(ib + 1024, layout::FMapPage(ib + 1024)); !r) return r;
    }
  }
  // Extends the file to the end of its last interval, so its real length equals the ibFileEof
  // stored below.
  if (::ftruncate(mFd, static_cast<off_t>(eof)) != 0)
    return MakeError(fmt::format("PST: cannot size {}: {}", mPath, std::strerror(errno)));

  disk::HeaderUnicode h{};
  h.dwMagic = disk::kMagic;
  h.wMagicClient = disk::kMagicClientPst;
  h.wVer = disk::kVerUnicode;
  h.wVerClient = 19;
  h.bPlatformCreate = h.bPlatformAccess = 1;
  h.bidNextP = mNextPageBid;
  // Shifted like the ids in WriteBlock, so this is the next unused data block id.
  h.bidNextB = mNextBid << 2;
  h.dwUnique = static_cast<uint32_t>(mNodes.size());
  std::copy(std::begin(nextNidIndex), std::end(nextNidIndex), h.rgnid);
  h.root.ibFileEof = eof;
  h.root.ibAMapLast = AMapStart(intervals - 1);
  h.root.cbAMapFree = freeBytes;
  h.root.cbPMapFree = 0;
  h.root.nbtBid = nbt->first;
  h.root.nbtIb = nbt->second;
  h.root.bbtBid = bbt->first;
  h.root.bbtIb = bbt->second;
  h.root.fAMapValid = 2;
  std::memset(h.rgbFM, 0xFF, sizeof h.rgbFM);
  std::memset(h.rgbFP, 0xFF, sizeof h.rgbFP);
  h.bSentinel = 0x80;
  h.bCryptMethod = mCrypt;
  auto* raw = reinterpret_cast<uint8_t*>(&h);
  // Both CRCs cover header fields set above, so any new field must be filled in before this point.
  h.dwCRCPartial = ComputeCrc(raw + disk::kHeaderCrcStart, disk::kHeaderCrcPartialBytes);
  h.dwCRCFull = ComputeCrc(raw + disk::kHeaderCrcStart, disk::kHeaderCrcFullBytes);
  // Everything else first, then the header: a crash before this leaves no valid file.
  if (::fsync(mFd) != 0) return MakeError(fmt::format("PST: cannot sync {}: {}", mPath, std::strerror(errno)));
  if (auto r = WriteAt(0, std::string_view(reinterpret_cast<const char*>(&h), sizeof h)); !r) return r;
  if (::fsync(mFd) != 0) return MakeError(fmt::format("PST: cannot sync {}: {}", mPath, std::strerror(errno)));
  return Ok();
}

}  // namespace vnex::pst
