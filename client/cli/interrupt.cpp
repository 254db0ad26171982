#include "client/cli/interrupt.h"

#include <signal.h>

#include <atomic>

namespace vnex::cli {
namespace {

std::atomic<bool> gInterrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnInterrupt(int sig) {
  if (gInterrupted.exchange(true)) {
    // The second Ctrl-C: the user does not want to wait for the server.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
}

}  // namespace

void CatchInterrupt() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ::sigaction(SIGINT, &sa, nullptr);
  // A parent may have left it blocked (masks are inherited): Ctrl-C must reach us.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool Interrupted() { return gInterrupted.load(); }

void CancelOnInterrupt(client::Connection& conn, const client::RemoteRef& folder, std::function<void()> tick) {
  CatchInterrupt();
  conn.SetWaitHook([folder, tick = std::move(tick), cancelled = false]() mutable {
    if (tick) tick();
    if (cancelled || !Interrupted()) return;
    cancelled = true;
    (void)folder->Call("Cancel");
  });
}

}  // namespace vnex::cli
