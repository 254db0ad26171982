// The write operations of the local mail server: deleting an attachment,
// setting the text, adding a reference to a file, and saving in place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "mapi/mapi_utils.h"
#include "mapi/property_tags.h"
#include "tests/mapi/maildir/maildir_fixture.h"
#include "tests/file_bytes.h"

namespace vnex::mapi::maildir {
namespace {

using namespace test;
namespace fs = std::filesystem;

const char kMixed[] =
    "From: Ann <ann@example.org>\n"
    "Subject: Mixed\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\n"
    "\n"
    "--outer\n"
    "Content-Type: multipart/alternative; boundary=\"alt\"\n"
    "\n"
    "--alt\n"
    "Content-Type: text/plain; charset=ISO-8859-1\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "Gr=FC=DFe, see attached.\n"
    "--alt\n"
    "Content-Type: text/html; charset=UTF-8\n"
    "\n"
    "<p>Gr\xC3\xBC\xC3\x9F" "e</p>\n"
    "--alt--\n"
    "--outer\n"
    "Content-Type: application/pdf; name=\"report.pdf\"\n"
    "Content-Disposition: attachment; filename=\"report.pdf\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "JVBERi0xLjQKJcfs\n"
    "--outer\n"
    "Content-Type: application/octet-stream; name=\"data.bin\"\n"
    "Content-Disposition: attachment; filename=\"data.bin\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "AAECAwQF\n"
    "--outer--\n";

// A message that is one attachment and nothing else.
const char kOnlyAttachment[] =
    "From: <ann@example.org>\n"
    "Subject: Lone\n"
    "MIME-Version: 1.0\n"
    "Content-Type: application/zip; name=\"a.zip\"\n"
    "Content-Disposition: attachment; filename=\"a.zip\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "UEsDBA==\n";

class MaildirWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    mBox = mDir.path() / "srv/mailboxes/jdoe";
    MakeMaildirAt(mBox);
  }
  // Writes `text` as the one message of the inbox and returns it, read afresh.
  std::shared_ptr<Message> Put(const std::string& text) {
    mFile = mBox / "cur/1700000000.M1P1.host:2,S";
    WriteFileAt(mFile, text, 1700000000);
    return Reread();
  }
  std::shared_ptr<Message> Reread() {
    mStores = Logon(mDir.path() / "srv", "jdoe");
    auto messages = MessagesOf(Child(Top(mStores.at(0)), "Inbox"));
    EXPECT_EQ(messages.size(), 1u);
    return messages.empty() ? nullptr : messages[0];
  }
  static std::vector<std::string> Names(const std::shared_ptr<Message>& m) {
    std::vector<std::string> out;
    for (auto a : *m->Attachments()) out.push_back(*(*a)->FileName());
    return out;
  }
  static std::string Decoded(const std::shared_ptr<Attachment>& a, const fs::path& to) {
    EXPECT_TRUE(a->WriteToFile(to.string()).ok());
    return vnex::testing::FileBytes(to);
  }
  size_t FilesIn(const char* sub) {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(mBox / sub)) n += e.is_regular_file();
    return n;
  }
  TempDir mDir;
  fs::path mBox, mFile;
  std::vector<std::shared_ptr<Store>> mStores;
};

TEST_F(MaildirWrites, DeleteSetTextAndSaveRewriteTheFileInPlaceUnderItsIdentifier) {
  auto m = Put(kMixed);
  std::string id = *m->Id();
  struct stat before {};
  ASSERT_EQ(::stat(mFile.c_str(), &before), 0);
  auto list = *m->Attachments();
  ASSERT_TRUE((*list.Item(1))->Delete().ok());
  ASSERT_TRUE(m->SetText(*m->Text() + " [note \xC3\xA9]").ok());
  ASSERT_TRUE(m->Save().ok());

  // Same name, same delivery time, one file, nothing left in tmp/.
  struct stat after {};
  ASSERT_EQ(::stat(mFile.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(FilesIn("cur"), 1u);
  EXPECT_EQ(FilesIn("tmp"), 0u);

  auto again = Reread();
  EXPECT_EQ(*again->Id(), id);
  EXPECT_EQ(*again->Text(), "Gr\xC3\xBC\xC3\x9F" "e, see attached. [note \xC3\xA9]");
  EXPECT_EQ(Names(again), std::vector<std::string>{"data.bin"});
  EXPECT_EQ(Decoded(*(*again->Attachments()).Item(1), mDir.path() / "out.bin"), std::string("\0\1\2\3\4\5", 6));
  // The HTML alternative is carried over untouched.
  EXPECT_NE(vnex::testing::FileBytes(mFile).find("<p>Gr\xC3\xBC\xC3\x9F" "e</p>"), std::string::npos);
}

TEST_F(MaildirWrites, SetTextAddsAPlainPartWhereThereIsNone) {
  auto m = Put(kOnlyAttachment);
  ASSERT_EQ(*m->Text(), "");
  ASSERT_TRUE(m->SetText(" [attachment]").ok());
  ASSERT_TRUE(m->Save().ok());
  auto again = Reread();
  EXPECT_EQ(*again->Text(), " [attachment]");
  ASSERT_EQ(Names(again), std::vector<std::string>{"a.zip"});
  EXPECT_EQ(Decoded(*(*again->Attachments()).Item(1), mDir.path() / "a.zip"), "PK\3\4");
}

TEST_F(MaildirWrites, DeletingTheOnlyPartLeavesAnEmptyText) {
  auto m = Put(kOnlyAttachment);
  ASSERT_TRUE((*(*m->Attachments()).Item(1))->Delete().ok());
  ASSERT_TRUE(m->Save().ok());
  auto again = Reread();
  EXPECT_TRUE(Names(again).empty());
  EXPECT_EQ(*again->Subject(), "Lone");
  EXPECT_EQ(*again->Text(), "");
}

TEST_F(MaildirWrites, AReferenceIsAnExternalBodyPartNamingTheFile) {
  auto m = Put(kMixed);
  auto list = *m->Attachments();
  ASSERT_TRUE((*list.Item(1))->Delete().ok());
  const std::string target = "/srv/archive/Q1 \"final\" \xC3\xA9.pdf";
  auto added = list.Add(target, ATTACH_BY_REFERENCE);
  ASSERT_TRUE(added.ok()) << added.error().description;
  ASSERT_TRUE(m->Save().ok());

  std::string raw = vnex::testing::FileBytes(mFile);
  EXPECT_NE(raw.find("message/external-body"), std::string::npos) << raw;
  EXPECT_NE(raw.find("access-type=URL"), std::string::npos) << raw;
  EXPECT_NE(raw.find("file:///srv/archive/Q1%20%22final%22%20%C3%A9.pdf"), std::string::npos) << raw;

  auto again = Reread();
  ASSERT_EQ(Names(again), (std::vector<std::string>{"data.bin", "Q1 \"final\" \xC3\xA9.pdf"}));
  MAPIUtils utils;
  auto ref = *(*again->Attachments()).Item(2);
  EXPECT_EQ(utils.HrGetOneProp(*ref->MapiObject(), PR_ATTACH_METHOD)->AsI4(), ATTACH_BY_REFERENCE);
  auto kept = *(*again->Attachments()).Item(1);
  EXPECT_EQ(utils.HrGetOneProp(*kept->MapiObject(), PR_ATTACH_METHOD)->AsI4(), 1);
}

// UIDs from one scan must still name the same attachments after an action on
// another attachment of the message, whose part numbers then shift.
TEST_F(MaildirWrites, RecordKeysStayWithTheirAttachmentsAcrossDeletesAndReferences) {
  const std::string twin =
      "--outer\n"
      "Content-Type: application/octet-stream; name=\"data.bin\"\n"
      "Content-Disposition: attachment; filename=\"data.bin\"\n"
      "Content-Transfer-Encoding: base64\n"
      "\n"
      "BgcICQoL\n";
  // Two larger parts alike but for their last line; together they make the
  // message big enough to be read from its file rather than from memory.
  auto big = [](char last) {
    std::string body;
    for (int i = 0; i < 9000; ++i) body += std::string(76, 'Q') + "\n";
    return "--outer\nContent-Type: application/zip; name=\"big.zip\"\n"
           "Content-Disposition: attachment; filename=\"big.zip\"\nContent-Transfer-Encoding: base64\n\n" +
           body + std::string(8, last) + "\n";
  };
  std::string text = kMixed;
  text.insert(text.rfind("--outer--"), twin + big('A') + big('B'));
  MAPIUtils utils;
  auto keys = [&](const std::shared_ptr<Message>& m) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto a : *m->Attachments()) {
      auto k = utils.HrGetOneProp(*(*a)->MapiObject(), PR_RECORD_KEY);
      const auto& b = k->AsBytes();
      out.emplace_back(*(*a)->FileName(), std::string(b.begin(), b.end()));
    }
    return out;
  };
  auto m = Put(text);
  auto before = keys(m);
  ASSERT_EQ(before.size(), 5u);
  EXPECT_NE(before[1].second, before[2].second);  // same name and size, told apart
  EXPECT_NE(before[3].second, before[4].second);

  // Archive-like: the first goes, a reference comes at the end.
  auto list = *m->Attachments();
  ASSERT_TRUE((*list.Item(1))->Delete().ok());
  ASSERT_TRUE(list.Add("/srv/archive/report.pdf", ATTACH_BY_REFERENCE).ok());
  ASSERT_TRUE(m->Save().ok());
  auto after = keys(Reread());
  ASSERT_EQ(after.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(after[i], before[i + 1]) << i;
  for (const auto& b : before) EXPECT_NE(after[4].second, b.second);

  // And once more, after the second one is deleted too.
  auto m2 = Reread();
  ASSERT_TRUE((*(*m2->Attachments()).Item(1))->Delete().ok());
  ASSERT_TRUE(m2->Save().ok());
  auto last = keys(Reread());
  ASSERT_EQ(last.size(), 4u);
  EXPECT_EQ(last[0], before[2]);
  EXPECT_EQ(last[3], after[4]);
}

TEST_F(MaildirWrites, OnlyReferencesCanBeAddedAndNothingChanges) {
  auto m = Put(kMixed);
  auto list = *m->Attachments();
  for (int32_t type : {1, 5, 0}) {
    auto added = list.Add("/tmp/x.pdf", type);
    ASSERT_FALSE(added.ok());
    EXPECT_NE(added.error().description.find("not supported yet"), std::string::npos);
  }
  EXPECT_FALSE(list.Add("", ATTACH_BY_REFERENCE).ok());
  ASSERT_TRUE(m->Save().ok());
  EXPECT_EQ(vnex::testing::FileBytes(mFile), kMixed);
}

TEST_F(MaildirWrites, AFailedSaveLeavesTheOldMessageAndDropsTheChange) {
  auto m = Put(kMixed);
  // tmp/ taken by a plain file: the new message has nowhere to go.
  fs::remove_all(mBox / "tmp");
  WriteFileAt(mBox / "tmp", "not a folder");
  ASSERT_TRUE((*(*m->Attachments()).Item(1))->Delete().ok());
  auto saved = m->Save();
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().description.find("Cannot save the message"), std::string::npos)
      << saved.error().description;
  EXPECT_EQ(vnex::testing::FileBytes(mFile), kMixed);
  EXPECT_EQ(Names(m), (std::vector<std::string>{"report.pdf", "data.bin"}));
}

TEST_F(MaildirWrites, ASaveFollowsAFlagChangeMadeMeanwhile) {
  auto m = Put(kMixed);
  ASSERT_TRUE((*(*m->Attachments()).Item(2))->Delete().ok());
  fs::path renamed = mBox / "cur/1700000000.M1P1.host:2,RS";
  fs::rename(mFile, renamed);
  ASSERT_TRUE(m->Save().ok());
  EXPECT_EQ(FilesIn("cur"), 1u);
  EXPECT_FALSE(fs::exists(mFile));
  EXPECT_EQ(vnex::testing::FileBytes(renamed).find("data.bin"), std::string::npos);
  EXPECT_EQ(Names(Reread()), std::vector<std::string>{"report.pdf"});
}

TEST_F(MaildirWrites, ASavedMessageStatesItsNewSizeAndKeepsItsIdentifier) {
  mFile = mBox / "cur/1700000000.M1P1.host,S=9999,W=10050:2,S";
  WriteFileAt(mFile, kMixed, 1700000000);
  auto m = Reread();
  std::string id = *m->Id();
  ASSERT_TRUE((*(*m->Attachments()).Item(1))->Delete().ok());
  ASSERT_TRUE(m->Save().ok());
  ASSERT_EQ(FilesIn("cur"), 1u);
  fs::path saved = fs::directory_iterator(mBox / "cur")->path();
  EXPECT_EQ(saved.filename().string(),
            "1700000000.M1P1.host,S=" + std::to_string(fs::file_size(saved)) + ":2,S");
  EXPECT_EQ(*m->Id(), id);
  EXPECT_EQ(*m->Size(), static_cast<int32_t>(fs::file_size(saved)));
  // The identifier still finds the message, in a new logon too.
  auto again = Reread();
  EXPECT_EQ(*again->Id(), id);
  auto found = mStores.at(0)->MessageById(id);
  ASSERT_TRUE(found.ok()) << found.error().description;
  EXPECT_EQ(Names(*found), std::vector<std::string>{"data.bin"});
}

}  // namespace
}  // namespace vnex::mapi::maildir
