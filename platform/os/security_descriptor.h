// Self-relative security descriptors (the stored form of an NT descriptor).
//
// Layout: revision (1), Sbz1 (1), control (2), then the offsets of the owner
// SID, the group SID, the SACL and the DACL (4 bytes each, little-endian,
// counted from the descriptor's first byte; 0 means "none"). Every function
// here reads only inside the span it is given: a damaged descriptor is
// rejected, never over-read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/base/result.h"
#include "platform/os/sid.h"

namespace vnex::os {

inline constexpr size_t kSecurityDescriptorHeaderSize = 20;
inline constexpr uint16_t kSeOwnerDefaulted = 0x0001;
inline constexpr uint16_t kSeDaclPresent = 0x0004;
inline constexpr uint16_t kSeSaclPresent = 0x0010;
inline constexpr uint16_t kSeSelfRelative = 0x8000;

// True when `descriptor` (exactly the descriptor's bytes, to the end of the
// value that holds it) is a self-relative descriptor of revision 1 whose owner
// and group, when present, are valid SIDs and whose present ACLs are well
// formed, all of it inside the span.
bool IsValidSecurityDescriptor(std::span<const uint8_t> descriptor);

struct SecurityDescriptorOwner {
  SidView owner;  // empty when the descriptor names no owner
  bool defaulted = false;
};

// The owner of a self-relative descriptor, as a view into `descriptor` (which
// must outlive it). Fails when the header is short or not self-relative, or
// when the owner offset lies outside the span. An owner offset of 0 gives an
// empty view, not a failure.
Result<SecurityDescriptorOwner> GetSecurityDescriptorOwner(std::span<const uint8_t> descriptor);

// True when the ACL at the start of `acl` is well formed inside the span:
// revision 2 to 4, a size of at least 8 that fits, and ACEs whose headers and
// sizes stay inside the ACL (and whose SIDs are valid for the basic ACE types).
bool IsValidAcl(std::span<const uint8_t> acl);

}  // namespace vnex::os
