#include "client/results/run_writer.h"

namespace vnex::results {
namespace {
// Folders waiting before the scan is made to wait: bounds the memory a slow
// database can make a fast scan hold.
constexpr size_t kMaxQueued = 256;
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
  FolderBatch b;
  b.seq = mNextSeq++;
  if (auto it = mLastByIndex.find(folder.dirIndexAbove); it != mLastByIndex.end() && it->second.second < folder.dirLevel) {
    b.parentSeq = it->second.first;
  }
  mLastByIndex[folder.dirIndex] = {b.seq, folder.dirLevel};
  b.folder = std::move(folder);
  b.records = std::move(records);
  std::unique_lock<std::mutex> lock(mMutex);
  mChanged.wait(lock, [this] { return mQueue.size() < kMaxQueued || mStop || mFailure; });
  if (mFailure || mStop) return;  // nothing more is written after a failure
  mQueue.push_back(std::move(b));
  mChanged.notify_all();
}

void RunWriter::Loop() {
  for (;;) {
    FolderBatch b;
    {
      std::unique_lock<std::mutex> lock(mMutex);
      mChanged.wait(lock, [this] { return !mQueue.empty() || mStop; });
      if (mQueue.empty()) return;  // stopped and drained
      b = std::move(mQueue.front());
      mQueue.pop_front();
      mBusy = true;
    }
    auto r = mStore->WriteFolder(mRun, b, mGuard);
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mBusy = false;
      if (!r && !mFailure) {
        mFailure = r.error();
        mQueue.clear();
      }
    }
    mChanged.notify_all();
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
