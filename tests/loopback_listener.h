// Listening sockets on free loopback ports, for the small servers and proxies
// that tests put in front of a client.
#pragma once

#include <atomic>
#include <cstddef>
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

// What a proxy does with a chunk it read: how many of its first bytes go on
// to the other end, and whether the forwarding ends once they are sent.
struct ChunkVerdict {
  size_t forward = 0;
  bool end = false;
};

// Forwards bytes both ways between `client` and `server`, showing each chunk
// to `look` first (from the client or not, its bytes). True when `look`
// ended it; false when either end closed or `stopping` came true.
bool ForwardBetween(int client, int server, const std::function<bool()>& stopping,
                    const std::function<ChunkVerdict(bool fromClient, const char* data, size_t size)>& look);

// Reads and drops what `fd` sends until it closes or `stopping` comes true:
// the other end of a connection that has gone silent.
void DrainUntilClosed(int fd, const std::function<bool()>& stopping);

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
