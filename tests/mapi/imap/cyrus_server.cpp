/*
 * Runs a throwaway Cyrus master for a test out of an unpacked or installed tree. Start writes both
 * configuration files into the caller's folder, spawns the master and waits for its port to
 * answer; a try that does not come up is stopped and repeated with a new port, five tries at most.
 * The object handed back carries the pid and port of the try that worked, and destroying it ends
 * the process group while the folder stays.
 */
#include "tests/mapi/imap/cyrus_server.h"

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/file_bytes.h"
#include "tests/platform/ldap/slapd_server.h"

namespace vnex::testing {

namespace fs = std::filesystem;

namespace {
// A tree counts only with both programs, because the master has nothing to serve IMAP with unless
// it can launch imapd.
bool HasPrograms(const fs::path& root) {
  return fs::exists(root / "usr/lib/cyrus/bin/master") && fs::exists(root / "usr/lib/cyrus/bin/imapd");
}
}  // namespace

fs::path CyrusRoot() {
  // An empty variable, or one naming a tree without the programs, is passed over and the fixed
  // places are tried next.
  if (const char* env = std::getenv("VNEX_CYRUS_ROOT"); env && *env && HasPrograms(env)) return env;
  for (const char* root : {"/opt/vnex-peers/cyrus", "/"}) {
    if (HasPrograms(root)) return root;
  }
  return {};
}

Result<std::unique_ptr<CyrusServer>> CyrusServer::Start(const fs::path& dir) {
  const fs::path root = CyrusRoot();
  if (root.empty()) return MakeError("Cyrus IMAP is missing (scripts/setup.sh unpacks it to /opt/vnex-peers/cyrus)");
  std::error_code ec;
  for (const char* sub : {"conf", "part", "sock"}) fs::create_directories(dir / sub, ec);
  // Cyrus will not run as root: its services become this user.
  std::string user = "nobody";
  // A process that is not root cannot switch users, so cyrus_user has to be the account the test
  // already runs under.
  if (::geteuid() != 0) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) != 0 || !found) return MakeError("who am I?");
    user = found->pw_name;
  }
  const std::string log = (dir / "master.log").string();
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = FreeLoopbackPort();
    {
      // Both streams live in this block so that they are closed, and their text flushed, before
      // chown and the master reach the files.
      std::ofstream conf(dir / "imapd.conf");
      conf << "configdirectory: " << (dir / "conf").string() << "\n"
           << "defaultpartition: default\npartition-default: " << (dir / "part").string() << "\n"
           << "cyrus_user: " << user << "\nadmins: admin\n"
           << "sasl_pwcheck_method: alwaystrue\nsasl_mech_list: PLAIN\nallowplaintext: yes\n"
           << "unixhierarchysep: yes\naltnamespace: yes\n"
           << "idlesocket: " << (dir / "sock/idle").string() << "\n"
           << "notifysocket: " << (dir / "sock/notify").string() << "\n"
           << "lmtpsocket: " << (dir / "sock/lmtp").string() << "\n"
           << "syslog_prefix: vnex-test-cyrus\n";
      std::ofstream services(dir / "cyrus.conf");
      services << "START {\n}\nSERVICES {\n  imap cmd=\"" << (root / "usr/lib/cyrus/bin/imapd").string() << " -C "
               << (dir / "imapd.conf").string() << "\" listen=\"127.0.0.1:" << port << "\" prefork=0\n}\nEVENTS {\n}\n";
    }
    // Root made these folders and files, but the services run as nobody and must be able to write
    // there.
    if (::geteuid() == 0) {
      pid_t chown = SpawnLogged({"chown", "-R", "nobody:", dir.string()}, log);
      int status = 0;
      if (chown < 0 || waitpid(chown, &status, 0) != chown || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return MakeError("cannot give the Cyrus folder to nobody: " + FileBytes(log));
      }
    }
    // Through setsid and env, which exec the master in the same process (the
    // pid stays): a process group of its own, and the libraries of an
    // unpacked tree found beside its programs.
    std::vector<std::string> argv = {"setsid", "env"};
    if (root != "/") argv.push_back("LD_LIBRARY_PATH=" + (root / "usr/lib/x86_64-linux-gnu").string());
    for (const std::string& a : {(root / "usr/lib/cyrus/bin/master").string(), std::string("-C"),
                                 (dir / "imapd.conf").string(), std::string("-M"), (dir / "cyrus.conf").string(),
                                 std::string("-D"), std::string("-p"), (dir / "master.pid").string()}) {
      argv.push_back(a);
    }
    pid_t pid = SpawnLogged(argv, log);
    if (pid < 0) return MakeError("cannot start the Cyrus master");
    std::unique_ptr<CyrusServer> server(new CyrusServer());
    if (AwaitLoopbackPort(pid, port, std::chrono::seconds(10))) {
      server->mPid = pid;
      server->mPort = port;
      return server;
    }
    // The next try reuses the same folder and pid file, so this master must not outlive its own
    // try.
    StopGroup(pid);
  }
  return MakeError("Cyrus did not start: " + FileBytes(log));
}

CyrusServer::~CyrusServer() { StopGroup(mPid); }

}  // namespace vnex::testing
