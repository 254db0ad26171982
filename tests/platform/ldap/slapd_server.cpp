#include "tests/platform/ldap/slapd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/ldap/directory_config.h"

extern char** environ;

namespace vnex::testing {

namespace {

std::unique_ptr<SlapdServer> gServer;
std::string gFixture = "ldap";
const std::string kFixtureDir = VNEX_SLAPD_FIXTURE_DIR;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

bool LoopbackPortAnswers(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

pid_t SpawnLogged(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void StopProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  bool gone = false;
  for (int i = 0; i < 250 && !gone; ++i) {
    gone = waitpid(pid, &status, WNOHANG) == pid;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!gone) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

void StopGroup(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

bool AwaitLoopbackPort(pid_t& pid, int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      kill(-pid, SIGKILL);
      pid = -1;
      return false;
    }
    if (LoopbackPortAnswers(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

void UseSlapdFixture(const std::string& name) { gFixture = name; }

Result<std::string> WriteSlapdConf(const std::string& root, const SlapdConf& c) {
  std::filesystem::create_directories(root + "/db");
  std::filesystem::create_directories(root + "/run");
  std::string conf = ReadFile(kFixtureDir + "/slapd.conf.in");
  if (conf.empty()) return MakeError("cannot read " + kFixtureDir + "/slapd.conf.in");
  ReplaceAll(conf, "@FIXTURE@", kFixtureDir);
  ReplaceAll(conf, "@ROOTDSE@", kFixtureDir + "/" + c.rootDse);
  ReplaceAll(conf, "@SIZELIMIT@", c.sizeLimit);
  ReplaceAll(conf, "@MAXSIZE@", c.maxSize);
  ReplaceAll(conf, "@ROOT@", root);
  const std::string path = root + "/slapd.conf";
  std::ofstream(path) << conf;
  return path;
}

Result<std::unique_ptr<SlapdServer>> SlapdServer::Start() {
  std::unique_ptr<SlapdServer> server(new SlapdServer());
  char root[] = "/tmp/vnex-slapd-XXXXXX";
  if (mkdtemp(root) == nullptr) return MakeError("mkdtemp failed");
  server->mRoot = root;
  SlapdConf conf;
  if (std::filesystem::exists(kFixtureDir + "/" + gFixture + "-rootdse.ldif")) conf.rootDse = gFixture + "-rootdse.ldif";
  auto written = WriteSlapdConf(server->mRoot, conf);
  if (!written) return written.error();
  const std::string confPath = *written;
  const std::string log = server->mRoot + "/slapd.log";

  pid_t add = SpawnLogged({"/usr/sbin/slapadd", "-q", "-f", confPath, "-l", kFixtureDir + "/" + gFixture + ".ldif"}, log);
  int status = 0;
  if (add < 0 || waitpid(add, &status, 0) != add || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return MakeError("slapadd failed: " + ReadFile(log));

  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = FreeLoopbackPort(), gcPort = FreeLoopbackPort();
    if (port == gcPort) continue;
    std::string urls = "ldap://127.0.0.1:" + std::to_string(port) + "/ ldap://127.0.0.1:" +
                       std::to_string(gcPort) + "/ " + server->ldapiUri();
    pid_t pid = SpawnLogged({"/usr/sbin/slapd", "-f", confPath, "-h", urls, "-d", "0"}, log);
    if (pid < 0) return MakeError("cannot start slapd");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;  // most likely a port taken meanwhile: try others
        break;
      }
      if (LoopbackPortAnswers(port) && LoopbackPortAnswers(gcPort)) {
        server->mPid = pid;
        server->mPort = port;
        server->mGcPort = gcPort;
        return server;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
  return MakeError("slapd did not start: " + ReadFile(log));
}

std::string SlapdServer::ldapiUri() const {
  std::string path = mRoot + "/ldapi";
  std::string encoded;
  for (char c : path) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
  return "ldapi://" + encoded;
}

SlapdServer::~SlapdServer() {
  StopProcess(mPid);
  std::error_code ec;
  if (!mRoot.empty()) std::filesystem::remove_all(mRoot, ec);
}

SlapdServer* TestSlapd() { return gServer.get(); }

void SlapdEnvironment::SetUp() {
  auto server = SlapdServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().description;
  gServer = std::move(*server);
  ldap::DirectoryConfig config = ldap::CurrentDirectoryConfig();
  config.uri = gServer->uri();
  config.gcUri = gServer->gcUri();
  config.base.clear();
  ldap::SetDirectoryConfig(config);
}

void SlapdEnvironment::TearDown() {
  gServer.reset();
  ldap::ResetDirectoryConfig();
}

}  // namespace vnex::testing
