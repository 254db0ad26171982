// The background start and the mailbox scan driver of the Folder component.
#include <chrono>
#include <cmath>

#include "common/owner.h"
#include "common/path_checksum.h"
#include "common/write_log.h"
#include "mapi/property_tags.h"
#include "platform/automation/apartment.h"
#include "scan/folder.h"
#include "scan/scan_support.h"
#include "scan/scan_timer.h"
#include "common/mod/vnex_mod.h"

namespace vnex::scan {

using automation::Currency;
using automation::ErrorText;
using automation::OleDate;
using automation::Variant;

void Folder::ScanBackground(const std::string& account, const std::string& homeserver, bool abbreviated,
                            bool logging, STARTPATH_TYPE startPathType, Currency dirIndexAbove) {
  mAccount = account;
  mHomeserver = homeserver;
  mAbbreviated = abbreviated;
  mStartPathType = startPathType;
  mDirIndexAbove = dirIndexAbove;
  VnEx_Mod::SetLoggingFlag(logging);
  WriteLog("ScanBackground: Logging enabled." + ErrorText());
  WriteLog("ScanBackground: Using account " + mAccount);
  if (!mAccount.empty() && !mHomeserver.empty()) {
    mState = fState::Initializing;
    VnEx_Mod::StartScanTimer(automation::Ref<Folder>(this));
  } else {
    mLastError = "No account or homeserver specified";
    WriteLog("No account or homeserver specified");
    mState = fState::Closed;
  }
}

void Folder::Cancel() {
  mCancel = true;
  automation::DoEvents();
}

namespace {

// Waits, serving calls and timers, until more than three seconds have passed
// since `since` taken to the nearest whole second (2.5 to 3.5 s in all).
void WaitAfterLogon(std::chrono::system_clock::time_point since) {
  using namespace std::chrono;
  double secs = duration<double>(since.time_since_epoch()).count();
  auto rounded = system_clock::time_point(duration_cast<system_clock::duration>(duration<double>(std::round(secs))));
  auto until = rounded + seconds(3) + milliseconds(1);
  automation::Apartment* apt = automation::Apartment::Current();
  for (;;) {
    auto now = system_clock::now();
    if (now >= until) return;
    auto left = duration_cast<milliseconds>(until - now) + milliseconds(1);
    if (apt) apt->RunFor(left, nullptr);
    else automation::Sleep(static_cast<uint32_t>(left.count()));
  }
}

// What a scan of `type` walks, as its losses name it.
std::string WhatScanned(STARTPATH_TYPE type) {
  if (type == STARTPATH_TYPE::sptMailboxes) return "the mailbox";
  if (type == STARTPATH_TYPE::sptPublicFolders) return "the public folders";
  return "the mailbox and public folders";
}

bool IsMailboxCode(int32_t code) { return code == mapi::kStorePrimaryMailbox || code == mapi::kStoreDelegateMailbox; }

}  // namespace

void Folder::Scan() {
  const std::string who = "Scan (" + mAccount + "): ";
  ScanGuard guard(*this, "Scan: ");
  if (guard.Refused()) return;
  if (mAccount.empty() || mHomeserver.empty()) {
    mLastError = "No account or homeserver specified";
    WriteLog("No account or homeserver specified");
    mState = fState::Closed;
    return;
  }
  WriteLog(who + "StartPathType=" + std::to_string(static_cast<int32_t>(mStartPathType)) +
           " Homeserver=" + mHomeserver);
  mCancel = false;
  mLosses.Clear();
  // The session belongs to the component; a Clear from a handler replaces it
  // under the running scan, which goes on with the one it started with.
  std::shared_ptr<mapi::Session> session = mSession;
  if (session) automation::OkOrRaise(session->Logoff());
  else automation::RaiseError(NoObject());
  mLastError = "";
  automation::ClearError();
  WriteLog(who + "Exchange logon.");
  mState = fState::LoggingIn;
  if (session) automation::OkOrRaise(session->LogonMailbox(mAccount, mHomeserver));
  else automation::RaiseError(NoObject());
  const auto loggedOn = std::chrono::system_clock::now();
  // A mailbox root reports its store's total size, which some stores add up
  // over every folder: they may do that during the wait.
  if (session && session->LoggedOn() &&
      (mStartPathType == STARTPATH_TYPE::sptMailboxes || mStartPathType == STARTPATH_TYPE::sptAll))
    if (auto listed = session->Stores())
      for (int32_t i = 1; i <= listed->Count(); ++i)
        if (auto s = listed->Item(i); s && *s)
          if (auto code = (*s)->AttributeCode(); code && IsMailboxCode(*code)) (*s)->WillRead(mapi::PR_MESSAGE_SIZE);
  WaitAfterLogon(loggedOn);

  if (!session || !session->LoggedOn()) {
    if (session == nullptr && automation::PendingError().number == 0) automation::RaiseError(NoObject());
    mLastError = "Not logged in " + ErrorText();
    WriteLog(who + "Not logged in " + ErrorText());
    mState = fState::Closed;
    return;
  }
  WriteLog(who + "Creating MAPIUtils. " + ErrorText());
  mLastError = "";
  auto utils = std::make_unique<mapi::MAPIUtils>();
  mapi::StoreList stores = automation::ValueOrRaise(session->Stores());
  WriteLog(who + "Logged on. Scanning ( " + std::to_string(stores.Count()) + ") stores. " + ErrorText());
  mState = fState::Scanning;

  std::shared_ptr<mapi::Store> store;
  for (int32_t i = 1; i <= stores.Count(); ++i) {
    automation::DoEvents();
    if (mCancel) break;
    store = automation::ValueOrRaise(stores.Item(i));
    std::string name;
    if (store) {
      if (auto code = store->AttributeCode()) mStoreAttributes = *code;
      else automation::RaiseError(code.error());
      name = automation::ValueOrRaise(store->Name());
    } else {
      automation::RaiseError(NoObject());
    }
    WriteLog(who + "Store (" + name + ") Attributes (" + std::to_string(mStoreAttributes) + "). " + ErrorText());
    mFileList.emplace();
    mFilesetPos = 0;
    mFileCount = mAttachmentCount = mMessageCount = Currency{};
    if (mFolderPaths) mFolderPaths->clear();
    if (!store) continue;
    int32_t code = automation::ValueOrRaise(store->AttributeCode());
    bool mailbox = IsMailboxCode(code);
    if (mailbox && (mStartPathType == STARTPATH_TYPE::sptMailboxes || mStartPathType == STARTPATH_TYPE::sptAll))
      ReportMailboxRoot(*store, utils.get());
    else if (!mailbox &&
             (mStartPathType == STARTPATH_TYPE::sptPublicFolders || mStartPathType == STARTPATH_TYPE::sptAll))
      ReportPublicRoot(*store, utils.get());
    LogStoreNotes(*store, who, name);
  }
  // A lost connection, a folder gone under the walk: what could not be read
  // is named, not left to look like empty folders.
  Error pending = automation::PendingError();
  ReportLosses("Scan: ", WhatScanned(mStartPathType));
  if (pending.number != 0) automation::RaiseError(pending);
  WriteLog(who + "Logoff session. " + ErrorText());
  automation::OkOrRaise(session->Logoff());
  automation::DoEvents();
  store.reset();
  stores = mapi::StoreList();
  utils.reset();
  automation::DoEvents();
  vnex::Error closing = automation::PendingError();
  WriteLog(who + "Complete. " + closing.description);
  mState = fState::Closed;
  if (closing.number != 0 && mLosses.Total() == 0) mLastError = "Scan: " + closing.description;
}

void Folder::ReportMailboxRoot(mapi::Store& store, mapi::MAPIUtils* utils) {
  mDirLevel = 2;
  std::string path = "ex:\\\\" + mHomeserver + "\\Mailboxes\\" + mAccount + "\\";
  mOwner = mAccount;
  Currency dirIndexAbove = mDirIndexAbove;
  Currency dirIndex = PathChecksum(path);
  int32_t attributes = 30;
  std::shared_ptr<mapi::Folder> root = automation::ValueOrRaise(store.RootFolder());
  RootProperties p = ReadRootProperties(root.get(), utils);
  std::string owner = ResolveOwner(p.descriptor, mHomeserver);
  if (owner == "Not available") owner = mHomeserver;
  Currency storeSize;
  if (utils) {
    if (auto obj = store.MapiObject()) storeSize = ToCurrency(utils->HrGetOneProp(*obj, mapi::PR_MESSAGE_SIZE));
    else automation::RaiseError(obj.error());
  }
  if (storeSize.scaled == 0) storeSize = mSize;
  std::string id = root ? automation::ValueOrRaise(root->Id()) : std::string();
  WriteLog("Scan: Raising event for DirIndex (" + dirIndex.ToString() + ") Path (" + path + ") EntryID (" + id + ")");
  bool show = true;
  OleDate mostRecent = p.updated;
  Currency cntFiles, cntMsgs;
  mEvents.Raise(*this, kNewFolder, path, mSize, mAvgSize, show, dirIndexAbove, mDirLevel, p.created, p.updated,
                mostRecent, dirIndex, owner, attributes, cntFiles, cntMsgs, storeSize);
  automation::DoEvents();
  std::string idAgain = root ? automation::ValueOrRaise(root->Id()) : std::string();
  AddFolderPath(idAgain, path);
  RecurseFolders(root);
}

void Folder::ReportPublicRoot(mapi::Store& store, mapi::MAPIUtils* utils) {
  std::string path = "ex:\\\\" + mHomeserver + "\\Public Folders\\";
  mOwner = mHomeserver;
  mSize = mAvgSize = Currency{};
  mDirLevel = 1;
  Currency dirIndex = PathChecksum(path);
  Currency dirIndexAbove = mDirIndexAbove;
  std::shared_ptr<mapi::Folder> root = automation::ValueOrRaise(store.RootFolder());
  RootProperties p = ReadRootProperties(root.get(), utils);
  std::string owner = ResolveOwner(p.descriptor, mHomeserver);
  if (owner == "Not available") owner = mHomeserver;
  automation::DoEvents();
  bool show = true;
  OleDate mostRecent = p.updated;
  Currency cntFiles, cntMsgs;
  // SizeOnDisk is the component's Size itself, like the Size argument.
  mEvents.Raise(*this, kNewFolder, path, mSize, mAvgSize, show, dirIndexAbove, mDirLevel, p.created, p.updated,
                mostRecent, dirIndex, owner, mStoreAttributes, cntFiles, cntMsgs, mSize);
  std::string id = root ? automation::ValueOrRaise(root->Id()) : std::string();
  AddFolderPath(id, path);
  WriteLog(mAccount + " *Starting recurse");
  RecurseFolders(root);
}

}  // namespace vnex::scan
