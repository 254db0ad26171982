// Messages opened ahead on worker threads, in the order they were asked for.
//
// A scan opens every message it lists, one after the other, and most of the
// time of an open goes into reading, checking and parsing its property
// context. The read-ahead does that for the next messages on a few threads
// while the caller works on the current one; the caller then takes each
// result as if it had opened the message itself (the same context or the
// same error), so what a scan reports does not depend on the threads.
//
// Bounded: a ring of kSlots messages; what does not fit is not read ahead.
// The caller and the workers meet through atomics on the ring's slots (one
// hand-over per message, no lock), and idle workers sleep until more is
// queued. One caller thread queues and takes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "mapi/pst/ltp/property_context.h"
#include "mapi/pst/ndb/ids.h"
#include "platform/base/result.h"

namespace vnex::pst {

class ReadAhead {
 public:
  // What a worker runs for one message: the open itself.
  using Open = std::function<Result<PropertyContext>(Nid)>;
  static constexpr size_t kSlots = 256;
  // The most worker threads a read-ahead may have.
  static constexpr int kMaxWorkers = 8;

  // Starts `workers` threads (1 to kMaxWorkers) that run open. open must be
  // safe to call from them while the caller reads the same file.
  ReadAhead(int workers, Open open);
  // Stops the threads, after the messages they are opening now.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Queues nids to be opened in this order (those that find the ring full
  // are left to the caller).
  void Queue(const std::vector<Nid>& nids);
  // The result for nid if it was queued and a worker opened it (waiting
  // while one is at it); nullopt when it was not queued or no worker started
  // it yet: the caller opens it. Messages queued before nid and not taken
  // are forgotten.
  std::optional<Result<PropertyContext>> Take(Nid nid);
  // Forgets every queued message and waits until no worker opens one: the
  // file may change after it returns (until the next Queue).
  void Clear();

 private:
  enum State : int { kFree, kQueued, kRunning, kDone, kDropped };
  struct Slot {
    std::atomic<int> state{kFree};
    Nid nid = 0;
    std::optional<Result<PropertyContext>> result;
  };
  void Work();
  // Opens the next queued message nobody took yet; false when there is none.
  bool RunNext();
  // Waits until no worker holds slot s, then empties it (caller's thread).
  void Release(Slot& s);

  Open mOpen;
  std::unique_ptr<Slot[]> mSlots;
  uint64_t mHead = 0;                 // the caller's next slot to take (caller only)
  std::atomic<uint64_t> mTail{0};     // one past the last queued
  std::atomic<uint64_t> mClaim{0};    // the next slot a worker takes on
  std::atomic<int> mSleepers{0};
  std::atomic<bool> mStop{false};
  std::mutex mSleepLock;
  std::condition_variable mWake;
  std::vector<std::thread> mThreads;
};

}  // namespace vnex::pst
