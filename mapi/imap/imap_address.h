// Addresses of IMAP servers in the mail-server table, and the secrets to log
// on with.
//
//   imap://HOST[:PORT][;OPTION=VALUE]...    STARTTLS required (port 143)
//   imaps://HOST[:PORT][;OPTION=VALUE]...   TLS from the start (port 993)
//
// Options: admin=USER (the identity that logs on to every mailbox),
// cafile=PATH (trusted CAs instead of the system store), auth=plain|xoauth2,
// tls=off (no TLS at all; only for a server on this machine's loopback),
// timeout=SECONDS (the longest wait for the server, default 30),
// connections=1..8 (connections per logon, default 4: a scan reads the next
// windows of messages and the next folders on the others while the first
// delivers; 1 for servers that allow a user only one).
// An address never holds a user's password: one with "user:password@" is
// refused. The secrets come from the credentials file
// $XDG_CONFIG_HOME/vnexchange/credentials (else ~/.config/...), which is read
// only when it is a regular file owned by the user with no access for
// group or others (mode 0600 or 0400). One line per secret:
//
//   HOST[:PORT] USER SECRET
//
// where SECRET (the rest of the line) is the password or XOAUTH2 token itself, or env:NAME for
// the value of the environment variable NAME. Lines starting with "#" and
// blank lines are skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace vnex::mapi::imap {

struct ServerAddress {
  bool implicitTls = false;  // imaps
  bool tlsOff = false;
  std::string host;
  uint16_t port = 143;
  std::string admin;   // empty: log on as the account itself
  std::string caFile;
  bool xoauth2 = false;
  std::chrono::milliseconds timeout{30000};  // for every read and write
  int connections = 4;
};

// Reads `location` (the address after "imap:" or "imaps:", so "//host...")
// for `scheme`. Fails with a description of what is wrong.
Result<ServerAddress> ParseAddress(std::string_view scheme, std::string_view location);

struct Credential {
  std::string user;    // the identity that authenticates
  std::string secret;  // never logged, never shown
};

// The credentials file of the current user (see above).
Result<std::filesystem::path> CredentialsPath();

// Finds the secret of `user` for the server of `address` in the file at
// `path`. Fails when the file is missing, not private to the user, or holds
// no line for them (the description names the file, never a secret).
Result<Credential> FindCredential(const std::filesystem::path& path, const ServerAddress& address,
                                  const std::string& user);

}  // namespace vnex::mapi::imap
