#include "mapi/maildir/unix_security_descriptor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "mapi/mapi_utils.h"
#include "mapi/property_tags.h"
#include "tests/mapi/maildir/maildir_fixture.h"

namespace vnex::mapi::maildir {
namespace {

uint32_t U32(const automation::Bytes& b, size_t at) {
  return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | static_cast<uint32_t>(b.at(at + 3)) << 24;
}
uint16_t U16(const automation::Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8); }

// The textual form of the SID at `at` (MS-DTYP 2.4.2), checking it lies inside.
std::string SidAt(const automation::Bytes& b, size_t at) {
  EXPECT_EQ(b.at(at), 1);  // revision
  size_t count = b.at(at + 1);
  EXPECT_LE(at + 8 + 4 * count, b.size());
  uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = authority << 8 | b.at(at + 2 + i);
  std::string text = "S-1-" + std::to_string(authority);
  for (size_t i = 0; i < count; ++i) text += "-" + std::to_string(U32(b, at + 8 + 4 * i));
  return text;
}

TEST(MaildirSecurityDescriptor, OwnerAndGroupAreUnixSidsInAValidSelfRelativeDescriptor) {
  automation::Bytes value = UnixSecurityDescriptor(1000, 4242);
  size_t h = U16(value, 0);
  ASSERT_EQ(h, kSecurityHeaderBytes);
  automation::Bytes sd(value.begin() + static_cast<long>(h), value.end());
  ASSERT_GE(sd.size(), 20u);
  EXPECT_EQ(sd[0], 1);                       // revision
  EXPECT_TRUE(U16(sd, 2) & 0x8000);          // self-relative
  EXPECT_TRUE(U16(sd, 2) & 0x0004);          // DACL present
  EXPECT_EQ(SidAt(sd, U32(sd, 4)), "S-1-22-1-1000");
  EXPECT_EQ(SidAt(sd, U32(sd, 8)), "S-1-22-2-4242");
  EXPECT_EQ(U32(sd, 12), 0u);  // no SACL
  size_t dacl = U32(sd, 16);
  ASSERT_LT(dacl + 8, sd.size());
  EXPECT_EQ(sd[dacl], 2);                        // ACL revision
  EXPECT_EQ(dacl + U16(sd, dacl + 2), sd.size());  // the ACL ends the descriptor
  EXPECT_EQ(U16(sd, dacl + 4), 1);               // one ACE
  EXPECT_EQ(SidAt(sd, dacl + 8 + 8), "S-1-22-1-1000");
  // The one built last is kept: another owner or group gives its own.
  for (auto [uid, gid] : {std::pair{1000u, 4243u}, std::pair{1001u, 4242u}, std::pair{1000u, 4242u}}) {
    automation::Bytes other = UnixSecurityDescriptor(uid, gid);
    automation::Bytes d(other.begin() + kSecurityHeaderBytes, other.end());
    EXPECT_EQ(SidAt(d, U32(d, 4)), "S-1-22-1-" + std::to_string(uid));
    EXPECT_EQ(SidAt(d, U32(d, 8)), "S-1-22-2-" + std::to_string(gid));
  }
  EXPECT_EQ(UnixSecurityDescriptor(1000, 4242), value);
}

TEST(MaildirSecurityDescriptor, FoldersAndMessagesCarryTheirFilesOwner) {
  test::TempDir dir;
  auto box = dir / "srv/mailboxes/jdoe";
  test::MakeMaildirAt(box);
  test::WriteFileAt(box / "cur/1.M1.h:2,S", "Subject: a\n\nx\n");
  auto stores = test::Logon(dir / "srv", "jdoe");
  auto inbox = test::Child(test::Top(stores.at(0)), "Inbox");
  MAPIUtils utils;
  struct stat st {};
  ASSERT_EQ(::stat((box / "cur/1.M1.h:2,S").c_str(), &st), 0);
  auto fromMessage = utils.HrGetOneProp(*test::MessagesOf(inbox).at(0)->MapiObject(), PR_NT_SECURITY_DESCRIPTOR);
  ASSERT_TRUE(fromMessage.ok());
  EXPECT_EQ(fromMessage->AsBytes(), UnixSecurityDescriptor(st.st_uid, st.st_gid));
  ASSERT_EQ(::stat(box.c_str(), &st), 0);
  auto fromFolder = utils.HrGetOneProp(*inbox->MapiObject(), PR_NT_SECURITY_DESCRIPTOR);
  ASSERT_TRUE(fromFolder.ok());
  EXPECT_EQ(fromFolder->AsBytes(), UnixSecurityDescriptor(st.st_uid, st.st_gid));
}

}  // namespace
}  // namespace vnex::mapi::maildir
