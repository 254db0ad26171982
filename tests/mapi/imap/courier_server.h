// A private Courier-IMAP for tests: it offers UTF8=ACCEPT (RFC 6855), which
// the test program's Dovecot and Cyrus lack. It runs as packaged: couriertcpd
// on a free loopback port, imaplogin with STARTTLS (a self-signed certificate
// for 127.0.0.1) and SASL PLAIN through authdaemond, whose userdb holds the
// accounts with their passwords (SHA-512 crypt), and imapd on each account's
// Maildir. Stopped by its process id (its process group).
//
// Courier's programs keep their paths (/etc/courier, /run/courier, the
// authlib modules) compiled in, so the server runs in a mount namespace of
// its own, in which the unpacked packages are laid over /usr and /etc and a
// tmpfs over /run: nothing outside that namespace changes. That needs root
// (as CI runs).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace vnex::testing {

// The tree that holds Courier's programs: $VNEX_COURIER_ROOT, the one
// scripts/setup.sh unpacks (/opt/vnex-peers/courier; Debian's courier-imap
// cannot be installed beside dovecot-imapd), or an installed Courier ("/");
// empty when there is none.
std::filesystem::path CourierRoot();

// Why this process cannot run the server (empty when it can): no Courier, or
// not root.
std::string CourierMissing();

struct CourierAccount {
  std::string user;
  std::string password;
};

class CourierServer {
 public:
  // Starts a server keeping everything in `dir` (made, and left to the
  // caller); each account gets an empty Maildir.
  static Result<std::unique_ptr<CourierServer>> Start(const std::filesystem::path& dir,
                                                      const std::vector<CourierAccount>& accounts);
  ~CourierServer();  // SIGKILL to its process group, waits

  int port() const { return mPort; }
  // A CA file that trusts the server's certificate.
  std::filesystem::path certificate() const { return mDir / "cert.pem"; }
  std::filesystem::path maildir(const std::string& user) const { return mDir / "mail" / user / "Maildir"; }

 private:
  CourierServer() = default;
  pid_t mPid = -1;
  int mPort = 0;
  std::filesystem::path mDir;
};

}  // namespace vnex::testing
