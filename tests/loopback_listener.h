// A listening socket on a free loopback port, for the small servers and
// proxies that tests put in front of a client.
#pragma once

namespace vnex::testing {

struct LoopbackListener {
  int fd = -1;  // the caller's to close; -1 when no socket could be made
  int port = 0;
};

// Binds a close-on-exec TCP socket to 127.0.0.1 on a port the kernel picks
// and listens with `backlog`.
LoopbackListener ListenOnLoopback(int backlog);

}  // namespace vnex::testing
