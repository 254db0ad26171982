// The Gmail parts of the actions, against a scripted server that keeps
// messages as Gmail does (once, in [Gmail]/All Mail, shown in a mailbox per
// label; an EXPUNGE from a label's mailbox only takes the label off) and
// speaks the X-GM-EXT-1 items the provider uses: X-GM-MSGID, X-GM-LABELS in
// FETCH and STORE, and SEARCH X-GM-MSGID. It is no Gmail: only what that
// server is known to do is scripted here.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "mapi/imap/imap_objects.h"
#include "tests/mapi/imap/imap_fixture.h"
#include "tests/mapi/imap/scripted_server.h"

namespace vnex::mapi::imap::test {
namespace {

const char* kAllMail = "[Gmail]/All Mail";

std::string Message(const std::string& subject) {
  return "From: Ann <ann@example.org>\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject.substr(subject.size() - 1) +
         "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nhi\r\n"
         "--b\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\nContent-Disposition: attachment; "
         "filename=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\nAAEC\r\n--b--\r\n";
}

std::string Literal(const std::string& s) { return "{" + std::to_string(s.size()) + "}\r\n" + s; }

struct Stored {
  uint64_t msgid = 0;
  std::set<std::string> labels;
  std::string bytes, subject;
  uint32_t inboxUid = 0, allUid = 0;
  bool inboxDeleted = false, allDeleted = false;
};

class FakeGmail {
 public:
  FakeGmail() {
    mMessages.push_back({1001, {"\\Inbox", "\\Important", "Work Stuff"}, Message("Gr\xc3\xbc\xc3\x9f" "e A"), "Gr\xc3\xbc\xc3\x9f" "e A", 5, 50});
    mMessages.push_back({1002, {"\\Inbox", "Receipts"}, Message("Gr\xc3\xbc\xc3\x9f" "e B"), "Gr\xc3\xbc\xc3\x9f" "e B", 6, 51});
  }
  int port() { return mServer.port(); }
  std::vector<std::string> Commands() { return mServer.Commands(); }
  const Stored* ByMsgid(uint64_t id) const {
    for (const auto& m : mMessages) {
      if (m.msgid == id) return &m;
    }
    return nullptr;
  }
  // The copy that replaced message `msgid`, by the header the rewrite left.
  const Stored* ReplacementOf(uint64_t msgid) const {
    const Stored* old = ByMsgid(msgid);
    for (const auto& m : mMessages) {
      if (old && m.bytes.find("X-VnEx-Replaces: 1." + std::to_string(old->inboxUid)) != std::string::npos) return &m;
    }
    return nullptr;
  }
  const std::vector<Stored>& messages() const { return mMessages; }

 private:
  static constexpr const char* kCapabilities =
      "IMAP4rev1 AUTH=PLAIN SASL-IR LITERAL+ NAMESPACE UIDPLUS ENABLE UTF8=ACCEPT X-GM-EXT-1";
  bool InAll() const { return mSelected == kAllMail; }
  uint32_t& UidOf(Stored& m) { return InAll() ? m.allUid : m.inboxUid; }
  std::vector<Stored*> Visible() {
    std::vector<Stored*> out;
    for (auto& m : mMessages) {
      if (UidOf(m)) out.push_back(&m);
    }
    return out;
  }
  static std::string Quoted(const std::string& text) {
    size_t open = text.find('"'), close = text.find('"', open + 1);
    return open == std::string::npos ? text : text.substr(open + 1, close - open - 1);
  }
  std::string Fetch(Stored& m, size_t seq, const std::string& items) {
    std::string out = "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(UidOf(m));
    if (items.find("BODYSTRUCTURE") != std::string::npos) {
      bool whole = m.bytes.find("AAEC") != std::string::npos;
      out += " FLAGS (\\Seen) RFC822.SIZE " + std::to_string(m.bytes.size()) +
             " INTERNALDATE \"02-Oct-2026 01:02:55 +0000\" ENVELOPE (NIL \"" + m.subject +
             "\" NIL NIL NIL NIL NIL NIL NIL NIL) BODYSTRUCTURE " +
             (whole ? "((\"text\" \"plain\" (\"charset\" \"UTF-8\") NIL NIL \"7bit\" 2 1 NIL NIL NIL NIL)(\"application\" "
                      "\"octet-stream\" (\"name\" \"a.bin\") NIL NIL \"base64\" 4 NIL (\"attachment\" (\"filename\" "
                      "\"a.bin\")) NIL NIL) \"mixed\" (\"boundary\" \"b\") NIL NIL NIL)"
                    : "(\"text\" \"plain\" (\"charset\" \"UTF-8\") NIL NIL \"7bit\" 2 1 NIL NIL NIL NIL)");
    }
    if (items.find("2.MIME") != std::string::npos) {
      out += " BODY[2.MIME] " + Literal("Content-Type: application/octet-stream; name=\"a.bin\"\r\nContent-Disposition: "
                                        "attachment; filename=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n") +
             " BODY[2] {4}\r\nAAEC";
    }
    if (items.find("BODY.PEEK[]") != std::string::npos) out += " BODY[] " + Literal(m.bytes);
    if (items.find("X-GM-MSGID") != std::string::npos) {
      out += " X-GM-MSGID " + std::to_string(m.msgid) + " X-GM-LABELS (";
      bool first = true;
      for (const auto& l : m.labels) {
        out += (first ? "" : " ") + (l[0] == '\\' ? l : "\"" + l + "\"");
        first = false;
      }
      out += ")";
    }
    if (items.find("HEADER.FIELDS (X-VnEx-Replaces)") != std::string::npos) {
      size_t at = m.bytes.find("X-VnEx-Replaces:");
      std::string field = at == std::string::npos ? "" : m.bytes.substr(at, m.bytes.find("\r\n", at) + 2 - at);
      out += " BODY[HEADER.FIELDS (X-VNEX-REPLACES)] " + Literal(field + "\r\n");
    }
    return out + ")\r\n";
  }
  std::string Answer(const std::string& tag, const std::string& command) {
    const std::string ok = tag + " OK done\r\n";
    auto uidArg = [&](size_t from) { return static_cast<uint32_t>(std::stoul(command.substr(from))); };
    if (command.starts_with("CAPABILITY")) return std::string("* CAPABILITY ") + kCapabilities + "\r\n" + ok;
    if (command.starts_with("ENABLE")) return "* ENABLED UTF8=ACCEPT\r\n" + ok;
    if (command.starts_with("NAMESPACE")) return "* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n" + ok;
    if (command.starts_with("LIST")) {
      return "* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n* LIST (\\HasChildren \\Noselect) \"/\" \"[Gmail]\"\r\n"
             "* LIST (\\All \\HasNoChildren) \"/\" \"" + std::string(kAllMail) + "\"\r\n" + ok;
    }
    if (command.starts_with("STATUS")) {
      std::string name = Quoted(command);
      size_t n = 0;
      for (const auto& m : mMessages) n += name == kAllMail ? m.allUid != 0 : m.inboxUid != 0;
      return "* STATUS \"" + name + "\" (MESSAGES " + std::to_string(n) + " UIDVALIDITY " +
             (name == kAllMail ? "11" : "1") + ")\r\n" + ok;
    }
    if (command.starts_with("SELECT") || command.starts_with("EXAMINE")) {
      mSelected = Quoted(command);
      return "* " + std::to_string(Visible().size()) + " EXISTS\r\n* OK [UIDVALIDITY " + (InAll() ? "11" : "1") +
             "] v\r\n" + ok;
    }
    if (command.starts_with("UID SEARCH")) {
      std::string hits;
      for (Stored* m : Visible()) {
        bool hit = command == "UID SEARCH ALL";
        if (command.starts_with("UID SEARCH X-GM-MSGID ")) hit = std::to_string(m->msgid) == command.substr(22);
        if (command.starts_with("UID SEARCH HEADER X-VnEx-Replaces ")) {
          hit = m->bytes.find("X-VnEx-Replaces: " + Quoted(command)) != std::string::npos;
        }
        if (hit) hits += " " + std::to_string(UidOf(*m));
      }
      return "* SEARCH" + hits + "\r\n" + ok;
    }
    if (command.starts_with("UID FETCH ")) {
      std::string set = command.substr(10, command.find(' ', 10) - 10), items = command.substr(10 + set.size());
      std::set<uint32_t> uids;
      for (size_t at = 0; at < set.size();) {
        size_t comma = std::min(set.find(',', at), set.size());
        std::string range = set.substr(at, comma - at);
        size_t colon = range.find(':');
        uint32_t lo = static_cast<uint32_t>(std::stoul(range)), hi = colon == std::string::npos ? lo : static_cast<uint32_t>(std::stoul(range.substr(colon + 1)));
        for (uint32_t u = lo; u <= hi; ++u) uids.insert(u);
        at = comma + 1;
      }
      std::string out;
      auto visible = Visible();
      for (size_t i = 0; i < visible.size(); ++i) {
        if (uids.count(UidOf(*visible[i]))) out += Fetch(*visible[i], i + 1, items);
      }
      return out + ok;
    }
    if (command.starts_with("UID STORE ")) {
      uint32_t uid = uidArg(10);
      for (Stored* m : Visible()) {
        if (UidOf(*m) != uid) continue;
        if (command.find("+FLAGS.SILENT (\\Deleted)") != std::string::npos) (InAll() ? m->allDeleted : m->inboxDeleted) = true;
        if (size_t at = command.find("+X-GM-LABELS ("); at != std::string::npos) {
          std::string list = command.substr(at + 14, command.rfind(')') - at - 14);
          for (size_t p = 0; p < list.size();) {
            if (list[p] == ' ') { ++p; continue; }
            size_t end = list[p] == '"' ? list.find('"', p + 1) + 1 : std::min(list.find(' ', p), list.size());
            std::string label = list.substr(p, end - p);
            m->labels.insert(label[0] == '"' ? label.substr(1, label.size() - 2) : label);
            p = end;
          }
        }
      }
      return ok;
    }
    if (command.starts_with("UID EXPUNGE ")) {
      uint32_t uid = uidArg(12);
      for (auto it = mMessages.begin(); it != mMessages.end(); ++it) {
        if (UidOf(*it) != uid || !(InAll() ? it->allDeleted : it->inboxDeleted)) continue;
        if (InAll()) {
          mMessages.erase(it);  // gone from every label
        } else {
          it->inboxUid = 0;  // only the label goes
          it->labels.erase("\\Inbox");
        }
        break;
      }
      return ok;
    }
    if (command.starts_with("APPEND ")) {
      Stored m;
      m.msgid = mNextMsgid++;
      m.labels = {"\\Inbox"};
      m.bytes = mServer.LastLiteral();
      size_t s = m.bytes.find("Subject: ");
      m.subject = m.bytes.substr(s + 9, m.bytes.find("\r\n", s) - s - 9);
      m.inboxUid = mNextInbox++;
      m.allUid = mNextAll++;
      mMessages.push_back(m);
      return tag + " OK [APPENDUID 1 " + std::to_string(m.inboxUid) + "] appended\r\n";
    }
    return ok;
  }

  std::vector<Stored> mMessages;
  std::string mSelected;
  uint32_t mNextInbox = 7, mNextAll = 52;
  uint64_t mNextMsgid = 2001;
  ScriptedServer mServer{std::string("* OK [CAPABILITY ") + kCapabilities + "] Gimap ready\r\n",
                         [this](const std::string& tag, const std::string& command) { return Answer(tag, command); }};
};

// One connection per logon: the fake serves one connection at a time.
std::string Location(int port) {
  return "//127.0.0.1:" + std::to_string(port) + ";tls=off;admin=admin;timeout=2;connections=1";
}

// Deletes the attachment of the message with `subject` in INBOX with a note, as Files.Copy does.
Result<void> DeleteAttachment(int port, const std::string& subject) {
  auto stores = OpenImap(Location(port), "jdoe");
  if (!stores) return stores.error();
  auto top = (*(*stores)[0]->RootFolder())->Folders()->Item(1);
  auto inbox = (*(*top)->Folders()).Item(1);
  auto messages = (*inbox)->Messages();
  if (!messages) return messages.error();
  for (auto m : *messages) {
    if (!m || *(*m)->Subject() != subject) continue;
    auto list = (*m)->Attachments();
    if (!list) return list.error();
    auto a = list->Item(1);
    if (!a) return a.error();
    if (auto d = (*a)->Delete(); !d) return d;
    if (auto t = (*m)->SetText(*(*m)->Text() + " [attachment \"a.bin\" deleted]"); !t) return t;
    return (*m)->Save();
  }
  return MakeError("no message " + subject);
}

bool gDie = false;
void DieAfterAppend() {
  if (gDie) ::_exit(0);
}

TEST(ImapGmailFake, TheOldCopyGoesFromAllMailAndTheNewOneKeepsItsLabels) {
  ASSERT_NE(TheFixture(), nullptr);  // the credentials file and the state folder
  FakeGmail gmail;
  const std::string a = "Gr\xc3\xbc\xc3\x9f" "e A", b = "Gr\xc3\xbc\xc3\x9f" "e B";

  auto done = DeleteAttachment(gmail.port(), a);
  ASSERT_TRUE(done.ok()) << done.error().description;
  // An expunge in INBOX alone would have left it in All Mail, labels and all.
  EXPECT_EQ(gmail.ByMsgid(1001), nullptr);
  ASSERT_EQ(gmail.messages().size(), 2u);
  const Stored& fresh = gmail.messages().back();
  EXPECT_NE(fresh.bytes.find("X-VnEx-Replaces: 1.5\r\n"), std::string::npos);
  EXPECT_NE(fresh.bytes.find("[attachment \"a.bin\" deleted]"), std::string::npos);
  EXPECT_EQ(fresh.bytes.find("AAEC"), std::string::npos);
  EXPECT_EQ(fresh.labels, (std::set<std::string>{"\\Inbox", "\\Important", "Work Stuff"}));
  // The other message is as it was.
  ASSERT_NE(gmail.ByMsgid(1002), nullptr);
  EXPECT_EQ(gmail.ByMsgid(1002)->labels, (std::set<std::string>{"\\Inbox", "Receipts"}));
  EXPECT_EQ(gmail.ByMsgid(1002)->bytes, Message(b));
  // The header holds UTF-8: the APPEND carried it as UTF8 data.
  bool utf8Append = false;
  for (const auto& c : gmail.Commands()) utf8Append = utf8Append || (c.starts_with("APPEND") && c.find(" UTF8 (~{") != std::string::npos);
  EXPECT_TRUE(utf8Append);

  // Killed between the APPEND and the delete: both copies stay; the next
  // logon puts the labels on the new one and deletes the old one in All Mail.
  SetAfterAppendHookForTests(&DieAfterAppend);
  pid_t pid = ::fork();
  if (pid == 0) {
    gDie = true;
    (void)DeleteAttachment(gmail.port(), b);
    ::_exit(3);  // the hook did not run
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  SetAfterAppendHookForTests(nullptr);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_NE(gmail.ByMsgid(1002), nullptr);
  const Stored* pending = gmail.ReplacementOf(1002);
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending->labels, (std::set<std::string>{"\\Inbox"}));

  auto stores = OpenImap(Location(gmail.port()), "jdoe");
  ASSERT_TRUE(stores.ok()) << stores.error().description;
  stores->clear();
  EXPECT_EQ(gmail.ByMsgid(1002), nullptr);
  ASSERT_EQ(gmail.messages().size(), 2u);
  EXPECT_EQ(gmail.messages().back().labels, (std::set<std::string>{"\\Inbox", "Receipts"}));
  EXPECT_NE(gmail.messages().back().bytes.find("X-VnEx-Replaces: 1.6\r\n"), std::string::npos);
}

}  // namespace
}  // namespace vnex::mapi::imap::test
