#include "mapi/pst/messaging/read_ahead.h"

#include <sched.h>

#include <algorithm>

namespace vnex::pst {

namespace {

// Waits a little for a worker that is about to finish: a sleep would cost
// more than the few microseconds an open takes.
void Pause(int& spins) {
  if (++spins < 1000) __builtin_ia32_pause();
  else sched_yield();
}

}  // namespace

ReadAhead::ReadAhead(int workers, Open open) : mOpen(std::move(open)), mSlots(new Slot[kSlots]) {
  workers = std::clamp(workers, 1, kMaxWorkers);
  for (int i = 0; i < workers; ++i) mThreads.emplace_back([this] { Work(); });
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mSleepLock);
    mStop.store(true);
  }
  mWake.notify_all();
  for (std::thread& t : mThreads) t.join();
}

void ReadAhead::Queue(const std::vector<Nid>& nids) {
  uint64_t tail = mTail.load(std::memory_order_relaxed);
  for (Nid nid : nids) {
    if (tail - mHead == kSlots) break;
    Slot& s = mSlots[tail % kSlots];
    Release(s);
    s.nid = nid;
    s.state.store(kQueued, std::memory_order_release);
    ++tail;
  }
  mTail.store(tail);
  if (mSleepers.load() > 0) {
    std::lock_guard<std::mutex> lock(mSleepLock);
    mWake.notify_all();
  }
}

void ReadAhead::Release(Slot& s) {
  int state = s.state.load(std::memory_order_acquire);
  if (state == kQueued && s.state.compare_exchange_strong(state, kDropped)) state = kDropped;
  for (int spins = 0; state == kRunning; state = s.state.load(std::memory_order_acquire)) Pause(spins);
  s.result.reset();
  s.state.store(kFree, std::memory_order_relaxed);
}

std::optional<Result<PropertyContext>> ReadAhead::Take(Nid nid) {
  uint64_t tail = mTail.load(std::memory_order_relaxed);
  uint64_t at = mHead;
  while (at < tail && mSlots[at % kSlots].nid != nid) ++at;
  if (at == tail) return std::nullopt;
  // The ones before were skipped by the caller: nobody takes them now.
  for (; mHead < at; ++mHead) Release(mSlots[mHead % kSlots]);
  Slot& s = mSlots[at % kSlots];
  ++mHead;
  std::optional<Result<PropertyContext>> out;
  int state = s.state.load(std::memory_order_acquire);
  if (state == kQueued && s.state.compare_exchange_strong(state, kDropped)) return std::nullopt;  // the caller's now
  // While a worker opens this one, the caller opens the next one nobody
  // took, rather than wait: both threads work when the workers cannot keep ahead.
  for (int spins = 0; state == kRunning; state = s.state.load(std::memory_order_acquire)) {
    if (!RunNext()) Pause(spins);
  }
  if (state == kDone) out = std::move(s.result);
  Release(s);
  return out;
}

void ReadAhead::Clear() {
  uint64_t tail = mTail.load(std::memory_order_relaxed);
  for (; mHead < tail; ++mHead) Release(mSlots[mHead % kSlots]);
}

bool ReadAhead::RunNext() {
  uint64_t c = mClaim.load();
  if (c >= mTail.load() || !mClaim.compare_exchange_strong(c, c + 1)) return false;
  Slot& s = mSlots[c % kSlots];
  int queued = kQueued;
  // A slot the caller dropped, took or gave back meanwhile is passed over.
  if (!s.state.compare_exchange_strong(queued, kRunning, std::memory_order_acquire)) return true;
  Result<PropertyContext> r = mOpen(s.nid);
  s.result.emplace(std::move(r));
  s.state.store(kDone, std::memory_order_release);
  return true;
}

void ReadAhead::Work() {
  for (;;) {
    if (mStop.load()) return;  // what is still queued is not wanted any more
    uint64_t c = mClaim.load();
    if (c >= mTail.load()) {
      // Nothing queued: spin briefly (more usually follows at once), then sleep.
      int spins = 0;
      while (spins < 2000 && mClaim.load() >= mTail.load() && !mStop.load()) {
        ++spins;
        __builtin_ia32_pause();
      }
      std::unique_lock<std::mutex> lock(mSleepLock);
      mSleepers.fetch_add(1);
      mWake.wait(lock, [&] { return mStop.load() || mClaim.load() < mTail.load(); });
      mSleepers.fetch_sub(1);
      if (mStop.load()) return;
      continue;
    }
    RunNext();
  }
}

}  // namespace vnex::pst
