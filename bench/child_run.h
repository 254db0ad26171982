// Runs one measured piece of work in a child process, so that its time, CPU
// time and peak memory are its own; its result (a trivially copyable struct)
// comes back through a pipe.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <type_traits>

namespace vnex::bench {

template <class Counts>
struct ChildRun {
  double seconds = 0;
  double cpuSeconds = 0;  // the child's own, user and system
  long maxRssKb = 0;
  Counts counts{};
  bool failed = false;    // the child did not report
};

template <class F>
auto InChild(F work) -> ChildRun<decltype(work())> {
  using Counts = decltype(work());
  static_assert(std::is_trivially_copyable_v<Counts>);
  ChildRun<Counts> r;
  int fds[2];
  if (::pipe(fds) != 0) {
    r.failed = true;
    return r;
  }
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Counts c = work();
    if (::write(fds[1], &c, sizeof c) != sizeof c) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  if (::read(fds[0], &r.counts, sizeof r.counts) != sizeof r.counts) r.failed = true;
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.maxRssKb = ru.ru_maxrss;
  r.cpuSeconds = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  return r;
}

// The fastest of `runs` runs of `once` (which returns a ChildRun).
template <class F>
auto Best(int runs, F once) -> decltype(once()) {
  decltype(once()) best;
  for (int i = 0; i < runs; ++i) {
    auto r = once();
    if (i == 0 || r.seconds < best.seconds) best = r;
  }
  return best;
}

}  // namespace vnex::bench
