// Extensions the test program's Dovecot does not offer, against a scripted
// server that speaks just the parts the provider uses: MAILBOXID (RFC 8474)
// and names in UTF-8 (RFC 6855); and owners from ACLs resolved through a
// directory (a private slapd).
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "mapi/entry_id.h"
#include "mapi/imap/imap_ids.h"
#include "mapi/imap/imap_provider.h"
#include "mapi/mapi_utils.h"
#include "mapi/property_tags.h"
#include "tests/platform/ldap/slapd_server.h"
#include "tests/mapi/imap/imap_fixture.h"
#include "tests/needs.h"
#include "tests/mapi/imap/scripted_server.h"

namespace vnex::mapi::imap::test {
namespace {

// One connection per logon (the scripted servers serve one at a time), or
// the default.
std::string Location(int port, const std::string& connections = ";connections=1") {
  // In the test that relies on the default connections, timeout=2 is also what the 2500 ms sleep
  // has to outlast.
  return "//127.0.0.1:" + std::to_string(port) + ";tls=off;admin=admin;timeout=2" + connections;
}

// One mailbox "Work" with one message (UID 4) that has no attachments; the
// mailbox's name and MAILBOXID are what the test sets between logons.
struct ObjectIdServer {
  std::string name = "Work", mailboxId = "M1a";
  // Filled from LIST, not STATUS: with LIST-STATUS offered, a client can ask for the counts and
  // ids as part of the LIST command.
  std::vector<std::string> statusCommands;
  // Used for both the greeting and the CAPABILITY reply, so the client sees the same abilities
  // whichever one it goes by. OBJECTID is the one that announces mailbox ids.
  static constexpr const char* kCapabilities = "IMAP4rev1 AUTH=PLAIN SASL-IR LITERAL+ NAMESPACE OBJECTID LIST-STATUS";
  // Declared after the strings and the command list, so it is constructed once they exist and
  // destroyed before them; its callback reads them through `this`.
  ScriptedServer server{std::string("* OK [CAPABILITY ") + kCapabilities + "] hi\r\n",
                        [this](const std::string& tag, const std::string& command) { return Answer(tag, command); }};

  // Answers one command, told by how its text starts, with the untagged data followed by the
  // tagged OK. A command with no branch here gets a bare OK. Name and id are read anew for each
  // command, so a change made by the test shows in the next answer.
  std::string Answer(const std::string& tag, const std::string& command) {
    std::string ok = tag + " OK done\r\n";
    if (command.starts_with("AUTHENTICATE")) return ok;
    if (command.starts_with("CAPABILITY")) return std::string("* CAPABILITY ") + kCapabilities + "\r\n" + ok;
    if (command.starts_with("NAMESPACE")) return "* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n" + ok;
    if (command.starts_with("LIST")) {
      statusCommands.push_back(command);
      // The id of the test's mailbox is given just when the command asks for it, so a client that
      // never asks cannot learn it from the listing.
      std::string id = command.find("MAILBOXID") != std::string::npos ? " MAILBOXID (" + mailboxId + ")" : "";
      return "* LIST () \"/\" INBOX\r\n* STATUS INBOX (MESSAGES 0 UIDVALIDITY 9 MAILBOXID (Minbox))\r\n"
             "* LIST () \"/\" " + name + "\r\n* STATUS " + name + " (MESSAGES 1 UIDVALIDITY 9" + id + ")\r\n" + ok;
    }
    if (command.starts_with("EXAMINE") || command.starts_with("SELECT")) {
      // The mailbox name in the command is not looked at: whatever is opened has one message,
      // UIDVALIDITY 9 and the current MAILBOXID.
      return "* 1 EXISTS\r\n* OK [UIDVALIDITY 9] v\r\n* OK [MAILBOXID (" + mailboxId + ")] id\r\n" + ok;
    }
    if (command.starts_with("UID SEARCH")) return "* SEARCH 4\r\n" + ok;
    if (command.starts_with("UID FETCH 4 ")) {
      // The subject carries the mailbox's present name, "in Work" or "in Projects", so a test can
      // tell that the message was read after the rename. The structure is a single text part,
      // hence no attachments.
      return "* 1 FETCH (UID 4 FLAGS () RFC822.SIZE 20 INTERNALDATE \"02-Oct-2026 01:02:55 +0000\" ENVELOPE (NIL "
             "\"in " + name + "\" NIL NIL NIL NIL NIL NIL NIL NIL) BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" "
             "2 1 NIL NIL NIL NIL))\r\n" + ok;
    }
    return ok;
  }
};

TEST(ImapFakeServers, MailboxIdsFollowARenameAndTellARecreatedMailbox) {
  ASSERT_NE(TheFixture(), nullptr);  // the credentials file for "admin"
  ObjectIdServer fake;
  std::string messageId, folderId;
  {
    // Each logon lives in a block of its own, so its stores are released before the names change
    // and the next logon opens.
    auto stores = OpenImap(Location(fake.server.port()), "jdoe");
    ASSERT_TRUE(stores.ok()) << stores.error().description;
    // Item counts from 1. The root's first folder is the one that holds the mailboxes.
    auto top = *(*(*stores)[0]->RootFolder())->Folders()->Item(1);
    auto work = ChildNamed(top, "Work");
    ASSERT_NE(work, nullptr);
    folderId = *work->Id();
    // The id is decoded to see what it carries: the name and UIDVALIDITY as well as the MAILBOXID,
    // the last being what survives a rename.
    auto key = DecodeImapKey(*EntryIdFromText(folderId));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->mailboxId, "M1a");
    EXPECT_EQ(key->folderKey, "Work");
    EXPECT_EQ(key->uidValidity, 9u);
    auto messages = work->Messages();
    ASSERT_TRUE(messages.ok() && messages->Count() == 1);
    messageId = *(*messages->Item(1))->Id();
  }
  // Asked for, and never beside MESSAGES (Cyrus 3.6 garbles it then).
  bool askedForIds = false;
  for (const auto& command : fake.statusCommands) {
    // Listings without MAILBOXID are passed over; those may ask for MESSAGES.
    if (command.find("MAILBOXID") == std::string::npos) continue;
    askedForIds = true;
    EXPECT_EQ(command.find("MESSAGES"), std::string::npos) << command;
  }
  // Without this the loop above would also pass if no command had asked for ids.
  EXPECT_TRUE(askedForIds);

  // Renamed: same MAILBOXID and UIDVALIDITY under a new name; the old ids
  // still lead to the folder and the message.
  fake.name = "Projects";
  {
    auto stores = OpenImap(Location(fake.server.port()), "jdoe");
    ASSERT_TRUE(stores.ok()) << stores.error().description;
    auto top = *(*(*stores)[0]->RootFolder())->Folders()->Item(1);
    auto projects = ChildNamed(top, "Projects");
    ASSERT_NE(projects, nullptr);
    auto key = DecodeImapKey(*EntryIdFromText(*projects->Id()));
    EXPECT_EQ(key->mailboxId, "M1a");
    // The id was made while the mailbox was "Work", a name the server no longer lists, so the
    // lookup has to go by M1a.
    auto m = (*stores)[0]->MessageById(messageId);
    ASSERT_TRUE(m.ok()) << m.error().description;
    EXPECT_EQ(*(*m)->Subject(), "in Projects");
  }

  // Deleted and made again under the old name, with the old UIDVALIDITY by
  // chance: only the MAILBOXID tells it apart.
  fake.name = "Work";
  // Name "Work", UIDVALIDITY 9 and UID 4 all match the old message id again; M1a against M2b is
  // the one difference left. Without that check the old id would open a message of another
  // mailbox.
  fake.mailboxId = "M2b";
  {
    auto stores = OpenImap(Location(fake.server.port()), "jdoe");
    ASSERT_TRUE(stores.ok()) << stores.error().description;
    auto top = *(*(*stores)[0]->RootFolder())->Folders()->Item(1);
    auto work = ChildNamed(top, "Work");
    ASSERT_NE(work, nullptr);
    EXPECT_NE(*work->Id(), folderId);
    auto m = (*stores)[0]->MessageById(messageId);
    ASSERT_FALSE(m.ok());
    // The wording is checked so that a failure for some other reason, such as a lost connection,
    // does not count as a pass.
    EXPECT_NE(m.error().description.find("recreated"), std::string::npos) << m.error().description;
  }
}

// Two messages of different structure in "Work" (UIDs 4 and 5), so their
// attachment parts are fetched by two commands. The server takes one
// connection at a time: a second connection of the logon is never greeted.
struct TwoShapesServer {
  static constexpr const char* kCapabilities = "IMAP4rev1 AUTH=PLAIN SASL-IR LITERAL+ NAMESPACE LIST-STATUS";
  // Keyed by "<uid> <section>", as the UID FETCH branch builds it. The bodies are as sent, with
  // their line end: "AAECAw==" and CRLF is 10 bytes, the size the structure states, and decodes to
  // 4.
  std::map<std::string, std::string> parts = {
      {"4 2.MIME", "Content-Type: application/octet-stream; name=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"},
      {"4 2", "AAECAw==\r\n"},
      {"5 2.MIME", "Content-Type: text/plain; name=\"b.txt\"\r\nContent-Disposition: attachment; filename=\"b.txt\"\r\n\r\n"},
      {"5 2", "abc\r\n"},
      {"5 3.MIME", "Content-Type: application/pdf; name=\"c.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"},
      {"5 3", "AAECAwQF\r\n"}};
  ScriptedServer server{std::string("* OK [CAPABILITY ") + kCapabilities + "] hi\r\n",
                        [this](const std::string& tag, const std::string& command) { return Answer(tag, command); }};

  std::string Answer(const std::string& tag, const std::string& command) {
    std::string ok = tag + " OK done\r\n";
    if (command.starts_with("CAPABILITY")) return std::string("* CAPABILITY ") + kCapabilities + "\r\n" + ok;
    if (command.starts_with("NAMESPACE")) return "* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n" + ok;
    if (command.starts_with("LIST")) {
      return "* LIST () \"/\" INBOX\r\n* STATUS INBOX (MESSAGES 0 UIDVALIDITY 9)\r\n"
             "* LIST () \"/\" Work\r\n* STATUS Work (MESSAGES 2 UIDVALIDITY 9)\r\n" + ok;
    }
    if (command.starts_with("EXAMINE") || command.starts_with("SELECT")) return "* 2 EXISTS\r\n* OK [UIDVALIDITY 9] v\r\n" + ok;
    if (command.starts_with("UID SEARCH")) return "* SEARCH 4 5\r\n" + ok;
    // Matches the listing of both messages as one range. A set written otherwise, such as "4,5",
    // would get a bare OK and no messages.
    if (command.starts_with("UID FETCH 4:5 ")) {
      const std::string text = "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 5 1 NIL NIL NIL NIL)";
      // Sequence number and UID are passed apart because they differ here: UID 4 is message 1 and
      // UID 5 is message 2. The body is the run of parts; the multipart's own ending is added
      // after it.
      auto listing = [](int seq, int uid, const std::string& body) {
        return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) +
               " FLAGS () RFC822.SIZE 400 INTERNALDATE \"02-Oct-2026 01:02:55 +0000\" ENVELOPE (NIL \"m\" NIL NIL NIL "
               "NIL NIL NIL NIL NIL) BODYSTRUCTURE (" + body + " \"mixed\" (\"boundary\" \"b\") NIL NIL NIL))\r\n";
      };
      // Message 4 has its attachment at section 2, message 5 has two at sections 2 and 3. That
      // difference is what keeps one fetch from serving both.
      return listing(1, 4, text + "(\"application\" \"octet-stream\" (\"name\" \"a.bin\") NIL NIL \"base64\" 10 NIL NIL NIL NIL)") +
             listing(2, 5, text + "(\"text\" \"plain\" (\"name\" \"b.txt\") NIL NIL \"7bit\" 5 1 NIL (\"attachment\" "
                               "(\"filename\" \"b.txt\")) NIL NIL)(\"application\" \"pdf\" (\"name\" \"c.pdf\") NIL NIL "
                               "\"base64\" 10 NIL NIL NIL NIL)") + ok;
    }
    if (command.starts_with("UID FETCH 4 ") || command.starts_with("UID FETCH 5 ")) {
      // "UID FETCH " is 10 characters, so the character at 10 is the UID, which works because both
      // UIDs have one digit.
      std::string uid = command.substr(10, 1), answer = "* " + std::to_string(uid == "4" ? 1 : 2) + " FETCH (UID " + uid;
      // Walks through every section the command names and puts them all into one FETCH answer.
      // "BODY.PEEK[" is 10 characters too, so "BODY.PEEK[2.MIME]" yields "2.MIME". The section is
      // echoed without PEEK, as IMAP replies do.
      for (size_t at = command.find("BODY.PEEK["); at != std::string::npos; at = command.find("BODY.PEEK[", at + 1)) {
        std::string section = command.substr(at + 10, command.find(']', at) - at - 10);
        // A section not in the table gets an empty entry, and so is answered as a literal of
        // length 0.
        const std::string& bytes = parts[uid + " " + section];
        answer += " BODY[" + section + "] {" + std::to_string(bytes.size()) + "}\r\n" + bytes;
      }
      return answer + ")\r\n" + ok;
    }
    return ok;
  }
};

TEST(ImapFakeServers, PartsComeThroughTheOneConnectionWhenASecondIsNotGreeted) {
  ASSERT_NE(TheFixture(), nullptr);  // the credentials file for "admin"
  TwoShapesServer fake;
  // The empty argument leaves out the connections option, so the logon may try a second
  // connection, which this server never greets.
  auto stores = OpenImap(Location(fake.server.port(), ""), "jdoe");
  ASSERT_TRUE(stores.ok()) << stores.error().description;
  auto work = ChildNamed(*(*(*stores)[0]->RootFolder())->Folders()->Item(1), "Work");
  ASSERT_NE(work, nullptr);
  // Twice: while the second connection is still awaited, and after it failed.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    if (pass == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past its wait for a greeting
    auto messages = work->Messages();
    ASSERT_TRUE(messages.ok() && messages->Count() == 2);
    std::vector<std::pair<std::string, int32_t>> seen;
    for (auto m : *messages) {
      ASSERT_TRUE(m.ok()) << m.error().description;
      auto atts = (*m)->Attachments();
      ASSERT_TRUE(atts.ok()) << atts.error().description;
      for (auto a : *atts) {
        ASSERT_TRUE(a.ok());
        seen.emplace_back(*(*a)->FileName(), *(*a)->Size());
      }
    }
    // Compared in order, by message and then by attachment. The base64 parts count decoded, 4 and
    // 6 bytes; "b.txt" is 5 bytes as sent and is expected as 4.
    std::vector<std::pair<std::string, int32_t>> expected = {{"a.bin", 4}, {"b.txt", 4}, {"c.pdf", 6}};
    EXPECT_EQ(seen, expected);
  }
}

TEST(ImapFakeServers, IdsWithoutAMailboxIdAreUnchangedAndBadOnesRefused) {
  ImapKey plain{ImapKey::Kind::Folder, StoreKind::Mailbox, "jdoe", "Work", 9, 0, {}};
  auto bytes = EncodeImapKey(plain);
  ImapKey with = plain;
  with.mailboxId = "M1a";
  auto withBytes = EncodeImapKey(with);
  // The id without one is a prefix of the id with one: ids made before stay valid.
  ASSERT_LT(bytes.size(), withBytes.size());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), withBytes.begin()));
  EXPECT_EQ(DecodeImapKey(withBytes)->mailboxId, "M1a");
  EXPECT_TRUE(DecodeImapKey(bytes)->mailboxId.empty());
  ImapKey bad = plain;
  bad.mailboxId = "M 1";  // not an objectid
  // The encoder takes the bad id as it is; the refusal is the decoder's. A space is outside the
  // characters RFC 8474 allows in an objectid.
  EXPECT_FALSE(DecodeImapKey(EncodeImapKey(bad)).has_value());
  auto trailing = withBytes;
  // One byte past a complete id is enough for refusal, so the decoder has to account for the whole
  // input.
  trailing.push_back(0);
  EXPECT_FALSE(DecodeImapKey(trailing).has_value());
}

// With UTF8=ACCEPT enabled the names come in UTF-8, where "&" is itself;
// without it the same folders come in modified UTF-7.
TEST(ImapFakeServers, NamesInUtf8WhereTheServerTakesItElseModifiedUtf7) {
  ASSERT_NE(TheFixture(), nullptr);
  // Both cases list the same three folders. In modified UTF-7 "&" is written "&-", and a character
  // outside ASCII is its UTF-16 in base64 between "&" and "-": U+00C9 becomes "&AMk-".
  struct Case {
    bool utf8;
    std::vector<std::string> listed;
  } cases[] = {{true, {"R&D", "\xc3\x89t\xc3\xa9 2025", "caf\xc3\xa9/&AMk-"}},
               {false, {"R&-D", "&AMk-t&AOk- 2025", "caf&AOk-/&-AMk-"}}};
  for (const auto& c : cases) {
    // ENABLE is offered in both cases, so the choice of encoding has to follow UTF8=ACCEPT and not
    // the mere presence of ENABLE.
    const std::string caps = std::string("IMAP4rev1 AUTH=PLAIN SASL-IR LITERAL+ NAMESPACE ENABLE") + (c.utf8 ? " UTF8=ACCEPT" : "");
    ScriptedServer server("* OK [CAPABILITY " + caps + "] hi\r\n", [&](const std::string& tag, const std::string& command) {
      std::string ok = tag + " OK done\r\n";
      if (command.starts_with("CAPABILITY")) return "* CAPABILITY " + caps + "\r\n" + ok;
      if (command.starts_with("ENABLE")) return "* ENABLED UTF8=ACCEPT\r\n" + ok;
      if (command.starts_with("NAMESPACE")) return "* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n" + ok;
      if (command.starts_with("LIST")) {
        std::string out = "* LIST () \"/\" INBOX\r\n";
        for (const auto& name : c.listed) out += "* LIST () \"/\" \"" + name + "\"\r\n";
        return out + ok;
      }
      // The folders must still appear in the tree when their counts are refused.
      if (command.starts_with("STATUS")) return tag + " NO no counts here\r\n";  // counts are not what this is about
      return ok;
    });
    auto stores = OpenImap(Location(server.port()), "jdoe");
    ASSERT_TRUE(stores.ok()) << stores.error().description;
    auto top = *(*(*stores)[0]->RootFolder())->Folders()->Item(1);
    EXPECT_NE(ChildNamed(top, "R&D"), nullptr) << c.utf8;
    EXPECT_NE(ChildNamed(top, "\xc3\x89t\xc3\xa9 2025"), nullptr) << c.utf8;
    // The server lists just the child below this name, so the parent has to be made from the path.
    auto cafe = ChildNamed(top, "caf\xc3\xa9");
    ASSERT_NE(cafe, nullptr) << c.utf8;
    // In UTF-8 "&AMk-" is just that text; in modified UTF-7 "&-AMk-" is.
    EXPECT_NE(ChildNamed(cafe, "&AMk-"), nullptr) << c.utf8;
    bool enabled = false;
    // Compared whole, so the command must be sent in exactly this form where it is offered, and
    // must not be sent where it is not.
    for (const auto& command : server.Commands()) enabled = enabled || command == "ENABLE UTF8=ACCEPT";
    EXPECT_EQ(enabled, c.utf8);
  }
}

// Decodes base64 by collecting 6 bits per character and giving out a byte whenever 8 are there.
// Characters outside the alphabet, padding included, are skipped, and leftover bits at the end are
// dropped.
std::string Base64Decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    size_t v = alphabet.find(c);
    if (v == std::string::npos) continue;
    bits = bits << 6 | static_cast<uint32_t>(v);
    // With "TWFu", T and W make 12 bits: the top 8 give "M" and 4 stay. F makes 10, giving "a"
    // with 2 left, and u makes 8, giving "n". Bits already given out remain in `bits`, and the
    // mask cuts them off.
    if ((count += 6) >= 8) out += static_cast<char>(bits >> (count -= 8) & 0xFF);
  }
  return out;
}

// The owner is the identifier with the administer right: its directory
// SID where the server's entry names a directory that holds it, else its
// Unix SID, else none.
TEST(ImapFakeServers, OwnersFromAclsThroughTheDirectoryOrTheUnixAccounts) {
  ASSERT_NE(TheFixture(), nullptr);
  auto slapd = vnex::testing::SlapdServer::Start();
  VNEX_NEED(slapd.ok(), "slapd (" + (slapd.ok() ? std::string() : slapd.error().description) + ")");
  // Each value is a run of identifier and rights pairs; "a" is the administer right. In Team it is
  // held by "anyone", which is no single account, by "-bob", where the minus marks rights taken
  // away, and by a name that must not exist on the test machine. The map's sorting lists INBOX
  // first.
  const std::map<std::string, std::string> acls = {
      {"INBOX", "jdoe lr alice lrswipkxtea anyone lr"},  // alice: CORP\\alice in the directory
      {"Shared", "root lrswipkxtea"},                     // no directory account; uid 0
      {"Team", "anyone lra -bob a nosuchuser lra"},        // nobody we can name
  };
  ScriptedServer server("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR LITERAL+ NAMESPACE ACL] hi\r\n",
                        [&](const std::string& tag, const std::string& command) -> std::string {
                          std::string ok = tag + " OK done\r\n";
                          if (command.starts_with("CAPABILITY")) {
                            return "* CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR LITERAL+ NAMESPACE ACL\r\n" + ok;
                          }
                          if (command.starts_with("NAMESPACE")) return "* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n" + ok;
                          if (command.starts_with("LIST")) {
                            std::string out;
                            for (const auto& [name, acl] : acls) out += "* LIST () \"/\" " + name + "\r\n";
                            return out + ok;
                          }
                          if (command.starts_with("STATUS")) return tag + " NO no counts here\r\n";
                          if (command.starts_with("GETACL ")) {
                            // Cuts the 8 characters up to the opening quote and the closing one:
                            // GETACL "Team" is 13 characters, so 4 remain from position 8. This
                            // relies on the client quoting the name.
                            std::string name = command.substr(8, command.size() - 9);  // GETACL "name"
                            auto it = acls.find(name);
                            if (it == acls.end()) return tag + " NO [NONEXISTENT] no\r\n";
                            return "* ACL \"" + name + "\" " + it->second + "\r\n" + ok;
                          }
                          return ok;
                        });
  const std::string alice = Base64Decode("AQUAAAAAAAUVAAAA3PTcO4M9K0aCi6YoUQQAAA==");
  // The length is given because the value holds zero bytes; without it the string would end at the
  // first one.
  const std::string root = std::string("\x01\x02\0\0\0\0\0\x16\x01\0\0\0\0\0\0\0", 16);  // S-1-22-1-0
  // Root's owner is the same in both cases, since the directory has no account for it and the Unix
  // accounts do.
  struct Case {
    std::string directory;
    std::string inbox, shared;
  } cases[] = {{(*slapd)->uri(), alice, root}, {"", "", root}};
  for (const auto& c : cases) {
    // Opened through the provider itself, as this call takes the directory's address along with
    // the mailbox.
    auto stores = CreateImapProvider()->OpenMailboxWithDirectory(Location(server.port()), "jdoe", "IMAP1", c.directory);
    ASSERT_TRUE(stores.ok()) << stores.error().description;
    auto top = *(*(*stores)[0]->RootFolder())->Folders()->Item(1);
    auto inbox = *(*top->Folders()).Item(1);
    // Makes sure that the first folder is the inbox before its owner is compared; the server's
    // INBOX is shown as "Inbox".
    ASSERT_EQ(*inbox->Name(), "Inbox");
    EXPECT_EQ(OwnerSid(inbox), c.inbox) << c.directory;
    EXPECT_EQ(OwnerSid(ChildNamed(top, "Shared")), c.shared) << c.directory;
    EXPECT_EQ(OwnerSid(ChildNamed(top, "Team")), "") << c.directory;
  }
}

}  // namespace
}  // namespace vnex::mapi::imap::test
