#include "tests/mapi/fault_provider.h"

#include <gtest/gtest.h>

#include "mapi/mapi_utils.h"
#include "mapi/property_tags.h"
#include "mapi/session.h"
#include "client/cli/tools/mail_server_table.h"
#include "client/cli/tools/maildir_writer.h"
#include "tests/mapi/temp_dir.h"

namespace vnex::mapi::testing {
namespace {

class MapiFaultProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    cli::tools::MaildirWriter w(mDir / "srv" / "mailboxes" / "jdoe");
    for (const char* name : {"Alpha", "Beta"}) {
      auto dir = w.Folder({name});
      cli::tools::MessageSpec m;
      m.fromAddress = "a@example.org";
      m.to = "jdoe@example.org";
      m.subject = std::string("In ") + name;
      m.date = 1700000000;
      m.body = "x";
      m.attachments.push_back({"a.txt", "text/plain", "abc", false, false});
      ASSERT_TRUE(w.Deliver(*dir, cli::tools::BuildMessage(m), m.date, false).ok());
    }
    ASSERT_TRUE(w.Folder({"Inbox"}).ok());
    setenv("XDG_CONFIG_HOME", mDir.path().c_str(), 1);
    auto store = ProfileStore::Default();
    ASSERT_TRUE(cli::tools::AddMailServer(*store, "EXCH1", "maildir:" + (mDir / "srv").string()).ok());
  }
  // The folders below "Top of Information Store": Inbox, Alpha, Beta.
  std::vector<std::shared_ptr<Folder>> Folders(Session& s) {
    auto store = *s.Stores()->Item(1);
    auto top = *(*store->RootFolder())->Folders()->Item(1);
    std::vector<std::shared_ptr<Folder>> out;
    auto list = top->Folders();
    for (auto f : *list) out.push_back(*f);
    return out;
  }
  test::TempDir mDir;
};

TEST_F(MapiFaultProvider, ChosenOperationsFailWithTheGivenDescription) {
  auto session = *CreateSession({.providers = FaultyBuiltinProviders({
      {Fault::FolderDates, "Alpha", "dates unreadable"},
      {Fault::FolderDescriptor, "", "no descriptor"},
      {Fault::FolderName, "Beta", "name unreadable"},
      {Fault::FolderMessages, "Beta", "message list unreadable"},
      {Fault::MessageSubject, "", "subject unreadable"},
      {Fault::AttachmentRecordKey, "a.txt", "key unreadable"},
      {Fault::StoreMessageSize, "", "size unreadable"},
  })});
  ASSERT_TRUE(session->LogonMailbox("jdoe", "EXCH1").ok());
  auto folders = Folders(*session);
  ASSERT_EQ(folders.size(), 3u);
  MAPIUtils utils;
  auto inbox = folders[0], alpha = folders[1], beta = folders[2];
  EXPECT_EQ(*alpha->Name(), "Alpha");
  EXPECT_TRUE(utils.HrGetOneProp(*inbox->MapiObject(), PR_CREATION_TIME).ok());
  auto dates = utils.HrGetOneProp(*alpha->MapiObject(), PR_LAST_MODIFICATION_TIME);
  ASSERT_FALSE(dates.ok());
  EXPECT_EQ(dates.error().description, "dates unreadable");
  EXPECT_EQ(utils.HrGetOneProp(*inbox->MapiObject(), PR_NT_SECURITY_DESCRIPTOR).error().description,
            "no descriptor");
  EXPECT_EQ(beta->Name().error().description, "name unreadable");
  // A rule's target is matched against the real name, so Beta's list fails.
  EXPECT_EQ(beta->Messages().error().description, "message list unreadable");

  auto message = *alpha->Messages()->Item(1);
  EXPECT_EQ(message->Subject().error().description, "subject unreadable");
  EXPECT_TRUE(message->Size().ok());
  auto attachment = *message->Attachments()->Item(1);
  EXPECT_EQ(utils.HrGetOneProp(*attachment->MapiObject(), PR_RECORD_KEY).error().description, "key unreadable");
  EXPECT_EQ(*attachment->FileName(), "a.txt");
  auto store = *alpha->Store();
  EXPECT_EQ(utils.HrGetOneProp(*store->MapiObject(), PR_MESSAGE_SIZE).error().description, "size unreadable");
}

TEST_F(MapiFaultProvider, LogonFaultAndNoFaultsWithoutTheWrapper) {
  {
    auto session = *CreateSession({.providers = FaultyBuiltinProviders({{Fault::Logon, "", "server down"}})});
    auto r = session->LogonMailbox("jdoe", "EXCH1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().description, "server down");
    EXPECT_FALSE(session->LoggedOn());
  }
  auto session = *CreateSession();
  ASSERT_TRUE(session->LogonMailbox("jdoe", "EXCH1").ok());
  MAPIUtils utils;
  for (auto& f : Folders(*session)) {
    EXPECT_TRUE(f->Name().ok());
    EXPECT_TRUE(utils.HrGetOneProp(*f->MapiObject(), PR_NT_SECURITY_DESCRIPTOR).ok());
  }
}

}  // namespace
}  // namespace vnex::mapi::testing
