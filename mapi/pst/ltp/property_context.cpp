/*
 * Reads the properties of one object from the heap in its data blocks. Open loads the whole list
 * of ids, types and 4-byte value fields into mEntries and checks its order; from then on Find
 * answers from memory, and Get, RawValue, ValueSize and Stream turn an entry into its value. A
 * fixed type of at most 4 bytes is taken from the entry itself, and other values are fetched
 * through the heap or the sub-nodes at each call.
 */
#include "mapi/pst/ltp/property_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "mapi/pst/disk/disk.h"
#include "mapi/pst/ltp/bth.h"

namespace vnex::pst {

bool TypeMatches(uint16_t stored, uint16_t wanted) {
  if (wanted == 0 || stored == wanted) return true;
  auto strings = [](uint16_t t) { return (t & ~tags::MV_FLAG) == tags::PT_STRING8 || (t & ~tags::MV_FLAG) == tags::PT_UNICODE; };
  // The two string types stand in for each other only when both are single or both multi-valued.
  return strings(stored) && strings(wanted) && (stored & tags::MV_FLAG) == (wanted & tags::MV_FLAG);
}

Result<PropertyContext> PropertyContext::Open(Ndb& ndb, Bid bidData, Bid bidSub, CacheUse use) {
  PropertyContext pc;
  pc.mNdb = &ndb;
  pc.mSubnodes = SubnodeTree(&ndb, bidSub);
  auto heap = Heap::Open(ndb, bidData, disk::kClientPc, use);
  if (!heap) return heap.error();
  pc.mHeap = std::move(*heap);
  auto bth = Bth::Open(pc.mHeap, pc.mHeap.userRoot());
  if (!bth) return bth.error();
  if (bth->keySize() != 2 || bth->dataSize() != 6)
    return MakeError("PST: a property context has records of the wrong size");
  std::optional<Error> bad;
  pc.mEntries.reserve(64);  // what most objects have: one allocation, not a series
  // The callback can only say go on or stop, so its own error leaves through bad.
  auto r = bth->ForEach([&](uint64_t key, std::string_view data) {
    auto e = disk::Load<disk::PcEntry>(data.data());
    // Find searches by halves, so the ids must rise strictly: 5 after 5 is refused just as 3 after
    // 5 is.
    if (!pc.mEntries.empty() && pc.mEntries.back().id >= key) {
      bad = MakeError("PST: a property context lists its properties out of order");
      return false;
    }
    pc.mEntries.push_back({static_cast<uint16_t>(key), e.wPropType, e.dwValueHnid});
    return true;
  });
  if (!r) return r.error();
  if (bad) return *bad;
  return pc;
}

const PropertyContext::Entry* PropertyContext::Find(uint32_t tag) const {
  uint16_t id = tags::PropId(tag);
  auto it = std::lower_bound(mEntries.begin(), mEntries.end(), id,
                             [](const Entry& e, uint16_t v) { return e.id < v; });
  if (it == mEntries.end() || it->id != id || !TypeMatches(it->type, tags::PropType(tag))) return nullptr;
  return &*it;
}

Result<std::optional<PropValue>> PropertyContext::Get(uint32_t tag, size_t limit) {
  const Entry* e = Find(tag);
  if (!e) return std::optional<PropValue>();
  if (!KnownType(e->type))
    return MakeError(fmt::format("PST: property {:#06x} has an unknown type {:#x}", e->id, e->type));
  size_t fixed = FixedSize(e->type);
  // The entry holds the value itself here; all 4 bytes are passed on, even for a narrower type.
  if (fixed != 0 && fixed <= 4) {
    auto v = DecodeValue(e->type, std::string_view(reinterpret_cast<const char*>(&e->value), 4));
    if (!v) return v.error();
    return std::optional<PropValue>(std::move(*v));
  }
  // Source points at this object's members, so it is built for each call: one kept from before a
  // move would point at the old object.
  HnidSource src = Source();
  std::string scratch;
  auto raw = ViewHnid(src, e->value, limit, scratch);
  if (!raw) return raw.error();
  auto v = (e->type & tags::MV_FLAG) ? DecodeMulti(e->type, *raw) : DecodeValue(e->type, *raw);
  if (!v) return v.error();
  return std::optional<PropValue>(std::move(*v));
}

Result<std::string> PropertyContext::RawValue(const Entry& e, size_t limit) {
  size_t fixed = FixedSize(e.type);
  if (fixed != 0 && fixed <= 4) return std::string(reinterpret_cast<const char*>(&e.value), 4);
  HnidSource src = Source();
  return ReadHnid(src, e.value, limit);
}

Result<uint64_t> PropertyContext::ValueSize(const Entry& e) {
  size_t fixed = FixedSize(e.type);
  // A fixed type wider than 4 bytes sits behind an HNID too, so it gets past this line and gives
  // its stored size.
  if (fixed != 0 && fixed <= 4) return uint64_t{0};
  HnidSource src = Source();
  return HnidSize(src, e.value);
}

Result<void> PropertyContext::Stream(const Entry& e, const std::function<Result<void>(std::string_view)>& sink) {
  size_t fixed = FixedSize(e.type);
  if (fixed != 0 && fixed <= 4) return MakeError("PST: a fixed-size property has no stream");
  HnidSource src = Source();
  return StreamHnid(src, e.value, sink);
}

}  // namespace vnex::pst
