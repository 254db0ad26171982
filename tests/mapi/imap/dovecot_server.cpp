#include "tests/mapi/imap/dovecot_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/platform/ldap/slapd_server.h"

namespace vnex::testing {

namespace fs = std::filesystem;

namespace {
std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

bool RunQuiet(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = SpawnLogged(argv, log);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Removes every line of `conf` that contains `text`.
void DropLines(std::string& conf, const std::string& text) {
  std::stringstream in(conf), out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(text) == std::string::npos) out << line << "\n";
  }
  conf = out.str();
}

// Replaces the value of the first line starting with `key` (after spaces).
void SetLine(std::string& conf, const std::string& startsWith, const std::string& replacement) {
  std::stringstream in(conf), out;
  std::string line;
  bool done = false;
  while (std::getline(in, line)) {
    size_t first = line.find_first_not_of(" ");
    if (!done && first != std::string::npos && line.compare(first, startsWith.size(), startsWith) == 0) {
      out << replacement << "\n";
      done = true;
    } else {
      out << line << "\n";
    }
  }
  conf = out.str();
}
}  // namespace

fs::path DovecotFixtureDir() {
  fs::path dir = fs::path(VNEX_SHARED_DIR) / "fixtures/dovecot";
  return fs::exists(dir / "dovecot.conf.in") ? dir : fs::path();
}

Result<std::unique_ptr<DovecotServer>> DovecotServer::Start(const DovecotOptions& options) {
  fs::path fixture = DovecotFixtureDir();
  if (fixture.empty()) return MakeError("The Dovecot fixture is missing (" VNEX_SHARED_DIR "/fixtures/dovecot)");
  std::unique_ptr<DovecotServer> server(new DovecotServer());
  char root[] = "/tmp/vnex-dovecot-XXXXXX";
  if (!mkdtemp(root)) return MakeError("mkdtemp failed");
  server->mRoot = root;
  ::chmod(root, 0755);  // as root, Dovecot's own processes run as other users
  const fs::path r = server->mRoot;
  for (const char* d : {"run", "state", "log", "idx", "home", "shared-dict"}) fs::create_directories(r / d);
  const bool asRoot = geteuid() == 0;
  const std::string uid = asRoot ? "65534" : std::to_string(getuid());
  const std::string gid = asRoot ? "65534" : std::to_string(getgid());
  const std::string log = (r / "start.log").string();

  // Certificates: the server's, and one it does not have.
  for (auto [name, key] : {std::pair{"cert.pem", "key.pem"}, std::pair{"other.pem", "other-key.pem"}}) {
    if (!RunQuiet({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (r / key).string(), "-out",
                   (r / name).string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                  log)) {
      return MakeError("openssl could not make a certificate: " + ReadText(log));
    }
  }

  std::string conf = ReadText(fixture / "dovecot.conf.in");
  std::string who = asRoot ? "" : std::string(getpwuid(getuid()) ? getpwuid(getuid())->pw_name : "nobody");
  std::string group = asRoot ? "" : std::string(getgrgid(getgid()) ? getgrgid(getgid())->gr_name : "nogroup");
  ReplaceAll(conf, "@ROOT@", r.string());
  ReplaceAll(conf, "@INTERNAL_USER@", asRoot ? "dovecot" : who);
  ReplaceAll(conf, "@LOGIN_USER@", asRoot ? "dovenull" : who);
  ReplaceAll(conf, "@INTERNAL_GROUP@", asRoot ? "dovecot" : group);
  ReplaceAll(conf, "@NONROOT@", asRoot ? "#" : "");
  DropLines(conf, "auto = subscribe");
  ReplaceAll(conf, "storage=100M", "storage=20G");
  if (options.maxUserConnections > 0) {
    ReplaceAll(conf, "protocol imap {\n",
               "protocol imap {\n  mail_max_userip_connections = " + std::to_string(options.maxUserConnections) + "\n");
  }
  const std::string tree = options.tree.string();
  SetLine(conf, "mail_location", "mail_location = maildir:" + tree + "/mailboxes/%u:INDEX=" + r.string() +
                                     "/idx/%u:CONTROL=" + r.string() + "/idx/%u");
  ReplaceAll(conf, "location  = maildir:" + r.string() + "/public:INDEXPVT=~/public-pvt",
             "location  = maildir:" + tree + "/public:INDEX=" + r.string() + "/idx/public:CONTROL=" + r.string() +
                 "/idx/public:INDEXPVT=~/public-pvt");
  SetLine(conf, "ssl ", "ssl = yes\nssl_cert = <" + (r / "cert.pem").string() + "\nssl_key = <" +
                            (r / "key.pem").string() + "\nmail_fsync = never");
  std::string users;
  for (const auto& a : options.accounts) {
    fs::create_directories(r / "home" / a);
    users += a + ":{PLAIN}" + a + "pw:" + uid + ":" + gid + "::" + (r / "home" / a).string() + "::\n";
  }
  for (const auto& [name, maildir] : options.extraUsers) {
    fs::create_directories(r / "home" / name);
    users += name + ":{PLAIN}" + name + "pw:" + uid + ":" + gid + "::" + (r / "home" / name).string() +
             "::userdb_mail=maildir:" + maildir.string() + ":INDEX=" + (r / "idx" / name).string() + "\n";
  }
  std::ofstream(r / "users") << users;
  std::ofstream(r / "master-users") << "admin:{PLAIN}masterpw\n";
  // Public folders: everyone may read and change them (a per-folder ACL,
  // as the fixture's notes describe; Dovecot reads it from the folder).
  if (fs::exists(options.tree / "public")) {
    std::ofstream(options.tree / "public" / "dovecot-acl") << "anyone lrwstipekxa\n";
    for (const auto& e : fs::directory_iterator(options.tree / "public")) {
      if (e.is_directory() && e.path().filename().string().starts_with(".")) {
        std::ofstream(e.path() / "dovecot-acl") << "anyone lrwstipekxa\n";
      }
    }
  }
  if (asRoot) {
    RunQuiet({"chown", "-R", uid + ":" + gid, (r / "home").string(), (r / "idx").string(), (r / "shared-dict").string(),
              tree},
             log);
    for (const auto& [name, maildir] : options.extraUsers) RunQuiet({"chown", "-R", uid + ":" + gid, maildir.string()}, log);
  }

  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = FreeLoopbackPort(), imaps = FreeLoopbackPort();
    if (port == imaps) continue;
    std::string c = conf;
    ReplaceAll(c, "@PORT@", std::to_string(port));
    // The fixture turns imaps off (port 0); give it a port of its own.
    ReplaceAll(c, "  inet_listener imaps {\n    port = 0\n  }",
               "  inet_listener imaps {\n    address = 127.0.0.1\n    port = " + std::to_string(imaps) + "\n    ssl = yes\n  }");
    std::ofstream(r / "dovecot.conf") << c;
    pid_t pid = SpawnLogged({"dovecot", "-c", (r / "dovecot.conf").string(), "-F"}, log);
    if (pid < 0) return MakeError("cannot start dovecot (is dovecot-imapd installed?)");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      std::string logText = ReadText(r / "log/dovecot.log");
      if (logText.find("starting up") != std::string::npos) {
        // The master logs before its listeners take connections; wait for them.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (up) {
          server->mPid = pid;
          server->mPort = port;
          server->mImapsPort = imaps;
          return server;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
  return MakeError("dovecot did not start: " + ReadText(log) + ReadText(r / "log/dovecot.log"));
}

Result<int> DovecotServer::Sessions(const std::string& user) const {
  const std::string out = (mRoot / "who.out").string();
  std::error_code ec;
  fs::remove(out, ec);  // the output is appended to: only this run's lines count
  if (!RunQuiet({"doveadm", "-c", (mRoot / "dovecot.conf").string(), "who", "-1", user}, out))
    return MakeError("doveadm who failed: " + ReadText(out));
  // One line per connection after the header line.
  std::stringstream in(ReadText(out));
  std::string line;
  int sessions = 0;
  while (std::getline(in, line)) {
    if (line.starts_with(user + " ") || line.starts_with(user + "\t")) ++sessions;
  }
  return sessions;
}

DovecotServer::~DovecotServer() {
  StopProcess(mPid);
  std::error_code ec;
  if (!mRoot.empty()) fs::remove_all(mRoot, ec);
}

}  // namespace vnex::testing
