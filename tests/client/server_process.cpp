#include "tests/client/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "client/line_channel.h"

extern char** environ;

namespace vnex::client::testing {

PrivateHome::PrivateHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vnex-client-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  mRoot = made ? made : tmpl;
  for (const char* sub : {"run", "config", "data", "cache"}) std::filesystem::create_directories(mRoot / sub);
  std::filesystem::permissions(mRoot / "run", std::filesystem::perms::owner_all);
  ::setenv("HOME", mRoot.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (mRoot / "run").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (mRoot / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (mRoot / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (mRoot / "cache").c_str(), 1);
}

PrivateHome::~PrivateHome() {
  std::error_code ec;
  std::filesystem::remove_all(mRoot, ec);
}

ServerProcess::ServerProcess(const std::filesystem::path& socket) {
  std::vector<std::string> args{VNEXCHANGED_PATH, "--socket", socket.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return;
  if (pid == 0) {
    // A test that dies (a failed assertion that aborts, a sanitizer report)
    // takes its server with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  mPid = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (LineChannel::Connect(socket.string())) return;
    int status;
    if (::waitpid(mPid, &status, WNOHANG) == mPid) break;  // it died
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(mPid, SIGKILL);
  ::waitpid(mPid, nullptr, 0);
  mPid = -1;
}

ServerProcess::~ServerProcess() {
  if (mPid <= 0) return;
  ::kill(mPid, SIGTERM);
  ::waitpid(mPid, nullptr, 0);
}

bool StopProcess(pid_t pid) {
  if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return false;
  auto gone = [pid] {
    if (::kill(pid, 0) != 0) return true;
    // Not our child: it stays a zombie until whoever adopted it reaps it.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
  };
  for (int i = 0; i < 200; ++i) {
    if (gone()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int RunCommand(const std::vector<std::string>& args, std::string* out, std::string* err) {
  if (out) out->clear();
  if (err) err->clear();
  int outPipe[2], errPipe[2];
  // Close-on-exec: a command another thread starts meanwhile must not keep
  // these pipes open (the reads below would wait for it to end too).
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, outPipe[0]);
  posix_spawn_file_actions_addclose(&actions, errPipe[0]);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return -1;
  }
  // Outputs are small; read one after the other.
  auto drain = [](int fd, std::string* into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
      if (into) into->append(buf, static_cast<size_t>(n));
    ::close(fd);
  };
  drain(outPipe[0], out);
  drain(errPipe[0], err);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vnex::client::testing
