// Folder: the component through which a client scans the mailboxes and public
// folders of a mail server, or one PST file.
//
// It lives in the apartment that created it; every member, the background
// scan's timer and every event run on that thread. No member fails towards
// the client: what goes wrong is reported through LastError and the log.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mapi/mapi_utils.h"
#include "mapi/session.h"
#include "platform/automation/events.h"
#include "scan/file.h"
#include "scan/folder_enums.h"
#include "scan/read_losses.h"

namespace vnex::scan {

class Folder : public automation::Object {
 public:
  static constexpr const char* kClassName = "Folder";
  static constexpr int kFileSlots = 100;  // a fileset; slot 0 is never used

  static const automation::ClassInfo& ClassDef();
  const automation::ClassInfo& Class() const override { return ClassDef(); }
  automation::EventSource* Events() override { return &mEvents; }

  // Creation runs the initialisation.
  Folder();

  // ---- _Folder, in interface order ----
  std::string GetVersion();
  void PutStartPathType(STARTPATH_TYPE v) { mStartPathType = v; }
  STARTPATH_TYPE GetStartPathType() { return mStartPathType; }
  void PutdirIndexAbove(automation::Currency v) { mDirIndexAbove = v; }
  automation::Currency GetdirIndexAbove() { return mDirIndexAbove; }
  void PutAccount(const std::string& v) { mAccount = v; }
  std::string GetAccount() { return mAccount; }
  void PutHomeserver(const std::string& v) { mHomeserver = v; }
  std::string GetHomeserver() { return mHomeserver; }
  void PutLogging(bool v);
  bool GetLogging();
  std::string GetLastError() { return mLastError; }
  void PutPainLevel(int16_t v) { mPainLevel = v; }
  int16_t GetPainLevel() { return mPainLevel; }
  void PutOptions(int16_t v) { mOptions = v; }
  int16_t GetOptions() { return mOptions; }
  // Stores the value, then lets pending calls and timers run once.
  void PutState(fState v);
  fState GetState() { return mState; }
  automation::Currency GetAvgSize() { return mAvgSize; }
  int16_t GetDirLevel() { return mDirLevel; }
  std::string GetOwner() { return mOwner; }
  bool GetAbbreviated() { return mAbbreviated; }
  void PutAbbreviated(bool v) { mAbbreviated = v; }
  automation::Currency GetSize() { return mSize; }
  // The record at position `index` (1 to 100) of the current fileset; no
  // object outside that range, without a file list, or for an empty slot.
  automation::Ref<File> GetFiles(int32_t index);
  int32_t GetFileCount() { return CounterValue(mFileCount); }
  int32_t GetAttachmentCount() { return CounterValue(mAttachmentCount); }
  int32_t GetMessageCount() { return CounterValue(mMessageCount); }
  void ScanBackground(const std::string& account, const std::string& homeserver, bool abbreviated,
                      bool logging, STARTPATH_TYPE startPathType, automation::Currency dirIndexAbove);
  void Cancel();
  void ScanPST(const std::string& pstPath, std::string& displayPath, automation::Currency dirIndexAbove,
               int16_t currLevel);
  // Teardown followed by initialisation, on the same object.
  void Clear();

  // ---- event dispatch ids of __Folder ----
  static constexpr int32_t kNewFolder = 1, kNewFileset = 2, kNewState = 3;

  // Held by a scan while it runs. Refused (Refused() true; LastError and
  // the log say why, nothing else changes) when this component scans already
  // (a handler's ScanPST, or a background scan's timer served inside a
  // running walk, would nest walks without end) or when too many scans of
  // the thread run one inside another.
  class ScanGuard {
   public:
    ScanGuard(Folder& folder, const char* caller);
    ~ScanGuard();
    ScanGuard(const ScanGuard&) = delete;
    ScanGuard& operator=(const ScanGuard&) = delete;
    bool Refused() const { return mRefused; }

   private:
    Folder& mFolder;
    bool mRefused;
  };

  // The mailbox scan, run by the background timer (scan_timer.h).
  void Scan();
  // Reports every folder below `folder` (itself reported by the caller).
  void RecurseFolders(const std::shared_ptr<mapi::Folder>& folder);
  // After a walk: logs every part it could not read and names them in
  // LastError as `caller` + the summary of what `whole` lost.
  void ReportLosses(const std::string& caller, const std::string& whole);

 protected:
  void Teardown() override;

 private:
  // Tests only: set and read the state below without running a scan
  // (defined by the tests that do).
  friend struct TEST_FolderAccess;

  // ---- the state the scans work with (scan/*.cpp) ----
  std::string mAccount, mHomeserver, mOwner, mLastError;
  STARTPATH_TYPE mStartPathType = STARTPATH_TYPE::sptMailboxes;
  automation::Currency mDirIndexAbove, mSize, mAvgSize;
  automation::Currency mFileCount, mAttachmentCount, mMessageCount;
  bool mAbbreviated = true;
  bool mCancel = false;
  int16_t mPainLevel = 0, mOptions = 0, mDirLevel = 0;
  fState mState = fState::Closed;
  int32_t mStoreAttributes = 0;
  // The current fileset (absent until a scan makes one).
  std::optional<std::array<automation::Ref<File>, kFileSlots + 1>> mFileList;
  std::shared_ptr<mapi::Session> mSession;
  // Folder path map: folder identifier to display path (binary comparison).
  std::unique_ptr<std::map<std::string, std::string>> mFolderPaths;
  automation::EventSource mEvents;
  // The walk's own state for the folder being scanned.
  int16_t mFilesetPos = 0;             // slot of the last record made; 0 for an empty list
  automation::OleDate mMostRecent;     // latest modified date of the folder's messages
  ReadLosses mLosses;                  // what the walk could not read (reported after it)
  std::vector<automation::Ref<File>> mSpareRecords;  // records of earlier filesets that nobody holds

  bool mScanning = false;  // a scan of this component runs (ScanGuard)

  void Initialise();
  static int32_t CounterValue(automation::Currency c);
  void ReportMailboxRoot(mapi::Store& store, mapi::MAPIUtils* utils);
  void ReportPublicRoot(mapi::Store& store, mapi::MAPIUtils* utils);
  // The message scan of one folder: records, filesets, sizes and counts.
  // `descriptor` is the security descriptor read last in the walk's call; a
  // message whose own cannot be read is resolved with it.
  void ScanMessages(mapi::Folder& folder, automation::Currency& dirIndex, std::string& path,
                    automation::Variant& descriptor);
  // Counts one more record and moves to its slot; when the fileset is full,
  // hands it to the client first (NewFileset; `place` 1 for a message record,
  // 2 for an attachment record, as the log line says).
  void NextRecordSlot(int place, automation::Currency& dirIndex, std::string& path);
  // Puts `record` in the fileset slot mFilesetPos.
  void Store(automation::Ref<File> record);
  // Empties the file list for the next fileset, keeping the memory of the
  // records only it held for NewRecord.
  void NewFileList();
  // A record with the initial values, for the slot of the next record.
  automation::Ref<File> NewRecord();
  // Records a folder's display path; an identifier already present keeps its
  // first path and the failed insert becomes the pending error.
  void AddFolderPath(const std::string& id, const std::string& path);
};

}  // namespace vnex::scan
