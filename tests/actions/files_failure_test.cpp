// Files.Copy failures: argument checks in their order, logons, unknown
// messages and attachments, and failed saves; each leaves the mailbox as it was.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/base/ascii.h"
#include "tests/actions/files_fixture.h"

using namespace vnex;
using namespace vnex::actions::testing;
namespace fs = std::filesystem;

namespace {

cli::tools::MessageAttachmentSpec Att(const std::string& name, const std::string& content) {
  return {name, "application/octet-stream", content};
}

std::string MessageIdOf(const std::string& uid) { return uid.substr(0, uid.find('-')); }

TEST_F(FilesWorld, ArgumentChecksComeFirstAndInOrder) {
  struct Case {
    std::string uid, filename, destination, text;
  };
  const std::vector<Case> cases = {
      {"", "", "", "No UID specified."},
      {"", "a.pdf", "/tmp/x", "No UID specified."},
      {"ABC", "", "/tmp/x", "No Filename specified."},
      {"ABC", "", "", "No Filename specified."},
      {"ABC-", "", "", "No Destination specified."},  // a "-" makes Filename optional
      {"ABC", "a.pdf", "", "No Destination specified."},
  };
  mFiles->PutLogging(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid + "|" + c.filename + "|" + c.destination);
    mFiles->PutLastError("left from before");
    EXPECT_FALSE(Copy(c.uid, c.filename, c.destination, 2, "nobody", "NOSERVER"));
    EXPECT_EQ(mFiles->GetLastError(), c.text);
  }
  EXPECT_TRUE(LogMessages().empty());
}

TEST_F(FilesWorld, LogonFailuresShowTheAccountAndServer) {
  struct Case {
    std::string account, server, pst, shown;
  };
  const std::vector<Case> cases = {
      {"cn=Nobody,ou=People,dc=example", "EXCH1", "", "Nobody"},
      {"CN=x", "EXCH1", "", "CN=x"},  // no comma: unchanged
      {"ann", "NOSUCH", "", "ann"},
      // A PST path takes the PST logon, which shows no account.
      {"ann", "EXCH1", (fs::path("/nonexistent") / "A.PST").string() + "\\Inbox", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account + " " + c.server + " " + c.pst);
    EXPECT_FALSE(Copy("ABC-1", "", (mOut / "x").string(), 1, c.account, c.server, c.pst));
    const std::string& e = mFiles->GetLastError();
    ASSERT_TRUE(e.starts_with("Session logon failed. ")) << e;
    EXPECT_TRUE(e.ends_with(" " + c.shown + " " + c.server)) << e;
    EXPECT_GT(e.size(), std::string("Session logon failed. ").size() + c.shown.size() + c.server.size() + 2) << e;
  }
  EXPECT_TRUE(fs::is_empty(mOut));
}

TEST_F(FilesWorld, PstPathRule) {
  struct Case {
    std::string path, file;
  };
  const std::vector<Case> cases = {
      {"/home/u/Archive.PST\\Inbox\\Sub", "/home/u/Archive.PST"},
      {"/home/u/a.pst/Inbox", "/home/u/a.pst"},
      {"/home/u/a.pst", ""},  // no separator after it: not a PST path
      {"/x.pstore/b.pst\\", "/x.pstore/b.pst"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(actions::Files::PstFileOf(c.path), c.file) << c.path;
}

TEST_F(FilesWorld, UnknownMessagesAndAttachmentsChangeNothing) {
  Deliver("ann", {"Inbox"}, Message("m", {Att("a.bin", "abc")}));
  auto uid = ScanAttachments().at("a.bin");
  std::string messageId = MessageIdOf(uid), key = uid.substr(uid.find('-') + 1);
  const std::string lowerKey = AsciiLower(key);
  ASSERT_NE(lowerKey, key);
  auto before = MailboxSnapshot();
  mFiles->PutLogging(true);

  struct Case {
    std::string uid, filename, prefix;
  };
  const std::vector<Case> cases = {
      {"ZZ-" + key, "", "Failed to retrieve message. "},
      {"00000000" + messageId.substr(8, messageId.size() - 10) + "-" + key, "", "Failed to retrieve message. "},
      {messageId + "-" + lowerKey, "", "File attachment not found in message. "},
      {messageId + "-" + key + "0", "", "File attachment not found in message. "},
      {messageId, "b.bin", "File attachment not found in message. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_FALSE(Copy(c.uid, c.filename, (mOut / "x").string(), 0));
    const std::string& e = mFiles->GetLastError();
    EXPECT_TRUE(e.starts_with(c.prefix)) << e;
    if (c.prefix.starts_with("File")) {
      EXPECT_TRUE(e.ends_with(" ( Store Mailbox - ann)")) << e;
      EXPECT_EQ(LogMessages().back(), "Files.Copy: " + e);
    } else {
      EXPECT_EQ(LogMessages().back(), "Files.Copy: " + e + " " + MessageIdOf(c.uid));
    }
  }
  EXPECT_EQ(MailboxSnapshot(), before);
  EXPECT_TRUE(fs::is_empty(mOut));
}

TEST_F(FilesWorld, AFailedCopyToDestinationLeavesTheAttachment) {
  Deliver("ann", {"Inbox"}, Message("m", {Att("a.bin", "abc")}));
  auto uid = ScanAttachments().at("a.bin");
  auto before = MailboxSnapshot();
  std::string dest = (mOut / "missing-folder" / "a.bin").string();
  const std::vector<std::pair<int16_t, std::string>> cases = {
      {0, "Move failed. Attachment could not be copied ("},
      {1, "Copy failed. Attachment could not be copied ("},
      {3, "Archive failed. Attachment could not be copied ("},
  };
  mFiles->PutLogging(true);
  for (const auto& [action, head] : cases) {
    EXPECT_FALSE(Copy(uid, "", dest, action));
    const std::string& e = mFiles->GetLastError();
    EXPECT_TRUE(e.starts_with(head + dest + ") Cannot create ")) << e;
    auto log = LogMessages();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "Files.Copy: File copied to (" + dest + ") " + e.substr(head.size() + dest.size() + 2));
    EXPECT_EQ(log.back(), "Files.Copy: " + e);
  }
  EXPECT_EQ(MailboxSnapshot(), before);
}

// The message cannot be written back (its folder's tmp/ is taken by a plain
// file): the action fails, the message is unchanged, and what was saved to
// Destination stays there.
TEST_F(FilesWorld, AMessageThatCannotBeSavedFailsTheAction) {
  Deliver("ann", {"Inbox"}, Message("m", {Att("a.bin", "abc")}));
  auto uid = ScanAttachments().at("a.bin");
  fs::path tmp = mServer / "mailboxes" / "ann" / "tmp";
  fs::remove_all(tmp);
  { std::ofstream(tmp) << "in the way"; }
  auto before = MailboxSnapshot();
  const std::vector<std::tuple<int16_t, std::string, bool>> cases = {
      {0, "Move failed. Message could not be saved. ", true},
      {2, "Delete failed. Message could not be saved. ", false},
      {3, "Archive filed. Message could not be saved. ", true},
  };
  for (const auto& [action, text, saved] : cases) {
    SCOPED_TRACE(action);
    fs::path dest = mOut / ("a" + std::to_string(action) + ".bin");
    EXPECT_FALSE(Copy(uid, "", dest.string(), action));
    EXPECT_TRUE(mFiles->GetLastError().starts_with(text + "Cannot save the message ")) << mFiles->GetLastError();
    EXPECT_EQ(fs::exists(dest), saved);
    if (saved) {
      EXPECT_EQ(ReadFile(dest), "abc");
    }
    EXPECT_EQ(MailboxSnapshot(), before);
  }
  EXPECT_EQ(Read(MessageIdOf(uid)).attachments, std::vector<std::string>{"a.bin"});
}

// A message file that cannot be parsed, and one that is read-only: every
// action fails with its text and the mailbox stays as it was.
TEST_F(FilesWorld, DamagedAndReadOnlyMessagesChangeNothing) {
  Deliver("ann", {"Inbox"}, Message("m", {Att("a.bin", "abc")}));
  auto uid = ScanAttachments().at("a.bin");
  fs::path file;
  for (auto& e : fs::recursive_directory_iterator(mServer / "mailboxes" / "ann")) {
    auto dir = e.path().parent_path().filename();
    if (e.is_regular_file() && (dir == "cur" || dir == "new")) file = e.path();
  }
  ASSERT_FALSE(file.empty());
  const std::string good = ReadFile(file);

  struct Case {
    const char* what;
    std::function<void()> damage;
    std::vector<std::pair<int16_t, std::string>> texts;
  };
  const std::vector<Case> cases = {
      {"unparseable", [&] { std::ofstream(file, std::ios::binary | std::ios::trunc) << "\x01\x02 no message here"; },
       {{0, "File attachment not found in message. "},
        {2, "File attachment not found in message. "},
        {3, "File attachment not found in message. "}}},
      {"read-only", [&] { fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read); },
       {{0, "Move failed. Message could not be saved. "},
        {2, "Delete failed. Message could not be saved. "},
        {3, "Archive filed. Message could not be saved. "}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << good;
    c.damage();
    auto before = MailboxSnapshot();
    for (const auto& [action, text] : c.texts) {
      SCOPED_TRACE(action);
      EXPECT_FALSE(Copy(uid, "", (mOut / "a.bin").string(), action));
      EXPECT_TRUE(mFiles->GetLastError().starts_with(text)) << mFiles->GetLastError();
      EXPECT_EQ(MailboxSnapshot(), before);
    }
  }
  EXPECT_NE(mFiles->GetLastError().find("read-only"), std::string::npos) << mFiles->GetLastError();
}

}  // namespace
