// A scan asks every message for its attachments after opening it for its
// owner: the sub-node list is read only for the messages whose listing says
// they have attachments.
#include <gtest/gtest.h>

#include "mapi/pst/builder/pst_builder.h"
#include "mapi/pst_provider/pst_objects.h"
#include "mapi/pst_provider/pst_provider.h"
#include "tests/mapi/temp_dir.h"

using namespace vnex;
using namespace vnex::mapi;

TEST(PstSubnodeReads, OnlyMessagesWithAttachmentsHaveTheirSubnodesRead) {
  test::TempDir dir;
  const std::string path = (dir.path() / "mixed.pst").string();
  constexpr int kMessages = 40, kEvery = 4;  // every fourth message has an attachment
  {
    auto b = pst::PstBuilder::Create(path);
    ASSERT_TRUE(b.ok()) << b.error().description;
    auto inbox = (*b)->AddFolder((*b)->ipmSubtree(), "Inbox");
    ASSERT_TRUE(inbox.ok());
    for (int i = 0; i < kMessages; ++i) {
      pst::BuildMessage m;
      m.subject = "m" + std::to_string(i);
      m.senderName = "Ann Example";
      m.body = "Hello.";
      if (i % kEvery == 0) m.attachments.push_back({"a.txt", "data", "", nullptr});
      ASSERT_TRUE((*b)->AddMessage(*inbox, m).ok());
    }
    ASSERT_TRUE((*b)->Finish().ok());
  }
  auto store = pst_provider::OpenPstStore(path);
  ASSERT_TRUE(store.ok()) << store.error().description;
  auto& ndb = std::dynamic_pointer_cast<pst_provider::PstStore>(*store)->file().ndb();
  auto root = (*store)->RootFolder();
  ASSERT_TRUE(root.ok());
  auto folders = (*root)->Folders();
  ASSERT_TRUE(folders.ok());
  std::shared_ptr<Folder> inbox;
  for (auto f : *folders)
    if (f.ok() && (*f)->Name().value_or("") == "Inbox") inbox = *f;
  ASSERT_TRUE(inbox);
  auto messages = inbox->Messages();
  ASSERT_TRUE(messages.ok());
  ASSERT_EQ(messages->Count(), kMessages);
  uint64_t lookups = 0;
  int attachments = 0;
  for (int32_t i = 1; i <= messages->Count(); ++i) {
    auto m = messages->Item(i);
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE((*m)->SecondOwner().ok());  // opens the message, as a scan does
    uint64_t before = ndb.subnodeLookups();
    auto list = (*m)->Attachments();
    ASSERT_TRUE(list.ok()) << list.error().description;
    lookups += ndb.subnodeLookups() - before;
    attachments += list->Count();
  }
  EXPECT_EQ(attachments, kMessages / kEvery);
  // One lookup (the attachment table) for each message that has attachments.
  EXPECT_EQ(lookups, static_cast<uint64_t>(kMessages / kEvery));
}
