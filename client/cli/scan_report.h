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

#include "client/cli/value_text.h"
#include "client/scan_records.h"

namespace vnex::cli {

enum class ReportForm { Tree, Json, Csv };

using FolderRow = client::ScanFolder;
using RecordRow = client::ScanRecord;

// Told of every folder at its NewFolder event, with every record the scan
// made for it (read even when not printed).
using FolderListener = std::function<void(const FolderRow& folder, const std::vector<RecordRow>& records)>;

class ScanReport {
 public:
  ScanReport(ReportForm form, bool records, bool progress);

  // Takes the folders and records of `scan` (and its waits, for the
  // progress line); reads records only when they are printed or listened to.
  void Attach(client::ScanRecords& scan);
  // Prints the report to stdout (JSON lines are printed as they come).
  void Finish();
  // The progress line (stderr, only on a terminal).
  void Progress(bool final = false);

  int64_t Folders() const { return static_cast<int64_t>(mFolders.size()); }
  void SetFolderListener(FolderListener listener) { mListener = std::move(listener); }

 private:
  void Add(const FolderRow& f, std::vector<RecordRow>& records);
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
  std::chrono::steady_clock::time_point mStart = std::chrono::steady_clock::now(), mLastProgress;
};

}  // namespace vnex::cli
