// An ADO Command over an AdoConnection: the command text is set on it and
// Execute runs it through its active connection.
#pragma once

#include <string>

#include "platform/base/result.h"
#include "platform/ldap/ado_connection.h"
#include "platform/ldap/recordset.h"

namespace vnex::ldap {

class AdoCommand {
 public:
  // The connection is not owned and must stay alive while the command runs;
  // null clears it.
  void SetActiveConnection(AdoConnection* connection) { mConnection = connection; }
  AdoConnection* ActiveConnection() const { return mConnection; }
  void SetCommandText(std::string text) { mText = std::move(text); }
  const std::string& CommandText() const { return mText; }

  // Runs the command text on the active connection. Fails when there is no
  // active connection or it is closed, and as AdoConnection::Execute fails.
  Result<Recordset> Execute();

 private:
  AdoConnection* mConnection = nullptr;
  std::string mText;
};

}  // namespace vnex::ldap
