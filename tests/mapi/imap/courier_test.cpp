// Against a real server with UTF8=ACCEPT (a private Courier-IMAP, over
// STARTTLS as packaged): folder names come out in UTF-8 whether they were
// made in modified UTF-7 or in UTF-8; a message whose header holds raw UTF-8
// is rewritten by an action, goes back as a UTF8 literal, keeps every header
// byte for byte, and its id and its neighbour's still lead to them. Its
// logon and ACL differ from the others': a logon through an administrator
// is refused (Courier would open the administrator's mailbox), and "owner"
// in an account's ACL is that account.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "mapi/imap/client.h"
#include "mapi/imap/decoders.h"
#include "tests/file_bytes.h"
#include "tests/mapi/imap/courier_server.h"
#include "tests/mapi/imap/cutting_proxy.h"
#include "tests/mapi/imap/imap_fixture.h"
#include "tests/needs.h"

namespace vnex::mapi::imap::test {
namespace {

namespace fs = std::filesystem;

const std::string kUser = "cjdoe", kPassword = "cjdoe pw \xc3\xa4", kAdmin = "cadmin", kAdminPassword = "cadmin-pw";
// An account named as a Unix account, whose SID an owner then gets.
const std::string kUnixUser = "nobody", kUnixPassword = "nobody-pw";

class ImapCourier : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Fixture* fx = TheFixture();
    if (!fx || !vnex::testing::CourierMissing().empty()) return;
    auto server = vnex::testing::CourierServer::Start(fx->dir / "courier", {{kUser, kPassword}, {kAdmin, kAdminPassword}, {kUnixUser, kUnixPassword}});
    if (!server.ok()) {
      gStartError = server.error().description;
      return;
    }
    gCourier = std::move(*server);
    // Each account logs on as itself: Courier has no administrator logon to
    // another mailbox.
    std::ofstream(fx->dir / "cfg/vnexchange/credentials", std::ios::app)
        << "127.0.0.1 " << kUser << " " << kPassword << "\n127.0.0.1 " << kAdmin << " " << kAdminPassword << "\n"
        << "127.0.0.1 " << kUnixUser << " " << kUnixPassword << "\n";
  }
  static void TearDownTestSuite() { gCourier.reset(); }

  void SetUp() override {
    fx = TheFixture();
    ASSERT_NE(fx, nullptr);
    VNEX_NEED(vnex::testing::CourierMissing().empty(), vnex::testing::CourierMissing());
    ASSERT_NE(gCourier, nullptr) << gStartError;
  }

  // STARTTLS with the server's certificate, as a real deployment is reached.
  static std::string Location(const std::string& extra = "") {
    return "//127.0.0.1:" + std::to_string(gCourier->port()) + ";cafile=" + gCourier->certificate().string() +
           ";timeout=10" + extra;
  }

  static std::unique_ptr<ImapClient> LogOn(const std::string& account, const std::string& password) {
    auto address = ParseAddress("imap", Location());
    EXPECT_TRUE(address.ok()) << (address.ok() ? "" : address.error().description);
    if (!address.ok()) return nullptr;
    auto c = ImapClient::Connect(*address, address->timeout);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().description);
    if (!c.ok()) return nullptr;
    auto logon = (*c)->Logon(account, Credential{account, password});
    EXPECT_TRUE(logon.ok()) << (logon.ok() ? "" : logon.error().description);
    return logon.ok() ? std::move(*c) : nullptr;
  }

  static void Run(ImapClient& c, const std::vector<CommandPiece>& command) {
    auto r = c.Run(command);
    ASSERT_TRUE(r.ok()) << command[0].text << ": " << r.error().description;
  }

  // UID -> whole message, of `mailbox`.
  static std::map<uint32_t, std::string> Messages(ImapClient& c, const std::string& mailbox) {
    std::map<uint32_t, std::string> out;
    EXPECT_TRUE(c.Run({CommandPiece{"EXAMINE "}, Quote(mailbox)}).ok());
    auto r = c.Run("UID FETCH 1:* (UID BODY.PEEK[])", [&](Response& u) -> Result<void> {
      if (u.name != "FETCH") return Ok();
      auto f = DecodeFetch(u);
      if (!f) return f.error();
      for (auto& [n, v] : f->sections) out[*f->uid] = v.text;
      return Ok();
    });
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().description);
    return out;
  }

  Fixture* fx = nullptr;
  static inline std::unique_ptr<vnex::testing::CourierServer> gCourier;
  static inline std::string gStartError;
};

const std::string kArger = "\xc3\x84rger";                 // Ärger
const std::string kJapan = "\xe6\x97\xa5\xe6\x9c\xac";     // 日本
const std::string kGruesse = "Gr\xc3\xbc\xc3\x9f" "e";     // Grüße

TEST_F(ImapCourier, FolderNamesMadeInModifiedUtf7OrInUtf8ComeOutInUtf8) {
  auto c = LogOn(kUser, kPassword);
  ASSERT_NE(c, nullptr);
  // Before ENABLE the server takes modified UTF-7; "&" is spelled "&-".
  for (const char* name : {"INBOX.Gr&APwA3w-e", "INBOX.R&-D"}) Run(*c, {CommandPiece{"CREATE "}, Quote(name)});
  auto enabled = c->Run("ENABLE UTF8=ACCEPT");
  ASSERT_TRUE(enabled.ok()) << enabled.error().description;
  // After it, UTF-8; "&AMk-" is then those five characters, not "\xc3\x89".
  for (const std::string& name : {"INBOX." + kArger, "INBOX." + kArger + "." + kJapan, std::string("INBOX.&AMk-")}) {
    Run(*c, {CommandPiece{"CREATE "}, Quote(name)});
  }

  auto stores = OpenImap(Location(), kUser);
  ASSERT_TRUE(stores.ok()) << stores.error().description;
  auto top = *(*(*stores)[0]->RootFolder())->Folders()->Item(1);
  // The personal name space ("INBOX.") is the store's top, as on Dovecot.
  std::vector<std::string> names;
  for (auto f : *top->Folders()) names.push_back(*(*f)->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"Inbox", "&AMk-", kGruesse, "R&D", kArger}));
  auto arger = ChildNamed(top, kArger);
  ASSERT_NE(arger, nullptr);
  EXPECT_NE(ChildNamed(arger, kJapan), nullptr);
}

// The message of the action: raw UTF-8 in its own header and in a part's.
std::string Utf8Message() {
  return "From: J\xc3\xb6rg M\xc3\xbcller <joerg@example.org>\r\nTo: \xc3\x85sa <asa@example.org>\r\n"
         "Subject: " + kGruesse + " aus K\xc3\xb6ln\r\nMessage-ID: <koeln@example.org>\r\n"
         "Date: Sat, 03 Oct 2026 10:00:00 +0200\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
         "Hallo J\xc3\xb6rg,\r\nzwei Dateien.\r\n"
         "--b1\r\nContent-Type: application/pdf; name=\"Bericht-M\xc3\xa4rz.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"Bericht-M\xc3\xa4rz.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n"
         "--b1\r\nContent-Type: application/octet-stream; name=\"one.bin\"\r\n"
         "Content-Disposition: attachment; filename=\"one.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "AAECAwQF\r\n--b1--\r\n";
}

std::string HeaderOf(const std::string& message) { return message.substr(0, message.find("\r\n\r\n") + 2); }

std::string PartOf(const std::string& message, const std::string& name) {
  size_t at = message.find("name=\"" + name + "\"");
  if (at == std::string::npos) return {};
  size_t begin = message.rfind("--b1\r\n", at);
  return message.substr(begin, message.find("\r\n--b1", at) - begin);
}

TEST_F(ImapCourier, AMessageWithUtf8HeadersIsRewrittenAsAUtf8LiteralByteForByteAndFoundAgain) {
  const std::string folder = "INBOX.K\xc3\xb6ln";
  const std::string original = Utf8Message();
  const std::string plain = "From: ann@example.org\r\nSubject: neighbour\r\nMessage-ID: <n@example.org>\r\n\r\nhi\r\n";
  auto c = LogOn(kUser, kPassword);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Run("ENABLE UTF8=ACCEPT").ok());
  Run(*c, {CommandPiece{"CREATE "}, Quote(folder)});
  Run(*c, {CommandPiece{"APPEND "}, Quote(folder), CommandPiece{" (\\Seen) UTF8 (~"},
           CommandPiece{original, true, -1, original.size()}, CommandPiece{")"}});
  Run(*c, {CommandPiece{"APPEND "}, Quote(folder), CommandPiece{" () "}, CommandPiece{plain, true, -1, plain.size()}});
  const auto before = Messages(*c, folder);
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(before.begin()->second, original);

  // The scan and the action go through a proxy that shows what we sent
  // (without TLS there, as on any loopback test; Courier then offers LOGIN).
  CuttingProxy proxy(gCourier->port(), 0, "", 0, false);
  const std::string location = "//127.0.0.1:" + std::to_string(proxy.port()) + ";tls=off;timeout=10";
  std::string id, neighbourId;
  std::map<std::string, std::string> keys;
  {
    auto stores = OpenImap(location, kUser);
    ASSERT_TRUE(stores.ok()) << stores.error().description;
    auto top = *(*(*stores)[0]->RootFolder())->Folders()->Item(1);
    auto koeln = ChildNamed(top, "K\xc3\xb6ln");
    ASSERT_NE(koeln, nullptr);
    auto messages = koeln->Messages();
    ASSERT_TRUE(messages.ok() && messages->Count() == 2);
    for (auto m : *messages) {
      if (*(*m)->Subject() == "neighbour") {
        neighbourId = *(*m)->Id();
        continue;
      }
      EXPECT_EQ(*(*m)->Subject(), kGruesse + " aus K\xc3\xb6ln");
      id = *(*m)->Id();
      for (auto a : *(*m)->Attachments()) keys[*(*a)->FileName()] = KeyOf(*a);
    }
  }
  ASSERT_EQ(keys.size(), 2u);
  ASSERT_EQ(keys.count("Bericht-M\xc3\xa4rz.pdf"), 1u);

  const fs::path out = fx->dir / "courier-out";
  fs::create_directories(out);
  auto moved = ActOnAttachment(location, kUser, id, keys["one.bin"], Action::Move, out / "one.bin");
  ASSERT_TRUE(moved.ok()) << moved.error().description;
  EXPECT_EQ(vnex::testing::FileBytes(out / "one.bin"), std::string("\0\1\2\3\4\5", 6));
  // The rewritten message went back as a UTF8 literal (a plain one of 8-bit
  // header bytes draws Courier's "does not appear to correctly implement
  // Unicode messages").
  EXPECT_NE(proxy.ClientBytes().find(" UTF8 (~{"), std::string::npos);

  const auto after = Messages(*c, folder);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after.begin()->second, plain);  // the neighbour, untouched under its UID
  const std::string& now = after.rbegin()->second;
  // Every header line as it was, byte for byte and in its order, with the
  // marker line added among them.
  std::string header = HeaderOf(now);
  const size_t marker = header.find("\r\nX-VnEx-Replaces: ");
  ASSERT_NE(marker, std::string::npos) << header;
  header.erase(marker, header.find("\r\n", marker + 2) - marker);
  EXPECT_EQ(header, HeaderOf(original));
  EXPECT_EQ(PartOf(now, "Bericht-M\xc3\xa4rz.pdf"), PartOf(original, "Bericht-M\xc3\xa4rz.pdf"));
  EXPECT_EQ(PartOf(now, "one.bin"), "");
  EXPECT_NE(now.find("[attachment \"one.bin\" deleted]"), std::string::npos);

  // The ids of the scan before still lead to both messages.
  auto stores = OpenImap(Location(), kUser);
  ASSERT_TRUE(stores.ok()) << stores.error().description;
  auto rewritten = (*stores)[0]->MessageById(id);
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().description;
  EXPECT_EQ(*(*rewritten)->Subject(), kGruesse + " aus K\xc3\xb6ln");
  auto atts = (*rewritten)->Attachments();
  ASSERT_TRUE(atts.ok() && atts->Count() == 1);
  EXPECT_EQ(KeyOf(*atts->Item(1)), keys["Bericht-M\xc3\xa4rz.pdf"]);
  auto neighbour = (*stores)[0]->MessageById(neighbourId);
  ASSERT_TRUE(neighbour.ok()) << neighbour.error().description;
  EXPECT_EQ(*(*neighbour)->Subject(), "neighbour");
}

// Courier takes SASL PLAIN with authorization identity cjdoe and
// authentication identity cadmin as cadmin's own logon, "OK" in cadmin's
// mailbox: a scan of cjdoe would read (and an action change) cadmin's mail.
TEST_F(ImapCourier, ALogonToAnotherAccountThroughTheAdministratorIsRefusedNotOpenedAsTheAdministrator) {
  auto admin = LogOn(kAdmin, kAdminPassword);
  ASSERT_NE(admin, nullptr);
  const std::string mine = "From: admin@example.org\r\nSubject: the administrator's own\r\n\r\nhi\r\n";
  Run(*admin, {CommandPiece{"APPEND INBOX () "}, CommandPiece{mine, true, -1, mine.size()}});
  {
    // What the server does with such a logon: cadmin's INBOX, not cjdoe's.
    auto address = ParseAddress("imap", Location());
    ASSERT_TRUE(address.ok());
    auto c = ImapClient::Connect(*address, address->timeout);
    ASSERT_TRUE(c.ok()) << c.error().description;
    auto r = (*c)->Run("AUTHENTICATE PLAIN " + Base64(kUser + '\0' + kAdmin + '\0' + kAdminPassword));
    ASSERT_TRUE(r.ok()) << r.error().description;
    EXPECT_EQ(Messages(**c, "INBOX").size(), 1u);
  }

  auto stores = OpenImap(Location(";admin=" + kAdmin), kUser);
  ASSERT_FALSE(stores.ok());
  EXPECT_NE(stores.error().description.find("ignores the authorization identity"), std::string::npos)
      << stores.error().description;
  // The account's own secret still opens its own mailbox.
  EXPECT_TRUE(OpenImap(Location(), kUser).ok());
}

// Courier's ACL names a mailbox's owner "owner" and other users "user=NAME":
// in an account's own mailbox the owner is that account.
TEST_F(ImapCourier, TheOwnerOfAnAccountsFoldersIsTheAccount) {
  auto c = LogOn(kUnixUser, kUnixPassword);
  ASSERT_NE(c, nullptr);
  Run(*c, {CommandPiece{"CREATE \"INBOX.Projekte\""}});
  auto acl = c->Run("GETACL \"INBOX.Projekte\"", [&](Response& u) -> Result<void> {
    if (u.name == "ACL") {
      EXPECT_EQ(u.data.size() > 1 ? u.data[1].Text() : "", "owner");
    }
    return Ok();
  });
  ASSERT_TRUE(acl.ok()) << acl.error().description;

  auto stores = OpenImap(Location(), kUnixUser);
  ASSERT_TRUE(stores.ok()) << stores.error().description;
  auto top = *(*(*stores)[0]->RootFolder())->Folders()->Item(1);
  const std::string nobody = std::string("\x01\x02\0\0\0\0\0\x16\x01\0\0\0\xfe\xff\0\0", 16);  // S-1-22-1-65534
  for (const char* name : {"Inbox", "Projekte"}) {
    auto folder = ChildNamed(top, name);
    ASSERT_NE(folder, nullptr) << name;
    EXPECT_EQ(OwnerSid(folder), nobody) << name;
  }
}

}  // namespace
}  // namespace vnex::mapi::imap::test
