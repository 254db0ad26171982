#include "tests/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vnex::testing {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

}  // namespace

LoopbackListener ListenOnLoopback(int backlog) {
  LoopbackListener l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0) return l;
  sockaddr_in addr = Loopback(0);
  ::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &len);
  l.port = ntohs(addr.sin_port);
  ::listen(l.fd, backlog);
  return l;
}

int ConnectToLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

bool ForwardBetween(int client, int server, const std::function<bool()>& stopping,
                    const std::function<ChunkVerdict(bool fromClient, const char* data, size_t size)>& look) {
  char buf[65536];
  while (!stopping()) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      ChunkVerdict v = look(i == 0, buf, static_cast<size_t>(n));
      if (v.forward > 0) (void)::send(p[1 - i].fd, buf, v.forward, MSG_NOSIGNAL);
      if (v.end) return true;
    }
  }
  return false;
}

void DrainUntilClosed(int fd, const std::function<bool()>& stopping) {
  char buf[4096];
  while (!stopping()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

LoopbackAcceptor::LoopbackAcceptor(int backlog, std::function<void(int fd)> serve)
    : mListener(ListenOnLoopback(backlog)), mServe(std::move(serve)) {
  mThread = std::thread([this] {
    while (!mStop) {
      pollfd p{mListener.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(mListener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) mServe(fd);
    }
  });
}

void LoopbackAcceptor::Stop() {
  mStop = true;
  if (mThread.joinable()) mThread.join();
  if (mListener.fd >= 0) ::close(mListener.fd);
  mListener.fd = -1;
}

}  // namespace vnex::testing
