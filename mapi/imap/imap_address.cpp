#include "mapi/imap/imap_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace vnex::mapi::imap {

namespace {
constexpr const char* kSource = "vnex.mapi.imap";

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}
}  // namespace

Result<ServerAddress> ParseAddress(std::string_view scheme, std::string_view location) {
  ServerAddress a;
  if (scheme == "imaps") {
    a.implicitTls = true;
    a.port = 993;
  } else if (scheme != "imap") {
    return MakeError("Not an IMAP address scheme: " + std::string(scheme), kSource);
  }
  std::string where = std::string(scheme) + ":" + std::string(location);
  if (!location.starts_with("//")) return MakeError("An IMAP address is " + std::string(scheme) + "://host[:port]: " + where, kSource);
  location.remove_prefix(2);
  size_t semi = location.find(';');
  std::string_view hostPort = location.substr(0, semi);
  if (hostPort.ends_with('/')) hostPort.remove_suffix(1);
  if (hostPort.find('@') != std::string_view::npos) {
    return MakeError("An IMAP address must not hold a user name or password (" + std::string(scheme) +
                         "://host[:port]); secrets belong in the credentials file",
                     kSource);
  }
  std::string_view portText;
  if (hostPort.starts_with('[')) {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return MakeError("A bad IPv6 host in " + where, kSource);
    a.host = std::string(hostPort.substr(1, close - 1));
    std::string_view rest = hostPort.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return MakeError("A bad host in " + where, kSource);
      portText = rest.substr(1);
    }
  } else {
    size_t colon = hostPort.rfind(':');
    a.host = std::string(hostPort.substr(0, colon));
    if (colon != std::string_view::npos) portText = hostPort.substr(colon + 1);
  }
  if (a.host.empty() || a.host.find_first_of("/ \t") != std::string::npos) {
    return MakeError("An IMAP address needs a host: " + where, kSource);
  }
  if (!portText.empty() || hostPort.ends_with(':')) {
    unsigned long port = 0;
    for (char c : portText) {
      if (c < '0' || c > '9' || port > 65535) return MakeError("A bad port in " + where, kSource);
      port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port == 0 || port > 65535) return MakeError("A bad port in " + where, kSource);
    a.port = static_cast<uint16_t>(port);
  }
  while (semi != std::string_view::npos) {
    location.remove_prefix(semi + 1);
    semi = location.find(';');
    std::string option(location.substr(0, semi));
    size_t eq = option.find('=');
    std::string name = option.substr(0, eq), value = eq == std::string::npos ? "" : option.substr(eq + 1);
    if (name == "admin" && !value.empty()) {
      a.admin = value;
    } else if (name == "cafile" && !value.empty()) {
      if (value[0] != '/') return MakeError("cafile= needs an absolute path in " + where, kSource);
      a.caFile = value;
    } else if (name == "tls" && value == "off") {
      if (a.implicitTls) return MakeError("tls=off contradicts imaps in " + where, kSource);
      a.tlsOff = true;
    } else if (name == "auth" && (value == "plain" || value == "xoauth2")) {
      a.xoauth2 = value == "xoauth2";
    } else if (name == "timeout" && !value.empty() && value.size() <= 4 &&
               value.find_first_not_of("0123456789") == std::string::npos && std::stoi(value) > 0) {
      a.timeout = std::chrono::seconds(std::stoi(value));
    } else if (name == "connections" && value.size() == 1 && value[0] >= '1' && value[0] <= '8') {
      a.connections = value[0] - '0';
    } else if (name == "password" || name == "secret" || name == "token") {
      return MakeError("An IMAP address must not hold a secret; secrets belong in the credentials file", kSource);
    } else {
      return MakeError("Unknown or bad option \"" + option + "\" in " + where +
                           " (known: admin=USER, cafile=PATH, auth=plain|xoauth2, tls=off, timeout=SECONDS, connections=1..8)",
                       kSource);
    }
  }
  // Mail and passwords in the clear only where they never leave the machine.
  if (a.tlsOff && !IsLoopback(a.host)) {
    return MakeError("tls=off is accepted only for a server on the loopback interface (" + where + ")", kSource);
  }
  return a;
}

Result<std::filesystem::path> CredentialsPath() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
    return std::filesystem::path(x) / "vnexchange" / "credentials";
  }
  if (const char* h = std::getenv("HOME"); h && *h) {
    return std::filesystem::path(h) / ".config" / "vnexchange" / "credentials";
  }
  return MakeError("Neither XDG_CONFIG_HOME nor HOME is set: no credentials file", kSource);
}

Result<Credential> FindCredential(const std::filesystem::path& path, const ServerAddress& address,
                                  const std::string& user) {
  const std::string name = path.string();
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    return MakeError("Cannot read the credentials file " + name + ": " + std::strerror(errno) +
                         " (one line per secret: HOST[:PORT] USER SECRET, mode 0600)",
                     kSource);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return MakeError("The credentials file " + name + " is not a regular file", kSource);
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return MakeError("The credentials file " + name +
                         " is refused: it must be owned by you and readable by you alone (chmod 600)",
                     kSource);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > 1024 * 1024) break;
  }
  ::close(fd);
  const std::string hostPort = address.host + ":" + std::to_string(address.port);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::string host, who, secret;
    if (!(fields >> host) || host[0] == '#') continue;
    if (!(fields >> who)) continue;
    std::getline(fields, secret);  // the rest of the line: a secret may hold spaces
    secret.erase(0, secret.find_first_not_of(" \t"));
    if (secret.empty()) continue;
    if (host != address.host && host != hostPort) continue;
    if (who != user) continue;
    if (secret.starts_with("env:")) {
      const char* v = std::getenv(secret.c_str() + 4);
      if (!v || !*v) {
        return MakeError("The credentials file " + name + " names the environment variable " + secret.substr(4) +
                             " for " + user + ", which is not set",
                         kSource);
      }
      secret = v;
    }
    return Credential{user, secret};
  }
  return MakeError("The credentials file " + name + " holds no secret for " + user + " on " + hostPort, kSource);
}

}  // namespace vnex::mapi::imap
