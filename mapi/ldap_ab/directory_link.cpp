#include "mapi/ldap_ab/directory_link.h"

#include <ldap.h>

#include "platform/ldap/directory_config.h"
#include "platform/ldap/filter_escape.h"

namespace vnex::mapi::ldap_ab {

namespace {
constexpr const char* kSource = "vnex.mapi.ldap_ab";
}  // namespace

Result<std::unique_ptr<DirectoryLink>> DirectoryLink::Open(const std::string& url) {
  if (!ldap_is_ldap_url(url.c_str()) && !ldap_is_ldaps_url(url.c_str()) && !ldap_is_ldapi_url(url.c_str()))
    return MakeError("The directory " + url + " is not an LDAP URL", kSource);
  auto conn = ldap::LdapConnection::Open(url, ldap::CurrentDirectoryConfig(), {}, ldap::RepeatedFailure::kAsFirstSeen);
  if (!conn) return conn.error();
  return std::unique_ptr<DirectoryLink>(new DirectoryLink(std::move(*conn), url));
}

Result<std::string> DirectoryLink::Base() {
  LDAPURLDesc* desc = nullptr;
  if (ldap_url_parse(mUrl.c_str(), &desc) == LDAP_URL_SUCCESS) {
    std::string dn = desc->lud_dn ? desc->lud_dn : "";
    ldap_free_urldesc(desc);
    if (!dn.empty()) return dn;
  }
  static const char* const kContexts[] = {"rootDomainNamingContext", "defaultNamingContext", "namingContexts"};
  auto root = mConn->Cursor("", ldap::SearchScope::Base, "(objectClass=*)", {kContexts[0], kContexts[1], kContexts[2]});
  auto entry = root.Next();
  if (!entry) return entry.error();
  if (*entry) {
    for (const char* a : kContexts) {
      if (std::string v = (*entry)->First(a); !v.empty()) return v;
    }
  }
  return MakeError("The root entry of the directory " + mUrl + " names no naming context", kSource);
}

Result<std::vector<ldap::LdapEntry>> DirectoryLink::FindUsers(const std::string& base, const std::string& account,
                                                              const std::vector<std::string>& attributes) {
  const std::string value = ldap::EscapeFilterValue(account);
  return mConn
      ->Cursor(base, ldap::SearchScope::Subtree,
               "(&(objectClass=user)(|(sAMAccountName=" + value + ")(userPrincipalName=" + value + ")))", attributes)
      .Rest();
}

}  // namespace vnex::mapi::ldap_ab
