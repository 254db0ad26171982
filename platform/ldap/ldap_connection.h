// One connection to an LDAP server over libldap.
//
// Opening connects and binds at once, so that an unreachable or refusing server
// is found there, within the configured network timeout. Searches are paged
// when the server lists the paged-results control in its root DSE.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/ldap/directory_config.h"

typedef struct ldap LDAP;

namespace vnex::ldap {

enum class SearchScope { Base, OneLevel, Subtree };

// One entry of a search result. Attribute names are as the server sent them;
// values are the raw bytes.
struct LdapEntry {
  std::string dn;
  std::vector<std::pair<std::string, std::vector<std::string>>> attributes;

  // The values of an attribute (name compared without regard to ASCII case),
  // or null when the entry has none.
  const std::vector<std::string>* Find(std::string_view name) const;
  // The first value, or empty when there is none.
  std::string First(std::string_view name) const;
};

// How to bind. A non-empty user gives a simple bind with that DN (or name) and
// password. Otherwise SASL with the mechanism that the client configuration
// names (SASL_MECH), else an anonymous bind.
struct BindCredentials {
  std::string user;
  std::string password;
};

class LdapConnection {
 public:
  // Connects to `uri` (one URI or a space-separated list as libldap takes it;
  // empty: libldap's configured default) and binds. Fails with the server's or
  // libldap's error text when it cannot; fails at once, with the error of
  // then, while `uri` is remembered as unreachable (see DirectoryConfig).
  static Result<std::unique_ptr<LdapConnection>> Open(const std::string& uri,
                                                      const DirectoryConfig& config,
                                                      const BindCredentials& credentials = {});
  ~LdapConnection();  // unbinds and closes
  LdapConnection(const LdapConnection&) = delete;
  LdapConnection& operator=(const LdapConnection&) = delete;

  // Runs one search and returns every entry, page by page when the server
  // offers paging. `attributes` empty asks for all user attributes. Fails on a
  // bad filter or base, a timeout, or a lost connection; continuation
  // references are not followed.
  Result<std::vector<LdapEntry>> Search(const std::string& base, SearchScope scope,
                                        const std::string& filter,
                                        const std::vector<std::string>& attributes);

  // The root DSE with its user and operational attributes (read once, then
  // kept).
  Result<LdapEntry> RootDse();

  // The identity the server gives this connection ("Who am I?", RFC 4532):
  // empty for an anonymous one.
  Result<std::string> WhoAmI();

  const std::string& uri() const { return mUri; }

 private:
  LdapConnection(LDAP* ld, std::string uri, DirectoryConfig config);
  // Open without the memory of unreachable directories; `rc` gets libldap's code.
  static Result<std::unique_ptr<LdapConnection>> OpenNow(const std::string& uri,
                                                         const DirectoryConfig& config,
                                                         const BindCredentials& credentials,
                                                         int& rc);
  Result<std::vector<LdapEntry>> SearchOnce(const std::string& base, SearchScope scope,
                                            const std::string& filter,
                                            const std::vector<std::string>& attributes,
                                            bool paged);
  Error LastError(int rc, const char* what) const;

  LDAP* mLd;
  std::string mUri;
  DirectoryConfig mConfig;
  std::unique_ptr<LdapEntry> mRootDse;
};

}  // namespace vnex::ldap
