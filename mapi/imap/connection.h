// A connection to an IMAP server: TCP, then TLS through OpenSSL (at once for
// imaps, or after STARTTLS). Every read and write waits at most the timeout;
// the certificate is verified against the system store, or against the CA
// file the address names, and must match the host (name or IP address).
// There is no way to turn the verification off.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "mapi/imap/response_parser.h"
#include "platform/base/result.h"

namespace vnex::mapi::imap {

class Connection : public ByteSource {
 public:
  // Connects to `host`:`port` within `timeout`.
  static Result<std::unique_ptr<Connection>> Open(const std::string& host, uint16_t port,
                                                  std::chrono::milliseconds timeout);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs the TLS handshake and verifies the server's certificate for the
  // host given to Open (`caFile`: a PEM file of trusted CAs instead of the
  // system store). Fails, leaving the connection unusable, when the
  // handshake or the verification fails.
  Result<void> StartTls(const std::string& caFile);
  bool tls() const { return mSsl != nullptr; }

  // Reads what is there (waits up to the timeout for at least one byte); 0
  // when the server closed the connection.
  Result<size_t> Read(char* buffer, size_t size) override;
  // Writes all of `bytes` (each wait for the socket bounded by the timeout).
  Result<void> Write(std::string_view bytes);

  // Ends the connection for both directions: a read or write waiting on
  // another thread fails at once. Safe to call from any thread while the
  // connection object lives.
  void Interrupt();

  void SetTimeout(std::chrono::milliseconds timeout) { mTimeout = timeout; }
  std::chrono::milliseconds timeout() const { return mTimeout; }
  const std::string& host() const { return mHost; }

 private:
  Connection() = default;
  Result<void> WaitFor(bool write);
  int mFd = -1;
  void* mCtx = nullptr;  // SSL_CTX
  void* mSsl = nullptr;  // SSL
  std::string mHost;
  std::chrono::milliseconds mTimeout{30000};
};

}  // namespace vnex::mapi::imap
