#include "client/server_locator.h"

#include "platform/os/user_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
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

bool OwnersOnly(const struct stat& st) {
  return st.st_uid == ::geteuid() || st.st_uid == 0;
}

// Why the file `path` may not be trusted by this user ("" when it may): it
// must be a regular file (an executable one for a program) of this user or
// root that nobody else may write, and so must every folder above its real
// path, except that a folder open to all must be sticky (as /tmp is): there
// nobody may rename or remove what is not theirs. Sets `real` to the real path.
std::string Untrusted(const std::string& path, bool program, std::string& real) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::string("it cannot be resolved: ") + std::strerror(errno);
  real = buf;
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return std::string("it cannot be inspected: ") + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return real + " is not a regular file";
  if (!OwnersOnly(st)) return real + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if (st.st_mode & 022) return real + " may be changed by other users";
  if (program && !Executable(real)) return real + " is not executable";
  for (std::string dir = real.substr(0, real.rfind('/')); ; dir = dir.substr(0, dir.rfind('/'))) {
    const std::string shown = dir.empty() ? "/" : dir;
    if (::stat(shown.c_str(), &st) != 0) return "the folder " + shown + " cannot be inspected: " + std::strerror(errno);
    if (!OwnersOnly(st)) return "the folder " + shown + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if ((st.st_mode & 022) && !(st.st_mode & S_ISVTX)) return "the folder " + shown + " may be changed by other users";
    if (dir.empty()) break;
  }
  return {};
}

std::string SelfFolder() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string self(buf, static_cast<size_t>(n));
  auto slash = self.rfind('/');
  return slash == std::string::npos ? std::string() : self.substr(0, slash);
}

// The program the registration names: empty when there is no registration
// (or it names none); an error when the registration may not be trusted.
Result<std::string> Registered() {
  const std::string path = RegistrationPath();
  struct stat st {};
  if (path.empty() || (::stat(path.c_str(), &st) != 0 && errno == ENOENT)) return std::string();
  std::string real;
  if (std::string why = Untrusted(path, false, real); !why.empty())
    return MakeError("The registration " + path + " is not used: " + why, "client");
  std::ifstream in(real);
  if (!in) return std::string();
  nlohmann::json reg = nlohmann::json::parse(in, nullptr, false);
  if (!reg.is_object()) return std::string();
  auto it = reg.find("server");
  return it != reg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> OnPath() {
  std::vector<std::string> found;
  const char* path = std::getenv("PATH");
  if (!path) return found;
  std::string all(path);
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string dir = all.substr(start, end - start);
    // An empty entry would mean the current folder; we never start a server from there.
    if (!dir.empty() && dir[0] == '/' && Executable(dir + "/vnexchanged")) found.push_back(dir + "/vnexchanged");
    start = end + 1;
  }
  return found;
}

}  // namespace

std::string DefaultSocketPath() { return os::DefaultSocketPath(); }

std::string RegistrationPath() { return os::RegistrationPath(); }

Result<std::string> FindServerExecutable() {
  auto reg = Registered();
  if (!reg) return reg.error();
  std::string real;
  if (!reg->empty() && Executable(*reg)) {
    // The registration is the user's choice: a program there that may not
    // be trusted is an error, not a reason to start another one.
    if (std::string why = Untrusted(*reg, true, real); !why.empty())
      return MakeError("The registered server " + *reg + " is not started: " + why, "client");
    return real;
  }
  std::vector<std::string> candidates;
  if (std::string dir = SelfFolder(); !dir.empty()) {
    candidates.push_back(dir + "/vnexchanged");
    candidates.push_back(dir + "/../server/vnexchanged");
  }
  for (auto& p : OnPath()) candidates.push_back(p);
  std::string refused;
  for (const auto& c : candidates) {
    if (!Executable(c)) continue;
    if (std::string why = Untrusted(c, true, real); !why.empty()) {
      if (refused.empty()) refused = " (" + c + " is not started: " + why + ")";
      continue;
    }
    return real;
  }
  return MakeError("vnexchanged is neither registered nor next to this program nor on PATH" + refused, "client");
}

Result<void> CheckSocketFolder(const std::string& socketPath) {
  auto slash = socketPath.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : socketPath.substr(0, slash);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();  // nobody listens there; a server we start makes it
    return MakeError("Cannot inspect the socket folder " + dir + ": " + std::strerror(errno), "client");
  }
  if (!S_ISDIR(st.st_mode)) return MakeError("The socket folder " + dir + " is not a folder", "client");
  if (!OwnersOnly(st))
    return MakeError("The socket folder " + dir + " belongs to another user (uid " + std::to_string(st.st_uid) + ")",
                     "client");
  if ((st.st_mode & 022) && !(st.st_mode & S_ISVTX))
    return MakeError("The socket folder " + dir + " may be changed by other users", "client");
  return Ok();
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
