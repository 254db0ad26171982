#include "directory/ex_accounts.h"

#include <memory>

#include "common/component_session.h"
#include "common/mod/version.h"
#include "common/mod/vnex_mod.h"
#include "common/remove_profile_by_prefix.h"
#include "common/write_log.h"
#include "directory/home_server.h"
#include "directory/write_only.h"
#include "mapi/property_tags.h"
#include "mapi/session.h"
#include "platform/automation/apartment.h"
#include "platform/automation/dispatch.h"
#include "platform/os/text_case.h"

namespace vnex::directory {

using automation::ErrorText;
using automation::Ref;
using automation::ValueOrRaise;

namespace {
// What a call on a session that could not be made raises (the automation
// runtime's "object variable not set").
Error NoSessionObject() { return automation::ObjectNotSet("ExAccounts"); }

// The name of the session's current user; a failure is raised and gives "".
std::string CurrentUserName(mapi::Session& session) {
  auto user = session.CurrentUser();
  if (!user) {
    automation::RaiseError(user.error());
    return {};
  }
  return ValueOrRaise((*user)->Name());
}

// The text of a property value; anything else (absent, a number) gives "".
std::string TextOf(const automation::Variant& v) {
  return v.type() == automation::VT::Str ? v.AsStr() : std::string();
}
}  // namespace

const automation::ClassInfo& ExAccounts::ClassDef() {
  static const automation::ClassInfo info = [] {
    automation::ClassInfo c;
    c.name = "ExAccounts";
    c.progid = "VnExchange.ExAccounts";
    c.creatable = true;
    c.factory = [] { return automation::ObjectRef(automation::MakeRef<ExAccounts>()); };
    c.iface = automation::InterfaceBuilder<ExAccounts>("_ExAccounts")
                  .Get<&ExAccounts::GetVersion>("Version")
                  .GetPut<&ExAccounts::LoggingUnreadable, &ExAccounts::PutLogging>("Logging")
                  .Get<&ExAccounts::GetLastError>("LastError")
                  .Get<&ExAccounts::GetExAccountCount>("ExAccountCount")
                  .GetPut<&ExAccounts::GetAccount, &ExAccounts::PutAccount>("Account")
                  .GetPut<&ExAccounts::GetServer, &ExAccounts::PutServer>("Server")
                  .Get<&ExAccounts::GetItem>("Item", {"Index"})
                  .Get<&ExAccounts::GetCount>("Count")
                  .Method<&ExAccounts::Cancel>("Cancel")
                  .Method<&ExAccounts::GetAccounts>("GetAccounts", {"Index"})
                  .Build();
    MakeWriteOnly(c.iface, "Logging");
    return c;
  }();
  return info;
}

ExAccounts::ExAccounts() { VnEx_Mod::SetLoggingFlag(false); }

void ExAccounts::Teardown() { RemoveProfileByPrefix("vantora2-"); }

std::string ExAccounts::GetVersion() {
  return kVersionText;
}

void ExAccounts::PutLogging(bool& v) { VnEx_Mod::SetLoggingFlag(v); }

Ref<ExAccount> ExAccounts::GetItem(int16_t index) {
  if (index <= 0 || index > mCount || !mList || static_cast<size_t>(index) >= mList->size()) return {};
  return (*mList)[static_cast<size_t>(index)];
}

void ExAccounts::Cancel() {
  mCancel = true;
  mAccount.clear();
  mCount = 0;
  mPosition = 0;
  automation::DoEvents();
}

bool ExAccounts::Keep(const std::string& name, const std::string& homeServer) {
  if (mCount >= kMaxAccounts) return false;
  ++mCount;
  auto record = automation::MakeRef<ExAccount>();
  record->PutAccount(name);
  record->PutHomeserver(homeServer);
  // A GetAccounts run from a yield of this walk may have rebuilt the list
  // shorter; a match with no place in it is not kept.
  if (mList && static_cast<size_t>(mCount) < mList->size()) (*mList)[static_cast<size_t>(mCount)] = record;
  return true;
}

void ExAccounts::ReadAccounts(mapi::Session& session) {
  WriteLog("Accounts: Logged on to Exchange = (" + CurrentUserName(session) + ") " + ErrorText());

  std::shared_ptr<mapi::AddressList> gal;
  if (auto book = session.AddressBook()) gal = std::move(*book);
  else automation::RaiseError(book.error());
  mCount = 0;
  mPosition = 0;
  mapi::AddressEntryList entries;
  std::string galName;
  if (gal) {
    galName = ValueOrRaise(gal->Name());
    entries = ValueOrRaise(gal->Entries());
  }
  mList.emplace(static_cast<size_t>(entries.Count()) + 1);
  WriteLog("Accounts: Found GAL entries in (" + galName + ") Count (" + std::to_string(entries.Count()) + ") " +
           ErrorText());

  // The server field as it is at each entry (a call during a yield may change
  // it), lower-cased again only when it changed.
  std::string serverSeen = mServer, serverLower = os::ToLowerCase(mServer);
  for (auto item : entries) {
    if (!item) {
      automation::RaiseError(item.error());
      continue;
    }
    mapi::AddressEntry& entry = **item;
    const std::string type = ValueOrRaise(entry.AddressType());
    const std::string name = ValueOrRaise(entry.Name());
    if (type != "EX") {
      WriteLog("Accounts: Entry Not added. Type=(" + type + ") Name=(" + name + ") " + ErrorText());
      continue;
    }
    automation::DoEvents();
    const std::string home = HomeServerOf(TextOf(ValueOrRaise(entry.Property(mapi::PR_EMS_AB_HOME_MTA_PATH))));
    if (mServer != serverSeen) serverLower = os::ToLowerCase(serverSeen = mServer);
    if (name.empty() || home.empty() || os::ToLowerCase(home) != serverLower) continue;
    if (!Keep(name, home)) {
      // The count cannot grow past 16 bits: say so rather than drop accounts unseen.
      mLastError = "More than " + std::to_string(kMaxAccounts) + " accounts have the home server " + mServer +
                   "; only the first " + std::to_string(kMaxAccounts) + " are listed";
      WriteLog("Accounts: " + mLastError);
      break;
    }
    WriteLog("Accounts: Entry (" + type + " " + name + " " + home + ") " + ErrorText());
  }
  entries = {};
  gal.reset();
  WriteLog("Accounts: Logged on to Exchange (" + CurrentUserName(session) + ") accounts retrieved (" +
           std::to_string(mCount) + ")" + ErrorText());
}

Ref<ExAccount> ExAccounts::GetAccounts(std::optional<int16_t>& indexArg) {
  // A client may release its last reference while the walk yields.
  Ref<ExAccounts> self(this);
  const int16_t index = indexArg.value_or(0);
  Ref<ExAccount> result;

  std::shared_ptr<mapi::Session> session;
  if (auto s = NewComponentSession()) session = std::move(*s);
  else automation::RaiseError(s.error());
  WriteLog("Accounts: Logging enabled. " + ErrorText());

  if (mAccount.empty() || mServer.empty()) {
    WriteLog("Cannot access GAL: Account or Server not provided. Account=" + mAccount + " Server=" + mServer + " " +
             ErrorText());
    return {};
  }
  WriteLog("Accounts: Logging on (" + mServer + "\\" + mAccount + ") " + ErrorText());

  bool loggedOn = false;
  if (session) {
    automation::OkOrRaise(session->LogonMailbox(mAccount, mServer));
    loggedOn = session->LoggedOn();
  } else {
    automation::RaiseError(NoSessionObject());
  }

  if (!loggedOn) {
    const std::string why = ErrorText();
    mLastError = "Not logged on " + why;
    WriteLog("Accounts: Cannot retrieve GAL entries. Not logged on. " + why);
  } else {
    ReadAccounts(*session);
    if (session->LoggedOn()) {
      if (index > 0) {
        if (index <= mCount) result = GetItem(index);
      } else {
        if (mPosition < kMaxAccounts) ++mPosition;
        if (mPosition <= mCount) result = GetItem(mPosition);
      }
    }
  }

  if (session) automation::OkOrRaise(session->Logoff());
  return result;
}

}  // namespace vnex::directory
