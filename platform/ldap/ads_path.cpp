#include "platform/ldap/ads_path.h"

#include <algorithm>

#include "platform/base/ascii.h"

namespace vnex::ldap {

namespace {

// Index of the first "/" not escaped by "\", or npos.
size_t FindUnescapedSlash(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == '/') return i;
  }
  return std::string_view::npos;
}

}  // namespace

Result<AdsPath> ParseAdsPath(std::string_view path) {
  AdsPath out;
  std::string_view rest;
  if (AsciiStartsWithNoCase(path, "LDAP:")) {
    rest = path.substr(5);
  } else if (AsciiStartsWithNoCase(path, "GC:")) {
    out.provider = AdsPath::Provider::GlobalCatalog;
    rest = path.substr(3);
  } else {
    return MakeError("Invalid directory pathname: " + std::string(path), "ADsPath");
  }
  if (rest.empty()) {
    out.namespaceOnly = true;
    return out;
  }
  if (!rest.starts_with("//"))
    return MakeError("Invalid directory pathname: " + std::string(path), "ADsPath");
  rest.remove_prefix(2);
  size_t slash = FindUnescapedSlash(rest);
  if (slash != std::string_view::npos && rest.substr(0, slash).find('=') == std::string_view::npos) {
    out.server = std::string(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    if (out.server.empty())
      return MakeError("Invalid directory pathname: " + std::string(path), "ADsPath");
    if (!DirectoryUriForServer(out.server).ok())
      return MakeError("Invalid directory pathname: " + std::string(path), "ADsPath");
  } else if (slash == std::string_view::npos && rest.find('=') == std::string_view::npos &&
             !rest.empty() && !AsciiStartsWithNoCase(rest, "RootDSE")) {
    // "LDAP://server" alone names the server's default naming context.
    out.server = std::string(rest);
    if (!DirectoryUriForServer(out.server).ok())
      return MakeError("Invalid directory pathname: " + std::string(path), "ADsPath");
    return out;
  }
  if (rest.size() == 7 && AsciiStartsWithNoCase(rest, "RootDSE")) {
    out.rootDse = true;
    return out;
  }
  out.dn = std::string(rest);
  return out;
}

Result<std::string> UriForAdsPath(const AdsPath& path, const DirectoryConfig& config) {
  bool gc = path.provider == AdsPath::Provider::GlobalCatalog;
  if (path.server.empty()) return gc ? GlobalCatalogUri(config) : config.uri;
  std::string server = path.server;
  bool hasPort = server.starts_with('[') ? server.find("]:") != std::string::npos
                                         : server.find(':') != std::string::npos;
  if (!hasPort) server += gc ? ":3268" : ":389";
  return DirectoryUriForServer(server);
}

std::string DnOfAdsPath(const AdsPath& path) {
  std::string out;
  out.reserve(path.dn.size());
  for (size_t i = 0; i < path.dn.size(); ++i) {
    if (path.dn[i] == '\\' && i + 1 < path.dn.size() && path.dn[i + 1] == '/') {
      out += '/';
      ++i;
      continue;
    }
    out += path.dn[i];
  }
  return out;
}

}  // namespace vnex::ldap
