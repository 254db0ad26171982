#include "platform/ldap/sid_search.h"

#include <algorithm>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/ldap/filter_escape.h"
#include "platform/ldap/ldap_connection.h"

namespace vnex::ldap {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> SplitRdns(std::string_view dn) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] == '\\') {
      ++i;
      continue;
    }
    if (dn[i] == ',') {
      out.push_back(Trim(dn.substr(start, i - start)));
      start = i + 1;
    }
  }
  out.push_back(Trim(dn.substr(start)));
  return out;
}

bool IsDcRdn(std::string_view rdn) { return rdn.size() > 3 && AsciiLower(rdn.substr(0, 3)) == "dc="; }

DirectoryAccount::Kind KindOf(const LdapEntry& e) {
  const auto* classes = e.Find("objectClass");
  if (classes == nullptr) return DirectoryAccount::Kind::User;
  auto has = [&](std::string_view name) {
    return std::any_of(classes->begin(), classes->end(),
                       [&](const std::string& c) { return AsciiLower(c) == name; });
  };
  if (has("domaindns") || has("domain")) return DirectoryAccount::Kind::Domain;
  if (has("computer")) return DirectoryAccount::Kind::Computer;
  if (has("group")) return DirectoryAccount::Kind::Group;
  return DirectoryAccount::Kind::User;
}

}  // namespace

std::string DomainDnOf(const std::string& dn) {
  auto rdns = SplitRdns(dn);
  size_t first = rdns.size();
  while (first > 0 && IsDcRdn(rdns[first - 1])) --first;
  std::string out;
  for (size_t i = first; i < rdns.size(); ++i) {
    if (!out.empty()) out += ',';
    out += rdns[i];
  }
  return out;
}

Result<std::optional<DirectoryAccount>> SearchSid(const std::string& uri, const std::string& base,
                                                  const DirectoryConfig& config,
                                                  std::span<const uint8_t> sid) {
  auto conn = LdapConnection::Open(uri, config);
  if (!conn.ok()) return conn.error();
  auto dse = (*conn)->RootDse();
  if (!dse.ok()) return dse.error();
  std::string searchBase = base;
  if (searchBase.empty()) searchBase = dse->First("defaultNamingContext");
  if (searchBase.empty()) searchBase = dse->First("namingContexts");

  auto found = (*conn)->Search(searchBase, SearchScope::Subtree,
                               "(objectSid=" + EscapeFilterBytes(sid) + ")",
                               {"sAMAccountName", "cn", "objectClass"});
  if (!found.ok()) return found.error();
  if (found->empty()) return std::optional<DirectoryAccount>();
  const LdapEntry& e = found->front();

  DirectoryAccount account;
  account.dn = e.dn;
  account.kind = KindOf(e);
  std::string domainDn = DomainDnOf(e.dn);
  if (!domainDn.empty()) {
    std::string configNc = dse->First("configurationNamingContext");
    if (configNc.empty()) configNc = searchBase;
    auto refs = (*conn)->Search(
        configNc, SearchScope::Subtree,
        "(&(objectClass=crossRef)(nCName=" + EscapeFilterValue(domainDn) + "))", {"nETBIOSName"});
    if (refs.ok() && !refs->empty()) account.domain = refs->front().First("nETBIOSName");
    if (account.domain.empty()) account.domain = AsciiUpper(SplitRdns(domainDn).front().substr(3));
  }
  account.name = e.First("sAMAccountName");
  if (account.name.empty()) account.name = e.First("cn");
  if (account.kind == DirectoryAccount::Kind::Domain) account.name = account.domain;
  return std::optional<DirectoryAccount>(std::move(account));
}

}  // namespace vnex::ldap
