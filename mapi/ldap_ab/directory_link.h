// The directory that a mail server's entry names (directory_address.h): an
// LDAP URL whose DN part, if any, is the base of its lookups. One connection,
// bound as the directory configuration says (platform/ldap), for several
// lookups.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/ldap/ldap_connection.h"

namespace vnex::mapi::ldap_ab {

class DirectoryLink {
 public:
  // Connects to `url` and binds. Fails for a text that is not an ldap, ldaps
  // or ldapi URL, and with the directory's error; a directory remembered as
  // unreachable fails at once with the error it gave then, unchanged (a walk
  // asks for the list and for the current user, and each says the same).
  static Result<std::unique_ptr<DirectoryLink>> Open(const std::string& url);

  // The DN of the URL, else the root DSE's rootDomainNamingContext, else its
  // defaultNamingContext, else its first namingContexts. Fails when the root
  // DSE cannot be read or names none of them.
  Result<std::string> Base();

  // The users under `base` whose sAMAccountName or userPrincipalName is
  // `account` (matched literally), with `attributes`.
  Result<std::vector<ldap::LdapEntry>> FindUsers(const std::string& base, const std::string& account,
                                                 const std::vector<std::string>& attributes);

  ldap::LdapConnection& connection() { return *mConn; }
  const std::string& url() const { return mUrl; }

 private:
  DirectoryLink(std::unique_ptr<ldap::LdapConnection> conn, std::string url)
      : mConn(std::move(conn)), mUrl(std::move(url)) {}
  std::unique_ptr<ldap::LdapConnection> mConn;
  std::string mUrl;
};

}  // namespace vnex::mapi::ldap_ab
