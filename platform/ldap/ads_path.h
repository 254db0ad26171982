// ADsPaths of the LDAP and GC providers: "LDAP://[server[:port]/]DN",
// "GC://[server[:port]/]DN", "LDAP://RootDSE", and the bare namespace names
// "LDAP:" and "GC:".
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/ldap/directory_config.h"

namespace vnex::ldap {

struct AdsPath {
  enum class Provider { Ldap, GlobalCatalog };
  Provider provider = Provider::Ldap;
  std::string server;  // host or host:port; empty: the configured directory
  std::string dn;      // empty for a namespace or the root DSE
  bool rootDse = false;
  bool namespaceOnly = false;  // "LDAP:" or "GC:"
};

// Parses a path. The provider name is compared without regard to case. A
// first component holding no "=" before a "/" is the server (a "/" inside a
// DN is written "\/"). Fails for other providers and malformed paths.
Result<AdsPath> ParseAdsPath(std::string_view path);

// The LDAP URI that serves `path` under `config`: its server, at 389 (LDAP)
// or 3268 (GC) when it names no port; without a server, the configured
// directory or global catalog.
Result<std::string> UriForAdsPath(const AdsPath& path, const DirectoryConfig& config);

// The DN of a path with the "\/" of ADsPaths turned back into "/".
std::string DnOfAdsPath(const AdsPath& path);

}  // namespace vnex::ldap
