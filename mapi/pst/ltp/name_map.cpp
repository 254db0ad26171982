#include "mapi/pst/ltp/name_map.h"

#include <fmt/format.h>

#include <cstring>

#include "mapi/pst/disk/disk.h"

namespace vnex::pst {
namespace {

constexpr std::array<uint8_t, 16> kPsMapi = {0x28, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                             0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr std::array<uint8_t, 16> kPsPublicStrings = {0x29, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                      0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

}  // namespace

Result<NameMap> NameMap::Load(Ndb& ndb) {
  auto node = ndb.GetNode(kNidNameToIdMap);
  if (!node) return node.error();
  auto pc = PropertyContext::Open(ndb, node->bidData, node->bidSub);
  if (!pc) return pc.error();
  NameMap m;
  std::string* dest[3] = {&m.mGuids, &m.mEntries, &m.mStrings};
  for (uint16_t id = 2; id <= 4; ++id) {
    auto v = pc->Get(tags::PropTag(id, tags::PT_BINARY));
    if (!v) return v.error();
    if (*v) *dest[id - 2] = std::move((*v)->bytes);
  }
  m.mIndex.assign(0x8000, 0);
  for (size_t at = 0; at + 8 <= m.mEntries.size(); at += 8) {
    auto e = disk::Load<disk::NameIdEntry>(m.mEntries.data() + at);
    if (e.wPropIdx < 0x8000 && m.mIndex[e.wPropIdx] == 0) m.mIndex[e.wPropIdx] = static_cast<uint32_t>(at + 1);
  }
  return m;
}

Result<std::optional<NamedProperty>> NameMap::Lookup(uint16_t propId) const {
  if (propId < 0x8000) return std::optional<NamedProperty>();
  uint32_t slot = mIndex.empty() ? 0 : mIndex[propId - 0x8000];
  if (slot != 0) {
    auto e = disk::Load<disk::NameIdEntry>(mEntries.data() + slot - 1);
    NamedProperty p;
    uint16_t guid = e.wGuidAndKind >> 1;
    if (guid == 1) p.guid = kPsMapi;
    else if (guid == 2) p.guid = kPsPublicStrings;
    else if (guid >= 3) {
      size_t g = (size_t{guid} - 3) * 16;
      if (g + 16 > mGuids.size()) return MakeError(fmt::format("PST: named property {:#x} names a missing GUID", propId));
      std::memcpy(p.guid.data(), mGuids.data() + g, 16);
    }
    p.isString = e.wGuidAndKind & 1;
    if (!p.isString) {
      p.lid = e.dwPropertyID;
    } else {
      size_t s = e.dwPropertyID;
      if (s + 4 > mStrings.size()) return MakeError(fmt::format("PST: named property {:#x} has no name", propId));
      uint32_t len = disk::Load<uint32_t>(mStrings.data() + s);
      if (len > mStrings.size() - s - 4) return MakeError(fmt::format("PST: named property {:#x} has a bad name", propId));
      p.name = Utf16ToUtf8(std::string_view(mStrings).substr(s + 4, len));
    }
    return std::optional<NamedProperty>(std::move(p));
  }
  return std::optional<NamedProperty>();
}

}  // namespace vnex::pst
