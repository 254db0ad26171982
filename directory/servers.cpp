#include "directory/servers.h"

#include "common/write_log.h"
#include "directory/release_table.h"
#include "directory/write_only.h"
#include "platform/automation/apartment.h"
#include "platform/ldap/ado_command.h"
#include "platform/ldap/ado_connection.h"
#include "platform/ldap/recordset.h"
#include "platform/ldap/root_dse.h"
#include "common/mod/version.h"
#include "common/mod/vnex_mod.h"

namespace vnex::directory {

using automation::ErrorText;
using automation::InterfaceBuilder;

namespace {
// The first value of a field of the current row, "" for a Null field: what
// the lookup and the log line see.
std::string FieldOrEmpty(const ldap::Recordset& rs, std::string_view field) {
  auto values = rs.Values(field);
  if (!values) {
    automation::RaiseError(values.error());
    return {};
  }
  return values->empty() ? std::string() : values->front();
}
}  // namespace

const automation::ClassInfo& Servers::ClassDef() {
  static const automation::ClassInfo info = [] {
    automation::ClassInfo c;
    c.name = "Servers";
    c.progid = "VnExchange.Servers";
    c.creatable = true;
    c.factory = [] { return automation::ObjectRef(automation::MakeRef<Servers>()); };
    c.iface = InterfaceBuilder<Servers>("_Servers")
                  .GetPut<&Servers::CancelUnreadable, &Servers::PutCancel>("Cancel")
                  .PutGet<&Servers::PutLogging, &Servers::GetLogging>("Logging")
                  .Get<&Servers::GetVersion>("Version")
                  .Method<&Servers::EnumServers>("EnumServers")
                  .Build();
    MakeWriteOnly(c.iface, "Cancel");
    c.events = InterfaceBuilder<Servers>("__Servers", true)
                   .Event<std::string, std::string, std::string>("Server", {"Name", "Version", "Description"})
                   .Build();
    return c;
  }();
  return info;
}

Servers::Servers() : mEvents(&*ClassDef().events) {}

void Servers::PutCancel(bool& v) {
  mCancel = v;
  automation::DoEvents();
  automation::DoEvents();
}

void Servers::PutLogging(bool v) { VnEx_Mod::SetLoggingFlag(v); }
bool Servers::GetLogging() { return VnEx_Mod::LoggingFlag(); }

std::string Servers::GetVersion() {
  return kVersionText;
}

void Servers::EnumServers() {
  // A client may release its last reference while the walk yields.
  automation::Ref<Servers> self(this);
  WriteLog("EnumServers: Logging enabled." + ErrorText());
  WriteLog("Creating objects. " + ErrorText());
  ldap::AdoConnection connection;
  ldap::AdoCommand command;
  ldap::Recordset records;

  WriteLog("Getting configuration naming context. " + ErrorText());
  automation::ClearError();
  auto root = ldap::RootDse::Bind("LDAP://RootDSE");
  if (!root) {
    automation::RaiseError(root.error());
    WriteLog("Failed to get naming context root. " + ErrorText());
    return;
  }
  auto context = root->Get("configurationNamingContext");
  if (!context) {
    automation::RaiseError(context.error());
    WriteLog("Failed to get naming context. " + ErrorText());
    return;
  }
  const std::string& namingContext = *context;
  WriteLog("Opening connection. " + namingContext + " " + ErrorText());

  connection.SetProvider("ADsDSOObject");
  automation::OkOrRaise(connection.Open("ADs Provider"));
  WriteLog("Building query. " + ErrorText());

  // The naming context comes from the root DSE and goes into the base only;
  // the filter holds no outside text.
  command.SetActiveConnection(&connection);
  command.SetCommandText("<LDAP://" + namingContext +
                         ">;(objectCategory=msExchExchangeServer);name,versionnumber;subtree");
  WriteLog("Executing query. " + ErrorText());
  automation::ClearError();

  if (auto executed = command.Execute()) {
    records = std::move(*executed);
    mCancel = false;
    while (!records.Eof()) {
      automation::DoEvents();
      if (mCancel) break;
      if (automation::PendingError().number != 0) {
        WriteLog("Enumeration error " + ErrorText());
        break;
      }
      const std::string release = ReleaseText(FieldOrEmpty(records, "versionnumber"));
      WriteLog("server: " + FieldOrEmpty(records, "name") + " " + release + " (" +
               FieldOrEmpty(records, "versionnumber") + ") " + ErrorText());
      auto name = records.Text("name");
      auto version = records.Text("versionnumber");
      if (name && version) {
        std::string n = std::move(*name), v = std::move(*version), d = release;
        mEvents.Raise(*this, kServer, n, v, d);
      } else {
        // Kept pending: it ends the walk at the next row.
        automation::RaiseError(name ? version.error() : name.error());
      }
      automation::OkOrRaise(records.MoveNext());
    }
  } else {
    automation::RaiseError(executed.error());
    WriteLog("Failed to enumerate servers. " + ErrorText());
  }

  WriteLog("Cleaning up. " + ErrorText());
  records.Close();
  connection.Close();
}

}  // namespace vnex::directory
