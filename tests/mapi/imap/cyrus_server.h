// A private Cyrus IMAP server for tests: it has OBJECTID (MAILBOXID), which
// the test program's Dovecot lacks. Its master runs on a free loopback port
// with everything under one folder and is stopped by its process id (its
// process group).
//
// "admin" is the administrator and may log on to any mailbox (SASL PLAIN
// with the account as authorization identity). Passwords are not checked
// (SASL's alwaystrue): Debian's Cyrus has no password database that a test
// could write without more packages, and the server lives for seconds on
// loopback with nothing but test mail.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>

#include "platform/base/result.h"

namespace vnex::testing {

// The tree that holds Cyrus's programs (usr/lib/cyrus/bin/master and imapd):
// $VNEX_CYRUS_ROOT, the one scripts/setup.sh unpacks (/opt/vnex-peers/cyrus;
// Debian's cyrus-imapd package cannot be installed beside dovecot-imapd), or
// an installed Cyrus ("/"); empty when there is none.
std::filesystem::path CyrusRoot();

class CyrusServer {
 public:
  // Starts a server keeping its state in `dir` (made, and left to the caller).
  static Result<std::unique_ptr<CyrusServer>> Start(const std::filesystem::path& dir);
  ~CyrusServer();  // SIGKILL to the master's process group, waits

  int port() const { return mPort; }

 private:
  CyrusServer() = default;
  pid_t mPid = -1;
  int mPort = 0;
};

}  // namespace vnex::testing
