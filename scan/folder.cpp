#include "scan/folder.h"

#include "common/temp_pst_profile.h"

#include "common/component_session.h"
#include "common/mod/version.h"
#include "common/mod/vnex_mod.h"
#include "common/owner_cache.h"
#include "common/remove_profile_by_prefix.h"
#include "common/write_log.h"
#include "platform/automation/apartment.h"

namespace vnex::scan {

using automation::Currency;
using automation::InterfaceBuilder;
using automation::OleDate;

const automation::EnumInfo& fStateInfo() {
  static const automation::EnumInfo e{
      "fState", {{"Initializing", -1}, {"Closed", 0}, {"Scanning", 1}, {"LoggingIn", 2}}};
  return e;
}

const automation::EnumInfo& STARTPATH_TYPEInfo() {
  static const automation::EnumInfo e{
      "STARTPATH_TYPE", {{"sptMailboxes", 0}, {"sptPublicFolders", 1}, {"sptAll", 32}}};
  return e;
}

const automation::ClassInfo& Folder::ClassDef() {
  static const automation::ClassInfo info = [] {
    automation::ClassInfo c;
    c.name = "Folder";
    c.progid = "VnExchange.Folder";
    c.creatable = true;
    c.factory = [] { return automation::ObjectRef(automation::MakeRef<Folder>()); };
    c.eventPrefetch = automation::ClassInfo::Prefetch{"Files", 1, kFileSlots};
    c.iface = InterfaceBuilder<Folder>("_Folder")
                  .Get<&Folder::GetVersion>("Version")
                  .PutGet<&Folder::PutStartPathType, &Folder::GetStartPathType>("StartPathType")
                  .PutGet<&Folder::PutdirIndexAbove, &Folder::GetdirIndexAbove>("dirIndexAbove")
                  .PutGet<&Folder::PutAccount, &Folder::GetAccount>("Account")
                  .PutGet<&Folder::PutHomeserver, &Folder::GetHomeserver>("Homeserver")
                  .PutGet<&Folder::PutLogging, &Folder::GetLogging>("Logging")
                  .Get<&Folder::GetLastError>("LastError")
                  .PutGet<&Folder::PutPainLevel, &Folder::GetPainLevel>("PainLevel")
                  .PutGet<&Folder::PutOptions, &Folder::GetOptions>("Options")
                  .PutGet<&Folder::PutState, &Folder::GetState>("State")
                  .Get<&Folder::GetAvgSize>("AvgSize")
                  .Get<&Folder::GetDirLevel>("DirLevel")
                  .Get<&Folder::GetOwner>("Owner")
                  .GetPut<&Folder::GetAbbreviated, &Folder::PutAbbreviated>("Abbreviated")
                  .Get<&Folder::GetSize>("Size")
                  .Get<&Folder::GetFiles>("Files", {"Index"})
                  .Get<&Folder::GetFileCount>("FileCount")
                  .Get<&Folder::GetAttachmentCount>("AttachmentCount")
                  .Get<&Folder::GetMessageCount>("MessageCount")
                  .Method<&Folder::ScanBackground>("ScanBackground", {"Account", "Homeserver", "Abbreviated",
                                                                      "Logging", "StartPathType", "dirIndexAbove"})
                  .Method<&Folder::Cancel>("Cancel")
                  .Method<&Folder::ScanPST>("ScanPST", {"PSTPath", "DisplayPath", "dirIndexAbove", "CurrLevel"})
                  .Method<&Folder::Clear>("Clear")
                  .Build();
    c.events = InterfaceBuilder<Folder>("__Folder", true)
                   .Event<std::string, Currency, Currency, bool, Currency, int16_t, OleDate, OleDate, OleDate,
                          Currency, std::string, int32_t, Currency, Currency, Currency>(
                       "NewFolder", {"Path", "Size", "AvgSize", "Show", "dirIndexAbove", "DirLevel", "CreateDate",
                                     "UpdateDate", "DateMostRecent", "DirIndex", "Owner", "Attributes", "CntFiles",
                                     "CntMsgs", "SizeOnDisk"})
                   .Event<Currency, std::string>("NewFileset", {"DirIndex", "Path"})
                   .Event<fState>("NewState", {"State"})
                   .Build();
    return c;
  }();
  return info;
}

Folder::Folder() : mEvents(&*ClassDef().events) { Initialise(); }

void Folder::Initialise() {
  mLastError = "";
  // The creation errors of the session and of the path map are what
  // LastError reports; start from a clean slate so that no older error shows.
  automation::ClearError();
  mSession.reset();
  if (auto s = NewComponentSession()) mSession = std::move(s).value();
  else automation::RaiseError(s.error());
  mFolderPaths = std::make_unique<std::map<std::string, std::string>>();
  ResetOwnerCache();  // the apartment's owner cache starts empty with every Folder
  VnEx_Mod::SetLoggingFlag(false);
  mCancel = false;
  mAbbreviated = true;
  mLastError = automation::ErrorText();
  mState = fState::Closed;
  mPainLevel = 0;
  // The flag was switched off above, so the banner does not reach the file.
  WriteLog("------------------------- START ------------------------- " +
           automation::OleDateToText(automation::OleDateNowLocal()));
}

void Folder::Teardown() {
  {
    // Not while another connection is pointing the profile at its file.
    auto lock = PstProfileLock();
    RemoveProfileByPrefix(kPstProfileName);
  }
  mFileList.reset();
  mSpareRecords.clear();
  mSession.reset();
  mFolderPaths.reset();
  WriteLog("------------------------- STOP ------------------------- " +
           automation::OleDateToText(automation::OleDateNowLocal()));
}

void Folder::Clear() {
  Teardown();
  Initialise();
}

std::string Folder::GetVersion() {
  return kVersionText;
}

void Folder::PutLogging(bool v) { VnEx_Mod::SetLoggingFlag(v); }
bool Folder::GetLogging() { return VnEx_Mod::LoggingFlag(); }

void Folder::PutState(fState v) {
  mState = v;
  automation::DoEvents();
}

automation::Ref<File> Folder::GetFiles(int32_t index) {
  if (index <= 0) return {};
  if (!mFileList || index > kFileSlots) return {};
  return (*mFileList)[static_cast<size_t>(index)];
}

namespace {
// Scans running on this thread, one inside another's yields or events.
thread_local int tNestedScans = 0;
constexpr int kMaxNestedScans = 8;
}  // namespace

Folder::ScanGuard::ScanGuard(Folder& folder, const char* caller) : mFolder(folder) {
  const char* why = nullptr;
  if (folder.mScanning) why = "A scan of this folder is already running";
  else if (tNestedScans >= kMaxNestedScans) why = "Too many scans running inside one another";
  mRefused = why != nullptr;
  if (mRefused) {
    folder.mLastError = why;
    WriteLog(std::string(caller) + why);
    return;
  }
  folder.mScanning = true;
  ++tNestedScans;
}

Folder::ScanGuard::~ScanGuard() {
  if (mRefused) return;
  mFolder.mScanning = false;
  --tNestedScans;
}

int32_t Folder::CounterValue(Currency c) {
  auto v = c.ToInt32();
  return v ? *v : 0;
}

}  // namespace vnex::scan
