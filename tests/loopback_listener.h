// Listening sockets on free loopback ports, for the small servers and proxies
// that tests put in front of a client.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace vnex::testing {

struct LoopbackListener {
  int fd = -1;  // the caller's to close; -1 when no socket could be made
  int port = 0;
};

// Binds a close-on-exec TCP socket to 127.0.0.1 on a port the kernel picks
// and listens with `backlog`.
LoopbackListener ListenOnLoopback(int backlog);

// A close-on-exec TCP socket connected to 127.0.0.1:`port` (the caller's to
// close); -1 when the connection could not be made.
int ConnectToLoopback(int port);

// Accepts connections on a free loopback port on a thread of its own and
// hands each, one at a time, to `serve`, which owns the descriptor. A serve
// that waits or loops ends once Stopping() is true. Declared as the last
// member of its owner, it is made after what `serve` uses and stopped first.
class LoopbackAcceptor {
 public:
  LoopbackAcceptor(int backlog, std::function<void(int fd)> serve);
  ~LoopbackAcceptor() { Stop(); }
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  int port() const { return mListener.port; }
  bool Stopping() const { return mStop; }
  // Stops accepting and waits for the thread, and so for the serve running
  // on it; the listening socket is closed.
  void Stop();

 private:
  LoopbackListener mListener;
  std::function<void(int fd)> mServe;
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

}  // namespace vnex::testing
