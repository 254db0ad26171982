// The checks a commit makes before it writes the header (see
// NdbTransaction::Commit), and the way back when one fails.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "mapi/pst/builder/map_layout.h"
#include "mapi/pst/ndb/crc.h"
#include "mapi/pst/ndb/data_tree.h"
#include "mapi/pst/ndb/subnodes.h"
#include "mapi/pst/update/ndb_transaction.h"

namespace vnex::pst {
namespace {

// The file as the new header will show it: the header's bytes over the
// file's own. Reads through the transaction's descriptor, so that it counts
// as no other reader of the file.
class NewStateReader final : public FileReader {
 public:
  NewStateReader(int fd, uint64_t size, std::string header) : mFd(fd), mSize(size), mHeader(std::move(header)) {}
  uint64_t size() const override { return mSize; }
  Result<void> ReadAt(uint64_t offset, void* out, size_t n) const override {
    if (offset > mSize || mSize - offset < n) return MakeError("PST: a read past the end of the new state");
    auto* p = static_cast<char*>(out);
    for (size_t done = 0; done < n;) {
      ssize_t got = ::pread(mFd, p + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return MakeError(fmt::format("PST: cannot read back the new state: {}", std::strerror(errno)));
      done += static_cast<size_t>(got);
    }
    if (offset < mHeader.size()) {
      size_t k = std::min<size_t>(n, mHeader.size() - offset);
      std::memcpy(p, mHeader.data() + offset, k);
    }
    return Ok();
  }

 private:
  int mFd;
  uint64_t mSize;
  std::string mHeader;
};

struct Range {
  uint64_t ib, bytes;
  std::string what;
};

uint64_t Round64(uint64_t n) { return (n + 63) / 64 * 64; }

// The page id and offset of an intermediate B-tree entry.
std::pair<uint64_t, uint64_t> ChildOf(const std::string& e, bool ansi) {
  if (ansi) {
    auto x = disk::Load<disk::BtEntryAnsi>(e.data());
    return {x.bid, x.ib};
  }
  auto x = disk::Load<disk::BtEntryUnicode>(e.data());
  return {x.bid, x.ib};
}

}  // namespace

Result<void> NdbTransaction::CheckRanges() {
  std::vector<Range> ranges;
  std::set<uint64_t> newPages;
  for (const auto& p : mNewPages) newPages.insert(p.ib);
  for (const auto& p : mNewPages) {
    const char* tree = p.nbt ? "node" : "block";
    ranges.push_back({p.ib, disk::kPageSize, fmt::format("{} B-tree page {:#x}", tree, p.bid)});
    for (const auto& e : p.entries) {
      if (p.level > 0) {
        auto [bid, ib] = ChildOf(e, mAnsi);
        if (!newPages.count(ib)) ranges.push_back({ib, disk::kPageSize, fmt::format("{} B-tree page {:#x}", tree, bid)});
      } else if (!p.nbt) {
        uint64_t bid = 0, ib = 0, cb = 0;
        if (mAnsi) {
          auto x = disk::Load<disk::BbtEntryAnsi>(e.data());
          bid = x.bid, ib = x.ib, cb = x.cb;
        } else {
          auto x = disk::Load<disk::BbtEntryUnicode>(e.data());
          bid = x.bid, ib = x.ib, cb = x.cb;
        }
        if (cb > maxBlockData()) return MakeError(fmt::format("PST: block {:#x} is larger than a block can be", bid));
        ranges.push_back({ib, Round64(cb + BlockTrailer()), fmt::format("block {:#x}", bid)});
      }
    }
  }
  for (const auto& r : ranges) {
    if (r.ib < disk::kFirstAMap || r.ib % disk::kBlockAlign != 0 || r.ib + r.bytes > mEof)
      return MakeError(fmt::format("PST: {} at {:#x} lies outside the file", r.what, r.ib));
    uint64_t k = layout::IntervalOf(r.ib);
    if (r.ib < layout::ReservedEnd(k) || r.ib + r.bytes > layout::AMapStart(k + 1))
      return MakeError(fmt::format("PST: {} at {:#x} overlaps an allocation map page", r.what, r.ib));
    for (const auto& [ib, n] : mFreed)
      if (r.ib < ib + n && ib < r.ib + r.bytes)
        return MakeError(fmt::format("PST: {} at {:#x} lies in space the change frees", r.what, r.ib));
    // Maps not to be trusted are left as they are; new ones are kept.
    if (!mMapsValid && k < mOldIntervals) continue;
    auto m = Map(k);
    if (!m) return m.error();
    uint64_t first = (r.ib - layout::AMapStart(k)) / disk::kBlockAlign;
    for (uint64_t u = first; u < first + r.bytes / disk::kBlockAlign; ++u)
      if (!((static_cast<uint8_t>((*m)->bits[u / 8]) >> (7 - u % 8)) & 1))
        return MakeError(fmt::format("PST: {} at {:#x} is not marked used in the allocation map", r.what, r.ib));
  }
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.ib < b.ib; });
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i - 1].ib + ranges[i - 1].bytes > ranges[i].ib)
      return MakeError(fmt::format("PST: {} at {:#x} overlaps {} at {:#x}", ranges[i].what, ranges[i].ib,
                                   ranges[i - 1].what, ranges[i - 1].ib));
  return Ok();
}

Result<void> NdbTransaction::CheckWritten(const std::map<uint64_t, std::string>& written, const std::string& header,
                                          const CommitCheck& check) {
  // Every byte as meant, and the map pages as the format has them.
  std::string back;
  for (const auto& [ib, bytes] : written) {
    back.assign(bytes.size(), '\0');
    if (::pread(mFd, back.data(), back.size(), static_cast<off_t>(ib)) != static_cast<ssize_t>(back.size()) ||
        back != bytes)
      return MakeError(fmt::format("PST: what was written at {:#x} reads back otherwise", ib));
  }
  for (uint64_t k = 0; k < mIntervals; ++k) {
    uint64_t base = layout::AMapStart(k);
    std::pair<uint64_t, uint8_t> fixed[] = {{base, disk::kPageAMap},
                                            {layout::HasPMap(k) ? base + 512 : 0, disk::kPagePMap},
                                            {layout::HasFMap(k) ? base + 1024 : 0, disk::kPageFMap}};
    for (auto [ib, ptype] : fixed) {
      auto w = written.find(ib);
      if (ib == 0 || w == written.end()) continue;
      const std::string& p = w->second;
      size_t area = mAnsi ? 500 : 496;
      uint8_t type = static_cast<uint8_t>(p[area]), repeat = static_cast<uint8_t>(p[area + 1]);
      uint16_t sig = disk::Load<uint16_t>(p.data() + area + 2);
      uint64_t bid = mAnsi ? disk::Load<disk::PageTrailerAnsi>(p.data() + area).bid
                           : disk::Load<disk::PageTrailerUnicode>(p.data() + area).bid;
      uint32_t crc = mAnsi ? disk::Load<disk::PageTrailerAnsi>(p.data() + area).dwCRC
                           : disk::Load<disk::PageTrailerUnicode>(p.data() + area).dwCRC;
      if (p.size() != disk::kPageSize || type != ptype || repeat != ptype || sig != 0 || bid != ib ||
          crc != ComputeCrc(p.data(), area))
        return MakeError(fmt::format("PST: the allocation map page at {:#x} would be damaged", ib));
    }
  }

  // The new state, read as a reader reads it.
  NdbOptions options;
  options.cacheBytes = size_t{1} << 20;
  auto opened = Ndb::Open(std::make_unique<NewStateReader>(mFd, mEof, header), options);
  if (!opened) return opened.error();
  Ndb& ndb = **opened;
  // Every new B-tree page, reached from its root.
  std::set<uint64_t> newPages;
  for (const auto& p : mNewPages) newPages.insert(p.ib);
  size_t reached = 0;
  std::function<Result<void>(bool, Bid, uint64_t, int)> walk = [&](bool nbt, Bid bid, uint64_t ib,
                                                                    int parent) -> Result<void> {
    auto p = ndb.ReadBtPage(nbt, bid, ib, parent);
    if (!p) return p.error();
    ++reached;
    if (p->level == 0) return Ok();
    for (const auto& e : p->entries) {
      auto [cbid, cib] = ChildOf(e, mAnsi);
      if (newPages.count(cib)) {
        if (auto r = walk(nbt, cbid, cib, p->level); !r) return r;
      }
    }
    return Ok();
  };
  const HeaderInfo& h = ndb.header();
  if (newPages.count(h.nbtIb)) {
    if (auto r = walk(true, h.nbtBid, h.nbtIb, -1); !r) return r;
  }
  if (newPages.count(h.bbtIb)) {
    if (auto r = walk(false, h.bbtBid, h.bbtIb, -1); !r) return r;
  }
  if (reached != newPages.size())
    return MakeError(fmt::format("PST: {} of the {} new B-tree pages cannot be reached from the roots",
                                 newPages.size() - reached, newPages.size()));
  // Every block as the new block B-tree lists it.
  for (const auto& [key, e] : mBlocks) {
    if (!e) {
      if (ndb.FindBlock(key)) return MakeError(fmt::format("PST: released block {:#x} is still listed", key));
      continue;
    }
    if (mFresh.count(key)) {
      if (auto b = ndb.ReadRawBlock(e->bid); !b) return b.error();
      continue;
    }
    auto found = ndb.FindBlock(e->bid);
    if (!found) return found.error();
    if (found->cRef != e->cRef || found->ib != e->ib)
      return MakeError(fmt::format("PST: block {:#x} is listed otherwise than meant", e->bid));
  }
  // The nodes of every changed leaf: the changed ones and their neighbours.
  for (const auto& p : mNewPages) {
    if (!p.nbt || p.level != 0) continue;
    for (const auto& e : p.entries) {
      NodeEntry n;
      if (mAnsi) {
        auto x = disk::Load<disk::NbtEntryAnsi>(e.data());
        n = {x.nid, x.bidData, x.bidSub, x.nidParent};
      } else {
        auto x = disk::Load<disk::NbtEntryUnicode>(e.data());
        n = {static_cast<Nid>(x.nid), x.bidData, x.bidSub, x.nidParent};
      }
      auto found = ndb.GetNode(n.nid);
      if (!found) return found.error();
      if (found->bidData != n.bidData || found->bidSub != n.bidSub)
        return MakeError(fmt::format("PST: node {:#x} is found otherwise than listed", n.nid));
      auto data = DataTree::Open(ndb, n.bidData);
      if (!data) return MakeError(fmt::format("PST: node {:#x} would not read: {}", n.nid, data.error().description));
      for (size_t i = 0; i < data->blockCount(); ++i)
        if (auto b = data->RawBlock(i); !b)
          return MakeError(fmt::format("PST: node {:#x} would not read: {}", n.nid, b.error().description));
      Result<void> missing = Ok();
      Result<void> sub = Ok();
      if (n.bidSub != 0) {
        sub = SubnodeTree(&ndb, n.bidSub).ForEach([&](const SubnodeEntry& s) {
          for (Bid b : {s.bidData, s.bidSub})
            if (b != 0) {
              if (auto f = ndb.FindBlock(b); !f) {
                missing = f.error();
                return false;
              }
            }
          return true;
        });
      }
      if (sub && !missing) sub = missing;
      if (!sub) return MakeError(fmt::format("PST: node {:#x} would not read: {}", n.nid, sub.error().description));
    }
  }
  if (check) return check(ndb);
  return Ok();
}

void NdbTransaction::Abandon(const std::vector<std::pair<uint64_t, std::string>>& backup) {
  // Best effort: the old header is still the one on disk, so the file reads
  // as before whatever of this fails; what is put back is the old bytes.
  for (const auto& [ib, bytes] : backup) {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t put = ::pwrite(mFd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(ib + done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) break;
      done += static_cast<size_t>(put);
    }
  }
  if (mEof > mOldEof && ::ftruncate(mFd, static_cast<off_t>(mOldEof)) != 0) {
    // The file stays longer than its header says; readers go by the header.
  }
  (void)::fsync(mFd);
}

}  // namespace vnex::pst
