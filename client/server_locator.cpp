#include "client/server_locator.h"

#include "platform/os/user_paths.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace vnex::client {
namespace {

bool Executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

std::string SelfFolder() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string self(buf, static_cast<size_t>(n));
  auto slash = self.rfind('/');
  return slash == std::string::npos ? std::string() : self.substr(0, slash);
}

std::string Registered() {
  std::ifstream in(RegistrationPath());
  if (!in) return {};
  nlohmann::json reg = nlohmann::json::parse(in, nullptr, false);
  if (!reg.is_object()) return {};
  auto it = reg.find("server");
  return it != reg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string OnPath() {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string all(path);
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string dir = all.substr(start, end - start);
    // An empty entry would mean the current folder; we never start a server from there.
    if (!dir.empty() && dir[0] == '/' && Executable(dir + "/vnexchanged")) return dir + "/vnexchanged";
    start = end + 1;
  }
  return {};
}

}  // namespace

std::string DefaultSocketPath() { return os::DefaultSocketPath(); }

std::string RegistrationPath() { return os::RegistrationPath(); }

Result<std::string> FindServerExecutable() {
  if (std::string reg = Registered(); Executable(reg)) return reg;
  if (std::string dir = SelfFolder(); !dir.empty()) {
    if (Executable(dir + "/vnexchanged")) return dir + "/vnexchanged";
    if (Executable(dir + "/../server/vnexchanged")) return dir + "/../server/vnexchanged";
  }
  if (std::string p = OnPath(); !p.empty()) return p;
  return MakeError("vnexchanged is neither registered nor next to this program nor on PATH", "client");
}

Result<void> StartEmbeddedServer(const std::string& server, const std::string& socketPath) {
  // Everything the children need is made before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argvText{server, "--embedding", "--socket", socketPath};
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return MakeError(std::string("pipe: ") + std::strerror(errno), "client");

  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return MakeError(std::string("fork: ") + std::strerror(e), "client");
  }
  if (child == 0) {
    // Intermediate child: a new session, then the server as its child, so
    // that the server is reparented to init and never left a zombie here.
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(argv[0], argv.data());
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int execErrno = 0;
  ssize_t n;
  while ((n = ::read(report[0], &execErrno, sizeof execErrno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof execErrno))
    return MakeError("Cannot start " + server + ": " + std::strerror(execErrno), "client");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return MakeError("Cannot start " + server, "client");
  return Ok();
}

}  // namespace vnex::client
