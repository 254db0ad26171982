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
}

bool Interrupted() { return gInterrupted.load(); }

bool CancelOnInterrupt(bool& cancelled, const std::function<void()>& cancel) {
  if (!Interrupted()) return false;
  if (!cancelled) {
    cancelled = true;
    cancel();
  }
  return true;
}

}  // namespace vnex::cli
