// A small IMAP client: one connection, its capabilities, the logon, and
// commands with their untagged responses. Commands can be pipelined: Send()
// writes a command and returns its tag, Await() reads up to that tag's
// completion, giving every untagged response on the way to its handler. A
// server may run pipelined commands side by side (RFC 9051 5.5; Dovecot does
// with FETCHes), so an untagged response read while awaiting one tag may
// belong to any command in flight: commands pipelined together share one
// handler, or their answers must be told apart by content (UIDs).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mapi/imap/connection.h"
#include "mapi/imap/imap_address.h"
#include "mapi/imap/response_parser.h"

namespace vnex::mapi::imap {

// One piece of a command: text as it is, or a literal (written as {n+}
// with LITERAL+, else as {n} after the server's continuation).
struct CommandPiece {
  std::string text;
  bool literal = false;
  int fd = -1;            // a literal read from this file (its `length` bytes) instead of `text`
  uint64_t length = 0;
};

class ImapClient {
 public:
  // Connects to the server of `address`, reads its greeting and puts TLS on
  // (at once for imaps, by STARTTLS for imap unless tls=off). Fails when the
  // server cannot be reached, does not greet, refuses STARTTLS, or its
  // certificate cannot be verified.
  static Result<std::unique_ptr<ImapClient>> Connect(const ServerAddress& address,
                                                     std::chrono::milliseconds timeout);

  // Logs on to `account` with the identity and secret of `credential`: SASL
  // PLAIN with `account` as the authorization identity, LOGIN "account*admin"
  // where the server offers no PLAIN, or XOAUTH2 with a token. Refused,
  // before anything is sent, on a server known to ignore the authorization
  // identity (Courier-IMAP), where it would open the administrator's mailbox.
  Result<void> Logon(const std::string& account, const Credential& credential);

  bool Has(const std::string& capability) const;  // upper case, "UIDPLUS"

  using Handler = std::function<Result<void>(Response&)>;
  // Sends one command; returns its tag.
  Result<std::string> Send(const std::vector<CommandPiece>& pieces);
  Result<std::string> Send(const std::string& command) { return Send({CommandPiece{command}}); }
  // Reads until `tag` completes; untagged responses go to `onUntagged`
  // (which may be empty). Returns the completion when it is OK; a NO or BAD
  // is an error carrying the server's text.
  Result<Response> Await(const std::string& tag, const Handler& onUntagged);
  // Send and Await.
  Result<Response> Run(const std::string& command, const Handler& onUntagged = {});
  Result<Response> Run(const std::vector<CommandPiece>& pieces, const Handler& onUntagged = {});

  ResponseParser& parser() { return *mParser; }
  Connection& connection() { return *mConnection; }
  const ServerAddress& address() const { return mAddress; }
  // Whether the connection can still be used (no read or protocol error).
  bool healthy() const { return mHealthy; }
  // Whether the greeting names Courier-IMAP, whose logon and ACL identifiers
  // differ from the others'.
  bool courier() const { return mCourier; }

 private:
  ImapClient() = default;
  Result<void> ReadCapabilities();
  Result<void> WriteLiteral(const CommandPiece& piece);
  Result<void> Broken(const Error& e);
  ServerAddress mAddress;
  std::unique_ptr<Connection> mConnection;
  std::unique_ptr<ResponseParser> mParser;
  std::set<std::string> mCapabilities;
  bool mCourier = false;
  std::deque<std::string> mPending;        // tags sent and not yet completed, oldest first
  std::map<std::string, Response> mDone;   // completions read while awaiting a later tag
  unsigned mNextTag = 1;
  bool mHealthy = true;
};

// A quoted string for a command, or a literal piece where the text cannot be
// quoted (CR, LF, NUL, or longer than 1000 bytes).
CommandPiece Quote(const std::string& text);
// Base64 (RFC 4648) of `bytes`.
std::string Base64(std::string_view bytes);

}  // namespace vnex::mapi::imap
