// Finding the account that owns a SID in an Active-Directory-like directory:
// the object whose objectSid equals it, and its domain's NetBIOS name from the
// domain's crossRef in the configuration naming context.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/base/result.h"
#include "platform/ldap/directory_config.h"

namespace vnex::ldap {

struct DirectoryAccount {
  enum class Kind { User, Group, Computer, Domain };
  std::string name;    // sAMAccountName (cn when it has none); the NetBIOS name for a domain
  std::string domain;  // NetBIOS name of the domain that holds it
  std::string dn;
  Kind kind = Kind::User;
};

// Searches the directory at `uri` below `base` (empty: its
// defaultNamingContext) for `sid` (its binary form). Returns nothing when no
// object holds it. The domain is the DN's trailing run of "DC=" parts; its
// name is the nETBIOSName of the crossRef whose nCName is that DN, or the
// first label in upper case when there is no crossRef. Fails when the
// directory cannot be reached or searched.
Result<std::optional<DirectoryAccount>> SearchSid(const std::string& uri, const std::string& base,
                                                  const DirectoryConfig& config,
                                                  std::span<const uint8_t> sid);

// The trailing run of "DC=" components of `dn` ("DC=corp,DC=example,DC=com"
// of "CN=Alice,CN=Users,DC=corp,DC=example,DC=com"), empty when it ends in
// none. Escaped commas are honoured.
std::string DomainDnOf(const std::string& dn);

}  // namespace vnex::ldap
