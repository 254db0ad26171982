// Servers that misbehave: one that closes in the middle of a response, sends
// an oversized or malformed literal, never answers, refuses STARTTLS,
// presents a certificate we do not trust, or lacks UIDPLUS. Each gives a
// clear error, changes nothing, and leaves this process running. The
// misbehaving ones are a small scripted server on loopback; the certificate
// cases use the test program's Dovecot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "mapi/imap/client.h"
#include "mapi/imap/imap_address.h"
#include "mapi/imap/imap_provider.h"
#include "mapi/mapi_utils.h"
#include "tests/mapi/imap/imap_fixture.h"
#include "tests/mapi/imap/scripted_server.h"

namespace vnex::mapi::imap::test {
namespace {

const char* kGreeting = "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR LITERAL+ NAMESPACE] fake\r\n";

std::string Location(int port, const std::string& extra = ";tls=off") {
  return "//127.0.0.1:" + std::to_string(port) + extra + ";admin=admin;timeout=1";
}

// Answers a logon and then, for LIST, what `list` says.
ScriptedServer::Script ListAnswer(std::string list) {
  return [list](const std::string& tag, const std::string& command) -> std::string {
    if (command.starts_with("AUTHENTICATE")) return tag + " OK [CAPABILITY IMAP4rev1 NAMESPACE] in\r\n";
    if (command.starts_with("NAMESPACE")) return "* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n" + tag + " OK done\r\n";
    if (command.starts_with("LIST")) return list;
    return tag + " OK done\r\n";
  };
}

TEST(ImapBadServers, BrokenAnswersAreClearErrors) {
  ASSERT_NE(TheFixture(), nullptr);  // the credentials file for "admin"
  struct Case {
    const char* what;
    ScriptedServer::Script script;
    const char* error;
  } cases[] = {
      {"closes mid-response", ListAnswer("* LIST () \"/\" \"INB<close>"), "closed the connection in the middle of a response"},
      {"oversized literal", ListAnswer("* LIST () \"/\" {99999999999}\r\n"), "literal of 99999999999 bytes"},
      {"malformed literal", ListAnswer("* LIST () \"/\" {12x}\r\nINBOX\r\n"), "bad literal length"},
      {"never answers", ListAnswer("<hang>"), "did not answer within 1"},
      {"refuses the logon", [](const std::string& tag, const std::string&) { return tag + " NO [AUTHENTICATIONFAILED] no\r\n"; },
       "refused the logon to jdoe as admin: [AUTHENTICATIONFAILED] no"},
      {"says BYE", [](const std::string&, const std::string&) { return std::string("* BYE going away\r\n<close>"); },
       "closed the connection"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(kGreeting, c.script);
    auto stores = OpenImap(Location(server.port()), "jdoe");
    ASSERT_FALSE(stores.ok());
    EXPECT_NE(stores.error().description.find(c.error), std::string::npos) << stores.error().description;
    EXPECT_EQ(stores.error().description.find("masterpw"), std::string::npos);
  }
  // A server that never greets.
  ScriptedServer silent("", [](const std::string&, const std::string&) { return std::string("<hang>"); });
  auto stores = OpenImap(Location(silent.port()), "jdoe");
  ASSERT_FALSE(stores.ok());
  EXPECT_NE(stores.error().description.find("sent no greeting"), std::string::npos) << stores.error().description;
}

// A server that goes while commands are still being sent: the write that
// finds it gone names it as the read would, not as a broken pipe.
TEST(ImapBadServers, AWriteToAServerThatWentNamesTheClose) {
  ScriptedServer server(kGreeting, [](const std::string&, const std::string&) { return std::string("<close>"); });
  auto address = ParseAddress("imap", Location(server.port()));
  ASSERT_TRUE(address.ok()) << address.error().description;
  auto c = ImapClient::Connect(*address, address->timeout);
  ASSERT_TRUE(c.ok()) << c.error().description;
  // Pipelined, unanswered: the server closes on the first, and a later one fails to go out.
  Result<std::string> sent = (*c)->Send("NOOP");
  for (int i = 0; i < 200 && sent.ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sent = (*c)->Send("NOOP");
  }
  ASSERT_FALSE(sent.ok());
  EXPECT_NE(sent.error().description.find("The IMAP server closed the connection"), std::string::npos)
      << sent.error().description;
  EXPECT_FALSE((*c)->healthy());
}

TEST(ImapBadServers, NoTlsNoLogon) {
  ASSERT_NE(TheFixture(), nullptr);
  // No STARTTLS offered: the logon stops before any secret is sent.
  ScriptedServer plain(kGreeting, ListAnswer(""));
  auto stores = OpenImap(Location(plain.port(), ""), "jdoe");
  ASSERT_FALSE(stores.ok());
  EXPECT_NE(stores.error().description.find("does not offer STARTTLS"), std::string::npos) << stores.error().description;
  for (const auto& c : plain.Commands()) EXPECT_FALSE(c.starts_with("AUTHENTICATE") || c.starts_with("LOGIN")) << c;
  // Offered, then refused.
  ScriptedServer refusing("* OK [CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN] fake\r\n",
                          [](const std::string& tag, const std::string&) { return tag + " NO not today\r\n"; });
  stores = OpenImap(Location(refusing.port(), ""), "jdoe");
  ASSERT_FALSE(stores.ok());
  EXPECT_NE(stores.error().description.find("refused STARTTLS"), std::string::npos) << stores.error().description;
  for (const auto& c : refusing.Commands()) EXPECT_FALSE(c.starts_with("AUTHENTICATE")) << c;
}

TEST(ImapBadServers, LoginWhereNoPlainIsOffered) {
  ASSERT_NE(TheFixture(), nullptr);
  // The administrator logs on to the account as "account*admin" (Dovecot's
  // master-user form), the password quoted; the server's NO is the error.
  ScriptedServer server("* OK [CAPABILITY IMAP4rev1 AUTH=CRAM-MD5] fake\r\n",
                        [](const std::string& tag, const std::string&) { return tag + " NO [AUTHENTICATIONFAILED] no\r\n"; });
  auto stores = OpenImap(Location(server.port()), "jdoe");
  ASSERT_FALSE(stores.ok());
  EXPECT_NE(stores.error().description.find("refused the logon to jdoe as admin"), std::string::npos)
      << stores.error().description;
  auto commands = server.Commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back(), "LOGIN \"jdoe*admin\" \"masterpw\"");
}

TEST(ImapBadServers, CertificatesAreVerified) {
  Fixture* fx = TheFixture();
  ASSERT_NE(fx, nullptr);
  const std::string imaps = "//127.0.0.1:" + std::to_string(fx->dovecot->imapsPort()) + ";admin=admin;timeout=10";
  const std::string starttls = "//127.0.0.1:" + std::to_string(fx->dovecot->port()) + ";admin=admin;timeout=10";
  struct Case {
    const char* scheme;
    std::string location;
    bool ok;
  } cases[] = {
      {"imaps", imaps + ";cafile=" + fx->dovecot->certificate().string(), true},
      {"imap", starttls + ";cafile=" + fx->dovecot->certificate().string(), true},
      {"imaps", imaps + ";cafile=" + fx->dovecot->otherCertificate().string(), false},
      {"imap", starttls + ";cafile=" + fx->dovecot->otherCertificate().string(), false},
      {"imaps", imaps, false},  // the system store does not know a self-signed certificate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + ":" + c.location);
    auto provider = c.scheme == std::string("imaps") ? CreateImapsProvider() : CreateImapProvider();
    auto stores = provider->OpenMailbox(c.location, fx->accounts.front(), "IMAP1");
    ASSERT_EQ(stores.ok(), c.ok) << (stores.ok() ? "" : stores.error().description);
    if (c.ok) {
      EXPECT_EQ((*(*stores)[0]->RootFolder())->Folders()->Count(), 1);
    } else {
      EXPECT_NE(stores.error().description.find("certificate"), std::string::npos) << stores.error().description;
    }
  }
}

TEST(ImapBadServers, WithoutUidplusNothingIsChanged) {
  ASSERT_NE(TheFixture(), nullptr);
  const std::string message =
      "From: a@example.org\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
      "--b\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\nContent-Disposition: attachment; filename=\"a.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nAAEC\r\n--b--\r\n";
  const std::string mime = "Content-Type: application/octet-stream; name=\"a.bin\"\r\nContent-Disposition: attachment; "
                           "filename=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  auto literal = [](const std::string& s) { return "{" + std::to_string(s.size()) + "}\r\n" + s; };
  ScriptedServer server(kGreeting, [&](const std::string& tag, const std::string& command) -> std::string {
    std::string ok = tag + " OK done\r\n";
    if (command.starts_with("AUTHENTICATE")) return tag + " OK [CAPABILITY IMAP4rev1 NAMESPACE] in\r\n";
    if (command.starts_with("NAMESPACE")) return "* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n" + ok;
    if (command.starts_with("LIST")) return "* LIST () \"/\" INBOX\r\n" + ok;
    if (command.starts_with("STATUS")) return "* STATUS INBOX (MESSAGES 1 UIDVALIDITY 7)\r\n" + ok;
    if (command.starts_with("EXAMINE") || command.starts_with("SELECT")) return "* 1 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n" + ok;
    if (command.starts_with("UID SEARCH")) return "* SEARCH 5\r\n" + ok;
    if (command.find("BODYSTRUCTURE") != std::string::npos) {
      return "* 1 FETCH (UID 5 FLAGS (\\Seen) RFC822.SIZE " + std::to_string(message.size()) +
             " INTERNALDATE \"02-Oct-2026 01:02:55 +0000\" ENVELOPE (NIL \"s\" NIL NIL NIL NIL NIL NIL NIL NIL) "
             "BODYSTRUCTURE ((\"text\" \"plain\" NIL NIL NIL \"7bit\" 2 1 NIL NIL NIL NIL)(\"application\" "
             "\"octet-stream\" (\"name\" \"a.bin\") NIL NIL \"base64\" 4 NIL (\"attachment\" (\"filename\" \"a.bin\")) "
             "NIL NIL) \"mixed\" (\"boundary\" \"b\") NIL NIL NIL))\r\n" + ok;
    }
    if (command.find("BODY.PEEK[2.MIME]") != std::string::npos) {
      return "* 1 FETCH (UID 5 BODY[2.MIME] " + literal(mime) + " BODY[2] {4}\r\nAAEC)\r\n" + ok;
    }
    if (command.find("BODY.PEEK[]") != std::string::npos) return "* 1 FETCH (UID 5 BODY[] " + literal(message) + ")\r\n" + ok;
    return ok;
  });
  auto stores = OpenImap(Location(server.port()), "jdoe");
  ASSERT_TRUE(stores.ok()) << stores.error().description;
  auto top = *(*(*stores)[0]->RootFolder())->Folders()->Item(1);
  auto inbox = *(*top->Folders()).Item(1);
  auto messages = inbox->Messages();
  ASSERT_TRUE(messages.ok()) << messages.error().description;
  ASSERT_EQ(messages->Count(), 1);
  auto m = *(*stores)[0]->MessageById(*(*messages->Item(1))->Id());
  auto attachments = *m->Attachments();
  ASSERT_EQ(attachments.Count(), 1);
  auto a = *attachments.Item(1);
  EXPECT_EQ(*a->FileName(), "a.bin");
  ASSERT_TRUE(a->Delete().ok());
  auto saved = m->Save();
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().description.find("lacks UIDPLUS"), std::string::npos) << saved.error().description;
  for (const auto& c : server.Commands()) {
    EXPECT_FALSE(c.starts_with("APPEND") || c.starts_with("UID STORE") || c.starts_with("STORE") ||
                 c.find("EXPUNGE") != std::string::npos)
        << c;
  }
}

}  // namespace
}  // namespace vnex::mapi::imap::test
