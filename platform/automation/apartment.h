// The apartment: one thread, its queue of posted work and its timers.
//
// Every component lives in one apartment and is used only on its thread. Work
// from other threads (incoming calls, replies) is posted to the queue; the
// thread runs it from its message loop (Run), or from inside a long operation
// whenever that operation yields (DoEvents). Re-entry at yields is intended:
// a Cancel call must reach a running scan.
#pragma once

#include <algorithm>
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

// How long a wait for work looks for it awake before it sleeps, learnt from
// the waits before it. A thread put to sleep takes tens of microseconds to
// wake, so a wait whose work comes soon (a client's next call follows its
// last reply) is better spent spinning; one whose work comes late (an event
// handler that takes its time, an idle client) would only burn the CPU. A
// wait that ended within the longest spin doubles the next one's spin; one
// that went on longer halves it, down to a mere look.
class SpinBudget {
 public:
  static constexpr std::chrono::microseconds kMax{100};
  static constexpr std::chrono::microseconds kMin{1};

  std::chrono::nanoseconds Current() const { return mSpin; }
  // A wait ended after `waited` (spinning, sleeping, or both).
  void Waited(std::chrono::nanoseconds waited) {
    if (waited <= kMax) mSpin = std::min<std::chrono::nanoseconds>(kMax, mSpin * 2);
    else mSpin = std::max<std::chrono::nanoseconds>(kMin, mSpin / 2);
  }

 private:
  std::chrono::nanoseconds mSpin = kMax;
};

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
  // (tested after each piece of work). Nested calls are allowed. Each wait
  // spins as `spin` says (the apartment's own by default) and then sleeps.
  void Run(const std::function<bool()>& done = nullptr, SpinBudget* spin = nullptr);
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

  // Waits until work is pending or Quit(); false when it ended by Quit with nothing queued.
  bool WaitForWork(SpinBudget& spin);

  std::atomic<bool> mPending{false};
  SpinBudget mSpin;  // the waits of Run without a budget of their own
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
