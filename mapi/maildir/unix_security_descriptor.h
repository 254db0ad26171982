// The PR_NT_SECURITY_DESCRIPTOR value of a file or folder of the local mail
// server: a header whose first two bytes (little-endian) give its length,
// followed by a self-relative security descriptor (MS-DTYP 2.4.6) whose owner
// is the Unix SID S-1-22-1-<uid> and whose group is S-1-22-2-<gid>, with a
// DACL granting the owner full access.
#pragma once

#include <sys/types.h>

#include "platform/automation/variant.h"

namespace vnex::mapi::maildir {

// Length of the header before the descriptor.
inline constexpr size_t kSecurityHeaderBytes = 8;

automation::Bytes UnixSecurityDescriptor(uid_t uid, gid_t gid);

// The same form for owner and group SIDs given in their binary form (a
// directory account's objectSid).
automation::Bytes SecurityDescriptorFor(const automation::Bytes& owner, const automation::Bytes& group);

}  // namespace vnex::mapi::maildir
