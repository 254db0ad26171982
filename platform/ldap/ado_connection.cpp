#include "platform/ldap/ado_connection.h"

#include <algorithm>
#include <cctype>

#include "platform/base/ascii.h"

namespace vnex::ldap {

namespace {

constexpr const char* kSource = "Provider";
// ADO's "the connection is closed" and the provider's "bad command" numbers.
constexpr int32_t kErrClosed = static_cast<int32_t>(0x800A0E78u);
constexpr int32_t kErrBadCommand = static_cast<int32_t>(0x80040E14u);
constexpr int32_t kErrNoProvider = static_cast<int32_t>(0x800A0E7Au);

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

Error BadCommand(const std::string& why) {
  return MakeError("One or more errors occurred during processing of command: " + why, kSource,
                   kErrBadCommand);
}

}  // namespace

Result<LdapCommand> ParseLdapCommand(std::string_view text) {
  LdapCommand cmd;
  std::string_view s = Trim(text);
  if (!s.starts_with('<')) return BadCommand("the base must be in angle brackets");
  size_t close = std::string_view::npos;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == '>') {
      close = i;
      break;
    }
  }
  if (close == std::string_view::npos) return BadCommand("the base has no closing \">\"");
  auto base = ParseAdsPath(s.substr(1, close - 1));
  if (!base.ok()) return BadCommand(base.error().description);
  cmd.base = std::move(*base);
  s = s.substr(close + 1);
  if (!s.starts_with(';')) return BadCommand("\";\" must follow the base");
  s.remove_prefix(1);

  int depth = 0;
  size_t end = s.size();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ';' && depth <= 0) {
      end = i;
      break;
    }
  }
  cmd.filter = std::string(Trim(s.substr(0, end)));
  if (cmd.filter.empty()) return BadCommand("the filter is empty");
  if (end == s.size()) return BadCommand("the attribute list is missing");
  s = s.substr(end + 1);

  size_t semi = s.find(';');
  std::string_view attrs = s.substr(0, semi);
  while (!attrs.empty()) {
    size_t comma = attrs.find(',');
    std::string_view a = Trim(attrs.substr(0, comma));
    if (a.empty()) return BadCommand("an attribute name is empty");
    cmd.attributes.emplace_back(a);
    if (comma == std::string_view::npos) break;
    attrs.remove_prefix(comma + 1);
  }
  if (cmd.attributes.empty()) return BadCommand("the attribute list is empty");
  if (semi != std::string_view::npos) {
    std::string scope = AsciiLower(Trim(s.substr(semi + 1)));
    if (scope == "base") cmd.scope = SearchScope::Base;
    else if (scope == "onelevel") cmd.scope = SearchScope::OneLevel;
    else if (scope == "subtree" || scope.empty()) cmd.scope = SearchScope::Subtree;
    else return BadCommand("unknown scope \"" + scope + "\"");
  }
  return cmd;
}

Result<void> AdoConnection::Open(std::string_view connectionText, std::string user,
                                 std::string password) {
  if (AsciiLower(mProvider) != "adsdsoobject")
    return MakeError("Provider cannot be found. It may not be properly installed.",
                     "ADODB.Connection", kErrNoProvider);
  (void)connectionText;  // "ADs Provider" or any text: the provider takes no options from it
  mUser = std::move(user);
  mPassword = std::move(password);
  mOpen = true;
  return Ok();
}

Result<Recordset> AdoConnection::Execute(std::string_view commandText) {
  if (!mOpen)
    return MakeError("Operation is not allowed when the object is closed.", "ADODB.Connection",
                     kErrClosed);
  auto cmd = ParseLdapCommand(commandText);
  if (!cmd.ok()) return cmd.error();
  if (cmd->base.namespaceOnly) return BadCommand("the base names no object");
  DirectoryConfig config = CurrentDirectoryConfig();
  auto uri = UriForAdsPath(cmd->base, config);
  if (!uri.ok()) return uri.error();
  auto conn = LdapConnection::Open(*uri, config, BindCredentials{mUser, mPassword});
  if (!conn.ok()) return conn.error();
  std::string base = DnOfAdsPath(cmd->base);
  if (base.empty() && !cmd->base.rootDse) {
    // A server alone: its default naming context.
    auto dse = (*conn)->RootDse();
    if (!dse.ok()) return dse.error();
    base = dse->First("defaultNamingContext");
  }
  auto rows = (*conn)->Search(base, cmd->base.rootDse ? SearchScope::Base : cmd->scope,
                              cmd->filter, cmd->attributes);
  if (!rows.ok()) return rows.error();
  return Recordset(cmd->attributes, std::move(*rows));
}

void AdoConnection::Close() {
  mOpen = false;
  mUser.clear();
  mPassword.clear();
}

}  // namespace vnex::ldap
