// The Gmail parts of the actions, against a scripted server that keeps
// messages as Gmail does (once, in [Gmail]/All Mail, shown in a mailbox per
// label; an EXPUNGE from a label's mailbox only takes the label off) and
// speaks the X-GM-EXT-1 items the provider uses: X-GM-MSGID, X-GM-LABELS in
// FETCH and STORE, and SEARCH X-GM-MSGID. It is no Gmail: only what that
// server is known to do is scripted here.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <functional>
#include <set>

#include "mapi/imap/imap_objects.h"
#include "mapi/mapi_utils.h"
#include "mapi/property_tags.h"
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
  std::map<std::string, uint32_t> uids;  // by mailbox
  std::set<std::string> deleted;         // mailboxes where it has \Deleted
  uint32_t Uid(const std::string& mailbox) const {
    auto it = uids.find(mailbox);
    return it == uids.end() ? 0 : it->second;
  }
};

struct Mailbox {
  std::string name, attributes, label;  // label: "" for All Mail
  uint32_t uidValidity = 0, nextUid = 1;
  bool gone = false;  // listed, but deleted before it is opened
};

class FakeGmail {
 public:
  FakeGmail() {
    Add({1001, {"\\Inbox", "\\Important", "Work Stuff"}, Message("Gr\xc3\xbc\xc3\x9f" "e A"), "Gr\xc3\xbc\xc3\x9f" "e A", {}, {}});
    Add({1002, {"\\Inbox", "Receipts"}, Message("Gr\xc3\xbc\xc3\x9f" "e B"), "Gr\xc3\xbc\xc3\x9f" "e B", {}, {}});
    Add({1003, {}, Message("Archived C"), "Archived C", {}, {}});  // in All Mail only
    Add({1004, {"Receipts", "Work Stuff"}, Message("Two labels D"), "Two labels D", {}, {}});
    Add({1005, {"\\Trash"}, Message("Binned E"), "Binned E", {}, {}});
    Add({1006, {"\\Spam"}, Message("Junk F"), "Junk F", {}, {}});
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
      if (old && m.bytes.find("X-VnEx-Replaces: 1." + std::to_string(old->Uid("INBOX"))) != std::string::npos) return &m;
    }
    return nullptr;
  }
  const std::vector<Stored>& messages() const { return mMessages; }
  // The mailbox names a message is shown in.
  std::set<std::string> ShownIn(const Stored& m) const {
    std::set<std::string> out;
    for (const auto& [name, uid] : m.uids) out.insert(name);
    return out;
  }

 private:
  static constexpr const char* kCapabilities =
      "IMAP4rev1 AUTH=PLAIN SASL-IR LITERAL+ NAMESPACE UIDPLUS ENABLE UTF8=ACCEPT X-GM-EXT-1";
  // Gmail keeps Trash and Spam out of All Mail.
  static bool InAllMail(const Stored& m) { return !m.labels.count("\\Trash") && !m.labels.count("\\Spam"); }
  Mailbox* Find(const std::string& name) {
    for (auto& b : mMailboxes) {
      if (b.name == name) return &b;
    }
    return nullptr;
  }
  // Gives the message a UID in each mailbox of its labels (and All Mail)
  // that it has none in, and takes those of the others away.
  void Place(Stored& m) {
    for (auto& b : mMailboxes) {
      if (b.attributes.find("\\Noselect") != std::string::npos) continue;
      bool in = b.label.empty() ? InAllMail(m) : m.labels.count(b.label) > 0;
      if (in && !m.uids.count(b.name)) m.uids[b.name] = b.nextUid++;
      if (!in) m.uids.erase(b.name);
    }
  }
  void Add(Stored m) {
    Place(m);
    mMessages.push_back(std::move(m));
  }
  uint32_t UidOf(const Stored& m) const { return m.Uid(mSelected); }
  std::vector<Stored*> Visible() {
    std::vector<Stored*> out;
    for (auto& m : mMessages) {
      if (UidOf(m)) out.push_back(&m);
    }
    std::sort(out.begin(), out.end(), [&](Stored* a, Stored* b) { return UidOf(*a) < UidOf(*b); });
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
    } else {
      if (items.find("RFC822.SIZE") != std::string::npos) out += " RFC822.SIZE " + std::to_string(m.bytes.size());
      if (items.find("INTERNALDATE") != std::string::npos) out += " INTERNALDATE \"02-Oct-2026 01:02:55 +0000\"";
    }
    if (items.find("2.MIME") != std::string::npos) {
      out += " BODY[2.MIME] " + Literal("Content-Type: application/octet-stream; name=\"a.bin\"\r\nContent-Disposition: "
                                        "attachment; filename=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n") +
             " BODY[2] {4}\r\nAAEC";
    }
    if (items.find("BODY.PEEK[]") != std::string::npos) out += " BODY[] " + Literal(m.bytes);
    if (items.find("X-GM-MSGID") != std::string::npos) out += " X-GM-MSGID " + std::to_string(m.msgid);
    if (items.find("X-GM-LABELS") != std::string::npos) {
      out += " X-GM-LABELS (";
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
      std::string out;
      for (const auto& b : mMailboxes) out += "* LIST (" + b.attributes + ") \"/\" \"" + b.name + "\"\r\n";
      return out + ok;
    }
    if (command.starts_with("STATUS")) {
      std::string name = Quoted(command);
      const Mailbox* b = Find(name);
      if (!b || b->gone) return tag + " NO no such mailbox\r\n";
      size_t n = 0;
      for (const auto& m : mMessages) n += m.Uid(name) != 0;
      return "* STATUS \"" + name + "\" (MESSAGES " + std::to_string(n) + " UIDVALIDITY " +
             std::to_string(b->uidValidity) + ")\r\n" + ok;
    }
    if (command.starts_with("SELECT") || command.starts_with("EXAMINE")) {
      mSelected = Quoted(command);
      const Mailbox* b = Find(mSelected);
      if (!b || b->gone) return tag + " NO no such mailbox\r\n";
      return "* " + std::to_string(Visible().size()) + " EXISTS\r\n* OK [UIDVALIDITY " + std::to_string(b->uidValidity) +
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
      auto visible = Visible();
      uint32_t highest = visible.empty() ? 0 : UidOf(*visible.back());
      auto number = [&](const std::string& t) { return t == "*" ? highest : static_cast<uint32_t>(std::stoul(t)); };
      std::set<uint32_t> uids;
      for (size_t at = 0; at < set.size();) {
        size_t comma = std::min(set.find(',', at), set.size());
        std::string range = set.substr(at, comma - at);
        size_t colon = range.find(':');
        uint32_t lo = number(range.substr(0, colon)), hi = colon == std::string::npos ? lo : number(range.substr(colon + 1));
        for (uint32_t u = std::min(lo, hi); u <= std::max(lo, hi); ++u) uids.insert(u);
        at = comma + 1;
      }
      std::string out;
      for (size_t i = 0; i < visible.size(); ++i) {
        if (uids.count(UidOf(*visible[i]))) out += Fetch(*visible[i], i + 1, items);
      }
      return out + ok;
    }
    if (command.starts_with("UID STORE ")) {
      uint32_t uid = uidArg(10);
      for (Stored* m : Visible()) {
        if (UidOf(*m) != uid) continue;
        if (command.find("+FLAGS.SILENT (\\Deleted)") != std::string::npos) m->deleted.insert(mSelected);
        if (size_t at = command.find("+X-GM-LABELS ("); at != std::string::npos) {
          std::string list = command.substr(at + 14, command.rfind(')') - at - 14);
          for (size_t p = 0; p < list.size();) {
            if (list[p] == ' ') { ++p; continue; }
            size_t end = list[p] == '"' ? list.find('"', p + 1) + 1 : std::min(list.find(' ', p), list.size());
            std::string label = list.substr(p, end - p);
            m->labels.insert(label[0] == '"' ? label.substr(1, label.size() - 2) : label);
            p = end;
          }
          Place(*m);
        }
      }
      return ok;
    }
    if (command.starts_with("UID EXPUNGE ")) {
      uint32_t uid = uidArg(12);
      const Mailbox* b = Find(mSelected);
      for (auto it = mMessages.begin(); it != mMessages.end(); ++it) {
        if (UidOf(*it) != uid || !it->deleted.count(mSelected)) continue;
        if (b->label.empty() || b->label == "\\Trash" || b->label == "\\Spam") {
          mMessages.erase(it);  // gone from every label
        } else {
          it->labels.erase(b->label);  // only the label goes
          it->deleted.erase(mSelected);
          Place(*it);
        }
        break;
      }
      return ok;
    }
    if (command.starts_with("APPEND ")) {
      Mailbox* b = Find(Quoted(command));
      if (!b) return tag + " NO [TRYCREATE] no such mailbox\r\n";
      Stored m;
      m.msgid = mNextMsgid++;
      if (!b->label.empty()) m.labels = {b->label};
      m.bytes = mServer.LastLiteral();
      size_t s = m.bytes.find("Subject: ");
      m.subject = m.bytes.substr(s + 9, m.bytes.find("\r\n", s) - s - 9);
      Add(std::move(m));
      return tag + " OK [APPENDUID " + std::to_string(b->uidValidity) + " " +
             std::to_string(mMessages.back().Uid(b->name)) + "] appended\r\n";
    }
    return ok;
  }

  // As Gmail lists them; the UIDs of the first messages are those the
  // action test names (INBOX 5 and 6).
  std::vector<Mailbox> mMailboxes = {
      {"Deleted Label", "\\HasNoChildren", "Deleted Label", 2, 1, true},
      {"INBOX", "\\HasNoChildren", "\\Inbox", 1, 5},
      {"Receipts", "\\HasNoChildren", "Receipts", 3, 1},
      {"Work Stuff", "\\HasNoChildren", "Work Stuff", 4, 1},
      {"[Gmail]", "\\HasChildren \\Noselect", "-", 0, 1},
      {kAllMail, "\\All \\HasNoChildren", "", 11, 50},
      {"[Gmail]/Important", "\\HasNoChildren \\Important", "\\Important", 12, 1},
      {"[Gmail]/Spam", "\\HasNoChildren \\Junk", "\\Spam", 13, 1},
      {"[Gmail]/Trash", "\\HasNoChildren \\Trash", "\\Trash", 14, 1},
  };
  std::vector<Stored> mMessages;
  std::string mSelected;
  uint64_t mNextMsgid = 2001;
  ScriptedServer mServer{std::string("* OK [CAPABILITY ") + kCapabilities + "] Gimap ready\r\n",
                         [this](const std::string& tag, const std::string& command) { return Answer(tag, command); }};
};

// One connection per logon: the fake serves one connection at a time.
std::string Location(int port) {
  return "//127.0.0.1:" + std::to_string(port) + ";tls=off;admin=admin;timeout=2;connections=1";
}

// Deletes the attachment of `m` with a note, as Files.Copy does.
Result<void> DeleteTheAttachment(vnex::mapi::Message& m) {
  auto list = m.Attachments();
  if (!list) return list.error();
  auto a = list->Item(1);
  if (!a) return a.error();
  if (auto d = (*a)->Delete(); !d) return d;
  if (auto t = m.SetText(*m.Text() + " [attachment \"a.bin\" deleted]"); !t) return t;
  return m.Save();
}

// The same for the message with `subject` in INBOX.
Result<void> DeleteAttachment(int port, const std::string& subject) {
  auto stores = OpenImap(Location(port), "jdoe");
  if (!stores) return stores.error();
  auto top = (*(*stores)[0]->RootFolder())->Folders()->Item(1);
  auto inbox = (*(*top)->Folders()).Item(1);
  auto messages = (*inbox)->Messages();
  if (!messages) return messages.error();
  for (auto m : *messages) {
    if (m && *(*m)->Subject() == subject) return DeleteTheAttachment(**m);
  }
  return MakeError("no message " + subject);
}

// The same for the message a scan gave `id`.
Result<void> DeleteAttachmentOf(int port, const std::string& id) {
  auto stores = OpenImap(Location(port), "jdoe");
  if (!stores) return stores.error();
  auto m = (*stores)[0]->MessageById(id);
  if (!m) return m.error();
  return DeleteTheAttachment(**m);
}

struct Record {
  std::string subject, id;
  int32_t size = 0;
};
struct ScannedFolder {
  int32_t contentCount = 0;
  std::vector<Record> records;
  std::string error;  // why its messages could not be read, as the scan goes on past it
};
struct Scanned {
  std::map<std::string, ScannedFolder> folders;  // by path of names
  int64_t storeSize = 0;
};

// What a scan reads of the mailbox store: the store's size, each folder's
// count and its messages.
Result<Scanned> ScanGmail(int port) {
  auto stores = OpenImap(Location(port), "jdoe");
  if (!stores) return stores.error();
  MAPIUtils utils;
  Scanned out;
  auto storeObject = (*stores)[0]->MapiObject();
  auto total = utils.HrGetOneProp(*storeObject, PR_MESSAGE_SIZE);
  if (!total) return total.error();
  out.storeSize = total->AsI4();
  std::function<Result<void>(const std::shared_ptr<Folder>&, const std::string&)> walk =
      [&](const std::shared_ptr<Folder>& f, const std::string& path) -> Result<void> {
    ScannedFolder& v = out.folders[path];
    auto count = utils.HrGetOneProp(*f->MapiObject(), PR_CONTENT_COUNT);
    if (!count) return count.error();
    v.contentCount = count->IsEmpty() ? 0 : count->AsI4();
    auto list = f->Messages();
    if (!list) v.error = list.error().description;
    for (auto m : list ? *list : MessageList()) {
      if (!m) return m.error();
      v.records.push_back({*(*m)->Subject(), *(*m)->Id(), *(*m)->Size()});
    }
    auto children = f->Folders();
    if (!children) return children.error();
    for (auto c : *children) {
      if (auto r = walk(*c, path + "\\" + *(*c)->Name()); !r) return r;
    }
    return Ok();
  };
  if (auto r = walk(*(*stores)[0]->RootFolder(), ""); !r) return r.error();
  return out;
}

const std::string kTop = "\\Top of Information Store";

// Each message of the fake once, in the folder the rule gives it, and the
// totals those of the distinct messages.
void ExpectEachMessageOnce(FakeGmail& gmail, const std::map<std::string, std::multiset<std::string>>& where) {
  auto scanned = ScanGmail(gmail.port());
  ASSERT_TRUE(scanned.ok()) << scanned.error().description;
  int64_t distinct = 0;
  for (const auto& m : gmail.messages()) distinct += static_cast<int64_t>(m.bytes.size());
  EXPECT_EQ(scanned->storeSize, distinct);
  std::map<std::string, std::multiset<std::string>> got;
  size_t records = 0;
  int64_t recordBytes = 0;
  for (const auto& [path, folder] : scanned->folders) {
    SCOPED_TRACE(path);
    // Only the folder that is gone cannot be read, and it says so.
    if (path == kTop + "\\Deleted Label") {
      EXPECT_NE(folder.error.find("Deleted Label"), std::string::npos) << folder.error;
    } else {
      EXPECT_EQ(folder.error, "");
    }
    EXPECT_EQ(folder.contentCount, static_cast<int32_t>(folder.records.size()));
    for (const auto& r : folder.records) {
      got[path].insert(r.subject);
      recordBytes += r.size;
    }
    records += folder.records.size();
  }
  for (auto it = got.begin(); it != got.end();) it = it->second.empty() ? got.erase(it) : std::next(it);
  EXPECT_EQ(got, where);
  EXPECT_EQ(records, gmail.messages().size());
  EXPECT_EQ(recordBytes, distinct);
}

TEST(ImapGmailFake, EveryMessageCountsOnceInTheFirstFolderThatHoldsIt) {
  ASSERT_NE(TheFixture(), nullptr);
  FakeGmail gmail;
  // The fake shows them as Gmail does: 6 messages in 13 places.
  size_t shown = 0;
  for (const auto& m : gmail.messages()) shown += gmail.ShownIn(m).size();
  ASSERT_EQ(shown, 13u);
  const std::string a = "Gr\xc3\xbc\xc3\x9f" "e A", b = "Gr\xc3\xbc\xc3\x9f" "e B";
  // Inbox first; Work Stuff and Important hold nothing the Inbox and
  // Receipts did not; All Mail keeps only the archived message; Trash and
  // Spam, which All Mail does not hold, count as themselves. A label folder
  // deleted after the listing holds nothing and costs no other folder.
  ExpectEachMessageOnce(gmail, {{kTop + "\\Inbox", {a, b}},
                                {kTop + "\\Receipts", {"Two labels D"}},
                                {kTop + "\\[Gmail]\\All Mail", {"Archived C"}},
                                {kTop + "\\[Gmail]\\Spam", {"Junk F"}},
                                {kTop + "\\[Gmail]\\Trash", {"Binned E"}}});

  // The actions on records of All Mail and of a label folder: the old copy
  // goes everywhere, the new one keeps the labels (none for archived mail).
  auto scanned = ScanGmail(gmail.port());
  ASSERT_TRUE(scanned.ok()) << scanned.error().description;
  std::string archived = scanned->folders[kTop + "\\[Gmail]\\All Mail"].records.at(0).id;
  std::string labelled = scanned->folders[kTop + "\\Receipts"].records.at(0).id;
  for (const std::string& id : {archived, labelled}) {
    auto done = DeleteAttachmentOf(gmail.port(), id);
    ASSERT_TRUE(done.ok()) << done.error().description;
  }
  EXPECT_EQ(gmail.ByMsgid(1003), nullptr);
  EXPECT_EQ(gmail.ByMsgid(1004), nullptr);
  ASSERT_EQ(gmail.messages().size(), 6u);
  std::map<std::string, std::set<std::string>> labelsOf;
  for (const auto& m : gmail.messages()) {
    if (m.bytes.find("X-VnEx-Replaces: ") == std::string::npos) continue;
    EXPECT_EQ(m.bytes.find("AAEC"), std::string::npos);
    labelsOf[m.subject] = m.labels;
  }
  EXPECT_EQ(labelsOf, (std::map<std::string, std::set<std::string>>{{"Archived C", {}},
                                                                    {"Two labels D", {"Receipts", "Work Stuff"}}}));
  ExpectEachMessageOnce(gmail, {{kTop + "\\Inbox", {a, b}},
                                {kTop + "\\Receipts", {"Two labels D"}},
                                {kTop + "\\[Gmail]\\All Mail", {"Archived C"}},
                                {kTop + "\\[Gmail]\\Spam", {"Junk F"}},
                                {kTop + "\\[Gmail]\\Trash", {"Binned E"}}});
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
  ASSERT_EQ(gmail.messages().size(), 6u);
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
  ASSERT_EQ(gmail.messages().size(), 6u);
  EXPECT_EQ(gmail.messages().back().labels, (std::set<std::string>{"\\Inbox", "Receipts"}));
  EXPECT_NE(gmail.messages().back().bytes.find("X-VnEx-Replaces: 1.6\r\n"), std::string::npos);
}

}  // namespace
}  // namespace vnex::mapi::imap::test
