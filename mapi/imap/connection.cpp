#include "mapi/imap/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vnex::mapi::imap {

namespace {
constexpr const char* kSource = "vnex.mapi.imap";
// A server that is gone is named the same whether a read or a write finds it
// first: which one does is a matter of timing.
constexpr const char* kClosedWhileWriting = "The IMAP server closed the connection while a command was sent";

std::string SslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

bool IsIpLiteral(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

SSL* AsSsl(void* p) { return static_cast<SSL*>(p); }
}  // namespace

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& host, uint16_t port,
                                                     std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return MakeError("Cannot find the IMAP server " + host + ": " + gai_strerror(rc), kSource);
  }
  std::string lastError = "no address";
  std::unique_ptr<Connection> c(new Connection());
  c->mHost = host;
  c->mTimeout = timeout;
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (rc == 0) {
        lastError = "no answer within " + std::to_string(timeout.count() / 1000) + " s";
        ::close(fd);
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc != 0) {
      lastError = std::strerror(errno);
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c->mFd = fd;
    break;
  }
  freeaddrinfo(found);
  if (c->mFd < 0) {
    return MakeError("Cannot connect to the IMAP server " + host + ":" + service + ": " + lastError, kSource);
  }
  return c;
}

Connection::~Connection() {
  if (mSsl) {
    SSL_shutdown(AsSsl(mSsl));
    SSL_free(AsSsl(mSsl));
  }
  if (mCtx) SSL_CTX_free(static_cast<SSL_CTX*>(mCtx));
  if (mFd >= 0) ::close(mFd);
}

Result<void> Connection::WaitFor(bool write) {
  pollfd p{mFd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  for (;;) {
    int rc = ::poll(&p, 1, static_cast<int>(mTimeout.count()));
    if (rc > 0) return Ok();
    if (rc == 0) {
      return MakeError("The IMAP server " + mHost + " did not answer within " +
                           std::to_string(mTimeout.count() / 1000.0).substr(0, 4) + " s",
                       kSource);
    }
    if (errno != EINTR) return MakeError(std::string("Waiting for the IMAP server failed: ") + std::strerror(errno), kSource);
  }
}

Result<void> Connection::StartTls(const std::string& caFile) {
  if (mSsl) return MakeError("TLS is already on", kSource);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return MakeError("Cannot set up TLS: " + SslErrors(), kSource);
  mCtx = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!caFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
      return MakeError("Cannot read the CA file " + caFile + ": " + SslErrors(), kSource);
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return MakeError("Cannot read the system's trusted certificates: " + SslErrors(), kSource);
  }
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return MakeError("Cannot set up TLS: " + SslErrors(), kSource);
  mSsl = ssl;
  SSL_set_fd(ssl, mFd);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (IsIpLiteral(mHost)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, mHost.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, mHost.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, mHost.c_str(), 0);
  }
  for (;;) {
    int rc = SSL_connect(ssl);
    if (rc == 1) break;
    int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto w = WaitFor(err == SSL_ERROR_WANT_WRITE); !w) {
        SSL_free(ssl);
        mSsl = nullptr;
        return w.error();
      }
      continue;
    }
    long verify = SSL_get_verify_result(ssl);
    std::string why = verify != X509_V_OK ? std::string("the certificate cannot be trusted: ") +
                                                X509_verify_cert_error_string(verify)
                                          : SslErrors();
    SSL_free(ssl);
    mSsl = nullptr;
    return MakeError("TLS with the IMAP server " + mHost + " failed: " + (why.empty() ? "handshake failed" : why),
                     kSource);
  }
  return Ok();
}

void Connection::Interrupt() {
  if (mFd >= 0) ::shutdown(mFd, SHUT_RDWR);
}

Result<size_t> Connection::Read(char* buffer, size_t size) {
  for (;;) {
    if (mSsl) {
      int rc = SSL_read(AsSsl(mSsl), buffer, static_cast<int>(std::min<size_t>(size, 1 << 30)));
      if (rc > 0) return static_cast<size_t>(rc);
      int err = SSL_get_error(AsSsl(mSsl), rc);
      if (err == SSL_ERROR_ZERO_RETURN) return static_cast<size_t>(0);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto w = WaitFor(err == SSL_ERROR_WANT_WRITE); !w) return w.error();
        continue;
      }
      if (err == SSL_ERROR_SYSCALL && rc == 0) return static_cast<size_t>(0);
      return MakeError("Reading from the IMAP server failed: " + SslErrors(), kSource);
    }
    ssize_t n = ::recv(mFd, buffer, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = WaitFor(false); !w) return w.error();
      continue;
    }
    if (errno == ECONNRESET) return static_cast<size_t>(0);
    return MakeError(std::string("Reading from the IMAP server failed: ") + std::strerror(errno), kSource);
  }
}

Result<void> Connection::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (mSsl) {
      int rc = SSL_write(AsSsl(mSsl), bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)));
      if (rc > 0) {
        bytes.remove_prefix(static_cast<size_t>(rc));
        continue;
      }
      int err = SSL_get_error(AsSsl(mSsl), rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto w = WaitFor(err == SSL_ERROR_WANT_WRITE); !w) return w.error();
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && (errno == EPIPE || errno == ECONNRESET))) {
        return MakeError(kClosedWhileWriting, kSource);
      }
      return MakeError("Writing to the IMAP server failed: " + SslErrors(), kSource);
    }
    ssize_t n = ::send(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto w = WaitFor(true); !w) return w.error();
      continue;
    }
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return MakeError(kClosedWhileWriting, kSource);
    return MakeError(std::string("Writing to the IMAP server failed: ") + std::strerror(errno), kSource);
  }
  return Ok();
}

}  // namespace vnex::mapi::imap
