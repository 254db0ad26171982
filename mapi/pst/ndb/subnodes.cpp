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
  return disk::WithFormat(mNdb->unicode(), [&](auto f) -> Result<void> {
    using F = decltype(f);
    const size_t head = F::kSubnodeHead;
    const size_t w = h.cLevel == 0 ? sizeof(typename F::SlEntry) : sizeof(typename F::SiEntry);
    if (head + size_t{h.cEnt} * w > d.size())
      return MakeError(fmt::format("PST: sub-node block {:#x} has a bad entry count {}", bid, unsigned{h.cEnt}));
    for (size_t i = 0; i < h.cEnt && !stop; ++i) {
      const char* p = d.data() + head + i * w;
      if (h.cLevel == 0) {
        auto x = disk::Load<typename F::SlEntry>(p);
        SubnodeEntry e{static_cast<Nid>(x.nid), x.bidData, x.bidSub};
        if (only && e.nid != *only) continue;
        if (!visit(e)) stop = true;
      } else {
        auto x = disk::Load<typename F::SiEntry>(p);
        auto nid = static_cast<Nid>(x.nid);
        if (only) {
          // Entries are sorted: the child holding *only is the last one whose key is not above it.
          if (nid > *only) continue;
          if (i + 1 < h.cEnt) {
            auto nextKey = static_cast<Nid>(disk::Load<typename F::Id>(d.data() + head + (i + 1) * w));
            if (nextKey <= *only) continue;
          }
        }
        if (auto r = Walk(x.bid, h.cLevel, visit, stop, only); !r) return r;
      }
    }
    return Ok();
  });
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
