// Test support: a private home for the test (HOME and the XDG folders point
// into a temporary folder, in this process and in every server it starts)
// and a real vnexchanged on a socket inside it, stopped by its process id.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>
#include <string>

namespace vnex::client::testing {

class PrivateHome {
 public:
  // Makes the folder and points HOME, XDG_RUNTIME_DIR, XDG_CONFIG_HOME,
  // XDG_DATA_HOME and XDG_CACHE_HOME into it; restores nothing (each test
  // program sets its own).
  PrivateHome();
  ~PrivateHome();  // removes the folder
  const std::filesystem::path& Root() const { return mRoot; }
  std::filesystem::path SocketPath() const { return mRoot / "run" / "vnexchange" / "vnexchanged.sock"; }
  std::filesystem::path ProfileStorePath() const { return mRoot / "config" / "vnexchange" / "profiles.json"; }

 private:
  std::filesystem::path mRoot;
};

class ServerProcess {
 public:
  // Starts `vnexchanged --socket socket` and waits until it accepts
  // connections; Running() tells whether that worked.
  explicit ServerProcess(const std::filesystem::path& socket);
  ~ServerProcess();  // SIGTERM to the process, then waits for it
  bool Running() const { return mPid > 0; }
  pid_t Pid() const { return mPid; }

 private:
  pid_t mPid = -1;
};

// Sends SIGTERM to `pid` and waits up to two seconds for it to disappear
// (for servers this process did not start itself: the embedded ones).
bool StopProcess(pid_t pid);

// Runs `argv` with stdout and stderr captured; returns the exit status.
int RunCommand(const std::vector<std::string>& argv, std::string* out, std::string* err = nullptr);

}  // namespace vnex::client::testing
