#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "mapi/entry_id.h"
#include "mapi/mapi_utils.h"
#include "mapi/property_tags.h"
#include "tests/mapi/maildir/maildir_fixture.h"

namespace vnex::mapi::maildir {
namespace {

using namespace test;

// A message with every kind of part the provider tells apart.
const char kRich[] =
    "From: =?UTF-8?Q?Mar=C3=ADa_Garc=C3=ADa?= <maria@example.org>\n"
    "To: jdoe@example.org\n"
    "Subject: =?UTF-8?B?w4l0w6kgcmVwb3J0?=\n"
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
    "<p>Grüße</p>\n"
    "--alt--\n"
    "--outer\n"
    "Content-Type: application/pdf; name=\"report.final.PDF\"\n"
    "Content-Disposition: attachment; filename=\"report.final.PDF\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "JVBERi0xLjQKJcfs\n"
    "--outer\n"
    "Content-Type: image/png; name=\"logo.png\"\n"
    "Content-Disposition: inline; filename=\"logo.png\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "iVBORw0KGgo=\n"
    "--outer\n"
    "Content-Type: text/plain; name=\"notes.txt\"\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "a=3Db\n"
    "--outer\n"
    "Content-Type: application/octet-stream\n"
    "Content-Disposition: attachment\n"
    "\n"
    "raw\n"
    "--outer\n"
    "Content-Type: message/rfc822\n"
    "\n"
    "Subject: Forwarded\n"
    "\n"
    "inner body\n"
    "--outer\n"
    "Content-Type: application/vnd.ms-excel;\n"
    " name*=UTF-8''Budget%20%C3%A9t%C3%A9.xls\n"
    "Content-Disposition: attachment;\n"
    " filename*=UTF-8''Budget%20%C3%A9t%C3%A9.xls\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "AAEC\n"
    "--outer--\n";

class MaildirMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    mBox = mDir / "srv/mailboxes/jdoe";
    MakeMaildirAt(mBox);
  }
  std::shared_ptr<Folder> Inbox() {
    mStores = Logon(mDir / "srv", "jdoe");
    return Child(Top(mStores.at(0)), "Inbox");
  }
  TempDir mDir;
  std::filesystem::path mBox;
  std::vector<std::shared_ptr<Store>> mStores;
};

TEST_F(MaildirMessages, HeadersDatesSizeAndFlags) {
  WriteFileAt(mBox / "cur/1700000000.M1P1.host,S=4242:2,RS", kRich, 1700000000);
  WriteFileAt(mBox / "new/1700000100.M2P1.host", "From: <plain@example.org>\nSubject: plain\n\nbody\n", 1700000100);
  auto messages = MessagesOf(Inbox());
  ASSERT_EQ(messages.size(), 2u);
  auto& rich = messages[0];
  EXPECT_EQ(*rich->Subject(), "Été report");
  EXPECT_EQ(*rich->SecondOwner(), "María García");
  EXPECT_EQ(*rich->Size(), 4242);  // the S= field
  EXPECT_TRUE(*rich->AccessFlag());
  EXPECT_NEAR(automation::UnixFromOleDate(*rich->TimeCreated()), 1700000000.0, 1e-3);
  EXPECT_GE(rich->TimeLastModified()->days, rich->TimeCreated()->days);
  // The line end before a boundary belongs to the boundary (RFC 2046).
  EXPECT_EQ(*rich->Text(), "Grüße, see attached.");

  auto& plain = messages[1];
  EXPECT_EQ(*plain->SecondOwner(), "plain@example.org");
  EXPECT_FALSE(*plain->AccessFlag());
  EXPECT_EQ(*plain->Size(), static_cast<int32_t>(std::filesystem::file_size(mBox / "new/1700000100.M2P1.host")));
  EXPECT_EQ(*plain->Text(), "body\n");
  EXPECT_EQ(plain->Attachments()->Count(), 0);

  MAPIUtils utils;
  auto props = *rich->MapiObject();
  EXPECT_EQ(utils.HrGetOneProp(props, PR_MESSAGE_SIZE)->AsI4(), 4242);
  EXPECT_EQ(utils.HrGetOneProp(props, PR_MESSAGE_FLAGS)->AsI4(), MSGFLAG_READ | MSGFLAG_HASATTACH);
  EXPECT_EQ(utils.HrGetOneProp(props, PR_CREATION_TIME)->AsDate(), *rich->TimeCreated());
  EXPECT_TRUE(utils.HrGetOneProp(props, 0x12340003)->IsEmpty());
}

TEST_F(MaildirMessages, AttachmentsNamesSizesKeysAndContent) {
  WriteFileAt(mBox / "cur/1700000000.M1P1.host:2,S", kRich, 1700000000);
  auto message = MessagesOf(Inbox()).at(0);
  auto list = message->Attachments();
  ASSERT_TRUE(list.ok());
  struct Expected {
    const char* fileName;
    int32_t size;
  } expected[] = {{"report.final.PDF", 12}, {"logo.png", 8},   {"notes.txt", 3},
                  {"", 3},                  {"Forwarded.eml", -1}, {"Budget été.xls", 3}};
  ASSERT_EQ(list->Count(), 6);
  MAPIUtils utils;
  std::set<std::string> keyTexts;
  for (int i = 1; i <= list->Count(); ++i) {
    auto a = *list->Item(i);
    const auto& e = expected[i - 1];
    EXPECT_EQ(*a->FileName(), e.fileName) << i;
    if (e.size >= 0) {
      EXPECT_EQ(*a->Size(), e.size) << e.fileName;
    }
    auto key = utils.HrGetOneProp(*a->MapiObject(), PR_RECORD_KEY);
    ASSERT_TRUE(key.ok());
    const auto& bytes = key->AsBytes();
    ASSERT_GE(bytes.size(), 2u);
    // The text form the attachment UID uses: every byte but the last, hex
    // without leading zeros.
    std::string text;
    for (size_t b = 0; b + 1 < bytes.size(); ++b) {
      char buf[4];
      snprintf(buf, sizeof buf, "%X", bytes[b]);
      text += buf;
    }
    EXPECT_TRUE(keyTexts.insert(text).second) << text;
  }
  EXPECT_EQ(*(*list->Item(5))->Name(), "Forwarded");

  auto out = mDir / "saved.pdf";
  ASSERT_TRUE((*list->Item(1))->WriteToFile(out.string()).ok());
  std::ifstream in(out, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), std::string("%PDF-1.4\n%\xc7\xec", 12));
  auto bad = (*list->Item(1))->WriteToFile((mDir / "no/such/dir/x.pdf").string());
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().description.find("no/such/dir/x.pdf"), std::string::npos);
}

TEST_F(MaildirMessages, IdentityOutlivesFlagChangesAndTheMoveToCur) {
  WriteFileAt(mBox / "new/1700000000.M1P1.host", "Subject: moving\n\nx\n", 1700000000);
  auto inbox = Inbox();
  auto message = MessagesOf(inbox).at(0);
  std::string id = *message->Id();
  std::filesystem::rename(mBox / "new/1700000000.M1P1.host", mBox / "cur/1700000000.M1P1.host:2,S");
  EXPECT_EQ(*message->Subject(), "moving");  // the listed object follows the rename
  auto again = mStores[0]->MessageById(id);
  ASSERT_TRUE(again.ok()) << again.error().description;
  EXPECT_TRUE(*(*again)->AccessFlag());
  std::filesystem::rename(mBox / "cur/1700000000.M1P1.host:2,S", mBox / "cur/1700000000.M1P1.host:2,FS");
  EXPECT_EQ(*MessagesOf(inbox).at(0)->Id(), id);
  EXPECT_TRUE(mStores[0]->MessageById(id).ok());

  std::filesystem::remove(mBox / "cur/1700000000.M1P1.host:2,FS");
  auto gone = mStores[0]->MessageById(id);
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().description.find("no longer"), std::string::npos);
}

TEST_F(MaildirMessages, IdentifiersFromOutsideCannotLeaveTheStore) {
  WriteFileAt(mBox / "cur/1.M1.host:2,S", "Subject: a\n\nx\n");
  auto inbox = Inbox();
  auto id = *EntryIdFromText(*MessagesOf(inbox).at(0)->Id());
  // Rewrite the base name field into "../../x": the id no longer decodes.
  std::string base = "1.M1.host";
  auto pos = std::search(id.begin(), id.end(), base.begin(), base.end());
  ASSERT_NE(pos, id.end());
  std::string evil = "../../xx";
  std::copy(evil.begin(), evil.begin() + 8, pos);
  id.erase(pos + 8, pos + static_cast<long>(base.size()));
  id[id.size() - 9] = 8;  // its length field
  auto r = mStores[0]->MessageById(EntryIdToText(id));
  EXPECT_FALSE(r.ok());
  for (const char* text : {"", "ZZ", "00000000", "0123"}) EXPECT_FALSE(mStores[0]->MessageById(text).ok()) << text;
}

TEST_F(MaildirMessages, OrderFollowsTheUidListThenNames) {
  for (const char* n : {"300.M3.h", "100.M1.h", "200.M2.h", "050.M0.h"}) WriteFileAt(mBox / "new" / n, std::string("Subject: ") + n + "\n\nx\n");
  std::vector<std::string> subjects;
  for (auto& m : MessagesOf(Inbox())) subjects.push_back(*m->Subject());
  EXPECT_EQ(subjects, (std::vector<std::string>{"050.M0.h", "100.M1.h", "200.M2.h", "300.M3.h"}));
  WriteFileAt(mBox / "dovecot-uidlist", "3 V1 N4\n1 :300.M3.h\n2 :100.M1.h:2,S\n");
  subjects.clear();
  for (auto& m : MessagesOf(Inbox())) subjects.push_back(*m->Subject());
  EXPECT_EQ(subjects, (std::vector<std::string>{"300.M3.h", "100.M1.h", "050.M0.h", "200.M2.h"}));
}

TEST_F(MaildirMessages, StoreSizeIsTheSumOfItsMessages) {
  WriteFileAt(mBox / "cur/1.M1.h,S=1000:2,S", "Subject: a\n\nx\n");
  WriteFileAt(mBox / "new/2.M2.h", "Subject: b\n\n12345\n");
  MakeMaildirAt(mBox / ".Sub");
  WriteFileAt(mBox / ".Sub/cur/3.M3.h,S=500:2,", "Subject: c\n\nx\n");
  MAPIUtils utils;
  // The same total whether it is summed when read or, after the hint, on a thread of its own.
  for (bool hinted : {false, true}) {
    SCOPED_TRACE(hinted ? "hinted" : "read");
    Inbox();
    if (hinted) mStores[0]->WillRead(PR_MESSAGE_SIZE);
    auto size = utils.HrGetOneProp(*mStores[0]->MapiObject(), PR_MESSAGE_SIZE);
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(size->AsI4(), 1000 + 18 + 500);  // S= fields, else the file size
  }
  // A store that goes while its total is summed waits for that, and no longer than its next folder.
  Inbox();
  mStores[0]->WillRead(PR_MESSAGE_SIZE);
  mStores.clear();
}

// Parsed small messages hold no file descriptor, so a caller may keep many.
TEST_F(MaildirMessages, ManyParsedMessagesHoldNoDescriptors) {
  for (int i = 0; i < 200; ++i) {
    WriteFileAt(mBox / "cur" / (std::to_string(1000 + i) + ".M.h:2,S"), "Subject: n" + std::to_string(i) + "\n\nx\n");
  }
  auto messages = MessagesOf(Inbox());
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  int failures = 0;
  for (auto& m : messages) failures += !m->Subject().ok() || !m->Attachments().ok();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(*messages.back()->Subject(), "n199");
}

}  // namespace
}  // namespace vnex::mapi::maildir
