// Security identifiers (SIDs) in their binary form.
//
// A SID is revision (1 byte, always 1), sub-authority count (1 byte, at most
// 15), identifier authority (6 bytes, big-endian) and the sub-authorities
// (4 bytes each, little-endian). SidView reads one inside a caller's buffer and
// never looks past the end of that buffer; Sid is an owned copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/result.h"

namespace vnex::os {

inline constexpr int kSidMaxSubAuthorities = 15;
inline constexpr size_t kSidHeaderSize = 8;

// A SID that starts at the first byte of `bytes`; `bytes` runs to the end of
// the buffer that holds it (the SID may be shorter). The buffer must stay alive
// while the view is used.
class SidView {
 public:
  SidView() = default;
  explicit SidView(std::span<const uint8_t> bytes) : mBytes(bytes) {}

  std::span<const uint8_t> bytes() const { return mBytes; }
  bool empty() const { return mBytes.empty(); }

 private:
  std::span<const uint8_t> mBytes;
};

// True when the view holds a whole SID: revision 1, at most 15 sub-authorities,
// and every byte of it inside the buffer.
bool IsValidSid(SidView sid);

// The accessors below read what IsValidSid has accepted. On a SID that it
// rejects they read nothing outside the buffer and return zeros.
std::array<uint8_t, 6> GetSidIdentifierAuthority(SidView sid);
uint8_t GetSidSubAuthorityCount(SidView sid);
// Returns 0 for an index at or beyond the count.
uint32_t GetSidSubAuthority(SidView sid, int index);
// Length in bytes (8 + 4 x count); 0 for an invalid SID.
size_t GetLengthSid(SidView sid);

// An owned SID, for tables, lookups and directory filters.
struct Sid {
  std::array<uint8_t, 6> authority{};
  std::vector<uint32_t> subAuthorities;

  // Fails when the view does not hold a valid SID.
  static Result<Sid> FromView(SidView view);
  // Fails unless `bytes` is exactly one valid SID.
  static Result<Sid> FromBytes(std::span<const uint8_t> bytes);
  // The binary form, revision 1.
  std::vector<uint8_t> ToBytes() const;
  // The authority as a 48-bit number.
  uint64_t AuthorityValue() const;

  friend bool operator==(const Sid&, const Sid&) = default;
};

}  // namespace vnex::os
