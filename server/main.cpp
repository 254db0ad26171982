// vnexchanged: the VnExchange automation server.
//
// Listens on a per-user Unix socket; every connection gets an apartment of
// its own. Started by hand, it serves until stopped; started by a client
// (--embedding), it exits a while after its last connection has ended.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "server/connection.h"
#include "common/mod/version.h"
#include "server/registration.h"
#include "server/socket_path.h"
#include "server/typelib.h"
#include "platform/automation/json_codec.h"

namespace {

std::atomic<bool> gStop{false};
void OnSignal(int) { gStop = true; }

std::string SelfPath(const char* argv0) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return argv0;
}

// Is a server answering on `path` already?
bool Answering(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void Refuse(int fd) {
  const char msg[] = "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32001,\"message\":\"Access denied\"}}\n";
  (void)!::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"VnExchange automation server"};
  std::string socketPath = vnex::server::DefaultSocketPath();
  bool embedding = false, regserver = false, unregserver = false, version = false, typelib = false;
  double idleSeconds = 10.0;
  size_t maxLine = 16u << 20;
  app.add_option("--socket", socketPath, "Unix socket to listen on");
  app.add_flag("--embedding", embedding, "Started by a client: exit when idle");
  app.add_option("--idle-timeout", idleSeconds, "Seconds without connections before an embedded server exits");
  app.add_option("--max-line", maxLine, "Largest request line in bytes");
  app.add_flag("--regserver", regserver, "Write the registration (class table and type library) and exit");
  app.add_flag("--unregserver", unregserver, "Remove the registration and exit");
  app.add_flag("--version", version, "Print the version and exit");
  app.add_flag("--typelib", typelib, "Print the type library (JSON, as the typelib request answers) and exit");
  CLI11_PARSE(app, argc, argv);

  if (version) {
    std::printf("vnexchanged %s\n", vnex::kVersionText);
    return 0;
  }
  if (typelib) {
    std::printf("%s\n", vnex::automation::TypeLibraryToJson(vnex::server::VnExchangeTypeLibrary()).dump(1, ' ').c_str());
    return 0;
  }
  if (regserver || unregserver) {
    auto r = regserver ? vnex::server::RegisterServer(SelfPath(argv[0])) : vnex::server::UnregisterServer();
    if (!r) {
      std::fprintf(stderr, "vnexchanged: %s\n", r.error().description.c_str());
      return 1;
    }
    std::printf("%s %s\n", regserver ? "registered in" : "unregistered from",
                vnex::server::RegistrationPath().c_str());
    return 0;
  }

  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  sockaddr_un addr{};
  if (socketPath.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "vnexchanged: socket path too long: %s\n", socketPath.c_str());
    return 1;
  }
  if (auto r = vnex::server::PrepareSocketFolder(socketPath); !r) {
    std::fprintf(stderr, "vnexchanged: %s\n", r.error().description.c_str());
    return 1;
  }
  if (Answering(socketPath)) {
    std::fprintf(stderr, "vnexchanged: a server already listens on %s\n", socketPath.c_str());
    return embedding ? 0 : 1;
  }
  ::unlink(socketPath.c_str());  // a stale socket of a server that died

  // The socket is bound and listening under a temporary name and then
  // renamed into place: a client that sees the path can connect at once,
  // never between bind and listen.
  std::string bindPath = socketPath + "." + std::to_string(::getpid());
  if (bindPath.size() >= sizeof addr.sun_path) bindPath = socketPath;
  ::unlink(bindPath.c_str());
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, bindPath.c_str(), sizeof addr.sun_path - 1);
  mode_t old = ::umask(077);
  int bound = ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::chmod(bindPath.c_str(), 0600) != 0 || ::listen(lfd, 64) != 0 ||
      ::rename(bindPath.c_str(), socketPath.c_str()) != 0) {
    std::fprintf(stderr, "vnexchanged: cannot listen on %s: %s\n", socketPath.c_str(), std::strerror(errno));
    if (bound == 0) ::unlink(bindPath.c_str());
    return 1;
  }

  std::atomic<int> live{0};
  auto lastActivity = std::chrono::steady_clock::now();
  vnex::server::ServerLimits limits;
  limits.maxLineBytes = maxLine;
  auto lastAcceptWarning = std::chrono::steady_clock::now() - std::chrono::seconds(60);

  while (!gStop) {
    pollfd p{lfd, POLLIN, 0};
    int n = ::poll(&p, 1, 200);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (p.revents & POLLIN)) {
      int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd < 0) {
        int err = errno;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // The pending connection stays pending and poll would report it at
          // once again: wait for descriptors to come free instead of spinning.
          auto now = std::chrono::steady_clock::now();
          if (now - lastAcceptWarning > std::chrono::seconds(10)) {
            std::fprintf(stderr, "vnexchanged: cannot accept a connection: %s; waiting\n", std::strerror(err));
            lastAcceptWarning = now;
          }
          ::usleep(100 * 1000);
        }
        continue;
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      // Only the user who runs the server may drive it.
      if (::getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        Refuse(cfd);
        continue;
      }
      live++;
      if (!vnex::server::Connection::Start(cfd, limits, [&live] { live--; })) live--;
    }
    if (live.load() > 0) lastActivity = std::chrono::steady_clock::now();
    if (embedding && live.load() == 0 &&
        std::chrono::steady_clock::now() - lastActivity > std::chrono::duration<double>(idleSeconds))
      break;
  }
  ::close(lfd);
  ::unlink(socketPath.c_str());
  return 0;
}
