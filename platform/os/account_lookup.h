// Account lookup for SIDs: what LookupAccountSid gives on Windows.
//
// The local computer knows the well-known SIDs, the Unix SIDs S-1-22-1-uid and
// S-1-22-2-gid (from passwd and group, domains "Unix User" and "Unix Group"),
// and domain SIDs through the configured directory. A named system knows the
// well-known SIDs and what the directory that the name leads to holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/os/sid.h"

namespace vnex::os {

// Numbered as SID_NAME_USE.
enum class SidNameUse : int16_t {
  User = 1,
  Group = 2,
  Domain = 3,
  Alias = 4,
  WellKnownGroup = 5,
  DeletedAccount = 6,
  Invalid = 7,
  Unknown = 8,
  Computer = 9,
  Label = 10,
};

struct Account {
  std::string name;    // UTF-8
  std::string domain;  // UTF-8; empty for SIDs that belong to no domain (Everyone)
  SidNameUse use = SidNameUse::Unknown;
};

// Error number that a lookup gives when nobody knows the SID
// (ERROR_NONE_MAPPED as an HRESULT).
inline constexpr int32_t kErrNoneMapped = static_cast<int32_t>(0x80070534u);

// Looks `sid` up. `systemName` empty: the local computer. Otherwise the
// directory that the name leads to (see vnex::ldap::DirectoryUriForServer);
// a leading "\\" is ignored. Fails with kErrNoneMapped when the SID is unknown
// there, and with the directory's error when it cannot be asked. Network waits
// are bounded by the directory configuration's timeouts.
Result<Account> LookupAccountSid(std::string_view systemName, const Sid& sid);

}  // namespace vnex::os
