// The "GC:" namespace: the forests whose global catalog the configured
// directory serves. Each child is named by an ADsPath that a command base can
// use ("GC://DC=corp,DC=example,DC=com": no server part, so it leads back to
// the configured global catalog, its scheme and port included).
#pragma once

#include <string>
#include <vector>

#include "platform/base/result.h"

namespace vnex::ldap {

struct GcChild {
  std::string adsPath;
};

// Binds "GC:": connects to the global catalog (GlobalCatalogUri of the current
// configuration), reads its root DSE and returns its forest root
// (rootDomainNamingContext, else defaultNamingContext, else the first naming
// context). Fails when there is no global catalog to reach or it names no root.
Result<std::vector<GcChild>> EnumerateGcNamespace();

}  // namespace vnex::ldap
