#include "platform/automation/apartment.h"

#include <sched.h>

#include <algorithm>
#include <set>
#include <thread>

namespace vnex::automation {

// One thread for the timers of every apartment: it marks an apartment pending
// when one of its timers falls due, so that DoEvents stays a single load.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* s = new TimerService();  // never destroyed: detached thread uses it
    return *s;
  }

  void Schedule(Apartment* a, uint32_t id, std::chrono::steady_clock::time_point due) {
    std::lock_guard lock(mMutex);
    mEntries.insert(Entry{due, a, id});
    mWake.notify_one();
  }
  void Forget(Apartment* a) {
    std::lock_guard lock(mMutex);
    for (auto it = mEntries.begin(); it != mEntries.end();) it = it->apt == a ? mEntries.erase(it) : std::next(it);
    mLive.erase(a);
  }
  void Register(Apartment* a) {
    std::lock_guard lock(mMutex);
    mLive.insert(a);
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point due;
    Apartment* apt;
    uint32_t id;
    bool operator<(const Entry& o) const {
      if (due != o.due) return due < o.due;
      if (apt != o.apt) return apt < o.apt;
      return id < o.id;
    }
  };

  TimerService() { std::thread([this] { Loop(); }).detach(); }

  void Loop() {
    std::unique_lock lock(mMutex);
    for (;;) {
      if (mEntries.empty()) {
        mWake.wait(lock);
        continue;
      }
      auto first = *mEntries.begin();
      if (mWake.wait_until(lock, first.due) == std::cv_status::no_timeout &&
          std::chrono::steady_clock::now() < first.due)
        continue;
      auto now = std::chrono::steady_clock::now();
      while (!mEntries.empty() && mEntries.begin()->due <= now) {
        Entry e = *mEntries.begin();
        mEntries.erase(mEntries.begin());
        if (!mLive.count(e.apt)) continue;
        // Takes the apartment's lock under ours; the apartment never takes ours under its own.
        if (auto next = e.apt->TimerDue(e.id)) mEntries.insert(Entry{*next, e.apt, e.id});
      }
    }
  }

  std::mutex mMutex;
  std::condition_variable mWake;
  std::set<Entry> mEntries;
  std::set<Apartment*> mLive;
};

namespace {
thread_local Apartment* tCurrent = nullptr;
thread_local Error tPendingError;
}  // namespace

Apartment::Apartment() { TimerService::Get().Register(this); }

Apartment::~Apartment() {
  TimerService::Get().Forget(this);
  Shutdown();
  if (tCurrent == this) tCurrent = nullptr;
}

Apartment* Apartment::Current() { return tCurrent; }
void Apartment::Enter() { tCurrent = this; }
void Apartment::Leave() {
  if (tCurrent == this) tCurrent = nullptr;
}

void Apartment::Post(std::function<void()> work) {
  {
    std::lock_guard lock(mMutex);
    if (!mClosed) {
      mQueue.push_back(std::move(work));
      mPending.store(true, std::memory_order_release);
      work = nullptr;
    }
  }
  if (work) return;  // closed: `work` is destroyed here, outside the lock
  mWake.notify_one();
}

void Apartment::Close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mMutex);
    mClosed = true;
    dropped.swap(mQueue);
    mPending.store(false, std::memory_order_release);
  }
  dropped.clear();
}

std::optional<std::chrono::steady_clock::time_point> Apartment::TimerDue(uint32_t id) {
  std::chrono::steady_clock::time_point next;
  {
    std::lock_guard lock(mMutex);
    auto it = mTimers.find(id);
    if (it == mTimers.end() || mClosed) return std::nullopt;
    Timer& t = it->second;
    // The next period counts from now, as a window timer's does after it fires.
    t.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(t.elapseMs);
    next = t.due;
    if (t.queued) return next;  // a due timer is delivered once, however late
    t.queued = true;
    mQueue.push_back([this, id] {
      TimerProc proc;
      {
        std::lock_guard lock(mMutex);
        auto it = mTimers.find(id);
        if (it == mTimers.end()) return;  // killed while queued
        it->second.queued = false;
        proc = it->second.proc;
      }
      proc(id);
    });
    mPending.store(true, std::memory_order_release);
  }
  mWake.notify_one();
  return next;
}

void Apartment::RunPending() {
  // At most as many pieces as were pending when the call began, so that a
  // yield always returns. Each stays in the queue until it runs: a piece that
  // yields in turn (a scan inside its timer callback) must find the calls
  // that came with it, or it would wait for an answer to an event while the
  // client waits for the answer to a call queued behind it.
  size_t count;
  {
    std::lock_guard lock(mMutex);
    count = mQueue.size();
  }
  for (; count > 0; --count) {
    std::function<void()> work;
    {
      std::lock_guard lock(mMutex);
      if (mQueue.empty()) break;  // a yield inside an earlier piece ran the rest
      work = std::move(mQueue.front());
      mQueue.pop_front();
      mPending.store(!mQueue.empty(), std::memory_order_release);
    }
    work();
  }
}

namespace {
// Looks for work until `until`; not on a single CPU, where the poster could
// not run meanwhile.
bool SpinForWork(const std::atomic<bool>& pending, std::chrono::steady_clock::time_point until) {
  static const bool multi = std::thread::hardware_concurrency() > 1;
  if (!multi) return false;
  do {
    for (int i = 0; i < 16; ++i) {
      if (pending.load(std::memory_order_acquire)) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    // The thread that will post may be waiting for this CPU (more threads
    // than CPUs): let it run. With nobody waiting this returns at once.
    sched_yield();
  } while (std::chrono::steady_clock::now() < until);
  return pending.load(std::memory_order_acquire);
}
}  // namespace

bool Apartment::WaitForWork(SpinBudget& spin) {
  const auto start = std::chrono::steady_clock::now();
  bool work = SpinForWork(mPending, start + spin.Current());
  if (!work) {
    std::unique_lock lock(mMutex);
    mWake.wait(lock, [&] { return !mQueue.empty() || mQuit; });
    work = !mQueue.empty();
  }
  spin.Waited(std::chrono::steady_clock::now() - start);
  return work;
}

void Apartment::Run(const std::function<bool()>& done, SpinBudget* spin) {
  SpinBudget& budget = spin ? *spin : mSpin;
  for (;;) {
    if (done && done()) return;
    // Work first: what is pending now needs no wait.
    if (!mPending.load(std::memory_order_acquire) && !WaitForWork(budget)) return;
    RunPending();
  }
}

bool Apartment::RunFor(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done && done()) return true;
    {
      std::unique_lock lock(mMutex);
      if (!mWake.wait_until(lock, deadline, [&] { return !mQueue.empty() || mQuit; })) return done && done();
      if (mQueue.empty() && mQuit) return done && done();
    }
    RunPending();
  }
}

void Apartment::Quit() {
  {
    std::lock_guard lock(mMutex);
    mQuit = true;
  }
  mWake.notify_all();
}

uint32_t Apartment::SetTimer(uint32_t elapseMs, TimerProc proc) {
  if (!proc) return 0;
  uint32_t id;
  std::chrono::steady_clock::time_point due;
  {
    std::lock_guard lock(mMutex);
    do {
      id = mNextTimerId++;
      if (mNextTimerId == 0) mNextTimerId = 1;
    } while (id == 0 || mTimers.count(id));
    due = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<uint32_t>(elapseMs, 10));
    mTimers.emplace(id, Timer{id, std::max<uint32_t>(elapseMs, 10), std::move(proc), due, false});
  }
  TimerService::Get().Schedule(this, id, due);
  return id;
}

bool Apartment::KillTimer(uint32_t timerId) {
  std::lock_guard lock(mMutex);
  return mTimers.erase(timerId) > 0;
}

size_t Apartment::ActiveTimers() const {
  std::lock_guard lock(mMutex);
  return mTimers.size();
}

void Apartment::Shutdown() {
  Apartment* previous = tCurrent;
  tCurrent = this;  // teardown code of the locals may yield or raise errors
  while (!mLocals.empty()) {
    auto last = std::move(mLocals.back().second);
    mLocals.pop_back();
    last.reset();
  }
  {
    std::lock_guard lock(mMutex);
    mTimers.clear();
  }
  tCurrent = previous;
}

void Sleep(uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

Error& PendingError() { return tPendingError; }
void RaiseError(const Error& e) { tPendingError = e; }
void ClearError() { tPendingError = Error{}; }
const std::string& ErrorText() { return tPendingError.description; }

}  // namespace vnex::automation
