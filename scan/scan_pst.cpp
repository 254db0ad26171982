// The PST scan: one PST file through the temporary PST profile, walked like a
// mailbox below the display path the client gives.
#include <strings.h>

#include "common/temp_pst_profile.h"
#include "common/write_log.h"
#include "platform/automation/apartment.h"
#include "scan/folder.h"
#include "scan/scan_support.h"

namespace vnex::scan {

using automation::Currency;
using automation::ErrorText;

void Folder::ScanPST(const std::string& pstPath, std::string& displayPath, Currency /*dirIndexAbove*/,
                     int16_t currLevel) {
  ScanGuard guard(*this, "ScanPST: ");
  if (guard.Refused()) return;
  mLastError = "";
  mState = fState::Scanning;
  mLosses.Clear();
  // A Clear from a handler replaces the session under the walk.
  std::shared_ptr<mapi::Session> session = mSession;
  PstPreparation prep =
      PreparePstProfile(PstCaller::Scan, pstPath, session.get(), mLastError);

  if (!session || !session->LoggedOn()) {
    if (prep.logonError.number != 0) mLastError = "Failed to open PST profile. " + prep.logonError.description;
    WriteLog("ScanPST: Failed to open PST profile " + prep.logonError.description);
  } else {
    automation::ClearError();
    mFileList.emplace();
    mFilesetPos = 0;
    mFileCount = mAttachmentCount = mMessageCount = Currency{};
    if (mFolderPaths) mFolderPaths->clear();
    mapi::StoreList stores = automation::ValueOrRaise(session->Stores());
    if (stores.Count() > 0) {
      std::shared_ptr<mapi::Store> store = automation::ValueOrRaise(stores.Item(1));
      std::string storeName;
      std::shared_ptr<mapi::Folder> root;
      std::string rootName;
      if (store) {
        storeName = automation::ValueOrRaise(store->Name());
        root = automation::ValueOrRaise(store->RootFolder());
        if (root) rootName = automation::ValueOrRaise(root->Name());
        else automation::RaiseError(NoObject());
      } else {
        automation::RaiseError(NoObject());
      }
      Error readError = automation::PendingError();
      WriteLog("ScanPST (" + storeName + "): IPMRootFolder=" + rootName + " " + readError.description);
      if (readError.number != 0) mLastError = "Failed to scan PST stores. " + readError.description;
      std::string rootPath = strcasecmp(rootName.c_str(), "Top of Personal Folders") == 0
                                 ? displayPath
                                 : displayPath + rootName + "\\";
      mSize = mAvgSize = Currency{};
      mDirLevel = currLevel;
      std::string rootId = root ? automation::ValueOrRaise(root->Id()) : std::string();
      WriteLog(">" + rootId + "<>" + rootPath + "<");
      AddFolderPath(rootId, rootPath);
      RecurseFolders(root);
      ReportLosses("ScanPST: ", "the file");
    }
  }
  if (session) automation::OkOrRaise(session->Logoff());
  mState = fState::Closed;
}

// The walk's own texts name a failure only until the next log line and only
// when it came last in a call, so parts of a damaged file (or of a mailbox
// whose server went away) could go missing
// from the counts without a word: every part that could not be read is
// logged here, and LastError says how many there were.
void Folder::ReportLosses(const std::string& caller, const std::string& whole) {
  if (mLosses.Total() == 0) return;
  for (const std::string& line : mLosses.Lines()) WriteLog(caller + "Could not read " + line);
  mLastError = caller + mLosses.Summary(whole);
  WriteLog(mLastError);
}

}  // namespace vnex::scan
