// What `vnex scan` and `vnex pst` gather from a Folder's events and print:
// the folder tree with sizes and counts (du-like), one JSON object per folder
// and per record, or CSV; the largest folders and attachments, totals by
// owner, extension or year; and the live progress line on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/cli/scan_outside.h"
#include "client/cli/value_text.h"
#include "platform/base/ascii.h"
#include "client/scan_records.h"

namespace vnex::cli {

enum class ReportForm { Tree, Json, Csv };
enum class SortKey { None, Size, Name, Count };
enum class TotalsBy { None, Owner, Extension, Year };

struct ScanView {
  ReportForm form = ReportForm::Tree;
  bool records = false;  // JSON and CSV: a row per record too
  bool counted = false;  // messages were counted (Abbreviated false)
  SizeUnits units = SizeUnits::Iec;
  SortKey sort = SortKey::None;
  int top = 0;           // > 0: only the N largest folders and attachments
  int maxDepth = -1;     // >= 0: no rows deeper than this below the top
  bool paths = false;    // the tree shows full paths, not names
  TotalsBy by = TotalsBy::None;
  // Records only of these ages (days before now, by their created date).
  std::optional<double> olderThan, newerThan;
};

using FolderRow = client::ScanFolder;
using RecordRow = client::ScanRecord;

// Told of every folder at its NewFolder event, with every record the scan
// made for it (read even when not printed).
using FolderListener = std::function<void(const FolderRow& folder, const client::RecordSpool& records)>;

// What the report says about the store beyond the scan's folders.
struct StoreFacts {
  std::optional<OutsideWalk> outside;
  std::string outsideError;    // why it could not be read
  std::string rootPath;        // display path of the store's root, where the scan does not report it
  std::optional<int64_t> fileSize;  // a PST file's bytes on disk
};

class ScanReport {
 public:
  ScanReport(ScanView options, bool progress);

  // Takes the folders and records of `scan` (and its waits, for the
  // progress line). Set the listener first: records are read only when
  // they are used.
  void Attach(client::ScanRecords& scan);
  // Prints the report to stdout (rows that need no sorting are printed as
  // they come). False when records kept on disk could not be read back
  // (after saying so on stderr).
  bool Finish(const StoreFacts& facts);
  // The progress line (stderr, only on a terminal).
  void Progress(bool final = false);

  int64_t Folders() const { return static_cast<int64_t>(mFolders.size()); }
  // Whether the folders reported so far hold any size or item.
  bool ReadSome() const { return mItems > 0 || mBytes > 0; }
  void SetFolderListener(FolderListener listener) { mListener = std::move(listener); }
  // The bytes a whole scan reaches about (a PST file's size), for the progress
  // line's percentage; 0: unknown.
  void SetProgressTotal(double bytes) { mProgressTotal = bytes; }

 private:
  void Add(const FolderRow& f, const client::RecordSpool& records);
  bool Streams() const;  // rows printed as they come
  bool Keeps(const RecordRow& r) const;
  void Take(const RecordRow& r, bool stream);  // one record that Keeps
  void EmitFolder(const FolderRow& f);
  void EmitRecord(const RecordRow& r);
  void CsvHeader();  // once, before the first row
  void PrintTree(const StoreFacts& facts);
  void PrintTop();
  void PrintTotals();
  void PrintSummary(const StoreFacts& facts);
  std::string Size(double bytes) const { return SizeText(bytes, mO.units); }

  ScanView mO;
  bool mProgress;
  std::vector<FolderRow> mFolders;
  // What the views after the scan need, no more: records printed after the
  // folders (on disk past a few thousand), with their sort keys and places
  // when they are sorted; the largest attachments (a heap of at most --top,
  // each with its place in the scan); the totals of --by.
  client::RecordSpool mLater;
  std::vector<std::pair<double, uint64_t>> mBySize;
  std::vector<std::pair<std::string, uint64_t>> mByName;
  std::vector<std::pair<uint64_t, RecordRow>> mTop;
  std::map<std::string, std::pair<int64_t, double>> mTotals;
  uint64_t mKept = 0;  // records of the ages asked for
  int64_t mItems = 0;
  double mBytes = 0, mProgressTotal = 0;
  bool mCsvHeader = false;
  std::string mLine;  // the JSON row being written
  FolderListener mListener;
  automation::OleDate mNow;
  std::chrono::steady_clock::time_point mStart = std::chrono::steady_clock::now(), mLastProgress;
};

}  // namespace vnex::cli
