// The attachment actions on messages of an IMAP server, as Files.Copy runs
// them (save, remove, note, reference, save the message): the bytes at the
// destination, the note, the other UIDs still valid, the untouched parts and
// the line ends kept, flags and date kept; and a process that dies between
// the APPEND of the new copy and the EXPUNGE of the old one.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "mapi/entry_id.h"
#include "mapi/imap/client.h"
#include "mapi/imap/decoders.h"
#include "mapi/imap/imap_objects.h"
#include "mapi/mapi_utils.h"
#include "mapi/property_tags.h"
#include "tests/file_bytes.h"
#include "tests/mapi/imap/imap_fixture.h"

namespace vnex::mapi::imap::test {
namespace {

namespace fs = std::filesystem;

std::string Part(const std::string& name, const std::string& body) {
  return "--b1\r\nContent-Type: application/octet-stream; name=\"" + name +
         "\"\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + body;
}

// A CRLF message with three attachments; the second is large (its key is
// taken from its first and last pieces), the third's decoded bytes known.
std::string ThreeAttachments(const std::string& subject) {
  std::string big;
  for (int i = 0; i < 3000; ++i) big += std::string(76, static_cast<char>('A' + i % 26)) + "\r\n";
  big += "QUJD\r\n";
  return "From: Ann <ann@example.org>\r\nSubject: " + subject +
         "\r\nMessage-ID: <" + subject + "@example.org>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\npreamble\r\n"
         "--b1\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nHello,\r\nthree files.\r\n" +
         Part("one.bin", "AAECAwQF\r\n") + Part("big.zip", big) + Part("three.pdf", "JVBERi0xLjQK\r\n") +
         "--b1--\r\nepilogue\r\n";
}

std::string PartBytes(const std::string& text, const std::string& name) {
  size_t at = text.find("name=\"" + name + "\"");
  if (at == std::string::npos) return {};
  size_t begin = text.rfind("--b1\r\n", at);
  size_t end = text.find("\r\n--b1", at);
  return text.substr(begin, end - begin);
}

class ImapActions : public ::testing::Test {
 protected:
  void SetUp() override {
    fx = TheFixture();
    ASSERT_NE(fx, nullptr);
    auto address = ParseAddress("imap", fx->PlainLocation());
    ASSERT_TRUE(address.ok()) << address.error().description;
    auto c = ImapClient::Connect(*address, std::chrono::seconds(10));
    ASSERT_TRUE(c.ok()) << c.error().description;
    client = std::move(*c);
    ASSERT_TRUE(client->Logon("actions", Credential{"admin", "masterpw"}).ok());
    // Every test starts with an empty INBOX.
    ASSERT_TRUE(client->Run("SELECT INBOX").ok());
    ASSERT_TRUE(client->Run("STORE 1:* +FLAGS.SILENT (\\Deleted)").ok() || true);
    ASSERT_TRUE(client->Run("EXPUNGE").ok());
    ASSERT_TRUE(client->Run("UNSELECT").ok() || client->Run("CLOSE").ok());
    mOut = fx->dir / ("out-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(mOut);
  }

  void Append(const std::string& message, const std::string& flags, const std::string& date) {
    std::vector<CommandPiece> cmd = {CommandPiece{"APPEND INBOX (" + flags + ") \"" + date + "\" "},
                                     CommandPiece{message, true, -1, message.size()}};
    auto r = client->Run(cmd);
    ASSERT_TRUE(r.ok()) << r.error().description;
  }

  // UID -> (flags, INTERNALDATE, the whole message) of every message in INBOX.
  struct Stored {
    std::vector<std::string> flags;
    int64_t date = 0;
    std::string bytes;
  };
  std::map<uint32_t, Stored> Inbox() {
    std::map<uint32_t, Stored> out;
    EXPECT_TRUE(client->Run("EXAMINE INBOX").ok());
    auto r = client->Run("UID FETCH 1:* (UID FLAGS INTERNALDATE BODY.PEEK[])", [&](Response& u) -> Result<void> {
      if (u.name != "FETCH") return Ok();
      auto f = DecodeFetch(u);
      if (!f) return f.error();
      Stored s;
      if (f->flags) s.flags = *f->flags;
      s.date = f->internalDate.value_or(0);
      for (auto& [n, v] : f->sections) s.bytes = v.text;
      out[*f->uid] = s;
      return Ok();
    });
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().description);
    return out;
  }

  // The message of INBOX as a scan sees it: its id and its UIDs' keys by name.
  struct Scanned {
    std::string id;
    std::map<std::string, std::string> keys;
  };
  Scanned Scan() {
    Scanned s;
    auto stores = OpenImap(fx->PlainLocation(), "actions");
    EXPECT_TRUE(stores.ok()) << (stores.ok() ? "" : stores.error().description);
    if (!stores.ok()) return s;
    mStores = *stores;
    auto top = (*(*mStores[0]->RootFolder())->Folders()).Item(1);
    auto inbox = (*(*top)->Folders()).Item(1);
    EXPECT_EQ(*(*inbox)->Name(), "Inbox");
    auto messages = (*inbox)->Messages();
    EXPECT_EQ(messages->Count(), 1);
    if (messages->Count() != 1) return s;
    auto m = *messages->Item(1);
    s.id = *m->Id();
    for (auto a : *m->Attachments()) s.keys[*(*a)->FileName()] = KeyOf(*a);
    return s;
  }

  // What Files.Copy does with the attachment `key` of message `id`.
  Result<void> Act(const std::string& id, const std::string& key, Action action, const fs::path& dest) {
    return ActOnAttachment(fx->PlainLocation(), "actions", id, key, action, dest);
  }

  Fixture* fx = nullptr;
  std::unique_ptr<ImapClient> client;
  std::vector<std::shared_ptr<Store>> mStores;
  fs::path mOut;
};

TEST_F(ImapActions, ActionsKeepTheOtherUidsTheUntouchedPartsAndTheLineEnds) {
  const std::string original = ThreeAttachments("three");
  Append(original, "\\Seen \\Flagged $Work", "02-Oct-2026 11:33:54 +0000");
  auto scanned = Scan();
  ASSERT_EQ(scanned.keys.size(), 3u);

  // Copy: the decoded bytes at the destination, the message unchanged.
  ASSERT_TRUE(Act(scanned.id, scanned.keys["three.pdf"], Action::Copy, mOut / "three.pdf").ok());
  EXPECT_EQ(vnex::testing::FileBytes(mOut / "three.pdf"), "%PDF-1.4\n");
  ASSERT_EQ(Inbox().size(), 1u);

  // Move the big one: saved, removed, noted; one copy left on the server.
  auto moved = Act(scanned.id, scanned.keys["big.zip"], Action::Move, mOut / "big.zip");
  ASSERT_TRUE(moved.ok()) << moved.error().description;
  EXPECT_EQ(fs::file_size(mOut / "big.zip"), 3000u * 57 + 3);
  auto after = Inbox();
  ASSERT_EQ(after.size(), 1u);
  const Stored& now = after.begin()->second;
  EXPECT_EQ(now.date, 1790940834);
  for (const char* f : {"\\Seen", "\\Flagged", "$Work"}) {
    EXPECT_NE(std::find(now.flags.begin(), now.flags.end(), f), now.flags.end()) << f;
  }
  EXPECT_EQ(PartBytes(now.bytes, "one.bin"), PartBytes(original, "one.bin"));
  EXPECT_EQ(PartBytes(now.bytes, "three.pdf"), PartBytes(original, "three.pdf"));
  EXPECT_EQ(PartBytes(now.bytes, "big.zip"), "");
  EXPECT_NE(now.bytes.find("[attachment \"big.zip\" deleted]"), std::string::npos);
  EXPECT_NE(now.bytes.find("X-VnEx-Replaces: "), std::string::npos);
  for (size_t i = now.bytes.find('\n'); i != std::string::npos; i = now.bytes.find('\n', i + 1)) {
    ASSERT_TRUE(i > 0 && now.bytes[i - 1] == '\r') << "bare LF at " << i;
  }

  // The UIDs of the first scan still name the others, through the rewrite.
  auto archived = Act(scanned.id, scanned.keys["one.bin"], Action::Archive, mOut / "one.bin");
  ASSERT_TRUE(archived.ok()) << archived.error().description;
  EXPECT_EQ(vnex::testing::FileBytes(mOut / "one.bin"), std::string("\0\1\2\3\4\5", 6));
  auto again = Scan();
  EXPECT_EQ(again.keys.count("big.zip"), 0u);
  EXPECT_EQ(again.keys.count("one.bin"), 1u);  // now the shortcut of that name
  EXPECT_NE(again.keys["one.bin"], scanned.keys["one.bin"]);
  EXPECT_EQ(again.keys["three.pdf"], scanned.keys["three.pdf"]);
  auto deleted = Act(scanned.id, scanned.keys["three.pdf"], Action::Delete, {});
  ASSERT_TRUE(deleted.ok()) << deleted.error().description;
  auto gone = Act(scanned.id, scanned.keys["three.pdf"], Action::Delete, {});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().description, "File attachment not found in message.");
  EXPECT_EQ(Inbox().size(), 1u);
}

bool gDie = false;
void DieAfterAppend() {
  if (gDie) ::_exit(0);
}

TEST_F(ImapActions, AProcessKilledBetweenAppendAndExpungeLosesNothing) {
  const std::string original = ThreeAttachments("killed");
  Append(original, "\\Seen", "03-Oct-2026 10:00:00 +0000");
  auto scanned = Scan();
  ASSERT_EQ(scanned.keys.size(), 3u);
  SetAfterAppendHookForTests(&DieAfterAppend);
  pid_t pid = ::fork();
  if (pid == 0) {
    gDie = true;
    (void)Act(scanned.id, scanned.keys["one.bin"], Action::Delete, {});
    ::_exit(3);  // the hook did not run
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  SetAfterAppendHookForTests(nullptr);

  // Both copies: the old one whole, the new one without one.bin.
  auto both = Inbox();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both.begin()->second.bytes, original);
  EXPECT_EQ(PartBytes(both.rbegin()->second.bytes, "one.bin"), "");

  // The next logon finishes the rewrite: the old copy goes, nothing else.
  auto again = Scan();
  auto left = Inbox();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.begin()->first, both.rbegin()->first);
  EXPECT_EQ(again.keys.size(), 2u);
  EXPECT_EQ(again.keys["three.pdf"], scanned.keys["three.pdf"]);
  // And the old UID finds the new copy.
  EXPECT_TRUE(Act(scanned.id, scanned.keys["big.zip"], Action::Copy, mOut / "big.zip").ok());
}

}  // namespace
}  // namespace vnex::mapi::imap::test
