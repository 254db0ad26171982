#include "actions/temp_pst_profile.h"

#include "common/write_log.h"
#include "mapi/profile_admin.h"
#include "mapi/property_tags.h"
#include "platform/automation/apartment.h"

namespace vnex::actions {

using automation::ErrorText;

namespace {
Error NoObject() { return automation::ObjectNotSet("VnExchange"); }
}  // namespace

std::unique_lock<std::recursive_mutex> PstProfileLock() {
  static std::recursive_mutex mutex;
  return std::unique_lock<std::recursive_mutex>(mutex);
}

PstPreparation PreparePstProfile(PstCaller caller, const std::string& pstPath, mapi::Session* session,
                                 std::string& lastError) {
  auto lock = PstProfileLock();
  const bool scan = caller == PstCaller::Scan;
  const std::string prefix = scan ? "ScanPST: " : "Files.Copy: ";
  PstPreparation out;

  // 1. The administration object.
  std::unique_ptr<mapi::ProfileAdmin> admin;
  if (auto a = mapi::CreateProfileAdmin()) admin = std::move(a).value();
  else {
    automation::RaiseError(a.error());
    WriteLog(prefix + "Create MAPI Profile object " + ErrorText());
  }

  // 2. An existing profile of exactly that name.
  std::optional<mapi::Profile> profile;
  if (admin) {
    int32_t count = automation::ValueOrRaise(admin->ProfileCount());
    for (int32_t i = 1; i <= count; ++i) {
      auto p = admin->Profile(i);
      if (!p) {
        automation::RaiseError(p.error());
        continue;
      }
      auto name = p->Name();
      if (!name) {
        automation::RaiseError(name.error());
        continue;
      }
      if (*name == kPstProfileName) {
        automation::ClearError();
        profile = std::move(p).value();
        WriteLog(prefix + "Found existing profile (" + kPstProfileName + ") " + ErrorText());
        break;
      }
    }
  }
  // 3. Else a new one.
  if (!profile) {
    automation::ClearError();
    if (admin) {
      if (auto p = admin->CreateProfile(kPstProfileName, 0, 0, 0)) profile = std::move(p).value();
      else automation::RaiseError(p.error());
    } else {
      automation::RaiseError(NoObject());
    }
    WriteLog(prefix + "Create MAPI Profile " + kPstProfileName + " " + ErrorText());
  }
  // 4. The scan takes a fresh administration object; the profile stays in use.
  if (scan) {
    admin.reset();
    if (auto a = mapi::CreateProfileAdmin()) admin = std::move(a).value();
    else {
      automation::RaiseError(a.error());
      WriteLog("Create MAPI Profile object " + ErrorText());
    }
  }

  // 5. The PST service of the profile.
  std::optional<mapi::ServiceList> services;
  std::optional<mapi::Service> service;
  if (profile) {
    if (auto s = profile->Services()) services = std::move(s).value();
    else automation::RaiseError(s.error());
  }
  if (services) {
    int32_t count = automation::ValueOrRaise(services->Count());
    for (int32_t i = 1; i <= count; ++i) {
      auto s = services->Item(i);
      if (!s) {
        automation::RaiseError(s.error());
        continue;
      }
      auto name = s->Name();
      if (!name) {
        automation::RaiseError(name.error());
        continue;
      }
      if (*name == kPstServiceName) {
        automation::ClearError();
        service = std::move(s).value();
        WriteLog(prefix + "Using existing service for PST files. " + ErrorText());
        break;
      }
    }
  }
  // 6. Else add one.
  if (!service) {
    automation::ClearError();
    if (services) {
      if (auto s = services->Add(kPstServiceName, kPstServiceDisplayName, 0, 0)) service = std::move(s).value();
      else automation::RaiseError(s.error());
    } else {
      automation::RaiseError(NoObject());
    }
    WriteLog(prefix + "Added service for PST files. " + ErrorText());
  }

  // 7. The one property: the path without one trailing separator.
  std::string path = pstPath;
  if (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  std::unique_ptr<mapi::PropertyList> props;
  bool listOk = true;
  if (auto l = mapi::CreatePropertyList()) props = std::move(l).value();
  else {
    automation::RaiseError(l.error());
    listOk = false;
  }
  if (props) {
    if (auto r = props->Add(mapi::PR_PST_PATH, automation::Variant(path)); !r) {
      automation::RaiseError(r.error());
      listOk = false;
    }
  }
  if (!listOk) WriteLog(prefix + "Added properties for PSTFILE " + ErrorText());

  // 8. Point the service at the file.
  Result<void> configured = service && props ? service->Configure(0, 0, *props) : Result<void>(NoObject());
  if (!configured) {
    automation::RaiseError(configured.error());
    out.configurationFailed = true;
    lastError = (scan ? "Failed to create profile. " : "Files.Copy: Failed to create profile. ") + ErrorText();
    WriteLog(prefix + "Create temporary MAPI Profile error " + path + " " + ErrorText());
    if (!scan) return out;
  }

  // 9. Log off, then on with the profile.
  out.logonAttempted = true;
  if (!session) {
    out.logonError = NoObject();
    automation::RaiseError(out.logonError);
    WriteLog(prefix + "Logon " + ErrorText());
    return out;
  }
  Result<void> off = session->Logoff();
  if (scan) automation::ClearError();
  Result<void> on = session->Logon(kPstProfileName, "", false, true, 0, false);
  if (!on) out.logonError = on.error();
  else if (!scan && !off) out.logonError = off.error();
  if (out.logonError.number != 0 || !on) {
    if (out.logonError.number == 0) out.logonError = on.error();
    automation::RaiseError(out.logonError);
    WriteLog(prefix + "Logon " + ErrorText());
  }
  return out;
}

}  // namespace vnex::actions
