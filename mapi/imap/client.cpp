#include "mapi/imap/client.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mapi/imap/decoders.h"

namespace vnex::mapi::imap {

namespace {
constexpr const char* kSource = "vnex.mapi.imap";

std::string Describe(const Response& r) {
  std::string text = r.text.substr(0, 300);
  return r.code.empty() ? text : "[" + r.code + "] " + text;
}
}  // namespace

std::string Base64(std::string_view bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  if (i < bytes.size()) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

CommandPiece Quote(const std::string& text) {
  bool quotable = text.size() <= 1000 && text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
  if (!quotable) return CommandPiece{text, true, -1, text.size()};
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return CommandPiece{out};
}

Result<void> ImapClient::Broken(const Error& e) {
  mHealthy = false;
  return e;
}

Result<std::unique_ptr<ImapClient>> ImapClient::Connect(const ServerAddress& address,
                                                        std::chrono::milliseconds timeout) {
  auto connection = Connection::Open(address.host, address.port, timeout);
  if (!connection) return connection.error();
  std::unique_ptr<ImapClient> c(new ImapClient());
  c->mAddress = address;
  c->mConnection = std::move(*connection);
  if (address.implicitTls) {
    if (auto t = c->mConnection->StartTls(address.caFile); !t) return t.error();
  }
  c->mParser = std::make_unique<ResponseParser>(*c->mConnection);
  auto greeting = c->mParser->Next();
  if (!greeting) return MakeError("The IMAP server " + address.host + " sent no greeting: " + greeting.error().description, kSource);
  if (greeting->type != Response::Type::Untagged || !greeting->isStatus ||
      (greeting->name != "OK" && greeting->name != "PREAUTH")) {
    return MakeError("The IMAP server " + address.host + " refused the connection: " + Describe(*greeting), kSource);
  }
  c->mCourier = greeting->text.starts_with("Courier-IMAP");
  if (greeting->code == "CAPABILITY") {
    for (auto& cap : DecodeCapabilities(greeting->codeArgs)) c->mCapabilities.insert(cap);
  } else if (auto caps = c->ReadCapabilities(); !caps) {
    return caps.error();
  }
  if (!address.implicitTls && !address.tlsOff) {
    if (!c->Has("STARTTLS")) {
      return MakeError("The IMAP server " + address.host +
                           " does not offer STARTTLS; use imaps:// or a server that offers TLS",
                       kSource);
    }
    auto ok = c->Run("STARTTLS");
    if (!ok) return MakeError("The IMAP server " + address.host + " refused STARTTLS: " + ok.error().description, kSource);
    // Bytes sent before the handshake would be taken as protected: refuse.
    if (c->mParser->Buffered()) {
      return MakeError("The IMAP server " + address.host + " sent data after its STARTTLS answer", kSource);
    }
    if (auto t = c->mConnection->StartTls(address.caFile); !t) return t.error();
    c->mCapabilities.clear();
    if (auto caps = c->ReadCapabilities(); !caps) return caps.error();
  }
  return c;
}

bool ImapClient::Has(const std::string& capability) const { return mCapabilities.count(capability) > 0; }

Result<void> ImapClient::ReadCapabilities() {
  std::set<std::string> caps;
  auto r = Run("CAPABILITY", [&](Response& u) -> Result<void> {
    if (u.name == "CAPABILITY") {
      for (auto& c : DecodeCapabilities(u.data)) caps.insert(c);
    }
    return Ok();
  });
  if (!r) return r.error();
  if (r->code == "CAPABILITY") {
    for (auto& c : DecodeCapabilities(r->codeArgs)) caps.insert(c);
  }
  mCapabilities = std::move(caps);
  return Ok();
}

Result<void> ImapClient::Logon(const std::string& account, const Credential& credential) {
  const std::string& host = mAddress.host;
  auto refused = [&](const Error& e) {
    return MakeError("The IMAP server " + host + " refused the logon to " + account +
                         (credential.user != account ? " as " + credential.user : std::string()) + ": " +
                         e.description,
                     kSource);
  };
  auto afterLogon = [&](const Response& ok) -> Result<void> {
    if (ok.code == "CAPABILITY") {
      mCapabilities.clear();
      for (auto& c : DecodeCapabilities(ok.codeArgs)) mCapabilities.insert(c);
      return Ok();
    }
    return ReadCapabilities();
  };
  // Courier-IMAP 5 answers SASL PLAIN with an authorization identity as a
  // logon of the authentication identity: "OK", in that user's own mailbox.
  if (!mAddress.xoauth2 && credential.user != account && mCourier) {
    return MakeError("The IMAP server " + host + " (Courier-IMAP) cannot log on to " + account + " as " +
                         credential.user + ": it ignores the authorization identity and would open " +
                         credential.user + "'s own mailbox. Give " + account +
                         "'s own secret in the credentials file and no admin= in the address",
                     kSource);
  }
  std::string mechanism, initial;
  if (mAddress.xoauth2) {
    if (!Has("AUTH=XOAUTH2")) {
      return MakeError("The IMAP server " + host + " offers no XOAUTH2 logon", kSource);
    }
    mechanism = "XOAUTH2";
    initial = "user=" + account + "\x01" + "auth=Bearer " + credential.secret + "\x01\x01";
  } else if (Has("AUTH=PLAIN")) {
    mechanism = "PLAIN";
    std::string authz = credential.user == account ? std::string() : account;
    initial = authz + std::string(1, '\0') + credential.user + std::string(1, '\0') + credential.secret;
  }
  if (!mechanism.empty()) {
    std::string encoded = Base64(initial);
    std::string tag;
    if (Has("SASL-IR")) {
      auto t = Send("AUTHENTICATE " + mechanism + " " + encoded);
      if (!t) return t.error();
      tag = *t;
    } else {
      auto t = Send("AUTHENTICATE " + mechanism);
      if (!t) return t.error();
      tag = *t;
      auto cont = mParser->Next();
      if (!cont) return Broken(cont.error());
      if (cont->type != Response::Type::Continuation) {
        if (cont->type == Response::Type::Tagged) {
          mPending.clear();
          return refused(MakeError(Describe(*cont), kSource));
        }
        return Broken(MakeError("The IMAP server " + host + " did not continue the logon", kSource));
      }
      if (auto w = mConnection->Write(encoded + "\r\n"); !w) return Broken(w.error());
    }
    // An XOAUTH2 failure comes as a continuation with an error; answer it
    // with an empty line to get the tagged NO.
    for (;;) {
      auto r = mParser->Next();
      if (!r) return Broken(r.error());
      if (r->type == Response::Type::Continuation) {
        if (auto w = mConnection->Write("\r\n"); !w) return Broken(w.error());
        continue;
      }
      if (r->type == Response::Type::Untagged) {
        if (r->code == "CAPABILITY" || r->name == "CAPABILITY") continue;
        continue;
      }
      mPending.erase(std::remove(mPending.begin(), mPending.end(), r->tag), mPending.end());
      if (r->tag != tag) continue;
      if (r->name != "OK") return refused(MakeError(Describe(*r), kSource));
      return afterLogon(*r);
    }
  }
  if (Has("LOGINDISABLED")) return MakeError("The IMAP server " + host + " offers no logon we can use", kSource);
  std::string user = credential.user == account ? account : account + "*" + credential.user;
  std::vector<CommandPiece> login = {CommandPiece{"LOGIN "}, Quote(user), CommandPiece{" "}, Quote(credential.secret)};
  auto r = Run(login);
  if (!r) return refused(r.error());
  return afterLogon(*r);
}

Result<void> ImapClient::WriteLiteral(const CommandPiece& piece) {
  uint64_t length = piece.fd >= 0 ? piece.length : piece.text.size();
  bool nonSync = Has("LITERAL+") || (Has("LITERAL-") && length <= 4096);
  std::string head = "{" + std::to_string(length) + (nonSync ? "+" : "") + "}\r\n";
  if (auto w = mConnection->Write(head); !w) return Broken(w.error());
  if (!nonSync) {
    // Wait for the go-ahead; an untagged response may come first.
    for (;;) {
      auto r = mParser->Next();
      if (!r) return Broken(r.error());
      if (r->type == Response::Type::Continuation) break;
      if (r->type == Response::Type::Tagged) {
        return MakeError("The IMAP server refused the command: " + Describe(*r), kSource);
      }
    }
  }
  if (piece.fd < 0) {
    if (auto w = mConnection->Write(piece.text); !w) return Broken(w.error());
    return Ok();
  }
  char buf[64 * 1024];
  uint64_t left = length;
  off_t offset = 0;
  while (left > 0) {
    ssize_t n = ::pread(piece.fd, buf, static_cast<size_t>(std::min<uint64_t>(left, sizeof buf)), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Broken(MakeError("Cannot read the message to send: " + std::string(std::strerror(errno)), kSource));
    if (auto w = mConnection->Write(std::string_view(buf, static_cast<size_t>(n))); !w) return Broken(w.error());
    offset += n;
    left -= static_cast<uint64_t>(n);
  }
  return Ok();
}

Result<std::string> ImapClient::Send(const std::vector<CommandPiece>& pieces) {
  if (!mHealthy) return MakeError("The connection to the IMAP server " + mAddress.host + " is broken", kSource);
  std::string tag = "V" + std::to_string(mNextTag++);
  std::string text = tag + " ";
  for (const auto& p : pieces) {
    if (!p.literal) {
      text += p.text;
      continue;
    }
    if (auto w = mConnection->Write(text); !w) return Broken(w.error()).error();
    text.clear();
    if (auto l = WriteLiteral(p); !l) {
      // The command ended at the refused literal; its completion is in mDone.
      return l.error();
    }
  }
  text += "\r\n";
  if (auto w = mConnection->Write(text); !w) return Broken(w.error()).error();
  mPending.push_back(tag);
  return tag;
}

Result<Response> ImapClient::Await(const std::string& tag, const Handler& onUntagged) {
  auto complete = [&](Response r) -> Result<Response> {
    if (r.name == "OK") return r;
    return MakeError("The IMAP server answered " + r.name + ": " + Describe(r), kSource);
  };
  if (auto it = mDone.find(tag); it != mDone.end()) {
    Response r = std::move(it->second);
    mDone.erase(it);
    return complete(std::move(r));
  }
  if (std::find(mPending.begin(), mPending.end(), tag) == mPending.end()) {
    return MakeError("No IMAP command with the tag " + tag + " is waiting", kSource);
  }
  for (;;) {
    auto r = mParser->Next();
    if (!r) return Broken(r.error()).error();
    if (r->type == Response::Type::Continuation) {
      return Broken(MakeError("The IMAP server asked for data nobody offered", kSource)).error();
    }
    if (r->type == Response::Type::Untagged) {
      if (r->isStatus && r->name == "BYE") {
        mHealthy = false;
        // The completion may still follow; if the server goes, that is the error.
        continue;
      }
      if (onUntagged) {
        if (auto h = onUntagged(*r); !h) {
          // The rest of the answer is still read, so the connection stays in step.
          Error first = h.error();
          auto rest = Await(tag, {});
          (void)rest;
          return first;
        }
      }
      continue;
    }
    auto pos = std::find(mPending.begin(), mPending.end(), r->tag);
    if (pos == mPending.end()) return Broken(MakeError("The IMAP server completed a command never sent (" + r->tag.substr(0, 20) + ")", kSource)).error();
    mPending.erase(pos);
    if (r->tag == tag) return complete(std::move(*r));
    mDone[r->tag] = std::move(*r);
  }
}

Result<Response> ImapClient::Run(const std::string& command, const Handler& onUntagged) {
  return Run(std::vector<CommandPiece>{CommandPiece{command}}, onUntagged);
}

Result<Response> ImapClient::Run(const std::vector<CommandPiece>& pieces, const Handler& onUntagged) {
  auto tag = Send(pieces);
  if (!tag) return tag.error();
  return Await(*tag, onUntagged);
}

}  // namespace vnex::mapi::imap
