// An ADO connection with the ADSI provider ("ADsDSOObject"), and its command
// language: "<ADsPath>;filter;attribute,attribute;scope".
//
// Each Execute connects to the server that its base names (the configured
// directory or global catalog when it names none), runs one search and
// closes; no connection outlives the call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/ldap/ads_path.h"
#include "platform/ldap/directory_config.h"
#include "platform/ldap/ldap_connection.h"
#include "platform/ldap/recordset.h"

namespace vnex::ldap {

struct LdapCommand {
  AdsPath base;
  std::string filter;
  std::vector<std::string> attributes;  // as written, trimmed
  SearchScope scope = SearchScope::Subtree;
};

// Parses the LDAP dialect of the ADSI provider. The base is in angle brackets;
// the filter runs to the first ";" outside parentheses (RFC 4515 values hold
// no bare parentheses); the scope is "base", "onelevel" or "subtree"
// (default subtree when omitted). Fails with a description of what is wrong.
Result<LdapCommand> ParseLdapCommand(std::string_view text);

class AdoConnection {
 public:
  AdoConnection() = default;

  void SetProvider(std::string provider) { mProvider = std::move(provider); }
  const std::string& Provider() const { return mProvider; }

  // Opens the connection; the provider must be "ADsDSOObject" (any case). An
  // empty user binds as the client configuration says (SASL or anonymous);
  // otherwise a simple bind with the user and password. The texts are kept
  // for the searches; nothing connects yet.
  Result<void> Open(std::string_view connectionText, std::string user = {},
                    std::string password = {});
  bool IsOpen() const { return mOpen; }

  // Runs one command and returns its rows. Fails when the connection is not
  // open, the command is malformed, or the search fails.
  Result<Recordset> Execute(std::string_view commandText);

  void Close();

 private:
  std::string mProvider = "MSDASQL";
  std::string mUser;
  std::string mPassword;
  bool mOpen = false;
};

}  // namespace vnex::ldap
