// The root DSE of a directory, bound as "LDAP://RootDSE" or
// "LDAP://server/RootDSE".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/ldap/ldap_connection.h"

namespace vnex::ldap {

class RootDse {
 public:
  // Connects, reads the root DSE and closes. Fails when `adsPath` is not a
  // root DSE path or the directory cannot be read.
  static Result<RootDse> Bind(std::string_view adsPath = "LDAP://RootDSE");

  // The first value of an attribute ("configurationNamingContext", ...).
  // Fails when the root DSE does not hold it.
  Result<std::string> Get(std::string_view attribute) const;
  // Every value of an attribute; empty when it has none.
  std::vector<std::string> GetEx(std::string_view attribute) const;

  const LdapEntry& entry() const { return mEntry; }

 private:
  explicit RootDse(LdapEntry entry) : mEntry(std::move(entry)) {}
  LdapEntry mEntry;
};

}  // namespace vnex::ldap
