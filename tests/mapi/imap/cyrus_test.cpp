// Against a real server with OBJECTID (a private Cyrus): folder and message
// ids carry the MAILBOXID the server gave each mailbox when it was made, a
// folder the server names in modified UTF-7 comes out in UTF-8, and its ids
// lead back to its mailbox and message.
#include <gtest/gtest.h>

#include <map>

#include "mapi/entry_id.h"
#include "mapi/imap/client.h"
#include "mapi/imap/imap_ids.h"
#include "mapi/mapi_utils.h"
#include "mapi/property_tags.h"
#include "tests/mapi/imap/cyrus_server.h"
#include "tests/mapi/imap/imap_fixture.h"
#include "tests/needs.h"

namespace vnex::mapi::imap::test {
namespace {

// The MAILBOXID of a "[MAILBOXID (id)]" response code; empty when none.
std::string MailboxIdOf(const Response& r) {
  if (r.code != "MAILBOXID" || r.codeArgs.empty()) return "";
  const Value& v = r.codeArgs[0];
  return v.IsList() && !v.items.empty() ? v.items[0].Text() : v.Text();
}

TEST(ImapCyrus, IdsCarryTheMailboxIdsAndAModifiedUtf7NameComesOutInUtf8) {
  Fixture* fx = TheFixture();
  ASSERT_NE(fx, nullptr);  // the credentials file for "admin"
  VNEX_NEED(!vnex::testing::CyrusRoot().empty(), "Cyrus IMAP (scripts/setup.sh unpacks it to /opt/vnex-peers/cyrus)");
  auto cyrus = vnex::testing::CyrusServer::Start(fx->dir / "cyrus");
  ASSERT_TRUE(cyrus.ok()) << cyrus.error().description;
  const std::string location = "//127.0.0.1:" + std::to_string((*cyrus)->port()) + ";tls=off;admin=admin;timeout=10";
  auto address = ParseAddress("imap", location);
  ASSERT_TRUE(address.ok()) << address.error().description;
  const Credential admin{"admin", "masterpw"};

  // jdoe's mailboxes, and the MAILBOXID Cyrus gave each.
  const std::string utf7 = "Gr&APwA3w-e", utf8 = "Gr\xc3\xbc\xc3\x9f" "e";
  std::map<std::string, std::string> made;  // server name -> MAILBOXID
  {
    auto c = ImapClient::Connect(*address, address->timeout);
    ASSERT_TRUE(c.ok()) << c.error().description;
    ASSERT_TRUE((*c)->Logon("admin", admin).ok());
    auto r = (*c)->Run("CREATE \"user/jdoe\"");
    ASSERT_TRUE(r.ok()) << r.error().description;
    made["INBOX"] = MailboxIdOf(*r);
  }
  const std::string message =
      "From: Ann <ann@example.org>\r\nSubject: hello\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
      "--b\r\nContent-Type: text/plain; name=\"Bericht.txt\"\r\nContent-Disposition: attachment; "
      "filename=\"Bericht.txt\"\r\n\r\nsome words\r\n--b--\r\n";
  {
    auto c = ImapClient::Connect(*address, address->timeout);
    ASSERT_TRUE(c.ok()) << c.error().description;
    ASSERT_TRUE((*c)->Logon("jdoe", admin).ok());
    for (const std::string& name : {std::string("Work"), utf7}) {
      auto r = (*c)->Run("CREATE \"" + name + "\"");
      ASSERT_TRUE(r.ok()) << r.error().description;
      made[name] = MailboxIdOf(*r);
    }
    auto r = (*c)->Run({CommandPiece{"APPEND \"" + utf7 + "\" (\\Seen) "}, CommandPiece{message, true, -1, message.size()}});
    ASSERT_TRUE(r.ok()) << r.error().description;
  }
  for (const auto& [name, id] : made) EXPECT_FALSE(id.empty()) << name;

  std::string messageId;
  {
    auto stores = OpenImap(location, "jdoe");
    ASSERT_TRUE(stores.ok()) << stores.error().description;
    auto top = *(*(*stores)[0]->RootFolder())->Folders()->Item(1);
    const std::map<std::string, std::string> shown = {{"Inbox", "INBOX"}, {"Work", "Work"}, {utf8, utf7}};
    for (const auto& [display, server] : shown) {
      SCOPED_TRACE(display);
      auto folder = ChildNamed(top, display);
      ASSERT_NE(folder, nullptr);
      auto key = DecodeImapKey(*EntryIdFromText(*folder->Id()));
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(key->folderKey, server);
      EXPECT_EQ(key->mailboxId, made[server]);
    }
    auto folder = ChildNamed(top, utf8);
    ASSERT_NE(folder, nullptr);
    MAPIUtils utils;
    auto count = utils.HrGetOneProp(*folder->MapiObject(), PR_CONTENT_COUNT);
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(count->AsI4(), 1);
    auto messages = folder->Messages();
    ASSERT_TRUE(messages.ok() && messages->Count() == 1);
    auto m = messages->Item(1);
    ASSERT_TRUE(m.ok()) << m.error().description;
    messageId = *(*m)->Id();
    auto key = DecodeImapKey(*EntryIdFromText(messageId));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->mailboxId, made[utf7]);
    auto atts = (*m)->Attachments();
    ASSERT_TRUE(atts.ok() && atts->Count() == 1);
    EXPECT_EQ(*(*atts->Item(1))->FileName(), "Bericht.txt");
  }
  // A new logon finds the message by its id, in the mailbox the UTF-8 name stands for.
  auto stores = OpenImap(location, "jdoe");
  ASSERT_TRUE(stores.ok()) << stores.error().description;
  auto m = (*stores)[0]->MessageById(messageId);
  ASSERT_TRUE(m.ok()) << m.error().description;
  EXPECT_EQ(*(*m)->Subject(), "hello");
}

}  // namespace
}  // namespace vnex::mapi::imap::test
