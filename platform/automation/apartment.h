// The apartment: one thread, its queue of posted work and its timers.
//
// Every component lives in one apartment and is used only on its thread. Work
// from other threads (incoming calls, replies) is posted to the queue; the
// thread runs it from its message loop (Run), or from inside a long operation
// whenever that operation yields (DoEvents). Re-entry at yields is intended:
// a Cancel call must reach a running scan.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <typeindex>
#include <vector>

#include "platform/base/result.h"

namespace vnex::automation {

using TimerProc = std::function<void(uint32_t timerId)>;

class Apartment {
 public:
  Apartment();
  ~Apartment();  // destroys the apartment-local slots, newest first
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;

  // The apartment of the calling thread, or null when it has none.
  static Apartment* Current();
  // Makes this apartment the calling thread's (one apartment per thread).
  void Enter();
  void Leave();

  // Thread-safe: queues work for the apartment's thread and wakes it. After
  // Close() the work is destroyed at once instead (on the calling thread).
  void Post(std::function<void()> work);
  // Ends the queue for good: what is queued now is destroyed on the calling
  // thread, outside the lock, and so is whatever is posted later. Queued work
  // may hold the owner of the apartment alive; call this once the thread runs
  // nothing more, so that such references go.
  void Close();

  // Runs every piece of work and every due timer that is pending now, then
  // returns. With nothing pending it costs one relaxed atomic load.
  void DoEvents() {
    if (mPending.load(std::memory_order_acquire)) RunPending();
  }
  // Message loop: waits for and runs work until Quit() or until `done` is true
  // (tested after each piece of work). Nested calls are allowed.
  void Run(const std::function<bool()>& done = nullptr);
  // Like Run, but gives up after `timeout`; returns whether `done` became true.
  bool RunFor(std::chrono::milliseconds timeout, const std::function<bool()>& done);
  void Quit();
  bool QuitRequested() const { return mQuit; }

  // Timers as SetTimer without a window: the system chooses a nonzero id; the
  // timer fires every `elapseMs` until KillTimer; a due timer that has not run
  // yet does not queue a second time. Returns 0 when the timer cannot be made.
  uint32_t SetTimer(uint32_t elapseMs, TimerProc proc);
  // Returns false for an id that is not an active timer of this apartment.
  bool KillTimer(uint32_t timerId);
  size_t ActiveTimers() const;

  // Apartment-local state, made on first use and destroyed by Shutdown()
  // (or the destructor). A slot used again while the slots are being
  // destroyed is made afresh and destroyed in turn.
  template <class T>
  T& Local() {
    const std::type_index key(typeid(T));
    for (auto& [k, p] : mLocals)
      if (k == key) return *static_cast<T*>(p.get());
    auto holder = std::shared_ptr<void>(new T(), [](void* p) { delete static_cast<T*>(p); });
    T* raw = static_cast<T*>(holder.get());
    mLocals.emplace_back(key, std::move(holder));
    return *raw;
  }
  // Destroys the local slots now (newest first). Call on the apartment's thread.
  void Shutdown();

 private:
  struct Timer {
    uint32_t id;
    uint32_t elapseMs;
    TimerProc proc;
    std::chrono::steady_clock::time_point due;
    bool queued = false;
  };
  friend class TimerService;

  void RunPending();
  // From the timer service thread: queues the timer's call; gives its next due time.
  std::optional<std::chrono::steady_clock::time_point> TimerDue(uint32_t id);

  std::atomic<bool> mPending{false};
  mutable std::mutex mMutex;
  std::condition_variable mWake;
  std::deque<std::function<void()>> mQueue;
  bool mQuit = false;
  bool mClosed = false;  // guarded by mMutex

  std::map<uint32_t, Timer> mTimers;  // guarded by mMutex
  uint32_t mNextTimerId = 1;

  // Few slots per apartment: a linear search beats hashing here.
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> mLocals;
};

// Yields on the calling thread's apartment: runs what is pending now.
// A no-op on a thread without an apartment.
inline void DoEvents() {
  if (Apartment* a = Apartment::Current()) a->DoEvents();
}
// Blocks the calling thread without dispatching anything.
void Sleep(uint32_t milliseconds);

// The pending error of the calling thread's apartment (number, description,
// source): the most recent error raised by a step of the running operation and
// not cleared since. Component code records failures here.
Error& PendingError();
void RaiseError(const Error& e);
void ClearError();
// The description of the pending error; empty when there is none.
const std::string& ErrorText();

// Records the error of a failed result as the pending error and returns the
// value, or `fallback` when it failed: the "errors ignored" step of a component.
template <class T>
T ValueOrRaise(Result<T> r, T fallback = T{}) {
  if (r.ok()) return std::move(r).value();
  RaiseError(r.error());
  return fallback;
}
inline bool OkOrRaise(const Result<void>& r) {
  if (!r.ok()) RaiseError(r.error());
  return r.ok();
}

}  // namespace vnex::automation
