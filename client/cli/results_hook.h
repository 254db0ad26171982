// What `vnex scan --db` and `vnex pst --db` add to a scan: the run is kept
// in a results database (client/results), folder by folder as it is
// reported. Without --db the hook does nothing.
#pragma once

#include <memory>
#include <string>

#include "client/cli/scan_report.h"
#include "client/remote_object.h"
#include "client/results/run_writer.h"

namespace vnex::cli {

// The start of a run of a mailbox scan, and of a PST scan (with the file's
// size and last change, read now).
results::RunStart MailboxRunStart(const std::string& server, const std::string& account, const std::string& scope,
                                  bool full);
results::RunStart PstRunStart(const std::string& path, const std::string& displayPath, bool full);

// One folder's values as the results store keeps them; and one record.
results::FolderValues FolderValuesOf(const FolderRow& folder);
results::RecordValues RecordValuesOf(const RecordRow& row);

class ResultsHook {
 public:
  // Opens `db` (nothing when empty) and starts the run; 0, or exit code 1
  // after printing why. `guard` as in RunWriter::Start.
  int Open(const std::string& db, const results::RunStart& start, results::WriteGuard guard = {});
  // Hands every folder the report sees to the writer.
  void Attach(ScanReport& report);
  // Hands one folder to the writer (for scans read without a report).
  void Add(const FolderRow& folder, const client::RecordSpool& records);
  // Ends the run with the scan's outcome (an exit code) and the Folder's
  // LastError; returns the outcome, or 1 when the results could not all be
  // written (after printing why).
  int Finish(int outcome, client::RemoteObject* folder);
  int64_t RunId() const { return mWriter ? mWriter->RunId() : 0; }
  bool Active() const { return mWriter != nullptr; }

 private:
  std::unique_ptr<results::RunWriter> mWriter;
};

}  // namespace vnex::cli
