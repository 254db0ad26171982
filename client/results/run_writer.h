// RunWriter: writes one run while the scan goes on. The scan hands over
// each folder with its records as it is reported, the records in chunks if
// it likes; a thread of the writer stores them, one transaction per folder,
// so that the scan does not wait for the database. It waits when many
// folders or records are queued: a slow database holds the scan back
// rather than letting the queue grow.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "client/results/results_store.h"

namespace vnex::results {

class RunWriter {
 public:
  // Takes the store (used only by the writer's thread from now on) and
  // starts the run at once, so that a database that cannot be written fails
  // before the scan starts. `guard` runs in every folder's transaction.
  static Result<std::unique_ptr<RunWriter>> Start(std::unique_ptr<ResultsStore> store, const RunStart& start,
                                                  WriteGuard guard = {});
  ~RunWriter();  // writes what is queued; without Finish the run stays incomplete

  int64_t RunId() const { return mRun; }

  // Queues one folder: the values of its NewFolder event and the records
  // the scan made for it. Its parent is the latest folder reported before
  // it whose DirIndex is its dirIndexAbove, at a lower level.
  void AddFolder(FolderValues folder, std::vector<RecordValues> records);
  // The same in parts: the folder, its records in order (any number of
  // chunks), then its end. Only EndFolder makes the folder count; a folder
  // begun and not ended (AbortFolder, a failure, a writer that went away)
  // is not written at all. AbortFolder also fails the run with `why`.
  void BeginFolder(FolderValues folder);
  void AddRecords(std::vector<RecordValues> records);
  void EndFolder();
  void AbortFolder(Error why);

  // Writes what is queued, then the run's end. Returns the first failure
  // of any write of the run (the folders after it were not written).
  Result<void> Finish(const RunEnd& end);

  // The store back, once Finish returned (for more reads or runs).
  std::unique_ptr<ResultsStore> TakeStore() { return std::move(mStore); }

 private:
  enum class Part { Begin, Records, End, Abort };
  struct Piece {
    Part part = Part::Records;
    FolderBatch batch;  // Begin: the folder; Records: the records
    std::optional<Error> why;  // Abort
  };

  RunWriter(std::unique_ptr<ResultsStore> store, int64_t run, WriteGuard guard);
  void Push(Piece piece);
  void Loop();
  Result<void> Write(Piece& piece);

  std::unique_ptr<ResultsStore> mStore;
  const int64_t mRun;
  WriteGuard mGuard;
  int64_t mNextSeq = 1;
  std::unordered_map<int64_t, std::pair<int64_t, int>> mLastByIndex;  // DirIndex -> (seq, level)

  std::mutex mMutex;
  std::condition_variable mChanged;
  std::deque<Piece> mQueue;
  size_t mQueuedRecords = 0;
  bool mStop = false, mBusy = false;
  std::optional<Error> mFailure;
  std::thread mThread;

  // The writer thread's folder in progress.
  bool mOpen = false;
  FolderValues mOpenFolder;
  int64_t mOpenSeq = 0, mOpenRecords = 0;
};

}  // namespace vnex::results
