// What `vnex scan` and `vnex pst` gather from a Folder's events and print:
// the folder tree with sizes and counts (du-like), one JSON object per folder
// and per record, or CSV; and the live progress line on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/connection.h"

namespace vnex::cli {

enum class ReportForm { Tree, Json, Csv };

struct FolderRow {
  std::string path, owner;
  double size = 0, avgSize = 0, dirIndex = 0, dirIndexAbove = 0;
  int64_t files = 0, messages = 0;
  int level = 0;
  std::string created, updated, mostRecent;
};

struct RecordRow {
  std::string folder, uid, owner, owner2, ext, filename, modified, created, lastAccess;
  double size = 0;
  int fileType = 0;
  std::optional<double> modifiedDays, createdDays, lastAccessDays;  // the OLE dates themselves
};

// Told of every folder at its NewFolder event: the event's 15 arguments and
// every record the scan made for the folder (read even when not printed).
using FolderListener = std::function<void(const std::vector<automation::Variant>& args, std::vector<RecordRow> records)>;

class ScanReport {
 public:
  ScanReport(ReportForm form, bool records, bool progress);

  // Connects the report to the folder's events: NewFolder rows, and with
  // records the File records of every fileset and of every folder's rest.
  Result<void> Attach(client::Connection& conn, client::RemoteObject& folder);
  // Prints the report to stdout (JSON lines are printed as they come).
  void Finish();
  // The progress line (stderr, only on a terminal).
  void Progress(bool final = false);

  int64_t Folders() const { return static_cast<int64_t>(mFolders.size()); }
  void SetFolderListener(FolderListener listener) { mListener = std::move(listener); }

 private:
  void ReadRecords(client::RemoteObject& folder, const std::string& path);
  void EmitFolder(const FolderRow& f);
  void EmitRecord(const RecordRow& r);
  void CsvHeader();  // once, before the first row

  ReportForm mForm;
  bool mRecords, mProgress;
  std::vector<FolderRow> mFolders;
  int64_t mItems = 0;
  double mBytes = 0;
  bool mCsvHeader = false;
  FolderListener mListener;
  std::vector<RecordRow> mPending;  // the records of the folder being scanned, for the listener
  std::chrono::steady_clock::time_point mStart = std::chrono::steady_clock::now(), mLastProgress;
};

// "12.3 MiB", "512 B": sizes as a person reads them.
std::string HumanSize(double bytes);

}  // namespace vnex::cli
