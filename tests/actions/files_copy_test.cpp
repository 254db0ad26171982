// Files.Copy against the UIDs of a real scan: each action, what it leaves in
// the message and on disk, and what a new scan sees.
#include <gtest/gtest.h>

#include <fstream>

#include "common/mod/local_env.h"
#include "common/mod/vnex_mod.h"
#include "tests/actions/files_fixture.h"

using namespace vnex;
using namespace vnex::actions::testing;
namespace fs = std::filesystem;

namespace {

cli::tools::MessageAttachmentSpec Att(const std::string& name, const std::string& content) {
  return {name, "application/octet-stream", content};
}

std::string MessageIdOf(const std::string& uid) { return uid.substr(0, uid.find('-')); }

std::string Note(const std::string& name) {
  return " [attachment \"" + name + "\" deleted by " + VnEx_Mod::GetUserAndComputerName() + "]";
}

TEST_F(FilesWorld, EachActionOnAScannedAttachment) {
  // One message per action; every one also holds keep.N, which no action touches.
  struct Case {
    int16_t action;
    bool saved, removed, noted, referenced;
  };
  const std::vector<Case> cases = {
      {0, true, true, true, false},    // move
      {1, true, false, false, false},  // copy
      {2, false, true, true, false},   // delete
      {3, true, true, false, true},    // archive
      {5, false, false, false, false}, // none: looked up only
  };
  auto content = [](int16_t a) { return std::string("\0\1binary\xFF", 9) + std::to_string(a) + std::string(3000, 'z'); };
  for (const auto& c : cases) {
    std::string n = std::to_string(c.action);
    Deliver("ann", {"Inbox"}, Message("m" + n, {Att("a" + n + ".pdf", content(c.action)), Att("keep." + n, "k")}),
            1700000000 + c.action);
  }
  auto uids = ScanAttachments();
  ASSERT_EQ(uids.size(), 2 * cases.size());

  for (const auto& c : cases) {
    SCOPED_TRACE("action " + std::to_string(c.action));
    std::string n = std::to_string(c.action);
    std::string uid = uids.at("a" + n + ".pdf");
    fs::path dest = mOut / ("saved" + n + ".pdf");
    std::string before = Read(MessageIdOf(uid)).text;
    ASSERT_TRUE(Copy(uid, "", dest.string(), c.action)) << mFiles->GetLastError();
    EXPECT_EQ(mFiles->GetLastError(), "");

    EXPECT_EQ(fs::exists(dest), c.saved);
    if (c.saved) {
      EXPECT_EQ(ReadFile(dest), content(c.action));
    }
    auto view = Read(MessageIdOf(uid));  // the identifier still finds the message
    ASSERT_TRUE(view.found);
    std::vector<std::string> expected;
    if (!c.removed) expected.push_back("a" + n + ".pdf");
    expected.push_back("keep." + n);
    if (c.referenced) expected.push_back(dest.filename().string());
    EXPECT_EQ(view.attachments, expected);
    EXPECT_EQ(view.text, c.noted ? before + Note("a" + n + ".pdf") : before);
    if (c.referenced) {
      std::string raw;
      for (auto& [path, bytes] : MailboxSnapshot()) {
        if (bytes.find("Subject: m3") != std::string::npos) raw = bytes;
      }
      EXPECT_NE(raw.find("message/external-body"), std::string::npos);
      EXPECT_NE(raw.find("file://" + dest.string()), std::string::npos) << raw;
    }
  }

  // A new scan sees the changes under the same message identifiers.
  auto after = ScanAttachments();
  for (const auto& c : cases) {
    std::string n = std::to_string(c.action);
    EXPECT_EQ(after.count("a" + n + ".pdf"), c.removed ? 0u : 1u) << n;
    ASSERT_EQ(after.count("keep." + n), 1u);
    EXPECT_EQ(MessageIdOf(after.at("keep." + n)), MessageIdOf(uids.at("keep." + n)));
  }
  EXPECT_EQ(after.count("saved3.pdf"), 1u);
}

TEST_F(FilesWorld, MatchesByNameWithoutKeyAndOverwritesAnExistingDestination) {
  Deliver("ann", {"Inbox"}, Message("twins", {Att("Same.TXT", "first"), Att("same.txt", "second")}));
  auto uids = ScanAttachments();
  ASSERT_FALSE(uids.empty());
  std::string messageId = MessageIdOf(uids.begin()->second);
  fs::path dest = mOut / "x.txt";
  {
    std::ofstream(dest) << "an older file, longer than what replaces it";
  }
  // No key: the first attachment of that name, whatever the letter case,
  // with and without the "-".
  for (const std::string& uid : {messageId, messageId + "-"}) {
    ASSERT_TRUE(Copy(uid, "SAME.txt", dest.string(), 1)) << mFiles->GetLastError();
    EXPECT_EQ(ReadFile(dest), "first");
  }
  // Copy leaves the message as it was.
  EXPECT_EQ(Read(messageId).attachments, (std::vector<std::string>{"Same.TXT", "same.txt"}));
  // Nothing is left beside the destination.
  EXPECT_EQ(std::distance(fs::directory_iterator(mOut), fs::directory_iterator()), 1);
}

TEST_F(FilesWorld, MoveLogsTheCopy) {
  Deliver("ann", {"Inbox"}, Message("m", {Att("a.bin", "abc")}));
  auto uid = ScanAttachments().at("a.bin");
  mFiles->PutLogging(true);
  fs::path dest = mOut / "a.bin";
  std::optional<int16_t> omitted;
  ASSERT_TRUE(Copy(uid, "ignored", dest.string(), omitted));  // omitted: move
  EXPECT_EQ(LogMessages(), std::vector<std::string>{"Files.Copy: File copied to (" + dest.string() + ") "});
  EXPECT_TRUE(Read(MessageIdOf(uid)).attachments.empty());
}

}  // namespace
