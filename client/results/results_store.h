// ResultsStore: the runs of `vnex scan` and `vnex pst` kept in a database
// (database.h), and what `vnex runs`, `vnex diff` and `vnex report` read back.
//
// A run is written folder by folder, one transaction each, so that a run
// that was killed keeps the folders written so far; its status stays
// "running" and it shows as incomplete. A rerun of the same source is a new
// run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/results/database.h"

namespace vnex::results {

struct RunStart {
  std::string kind;                   // "server" or "pst"
  std::string server, account, scope; // a mailbox scan
  std::string pstPath;                // a PST scan: the absolute path,
  int64_t fileSize = -1;              //   its size in bytes
  std::string fileMtime;              //   and its last change (ISO, UTC)
  std::string displayPath;
  bool full = false;                  // every message a record (not Abbreviated)
  std::string version, host;
  int64_t jobId = 0;                  // the job it belongs to (0: none)
};

// The values of one NewFolder event, in the event's order.
struct FolderValues {
  std::string path;
  int64_t size = 0;
  double avgSize = 0;
  bool show = true;
  int64_t dirIndexAbove = 0;
  int dirLevel = 0;
  std::optional<double> createDate, updateDate, dateMostRecent;  // OLE dates; none when not a date
  int64_t dirIndex = 0;
  std::string owner;
  int32_t attributes = 0;
  int64_t cntFiles = 0, cntMsgs = 0, sizeOnDisk = 0;
};

// One File record.
struct RecordValues {
  std::string uid, owner, owner2, ext, filename;
  std::optional<double> modified, created, lastAccess;  // OLE dates
  int64_t size = 0;
  int fileType = 0;  // 30 a message, 0 an attachment
};

// A folder as written: its number in the run (1, 2, ... in event order),
// its parent's number (none for a folder whose parent was not reported),
// and the records the scan made for it.
struct FolderBatch {
  int64_t seq = 0;
  std::optional<int64_t> parentSeq;
  FolderValues folder;
  std::vector<RecordValues> records;
};

struct RunEnd {
  int exitCode = 0;
  std::string lastError;  // the Folder's LastError after the scan
};

struct RunSummary {
  int64_t id = 0, jobId = 0;
  std::string kind, server, account, scope, pstPath, displayPath, started, ended, version, host, status;
  int64_t fileSize = -1;
  std::string fileMtime;
  bool full = false;
  int exitCode = 0;
  int64_t folders = 0, records = 0, size = 0, attachments = 0, messages = 0;
  std::string Source() const;  // "server T1 account jdoe" or the PST path
};

struct StoredFolder {
  int64_t seq = 0;
  std::optional<int64_t> parentSeq;
  FolderValues values;
};

struct StoredRecord {
  int64_t folderSeq = 0;
  RecordValues values;
};

struct StoredError {
  std::optional<int64_t> folderSeq;
  std::string kind, message;
};

// Run inside a folder's transaction before anything is written; a failure
// rolls the folder back (a worker that lost its job's lease).
using WriteGuard = std::function<Result<void>(Database&)>;

class ResultsStore {
 public:
  // Opens `target` (database.h) and brings its schema up to date.
  static Result<std::unique_ptr<ResultsStore>> Open(const std::string& target);
  explicit ResultsStore(std::unique_ptr<Database> db) : mDb(std::move(db)) {}

  Database& db() { return *mDb; }

  // Writing. BeginRun returns the new run's id.
  Result<int64_t> BeginRun(const RunStart& start);
  Result<void> WriteFolder(int64_t run, const FolderBatch& batch, const WriteGuard& guard = {});
  // The same write in parts, still one transaction, so that a folder's
  // records need not all be in memory at once: BeginFolder opens it with
  // the folder's row (batch.records are ignored), AddRecords adds records
  // numbered from `firstOrd`, EndFolder counts the folder in its run and
  // commits. After a failure of any part, or to give up, AbortFolder.
  Result<void> BeginFolder(int64_t run, const FolderBatch& batch, const WriteGuard& guard = {});
  Result<void> AddRecords(int64_t run, int64_t folderSeq, int64_t firstOrd, const std::vector<RecordValues>& records);
  Result<void> EndFolder(int64_t run, const FolderValues& folder, int64_t records);
  void AbortFolder();
  Result<void> AddError(int64_t run, std::optional<int64_t> folderSeq, const std::string& kind,
                        const std::string& message);
  Result<void> EndRun(int64_t run, const RunEnd& end, const WriteGuard& guard = {});
  // Removes a run with everything it holds (a job's earlier attempt).
  Result<void> DeleteRun(int64_t run);

  // Reading.
  Result<std::vector<RunSummary>> Runs(int64_t limit = 0);  // newest first; 0: all
  Result<std::optional<RunSummary>> Run(int64_t id);
  Result<std::optional<int64_t>> LatestRun();
  Result<std::vector<StoredFolder>> Folders(int64_t run);
  // The records of a run; `attachmentsOnly` leaves message records out.
  Result<std::vector<StoredRecord>> Records(int64_t run, bool attachmentsOnly = false);
  Result<std::vector<StoredError>> Errors(int64_t run);

 private:
  std::unique_ptr<Database> mDb;
};

// The store ("mailbox") a folder belongs to, from its display path:
// "ex:\\S\Mailboxes\A\" for a mailbox, "ex:\\S\Public Folders\" for the
// public folders, else the path's first part ("archive.pst\").
std::string MailboxOf(const std::string& path);

}  // namespace vnex::results
