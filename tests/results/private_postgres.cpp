#include "tests/results/private_postgres.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace vnex::results::testing {
namespace fs = std::filesystem;
namespace {

struct RunAs {
  bool change = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

RunAs Unprivileged() {
  RunAs r;
  if (::geteuid() != 0) return r;
  if (const passwd* pw = ::getpwnam("nobody")) {
    r.change = true;
    r.uid = pw->pw_uid;
    r.gid = pw->pw_gid;
  }
  return r;
}

// Starts `args` as `as` with stdout and stderr to `log`; returns the pid.
pid_t Spawn(const std::vector<std::string>& args, const RunAs& as, const fs::path& log) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  int null = ::open("/dev/null", O_RDONLY);
  if (null >= 0) ::dup2(null, 0);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  if (as.change && (::setgroups(0, nullptr) != 0 || ::setgid(as.gid) != 0 || ::setuid(as.uid) != 0)) ::_exit(126);
  // After the change of user: a test that dies takes its server with it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(1);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

fs::path PostgresBinDir() {
  if (const char* path = std::getenv("PATH")) {
    std::stringstream s(path);
    for (std::string dir; std::getline(s, dir, ':');) {
      if (!dir.empty() && ::access((fs::path(dir) / "initdb").c_str(), X_OK) == 0 &&
          ::access((fs::path(dir) / "postgres").c_str(), X_OK) == 0) {
        return dir;
      }
    }
  }
  std::error_code ec;
  fs::path best;
  for (auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    fs::path bin = e.path() / "bin";
    if (::access((bin / "initdb").c_str(), X_OK) == 0 && (best.empty() || bin > best)) best = bin;
  }
  return best;
}

PrivatePostgres::PrivatePostgres(bool durable) {
  fs::path bin = PostgresBinDir();
  if (bin.empty()) {
    mFailure = "no initdb (install postgresql)";
    return;
  }
  std::string tmpl = (fs::temp_directory_path() / "vnex-pg-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    mFailure = "cannot make a temporary folder";
    return;
  }
  mRoot = tmpl;
  RunAs as = Unprivileged();
  fs::path data = mRoot / "data", sock = mRoot / "sock", log = mRoot / "log";
  fs::create_directories(data);
  fs::create_directories(sock);
  fs::permissions(mRoot, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(data, fs::perms::owner_all);
  if (as.change) {
    for (const fs::path& p : {data, sock}) {
      if (::chown(p.c_str(), as.uid, as.gid) != 0) {
        mFailure = "cannot give " + p.string() + " to nobody";
        return;
      }
    }
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) ::close(fd);
    (void)::chown(log.c_str(), as.uid, as.gid);
  }
  pid_t init = Spawn({(bin / "initdb").string(), "-D", data.string(), "-U", "vnex", "-A", "trust", "-E", "UTF8",
                      "--no-locale", "--no-sync"},
                     as, log);
  int status = 0;
  if (init < 0 || ::waitpid(init, &status, 0) != init || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    mFailure = "initdb failed: " + ReadAll(log);
    return;
  }
  mPort = FreeLoopbackPort();
  std::vector<std::string> args{(bin / "postgres").string(), "-D", data.string(), "-h", "127.0.0.1", "-p",
                                std::to_string(mPort), "-k", sock.string(), "-c", "max_connections=200"};
  if (!durable) {
    for (const char* c : {"fsync=off", "synchronous_commit=off", "full_page_writes=off"}) {
      args.push_back("-c");
      args.push_back(c);
    }
  }
  mPid = Spawn(args, as, log);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (PQping(Uri("postgres").c_str()) == PQPING_OK) return;
    if (::waitpid(mPid, &status, WNOHANG) == mPid) break;  // it died
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  mFailure = "the server did not start: " + ReadAll(log);
  if (mPid > 0) {
    ::kill(mPid, SIGKILL);
    ::waitpid(mPid, nullptr, 0);
  }
  mPid = -1;
}

PrivatePostgres::~PrivatePostgres() {
  if (mPid > 0) {
    ::kill(mPid, SIGINT);  // fast shutdown
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status;
    while (::waitpid(mPid, &status, WNOHANG) != mPid) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::error_code ec;
  if (!mRoot.empty()) fs::remove_all(mRoot, ec);
}

std::string PrivatePostgres::Uri(const std::string& db) const {
  return "postgresql://vnex@127.0.0.1:" + std::to_string(mPort) + "/" + db;
}

std::string PrivatePostgres::CreateDatabase(const std::string& name) {
  PGconn* c = PQconnectdb(Uri("postgres").c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    PQfinish(c);
    return "";
  }
  // The name is the test's own constant; quoted as an identifier all the same.
  char* quoted = PQescapeIdentifier(c, name.c_str(), name.size());
  std::string sql = std::string("CREATE DATABASE ") + (quoted ? quoted : "\"\"");
  PQfreemem(quoted);
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  PQfinish(c);
  return ok ? Uri(name) : "";
}

}  // namespace vnex::results::testing
