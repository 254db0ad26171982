#include "mapi/maildir/unix_security_descriptor.h"

#include <cstdint>

namespace vnex::mapi::maildir {

namespace {
void Put16(automation::Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(automation::Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// S-1-22-<kind>-<id>: revision 1, two sub-authorities, authority 22 (big-endian).
automation::Bytes UnixSid(uint32_t kind, uint32_t id) {
  automation::Bytes b = {1, 2, 0, 0, 0, 0, 0, 22};
  Put32(b, kind);
  Put32(b, id);
  return b;
}
}  // namespace

automation::Bytes UnixSecurityDescriptor(uid_t uid, gid_t gid) {
  // A mailbox's files mostly share one owner: the last descriptor built is
  // kept (per thread) and copied.
  struct Last {
    uid_t uid = 0;
    gid_t gid = 0;
    automation::Bytes bytes;
  };
  thread_local Last last;
  if (last.bytes.empty() || last.uid != uid || last.gid != gid) {
    last.bytes = SecurityDescriptorFor(UnixSid(1, static_cast<uint32_t>(uid)), UnixSid(2, static_cast<uint32_t>(gid)));
    last.uid = uid;
    last.gid = gid;
  }
  return last.bytes;
}

automation::Bytes SecurityDescriptorFor(const automation::Bytes& owner, const automation::Bytes& group) {
  automation::Bytes b;
  // Header: its length, a version, and the security information the
  // descriptor carries (owner, group, DACL).
  Put16(b, kSecurityHeaderBytes);
  Put16(b, 3);
  Put32(b, 0x1 | 0x2 | 0x4);

  constexpr uint32_t kSdHeader = 20;
  const uint32_t ownerBytes = static_cast<uint32_t>(owner.size()), groupBytes = static_cast<uint32_t>(group.size());
  const uint32_t aceBytes = 8 + ownerBytes;  // ACCESS_ALLOWED_ACE with the owner SID
  const uint32_t aclBytes = 8 + aceBytes;
  const uint32_t ownerOffset = kSdHeader;
  const uint32_t groupOffset = ownerOffset + ownerBytes;
  const uint32_t daclOffset = groupOffset + groupBytes;

  b.push_back(1);  // revision
  b.push_back(0);  // Sbz1
  Put16(b, 0x8000 | 0x0004);  // SE_SELF_RELATIVE | SE_DACL_PRESENT
  Put32(b, ownerOffset);
  Put32(b, groupOffset);
  Put32(b, 0);  // no SACL
  Put32(b, daclOffset);
  b.insert(b.end(), owner.begin(), owner.end());
  b.insert(b.end(), group.begin(), group.end());
  // ACL: revision 2, Sbz1, size, one ACE, Sbz2.
  b.push_back(2);
  b.push_back(0);
  Put16(b, static_cast<uint16_t>(aclBytes));
  Put16(b, 1);
  Put16(b, 0);
  // ACCESS_ALLOWED_ACE: type 0, flags 0, size, mask GENERIC_ALL-like full access.
  b.push_back(0);
  b.push_back(0);
  Put16(b, static_cast<uint16_t>(aceBytes));
  Put32(b, 0x001F01FF);
  b.insert(b.end(), owner.begin(), owner.end());
  return b;
}

}  // namespace vnex::mapi::maildir
