#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "mapi/mapi_utils.h"
#include "mapi/property_tags.h"
#include "tests/mapi/maildir/maildir_fixture.h"

namespace vnex::mapi::maildir {
namespace {

using namespace test;

// Reads everything the scan reads from a message; returns how many reads failed.
int ReadAll(const std::shared_ptr<Message>& m) {
  MAPIUtils utils;
  int failures = 0;
  failures += !m->Id().ok();
  failures += !m->Subject().ok();
  failures += !m->Size().ok();
  failures += !m->TimeCreated().ok();
  failures += !m->TimeLastModified().ok();
  failures += !m->SecondOwner().ok();
  failures += !m->AccessFlag().ok();
  failures += !m->Text().ok();
  auto props = m->MapiObject();
  failures += !props.ok() || !utils.HrGetOneProp(*props, PR_NT_SECURITY_DESCRIPTOR).ok();
  auto list = m->Attachments();
  failures += !list.ok();
  if (list.ok()) {
    for (auto a : *list) {
      failures += !a.ok();
      if (!a.ok()) continue;
      failures += !(*a)->FileName().ok();
      failures += !(*a)->Size().ok();
      failures += !utils.HrGetOneProp(*(*a)->MapiObject(), PR_RECORD_KEY).ok();
    }
  }
  return failures;
}

TEST(MaildirDamagedInput, EachDamagedFileFailsAloneAndTheWalkGoesOn) {
  TempDir dir;
  auto box = dir / "srv/mailboxes/jdoe";
  MakeMaildirAt(box);
  std::mt19937 rng(7);
  std::string garbage(20000, '\0');
  for (auto& c : garbage) c = static_cast<char>(rng());
  std::string deep = "Subject: deep\nMIME-Version: 1.0\n";
  for (int i = 0; i < 3000; ++i) deep += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\n\n--b" + std::to_string(i) + "\n";
  deep += "Content-Type: text/plain\n\nhi\n";

  struct Case {
    const char* name;
    std::string content;
    bool mustFail;  // some damage still parses (GMime is lenient); none may crash
  } cases[] = {
      {"001.M1.h", "Subject: good one\n\nfine\n", false},
      {"002.M2.h", "", true},  // 0 bytes
      {"003.M3.h", garbage, false},
      {"004.M4.h", "Subject: broken\nContent-Type: multipart/mixed; boundary=\"never\"\n\n--never\nContent-Type: "
                   "application/pdf\nContent-Disposition: attachment; filename=a.pdf\nContent-Transfer-Encoding: base64\n\n"
                   "!!!!not base64 at all",
       false},
      {"005.M5.h", "Content-Type: multipart/mixed\n\nno boundary parameter\n", false},
      {"006.M6.h", deep, false},
      {"noFieldsAtAll", "Subject: odd name\n\nx\n", false},
      {"999.M9.h", "Subject: last good one\n\nfine\n", false},
  };
  for (const auto& c : cases) WriteFileAt(box / "new" / c.name, c.content);
  // A file that cannot be read (a dangling link fails even for root) and a FIFO.
  std::filesystem::create_symlink(dir / "nowhere", box / "new/007.M7.h");
  ASSERT_EQ(::mkfifo((box / "new/008.M8.h").c_str(), 0600), 0);

  auto stores = Logon(dir / "srv", "jdoe");
  auto messages = MessagesOf(Child(Top(stores.at(0)), "Inbox"));
  ASSERT_EQ(messages.size(), std::size(cases) + 2);
  std::map<std::string, int> failuresBySubject;
  for (auto& m : messages) {
    int failures = ReadAll(m);
    auto subject = m->Subject();
    if (subject.ok()) failuresBySubject[*subject] = failures;
  }
  EXPECT_EQ(failuresBySubject["good one"], 0);
  EXPECT_EQ(failuresBySubject["last good one"], 0);
  EXPECT_EQ(failuresBySubject["odd name"], 0);

  auto empty = messages[1]->Subject();
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.error().description.find("empty"), std::string::npos);
  auto dangling = messages[6]->Subject();  // 007: ordered by name
  ASSERT_FALSE(dangling.ok());
  EXPECT_NE(dangling.error().description.find("007.M7.h"), std::string::npos);
  auto fifo = messages[7]->Subject();
  ASSERT_FALSE(fifo.ok());
  EXPECT_NE(fifo.error().description.find("not a regular file"), std::string::npos);
}

// Random damage to a message with every kind of part: every read either
// succeeds or fails with a description; none crashes (run under ASan too).
TEST(MaildirDamagedInput, MutatedMessagesNeverCrash) {
  const std::string base =
      "From: \"A\" <a@example.org>\nSubject: =?UTF-8?B?w4l0w6k=?=\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"o\"\n\n--o\n"
      "Content-Type: multipart/alternative; boundary=\"a\"\n\n--a\nContent-Type: text/plain; charset=utf-8\n"
      "Content-Transfer-Encoding: quoted-printable\n\nhi=C3=A9\n--a\nContent-Type: text/html\n\n<p>x</p>\n--a--\n"
      "--o\nContent-Type: application/pdf; name=\"r.pdf\"\nContent-Disposition: attachment; filename*=UTF-8''r%C3%A9.pdf\n"
      "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n--o\nContent-Type: message/rfc822\n\nSubject: in\n\nbody\n--o--\n";
  TempDir dir;
  auto box = dir / "srv/mailboxes/jdoe";
  MakeMaildirAt(box);
  std::mt19937 rng(2026);
  constexpr int kVariants = 300;
  for (int i = 0; i < kVariants; ++i) {
    std::string m = base;
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % m.size();
      switch (rng() % 4) {
        case 0: m[at] = static_cast<char>(rng()); break;              // flip a byte
        case 1: m.erase(at, rng() % 20); break;                        // cut
        case 2: m.insert(at, m.substr(rng() % m.size(), rng() % 40)); break;  // duplicate
        case 3: m.resize(at); break;                                   // truncate
      }
      if (m.empty()) m = "x";
    }
    WriteFileAt(box / "cur" / (std::to_string(1000 + i) + ".M.h:2,S"), m);
  }
  auto stores = Logon(dir / "srv", "jdoe");
  auto messages = MessagesOf(Child(Top(stores.at(0)), "Inbox"));
  ASSERT_EQ(messages.size(), static_cast<size_t>(kVariants));
  for (auto& m : messages) {
    ReadAll(m);
    auto list = m->Attachments();
    if (!list.ok()) continue;
    for (auto a : *list) {
      if (a.ok()) (void)(*a)->WriteToFile((dir / "out.bin").string());
    }
  }
}

// Header text is what a MIME parser keeps in memory; it is bounded, while
// long body lines are fine.
TEST(MaildirDamagedInput, OversizedHeadersAreReportedNotParsed) {
  TempDir dir;
  auto box = dir / "srv/mailboxes/jdoe";
  MakeMaildirAt(box);
  const std::string longLine(1536 * 1024, 'a');
  std::string manyHeaders;
  for (int i = 0; i < 9; ++i) manyHeaders += "X-Filler-" + std::to_string(i) + ": " + std::string(1000 * 1000, 'b') + "\n";
  struct Case {
    const char* name;
    std::string content;
    const char* error;  // nullptr: parses
  } cases[] = {
      {"1.M.h", "Subject: " + longLine + "\n\nbody\n", "header line longer than 1 MiB"},
      {"2.M.h", "Subject: x\nContent-Type: multipart/mixed; boundary=b\n\n--b\nX-Long: " + longLine + "\n\nhi\n--b--\n",
       "header line longer than 1 MiB"},
      {"3.M.h", manyHeaders + "Subject: x\n\nbody\n", "headers take more than 8 MiB"},
      {"4.M.h", "Subject: long body\n\n" + longLine + "\n-- \nsignature\n", nullptr},
      {"5.M.h", "Subject: crlf\r\n\r\n" + longLine + "\r\n", nullptr},
  };
  for (const auto& c : cases) WriteFileAt(box / "cur" / (std::string(c.name) + ":2,S"), c.content);
  auto stores = Logon(dir / "srv", "jdoe");
  auto messages = MessagesOf(Child(Top(stores.at(0)), "Inbox"));
  ASSERT_EQ(messages.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto subject = messages[i]->Subject();
    if (cases[i].error) {
      ASSERT_FALSE(subject.ok()) << cases[i].name;
      EXPECT_NE(subject.error().description.find(cases[i].error), std::string::npos) << subject.error().description;
      EXPECT_TRUE(messages[i]->Size().ok());  // what the file system tells still comes
    } else {
      EXPECT_TRUE(subject.ok()) << cases[i].name << ": " << subject.error().description;
    }
  }
}

// Listed, then removed or replaced: by a link (to a readable message) or by a
// FIFO, which are neither followed nor read. Only that message fails.
TEST(MaildirDamagedInput, MessageRemovedOrReplacedAfterListingIsAnErrorForThatMessage) {
  TempDir dir;
  auto box = dir / "srv/mailboxes/jdoe";
  MakeMaildirAt(box);
  const char* names[] = {"cur/1.M1.h:2,S", "cur/2.M2.h:2,S", "cur/3.M3.h:2,S", "cur/4.M4.h:2,S"};
  for (const char* n : names) WriteFileAt(box / n, std::string("Subject: ") + n + "\n\nx\n");
  WriteFileAt(dir / "elsewhere", "Subject: elsewhere\n\nx\n");
  auto stores = Logon(dir / "srv", "jdoe");
  auto messages = MessagesOf(Child(Top(stores.at(0)), "Inbox"));
  ASSERT_EQ(messages.size(), 4u);
  for (const char* n : {names[0], names[1], names[2]}) std::filesystem::remove(box / n);
  std::filesystem::create_symlink(dir / "elsewhere", box / names[1]);
  ASSERT_EQ(::mkfifo((box / names[2]).c_str(), 0600), 0);
  for (size_t i = 0; i < 3; ++i) {
    auto subject = messages[i]->Subject();
    ASSERT_FALSE(subject.ok()) << names[i];
    if (i > 0) {
      EXPECT_NE(subject.error().description.find("not a regular file"), std::string::npos) << names[i];
    }
    EXPECT_FALSE(messages[i]->TimeCreated().ok()) << names[i];
  }
  EXPECT_EQ(*messages[3]->Subject(), std::string(names[3]));
}

TEST(MaildirDamagedInput, UnlistableFolderIsAnErrorForThatFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempDir dir;
  auto box = dir / "srv/mailboxes/jdoe";
  MakeMaildirAt(box);
  MakeMaildirAt(box / ".Locked");
  auto stores = Logon(dir / "srv", "jdoe");
  std::filesystem::permissions(box / ".Locked/cur", std::filesystem::perms::none);
  auto r = Child(Top(stores.at(0)), "Locked")->Messages();
  EXPECT_FALSE(r.ok());
  std::filesystem::permissions(box / ".Locked/cur", std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace vnex::mapi::maildir
