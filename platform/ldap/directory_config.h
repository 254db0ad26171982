// Where the directory is and how long to wait for it.
//
// The directory is found as the standard OpenLDAP client configuration says
// (ldap.conf, ~/.ldaprc, LDAPURI, LDAPBASE, NETWORK_TIMEOUT, TIMEOUT; libldap
// reads these once per process). The global catalog is the directory's host at
// port 3268 (3269 for ldaps) unless VNEX_LDAP_GC_URI names another.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace vnex::ldap {

struct DirectoryConfig {
  // The directory's URI; empty means libldap's own default (ldap://localhost/).
  std::string uri;
  // Search base for domain lookups; empty means the root DSE's
  // defaultNamingContext.
  std::string base;
  // The global catalog's URI; empty means GlobalCatalogUri's rule.
  std::string gcUri;
  // SASL mechanism for binds without a user; empty means the client
  // configuration's SASL_MECH, and an anonymous bind when it names none.
  std::string saslMech;
  // Bound on connecting (and on each network wait while connecting).
  std::chrono::milliseconds networkTimeout{3000};
  // Bound on each bind and search.
  std::chrono::milliseconds operationTimeout{10000};
  // Rows per page when the server offers paged results.
  int pageSize = 500;
  // A directory that could not be reached is not tried again for this long
  // (per process and URI): a scan meets many owners, and each would otherwise
  // wait out the timeouts again. Zero tries every time.
  std::chrono::milliseconds unreachableRetryAfter{30000};
};

// The configuration libldap has read, with our default timeouts where it names
// none (an unreachable directory must not hang a scan).
DirectoryConfig DefaultDirectoryConfig();

// The configuration the directory layer uses: DefaultDirectoryConfig() unless
// SetDirectoryConfig replaced it. Thread-safe; returns a copy.
DirectoryConfig CurrentDirectoryConfig();
void SetDirectoryConfig(DirectoryConfig config);
// Back to DefaultDirectoryConfig().
void ResetDirectoryConfig();

// The URI of the global catalog for `config`: gcUri when set, else the host of
// `uri` (localhost when it names none) at port 3268, or 3269 for ldaps.
std::string GlobalCatalogUri(const DirectoryConfig& config);

// The directory that a server name leads to: a name that holds "://" is taken
// as an LDAP URI (ldap, ldaps or ldapi), otherwise as host or host:port
// ("EXCH1", "dc1.corp.example.com:389", "[::1]:389") of ldap://. Fails for
// an empty name and for names with characters no host name has, so that a
// name can never add parts to the URI.
Result<std::string> DirectoryUriForServer(std::string_view server);

}  // namespace vnex::ldap
