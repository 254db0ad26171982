// A private Dovecot for tests: the configuration of the shared fixture
// (../shared/fixtures/dovecot/dovecot.conf.in) made to serve a local mail
// server tree (its mailboxes/ and public/), with a master user "admin"
// (password "masterpw"), STARTTLS and an imaps listener with a self-signed
// certificate for 127.0.0.1, on free loopback ports; stopped by its process
// id.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace vnex::testing {

struct DovecotOptions {
  std::filesystem::path tree;          // holds mailboxes/<account>/ and public/
  std::vector<std::string> accounts;   // users, password "<account>pw"
  // Users whose mail lives outside the tree: name -> Maildir path.
  std::vector<std::pair<std::string, std::filesystem::path>> extraUsers;
  // Connections one user may hold from one address; 0: Dovecot's default.
  int maxUserConnections = 0;
};

class DovecotServer {
 public:
  static Result<std::unique_ptr<DovecotServer>> Start(const DovecotOptions& options);
  ~DovecotServer();  // SIGTERM (then SIGKILL) to the master's pid, waits

  int port() const { return mPort; }
  int imapsPort() const { return mImapsPort; }
  const std::filesystem::path& root() const { return mRoot; }
  // The certificate the server presents (a CA file that trusts it).
  std::filesystem::path certificate() const { return mRoot / "cert.pem"; }
  // Another self-signed certificate for 127.0.0.1, which the server does not have.
  std::filesystem::path otherCertificate() const { return mRoot / "other.pem"; }
  // The sessions of `user` that the server counts now (doveadm who), the
  // count its connection limit is checked against.
  Result<int> Sessions(const std::string& user) const;

 private:
  DovecotServer() = default;
  std::filesystem::path mRoot;
  pid_t mPid = -1;
  int mPort = 0, mImapsPort = 0;
};

// The fixture folder, or empty when it is missing.
std::filesystem::path DovecotFixtureDir();

}  // namespace vnex::testing
