// A private slapd for tests: its own temporary folder, the AD-like fixture of
// tests/fixtures/slapd, two listeners on free loopback ports (directory and
// global catalog), stopped by its process id.
#pragma once

#include <sys/types.h>

#include <memory>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/result.h"

namespace vnex::testing {

// The entries a private slapd serves: tests/fixtures/slapd/<name>.ldif, with
// <name>-rootdse.ldif as root DSE where there is one, else rootdse.ldif.
// "ldap" until a program chooses another ("directory", "bare", "empty",
// "lost"); SlapdServer::Start uses it.
void UseSlapdFixture(const std::string& name);

// The fixture's slapd.conf for a slapd in `root` (root/db and root/run are
// created), written to root/slapd.conf; its path. `sizeLimit` bounds unpaged
// searches ("unlimited" for none), `maxSize` the database in bytes.
struct SlapdConf {
  std::string rootDse = "rootdse.ldif";
  std::string sizeLimit = "4";
  std::string maxSize = "16777216";
};
Result<std::string> WriteSlapdConf(const std::string& root, const SlapdConf& conf);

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
// Whether something accepts connections on the loopback port.
bool LoopbackPortAnswers(int port);

// Runs a program (looked up in PATH when the name has no "/") with stdout
// and stderr appended to `log`; returns its pid, or -1.
pid_t SpawnLogged(const std::vector<std::string>& argv, const std::string& log);
// Sends SIGTERM to `pid`, SIGKILL when it is still there after 5 s, and waits for it.
void StopProcess(pid_t pid);
// Ends the process group that `pid` leads at once (SIGKILL) and waits for `pid`:
// for servers whose master, on SIGTERM, signals every process of its user.
void StopGroup(pid_t pid);
// Waits up to `limit` for the server `pid` (leader of its own process group)
// to accept connections on the loopback port. False when it ended first (its
// group is then killed, since helpers it started may stay behind, and `pid`
// set to -1) or did not answer in time.
bool AwaitLoopbackPort(pid_t& pid, int port, std::chrono::milliseconds limit);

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
