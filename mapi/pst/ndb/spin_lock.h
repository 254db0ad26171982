// A lock for short critical sections shared by a few threads (the Ndb's
// caches): it spins briefly, then yields, instead of sleeping in the kernel,
// since a sleep and wake-up cost more than the lookups it guards.
#pragma once

#include <sched.h>

#include <atomic>

namespace vnex::pst {

class SpinLock {
 public:
  void lock() {
    for (int spins = 0;; ++spins) {
      if (!mHeld.exchange(true, std::memory_order_acquire)) return;
      while (mHeld.load(std::memory_order_relaxed)) {
        if (++spins < 2000) __builtin_ia32_pause();
        else sched_yield();
      }
    }
  }
  bool try_lock() { return !mHeld.load(std::memory_order_relaxed) && !mHeld.exchange(true, std::memory_order_acquire); }
  void unlock() { mHeld.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> mHeld{false};
};

}  // namespace vnex::pst
