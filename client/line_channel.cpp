#include "client/line_channel.h"

#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vnex::client {

Result<LineChannel> LineChannel::Connect(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return MakeError("Socket path too long: " + path, "client");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return MakeError(std::string("socket: ") + std::strerror(errno), "client");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return Error{e, "Cannot connect to " + path + ": " + std::strerror(e), "client"};
  }
  return LineChannel(fd);
}

LineChannel::LineChannel(LineChannel&& o) noexcept
    : mFd(std::exchange(o.mFd, -1)),
      mBuffer(std::move(o.mBuffer)),
      mScanned(o.mScanned),
      mReceiveTimeout(o.mReceiveTimeout) {}

LineChannel& LineChannel::operator=(LineChannel&& o) noexcept {
  if (this != &o) {
    Close();
    mFd = std::exchange(o.mFd, -1);
    mBuffer = std::move(o.mBuffer);
    mScanned = o.mScanned;
    mReceiveTimeout = o.mReceiveTimeout;
  }
  return *this;
}

LineChannel::~LineChannel() { Close(); }

int LineChannel::PeerPid() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (mFd < 0 || ::getsockopt(mFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
  return cred.pid;
}

int LineChannel::PeerUid() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (mFd < 0 || ::getsockopt(mFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return static_cast<int>(cred.uid);
}

void LineChannel::Close() {
  if (mFd >= 0) ::close(mFd);
  mFd = -1;
}

Result<void> LineChannel::Send(const std::string& lines) {
  if (mFd < 0) return MakeError("The connection is closed", "client");
  std::string text = lines;
  text += '\n';
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::send(mFd, p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept open: what the peer sent before it went may still be read.
      return MakeError(std::string("The server went away: ") + std::strerror(errno), "client");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

Result<std::optional<std::string>> LineChannel::ReadLine(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t nl = mBuffer.find('\n', mScanned);
    if (nl != std::string::npos) {
      std::string line = mBuffer.substr(0, nl);
      mBuffer.erase(0, nl + 1);
      mScanned = 0;
      return std::optional<std::string>(std::move(line));
    }
    mScanned = mBuffer.size();
    if (mBuffer.size() > kMaxLineBytes) {
      Close();
      return MakeError("The server sent a line longer than the client accepts", "client");
    }
    if (mFd < 0) return MakeError("The connection is closed", "client");
    // Blocking reads with a receive timeout rather than poll then read: on
    // the machines we measured, a thread woken from poll answers ~25 us later.
    char chunk[65536];
    ssize_t n;
    if (timeout.count() >= 0) {
      n = ::recv(mFd, chunk, sizeof chunk, MSG_DONTWAIT);  // already there?
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::optional<std::string>();
        if (auto r = SetReceiveTimeout(std::min(left, kTimeoutSlice)); !r) return r.error();
        n = ::recv(mFd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;  // the deadline decides
      }
    } else {
      // A reply usually comes within tens of microseconds: wait for it awake
      // for a moment, since a thread that went to sleep is slow to wake again
      // (on virtual machines several times the round trip). Never on one CPU,
      // where it would only hold up the server.
      static const bool spin = ::sysconf(_SC_NPROCESSORS_ONLN) > 1;
      const auto spinUntil = spin ? Clock::now() + kSpin : Clock::now();
      for (;;) {
        n = ::recv(mFd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Clock::now() < spinUntil)) break;
        sched_yield();  // the server's threads may be waiting for this CPU
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto r = SetReceiveTimeout(std::chrono::microseconds(0)); !r) return r.error();
        n = ::recv(mFd, chunk, sizeof chunk, 0);
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      Close();
      return MakeError(std::string("The connection failed: ") + std::strerror(e), "client");
    }
    if (n == 0) {
      Close();
      return MakeError("The server closed the connection", "client");
    }
    mBuffer.append(chunk, static_cast<size_t>(n));
  }
}

Result<void> LineChannel::SetReceiveTimeout(std::chrono::microseconds t) {
  if (t == mReceiveTimeout) return Ok();
  timeval tv{static_cast<time_t>(t.count() / 1000000), static_cast<suseconds_t>(t.count() % 1000000)};
  if (::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return MakeError(std::string("setsockopt: ") + std::strerror(errno), "client");
  mReceiveTimeout = t;
  return Ok();
}

}  // namespace vnex::client
