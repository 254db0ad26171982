// A private slapd for tests: its own temporary folder, the AD-like fixture in
// slapd/, two listeners on free loopback ports (directory and global
// catalog), stopped by its process id.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/result.h"

namespace vnex::testing {

class SlapdServer {
 public:
  // Loads the fixture, starts slapd and waits until both ports answer.
  static Result<std::unique_ptr<SlapdServer>> Start();
  ~SlapdServer();  // SIGTERM (then SIGKILL) to the pid, waits, removes the folder

  std::string uri() const { return "ldap://127.0.0.1:" + std::to_string(mPort) + "/"; }
  std::string gcUri() const { return "ldap://127.0.0.1:" + std::to_string(mGcPort) + "/"; }
  int port() const { return mPort; }
  // The local socket listener, where SASL EXTERNAL binds work.
  std::string ldapiUri() const;

 private:
  SlapdServer() = default;
  std::string mRoot;
  pid_t mPid = -1;
  int mPort = 0;
  int mGcPort = 0;
};

// A loopback port on which nothing listens (bound once, then released).
int FreeLoopbackPort();

// Runs a program (looked up in PATH when the name has no "/") with stdout
// and stderr appended to `log`; returns its pid, or -1.
pid_t SpawnLogged(const std::vector<std::string>& argv, const std::string& log);
// Sends SIGTERM to `pid`, SIGKILL when it is still there after 5 s, and waits for it.
void StopProcess(pid_t pid);

// The test program's slapd, started by SlapdEnvironment; null before.
SlapdServer* TestSlapd();

// Starts the slapd before the first test and points the directory
// configuration (directory and global catalog) at it; stops it at the end.
class SlapdEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace vnex::testing
