// Builds SIDs, ACLs, self-relative security descriptors and the property
// values that hold them, for tests and fuzz seeds.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace vnex::testing {

using ByteVec = std::vector<uint8_t>;

inline void Put16(ByteVec& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(ByteVec& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A SID with a 48-bit authority.
inline ByteVec MakeSid(uint64_t authority, std::initializer_list<uint32_t> subs) {
  ByteVec b(8 + 4 * subs.size());
  b[0] = 1;
  b[1] = static_cast<uint8_t>(subs.size());
  for (int i = 0; i < 6; ++i) b[2 + i] = static_cast<uint8_t>(authority >> (8 * (5 - i)));
  size_t at = 8;
  for (uint32_t s : subs) {
    Put32(b, at, s);
    at += 4;
  }
  return b;
}

// An ACL of revision 2 with one access-allowed ACE for `sid`.
inline ByteVec MakeAcl(const ByteVec& sid) {
  ByteVec ace(8 + sid.size());
  ace[0] = 0;  // ACCESS_ALLOWED_ACE_TYPE
  Put16(ace, 2, static_cast<uint16_t>(ace.size()));
  Put32(ace, 4, 0x001F01FF);
  std::copy(sid.begin(), sid.end(), ace.begin() + 8);
  ByteVec acl(8 + ace.size());
  acl[0] = 2;
  Put16(acl, 2, static_cast<uint16_t>(acl.size()));
  Put16(acl, 4, 1);
  std::copy(ace.begin(), ace.end(), acl.begin() + 8);
  return acl;
}

// A self-relative descriptor: header, owner, group, DACL (each optional).
inline ByteVec MakeDescriptor(const ByteVec& owner, const ByteVec& group = {},
                              const ByteVec& dacl = {}) {
  ByteVec d(20);
  d[0] = 1;
  uint16_t control = 0x8000;
  if (!dacl.empty()) control |= 0x0004;
  Put16(d, 2, control);
  auto append = [&](const ByteVec& part, size_t field) {
    if (part.empty()) return;
    Put32(d, field, static_cast<uint32_t>(d.size()));
    d.insert(d.end(), part.begin(), part.end());
  };
  append(owner, 4);
  append(group, 8);
  append(dacl, 16);
  return d;
}

// The stored property value: a header of `headerLength` bytes whose first two
// hold that length, then the descriptor.
inline ByteVec MakeDescriptorValue(const ByteVec& descriptor, uint16_t headerLength = 20) {
  ByteVec v(headerLength < 2 ? 2 : headerLength);
  Put16(v, 0, headerLength);
  v.resize(headerLength < 2 ? 2 : headerLength);
  v.insert(v.end(), descriptor.begin(), descriptor.end());
  return v;
}

inline ByteVec OwnerValue(uint64_t authority, std::initializer_list<uint32_t> subs) {
  ByteVec sid = MakeSid(authority, subs);
  return MakeDescriptorValue(MakeDescriptor(sid, MakeSid(5, {32, 545}), MakeAcl(sid)));
}

}  // namespace vnex::testing
