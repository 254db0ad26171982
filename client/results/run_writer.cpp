#include "client/results/run_writer.h"

namespace vnex::results {
namespace {
// Folders waiting before the scan is made to wait: bounds the memory a slow
// database can make a fast scan hold.
constexpr size_t kMaxQueued = 256;
// Records waiting (a few chunks): a folder of half a million records is not
// gathered in memory on its way to the database.
constexpr size_t kMaxQueuedRecords = 16384;
}  // namespace

Result<std::unique_ptr<RunWriter>> RunWriter::Start(std::unique_ptr<ResultsStore> store, const RunStart& start,
                                                    WriteGuard guard) {
  auto run = store->BeginRun(start);
  if (!run) return run.error();
  return std::unique_ptr<RunWriter>(new RunWriter(std::move(store), *run, std::move(guard)));
}

RunWriter::RunWriter(std::unique_ptr<ResultsStore> store, int64_t run, WriteGuard guard)
    : mStore(std::move(store)), mRun(run), mGuard(std::move(guard)) {
  mThread = std::thread([this] { Loop(); });
}

RunWriter::~RunWriter() {
  // What was reported is still written; the run stays without its end.
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStop = true;
  }
  mChanged.notify_all();
  if (mThread.joinable()) mThread.join();
}

void RunWriter::AddFolder(FolderValues folder, std::vector<RecordValues> records) {
  BeginFolder(std::move(folder));
  if (!records.empty()) AddRecords(std::move(records));
  EndFolder();
}

void RunWriter::BeginFolder(FolderValues folder) {
  Piece p;
  p.part = Part::Begin;
  FolderBatch& b = p.batch;
  b.seq = mNextSeq++;
  if (auto it = mLastByIndex.find(folder.dirIndexAbove); it != mLastByIndex.end() && it->second.second < folder.dirLevel) {
    b.parentSeq = it->second.first;
  }
  mLastByIndex[folder.dirIndex] = {b.seq, folder.dirLevel};
  b.folder = std::move(folder);
  Push(std::move(p));
}

void RunWriter::AddRecords(std::vector<RecordValues> records) {
  Piece p;
  p.part = Part::Records;
  p.batch.records = std::move(records);
  Push(std::move(p));
}

void RunWriter::EndFolder() {
  Piece p;
  p.part = Part::End;
  Push(std::move(p));
}

void RunWriter::AbortFolder(Error why) {
  Piece p;
  p.part = Part::Abort;
  p.why = std::move(why);
  Push(std::move(p));
}

void RunWriter::Push(Piece p) {
  const size_t n = p.batch.records.size();
  std::unique_lock<std::mutex> lock(mMutex);
  // A piece larger than the bound still goes, alone.
  mChanged.wait(lock, [&] {
    return (mQueue.size() < kMaxQueued && (mQueuedRecords == 0 || mQueuedRecords + n <= kMaxQueuedRecords)) ||
           mStop || mFailure;
  });
  if (mFailure || mStop) return;  // nothing more is written after a failure
  mQueuedRecords += n;
  mQueue.push_back(std::move(p));
  mChanged.notify_all();
}

Result<void> RunWriter::Write(Piece& p) {
  switch (p.part) {
    case Part::Begin:
      if (mOpen) {  // the previous folder was never ended
        mStore->AbortFolder();
        mOpen = false;
      }
      if (auto r = mStore->BeginFolder(mRun, p.batch, mGuard); !r) return r;
      mOpen = true;
      mOpenSeq = p.batch.seq;
      mOpenRecords = 0;
      mOpenFolder = std::move(p.batch.folder);
      return Ok();
    case Part::Records:
      if (!mOpen) return MakeError("records handed over outside a folder", "vnex results");
      if (auto r = mStore->AddRecords(mRun, mOpenSeq, mOpenRecords + 1, p.batch.records); !r) return r;
      mOpenRecords += static_cast<int64_t>(p.batch.records.size());
      return Ok();
    case Part::End:
      if (!mOpen) return MakeError("a folder ended that was not begun", "vnex results");
      mOpen = false;
      return mStore->EndFolder(mRun, mOpenFolder, mOpenRecords);
    case Part::Abort:
      return *p.why;
  }
  return Ok();
}

void RunWriter::Loop() {
  for (;;) {
    Piece p;
    {
      std::unique_lock<std::mutex> lock(mMutex);
      mChanged.wait(lock, [this] { return !mQueue.empty() || mStop; });
      if (mQueue.empty()) break;  // stopped and drained
      p = std::move(mQueue.front());
      mQueue.pop_front();
      mQueuedRecords -= p.batch.records.size();
      mBusy = true;
    }
    auto r = Write(p);
    if (!r && mOpen) {
      mStore->AbortFolder();
      mOpen = false;
    }
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mBusy = false;
      if (!r && !mFailure) {
        mFailure = r.error();
        mQueue.clear();
        mQueuedRecords = 0;
      }
    }
    mChanged.notify_all();
  }
  // A folder begun and never ended is not kept.
  if (mOpen) {
    mStore->AbortFolder();
    mOpen = false;
  }
}

Result<void> RunWriter::Finish(const RunEnd& end) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStop = true;
  }
  mChanged.notify_all();
  if (mThread.joinable()) mThread.join();
  if (mFailure) return *mFailure;
  return mStore->EndRun(mRun, end, mGuard);
}

}  // namespace vnex::results
