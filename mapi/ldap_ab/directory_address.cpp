#include "mapi/ldap_ab/directory_address.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/base/ascii.h"

namespace vnex::mapi::ldap_ab {

namespace {
constexpr std::string_view kMarker = ";directory=";

bool IsLdapUrl(std::string_view url) {
  const std::string lower = AsciiLower(url.substr(0, 8));
  return lower.starts_with("ldap://") || lower.starts_with("ldaps://") || lower.starts_with("ldapi://");
}
}  // namespace

ServerAddress SplitServerAddress(const std::string& address) {
  const size_t at = address.rfind(kMarker);
  if (at == std::string::npos) return {address, {}};
  std::string url = address.substr(at + kMarker.size());
  if (!IsLdapUrl(url)) return {address, {}};
  return {address.substr(0, at), std::move(url)};
}

}  // namespace vnex::mapi::ldap_ab
