#include "common/temp_pst_profile.h"

#include <sys/stat.h>

#include "common/write_log.h"
#include "mapi/profile_admin.h"
#include "mapi/property_tags.h"
#include "platform/automation/apartment.h"

namespace vnex {

using automation::ErrorText;

namespace {

Error NoObject() { return automation::ObjectNotSet("VnExchange"); }

// The two locks of PstProfileGuard. `depth`, `file` and `error` belong to the
// thread that holds `mutex`.
struct ProfileLockState {
  std::recursive_mutex mutex;
  int depth = 0;
  mapi::StoreFileLock file;
  Error error;
};

ProfileLockState& LockState() {
  static ProfileLockState state;
  return state;
}

// Whether `a` and `b` name one file: the same text, or the same inode.
bool SameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Checks that every store of the logon is the PST file `path`: a process
// that does not take the lock (an older one, a tool) may have pointed the
// profile elsewhere after this one did. Returns the error to report, or an
// error of number 0.
Error WrongStore(mapi::Session& session, const std::string& path) {
  auto stores = session.Stores();
  if (!stores) return stores.error();
  if (stores->Count() == 0) return MakeError("The profile " + std::string(kPstProfileName) + " opened no store", "VnExchange");
  for (auto item : *stores) {
    if (!item) return item.error();
    auto object = (*item)->MapiObject();
    if (!object) return object.error();
    auto opened = (*object)->GetProperty(mapi::PR_PST_PATH);
    if (!opened) return opened.error();
    const std::string file = opened->type() == automation::VT::Str ? opened->AsStr() : std::string();
    if (file.empty()) {
      return MakeError("The profile " + std::string(kPstProfileName) + " opened a store that is not the PST file " +
                           path + "; nothing was changed",
                       "VnExchange");
    }
    if (!SameFile(file, path)) {
      return MakeError("The profile " + std::string(kPstProfileName) + " opened " + file + " instead of " + path +
                           " (another program pointed it elsewhere meanwhile); nothing was changed",
                       "VnExchange");
    }
  }
  return Error{};
}

// The steps of PreparePstProfile (below it). Each raises and logs what fails
// and goes on with what it has; `prefix` starts their log lines.
std::unique_ptr<mapi::ProfileAdmin> OpenProfileAdmin(const std::string& prefix);
std::optional<mapi::Profile> FindOrCreateProfile(mapi::ProfileAdmin* admin, const std::string& prefix);
std::optional<mapi::Service> FindOrAddPstService(std::optional<mapi::Profile>& profile, const std::string& prefix);
std::unique_ptr<mapi::PropertyList> PstPathProperties(const std::string& path, const std::string& prefix);
PstPreparation LogOn(PstCaller caller, const std::string& path, mapi::Session* session, PstPreparation out);

}  // namespace

PstProfileGuard PstProfileLock() {
  ProfileLockState& s = LockState();
  s.mutex.lock();
  if (s.depth++ == 0) {
    s.error = Error{};
    // Without a profile store there is no profile to share: the preparation
    // then fails at its first step, as it always did.
    auto store = mapi::ProfileStore::Default();
    if (!store) {
    } else if (auto file = store->LockBeside("pst-profile")) {
      s.file = std::move(*file);
    } else {
      s.error = file.error();
    }
  }
  PstProfileGuard guard;
  guard.mHeld = true;
  return guard;
}

PstProfileGuard::PstProfileGuard(PstProfileGuard&& o) noexcept : mHeld(o.mHeld) { o.mHeld = false; }

PstProfileGuard& PstProfileGuard::operator=(PstProfileGuard&& o) noexcept {
  if (this != &o) {
    Release();
    mHeld = o.mHeld;
    o.mHeld = false;
  }
  return *this;
}

PstProfileGuard::~PstProfileGuard() { Release(); }

void PstProfileGuard::Release() {
  if (!mHeld) return;
  mHeld = false;
  ProfileLockState& s = LockState();
  // The file lock goes first: the mutex is what makes `file` this thread's.
  if (--s.depth == 0) {
    s.file = mapi::StoreFileLock();
    s.error = Error{};
  }
  s.mutex.unlock();
}

Error PstProfileGuard::CrossProcessError() const { return mHeld ? LockState().error : Error{}; }

PstPreparation PreparePstProfile(PstCaller caller, const std::string& pstPath, mapi::Session* session,
                                 std::string& lastError) {
  PstProfileGuard lock = PstProfileLock();
  const bool scan = caller == PstCaller::Scan;
  const std::string prefix = scan ? "ScanPST: " : "Files.Copy: ";
  PstPreparation out;
  std::string path = pstPath;
  if (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  // The profile could not be set up: the caller's LastError and the log say
  // so; the attachment action stops there, the scan still logs on.
  auto configurationFailed = [&](const Error& e) {
    automation::RaiseError(e);
    out.configurationFailed = true;
    lastError = (scan ? "Failed to create profile. " : "Files.Copy: Failed to create profile. ") + ErrorText();
    WriteLog(prefix + "Create temporary MAPI Profile error " + path + " " + ErrorText());
  };

  // Without the lock across processes another process may be between its
  // preparation and its logon: the profile is left as it is.
  if (Error unlocked = lock.CrossProcessError(); unlocked.number != 0) {
    configurationFailed(unlocked);
    if (!scan) return out;
    return LogOn(caller, path, session, out);
  }

  // 1. The administration object.
  std::unique_ptr<mapi::ProfileAdmin> admin = OpenProfileAdmin(prefix);
  // 2, 3. The profile.
  std::optional<mapi::Profile> profile = FindOrCreateProfile(admin.get(), prefix);
  // 4. The scan takes a fresh administration object; the profile stays in use.
  if (scan) {
    admin.reset();
    admin = OpenProfileAdmin("");
  }
  // 5, 6. Its PST service.
  std::optional<mapi::Service> service = FindOrAddPstService(profile, prefix);
  // 7. The one property: the path without one trailing separator (above).
  std::unique_ptr<mapi::PropertyList> props = PstPathProperties(path, prefix);

  // 8. Point the service at the file.
  Result<void> configured = service && props ? service->Configure(0, 0, *props) : Result<void>(NoObject());
  if (!configured) {
    configurationFailed(configured.error());
    if (!scan) return out;
  }

  return LogOn(caller, path, session, out);
}

namespace {

// The first of items 1 to `count` named `name`; an item or a name that cannot
// be read is raised and passed over.
template <class Item, class ItemAt>
std::optional<Item> FindNamed(int32_t count, ItemAt itemAt, const char* name) {
  for (int32_t i = 1; i <= count; ++i) {
    auto item = itemAt(i);
    if (!item) {
      automation::RaiseError(item.error());
      continue;
    }
    auto itemName = item->Name();
    if (!itemName) {
      automation::RaiseError(itemName.error());
      continue;
    }
    if (*itemName == name) return std::move(item).value();
  }
  return std::nullopt;
}

std::unique_ptr<mapi::ProfileAdmin> OpenProfileAdmin(const std::string& prefix) {
  auto a = mapi::CreateProfileAdmin();
  if (a) return std::move(a).value();
  automation::RaiseError(a.error());
  WriteLog(prefix + "Create MAPI Profile object " + ErrorText());
  return nullptr;
}

// 2. An existing profile of exactly that name; 3. else a new one.
std::optional<mapi::Profile> FindOrCreateProfile(mapi::ProfileAdmin* admin, const std::string& prefix) {
  std::optional<mapi::Profile> profile;
  if (admin) {
    profile = FindNamed<mapi::Profile>(automation::ValueOrRaise(admin->ProfileCount()),
                                       [&](int32_t i) { return admin->Profile(i); }, kPstProfileName);
    if (profile) {
      automation::ClearError();
      WriteLog(prefix + "Found existing profile (" + kPstProfileName + ") " + ErrorText());
    }
  }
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
  return profile;
}

// 5. The PST service of the profile; 6. else a new one.
std::optional<mapi::Service> FindOrAddPstService(std::optional<mapi::Profile>& profile, const std::string& prefix) {
  std::optional<mapi::ServiceList> services;
  std::optional<mapi::Service> service;
  if (profile) {
    if (auto s = profile->Services()) services = std::move(s).value();
    else automation::RaiseError(s.error());
  }
  if (services) {
    service = FindNamed<mapi::Service>(automation::ValueOrRaise(services->Count()),
                                       [&](int32_t i) { return services->Item(i); }, kPstServiceName);
    if (service) {
      automation::ClearError();
      WriteLog(prefix + "Using existing service for PST files. " + ErrorText());
    }
  }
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
  return service;
}

// 7. The property list that names the file.
std::unique_ptr<mapi::PropertyList> PstPathProperties(const std::string& path, const std::string& prefix) {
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
  return props;
}

// 9. Log off, then on with the profile; then the check that the logon opened `path`.
PstPreparation LogOn(PstCaller caller, const std::string& path, mapi::Session* session, PstPreparation out) {
  const bool scan = caller == PstCaller::Scan;
  const std::string prefix = scan ? "ScanPST: " : "Files.Copy: ";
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
  if (!on) return out;
  if (Error wrong = WrongStore(*session, path); wrong.number != 0) {
    (void)session->Logoff();
    out.logonError = wrong;
    automation::RaiseError(out.logonError);
    WriteLog(prefix + "Logon " + ErrorText());
  }
  return out;
}

}  // namespace

}  // namespace vnex
