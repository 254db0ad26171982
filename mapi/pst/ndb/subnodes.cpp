#include "mapi/pst/ndb/subnodes.h"

#include <fmt/format.h>

#include "mapi/pst/disk/disk.h"

namespace vnex::pst {

Result<void> SubnodeTree::Walk(Bid bid, int parentLevel, const std::function<bool(const SubnodeEntry&)>& visit,
                               bool& stop, std::optional<Nid> only) const {
  if (!IsInternalBid(bid)) return MakeError(fmt::format("PST: sub-node block {:#x} is not an internal block", bid));
  auto b = mNdb->ReadBlock(bid);
  if (!b) return b.error();
  BlockData keep = *b;
  const std::string& d = *keep;
  if (d.size() < sizeof(disk::InternalBlockHeader))
    return MakeError(fmt::format("PST: sub-node block {:#x} is too short", bid));
  auto h = disk::Load<disk::InternalBlockHeader>(d.data());
  if (h.btype != disk::kBlockTypeSub || h.cLevel > 1 || (parentLevel >= 0 && h.cLevel != parentLevel - 1))
    return MakeError(fmt::format("PST: block {:#x} is not the expected sub-node block", bid));
  bool u = mNdb->unicode();
  size_t head = u ? 8 : 4;  // the ANSI form has no padding after cEnt
  size_t w = h.cLevel == 0 ? (u ? sizeof(disk::SlEntryUnicode) : sizeof(disk::SlEntryAnsi))
                           : (u ? sizeof(disk::SiEntryUnicode) : sizeof(disk::SiEntryAnsi));
  if (head + size_t{h.cEnt} * w > d.size())
    return MakeError(fmt::format("PST: sub-node block {:#x} has a bad entry count {}", bid, unsigned{h.cEnt}));
  for (size_t i = 0; i < h.cEnt && !stop; ++i) {
    const char* p = d.data() + head + i * w;
    if (h.cLevel == 0) {
      SubnodeEntry e;
      if (u) {
        auto x = disk::Load<disk::SlEntryUnicode>(p);
        e = {static_cast<Nid>(x.nid), x.bidData, x.bidSub};
      } else {
        auto x = disk::Load<disk::SlEntryAnsi>(p);
        e = {x.nid, x.bidData, x.bidSub};
      }
      if (only && e.nid != *only) continue;
      if (!visit(e)) stop = true;
    } else {
      Nid nid;
      Bid child;
      if (u) {
        auto x = disk::Load<disk::SiEntryUnicode>(p);
        nid = static_cast<Nid>(x.nid), child = x.bid;
      } else {
        auto x = disk::Load<disk::SiEntryAnsi>(p);
        nid = x.nid, child = x.bid;
      }
      if (only) {
        // Entries are sorted: the child holding *only is the last one whose key is not above it.
        Nid nextKey = 0xFFFFFFFF;
        if (i + 1 < h.cEnt) {
          const char* q = d.data() + head + (i + 1) * w;
          nextKey = u ? static_cast<Nid>(disk::Load<uint64_t>(q)) : disk::Load<uint32_t>(q);
        }
        if (nid > *only || (i + 1 < h.cEnt && nextKey <= *only)) continue;
      }
      if (auto r = Walk(child, h.cLevel, visit, stop, only); !r) return r;
    }
  }
  return Ok();
}

Result<std::optional<SubnodeEntry>> SubnodeTree::Find(Nid nid) const {
  std::optional<SubnodeEntry> found;
  if (mBid == 0) return found;
  mNdb->CountSubnodeLookup();
  bool stop = false;
  auto r = Walk(mBid, -1, [&](const SubnodeEntry& e) { found = e; return false; }, stop, nid);
  if (!r) return r.error();
  return found;
}

Result<void> SubnodeTree::ForEach(const std::function<bool(const SubnodeEntry&)>& visit) const {
  if (mBid == 0) return Ok();
  mNdb->CountSubnodeLookup();
  bool stop = false;
  return Walk(mBid, -1, visit, stop, std::nullopt);
}

}  // namespace vnex::pst
