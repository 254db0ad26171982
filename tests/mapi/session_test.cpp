#include "mapi/session.h"

#include <gtest/gtest.h>

#include <fstream>

#include "mapi/profile_admin.h"
#include "mapi/property_tags.h"
#include "client/cli/tools/mail_server_table.h"
#include "client/cli/tools/maildir_writer.h"
#include "tests/mapi/temp_dir.h"

namespace vnex::mapi {
namespace {

using cli::tools::MaildirWriter;

// A server with mailbox "jdoe" (one message in the inbox) and public folders.
void WriteServer(const std::filesystem::path& root, bool withPublic = true) {
  MaildirWriter w(root / "mailboxes" / "jdoe");
  auto inbox = w.Folder({"Inbox"});
  cli::tools::MessageSpec m;
  m.fromAddress = "a@example.org";
  m.to = "jdoe@example.org";
  m.subject = "Hello";
  m.date = 1700000000;
  m.body = "Hi";
  ASSERT_TRUE(w.Deliver(*inbox, cli::tools::BuildMessage(m), m.date, true).ok());
  if (withPublic) {
    MaildirWriter p(root / "public");
    ASSERT_TRUE(p.Folder({"News"}).ok());
  }
}

class MapiSession : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteServer(mDir / "srv");
    ProfileStore store(StorePath());
    ASSERT_TRUE(cli::tools::AddMailServer(store, "EXCH1", "maildir:" + (mDir / "srv").string()).ok());
    ASSERT_TRUE(cli::tools::AddMailServer(store, "NOWHERE", "maildir:" + (mDir / "none").string()).ok());
    ASSERT_TRUE(store.Update([](ProfileData& d) -> Result<void> {
      d.mailServers.push_back({"ODD", "imap-nonexistent:host"});
      d.mailServers.push_back({"BARE", "no-scheme-here"});
      return Ok();
    }).ok());
  }
  std::filesystem::path StorePath() const { return mDir / "profiles.json"; }
  std::shared_ptr<Session> NewSession(ProviderList providers = {}) {
    SessionOptions o;
    o.providers = std::move(providers);
    o.profileStorePath = StorePath();
    return *CreateSession(std::move(o));
  }
  test::TempDir mDir;
};

TEST_F(MapiSession, MailboxLogonFailuresAreClear) {
  struct Case {
    std::string account, server, expected;
  } cases[] = {
      {"", "EXCH1", "No mailbox account"},
      {"jdoe", "", "No mail server"},
      {"jdoe", "EXCH9", "Unknown mail server EXCH9"},
      {"nobody", "EXCH1", "There is no mailbox nobody"},
      {"../jdoe", "EXCH1", "cannot name a mailbox"},
      {"jdoe", "NOWHERE", "There is no local mail server"},
      {"jdoe", "ODD", "No store provider"},
      {"jdoe", "BARE", "names no provider"},
  };
  auto session = NewSession();
  for (const auto& c : cases) {
    auto r = session->LogonMailbox(c.account, c.server);
    ASSERT_FALSE(r.ok()) << c.account << "@" << c.server;
    EXPECT_NE(r.error().description.find(c.expected), std::string::npos) << r.error().description;
    EXPECT_FALSE(session->LoggedOn());
    EXPECT_FALSE(session->Stores().ok());
  }
}

TEST_F(MapiSession, DamagedProfileStoreFailsTheLogon) {
  { std::ofstream(StorePath()) << "{not json"; }
  auto r = NewSession()->LogonMailbox("jdoe", "EXCH1");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().description.find("damaged"), std::string::npos);
}

TEST_F(MapiSession, MailboxLogonGivesMailboxAndPublicStores) {
  auto session = NewSession();
  ASSERT_TRUE(session->LogonMailbox("JDOE", "exch1").ok());  // names in any letter case
  EXPECT_TRUE(session->LoggedOn());
  auto stores = session->Stores();
  ASSERT_TRUE(stores.ok());
  ASSERT_EQ(stores->Count(), 2);
  auto mailbox = *stores->Item(1);
  auto pub = *stores->Item(2);
  EXPECT_EQ(*mailbox->AttributeCode(), kStorePrimaryMailbox);
  EXPECT_EQ(*pub->AttributeCode(), kStorePublicFolders);
  EXPECT_EQ(*(*mailbox->Owner())->Name(), "jdoe");
  EXPECT_EQ(*(*pub->Owner())->Name(), "exch1");
  EXPECT_EQ(*(*session->CurrentUser())->Name(), "JDOE");
  EXPECT_NE(*mailbox->Id(), *pub->Id());

  // A message identifier is accepted back, in its own store only.
  auto top = *(*mailbox->RootFolder())->Folders()->Item(1);
  auto inbox = *top->Folders()->Item(1);
  auto message = *inbox->Messages()->Item(1);
  std::string id = *message->Id();
  EXPECT_EQ(id.find('-'), std::string::npos);
  auto again = session->GetMessage(id, *mailbox->Id(), MAPI_BEST_ACCESS);
  ASSERT_TRUE(again.ok()) << again.error().description;
  EXPECT_EQ(*(*again)->Subject(), "Hello");
  EXPECT_FALSE(session->GetMessage(id, *pub->Id(), MAPI_BEST_ACCESS).ok());
  EXPECT_FALSE(session->GetMessage(id, "00", MAPI_BEST_ACCESS).ok());
  EXPECT_FALSE(session->GetMessage("", *mailbox->Id(), MAPI_BEST_ACCESS).ok());

  auto gal = session->AddressBook();
  ASSERT_TRUE(gal.ok());
  auto entries = (*gal)->Entries();
  ASSERT_EQ(entries->Count(), 1);
  auto entry = *entries->Item(1);
  EXPECT_EQ(*entry->Name(), "jdoe");
  EXPECT_EQ(*entry->AddressType(), "EX");
  EXPECT_NE(entry->Property(PR_EMS_AB_HOME_MTA_PATH)->AsStr().find("/cn=Configuration/cn=Servers/cn=exch1/"),
            std::string::npos);

  ASSERT_TRUE(session->Logoff().ok());
  EXPECT_FALSE(session->LoggedOn());
  EXPECT_FALSE(session->Stores().ok());
  EXPECT_TRUE(session->Logoff().ok());
  // Objects of the logon stay readable.
  EXPECT_EQ(*message->Subject(), "Hello");
}

TEST_F(MapiSession, ServerWithoutPublicFoldersGivesOneStore) {
  WriteServer(mDir / "srv2", false);
  ProfileStore store(StorePath());
  ASSERT_TRUE(cli::tools::AddMailServer(store, "EXCH2", "maildir:" + (mDir / "srv2").string()).ok());
  auto session = NewSession();
  ASSERT_TRUE(session->LogonMailbox("jdoe", "EXCH2").ok());
  EXPECT_EQ(session->Stores()->Count(), 1);
}

// A provider that opens profile services named "TEST SVC" as the mailbox of
// the account in property 0x6601001E on the server in 0x6602001E.
class ServiceProvider : public Provider {
 public:
  std::string_view Scheme() const override { return "test"; }
  Result<std::vector<std::shared_ptr<Store>>> OpenMailbox(std::string_view, const std::string&,
                                                          const std::string&) override {
    return MakeError("not used");
  }
  bool HandlesService(std::string_view name) const override { return name == "TEST SVC"; }
  Result<std::vector<std::shared_ptr<Store>>> OpenService(const ServiceRecord& s) override {
    const auto* account = s.FindProperty(0x6601001E);
    const auto* root = s.FindProperty(0x6602001E);
    if (!account || !root) return MakeError("The test service is not configured");
    for (const auto& p : BuiltinProviders()) {
      if (p->Scheme() == "maildir") return p->OpenMailbox(root->AsStr(), account->AsStr(), "TEST");
    }
    return MakeError("no maildir provider");
  }
  Result<std::shared_ptr<AddressList>> OpenAddressList(std::string_view, const std::string&) override {
    return MakeError("none");
  }
};

TEST_F(MapiSession, ProfileAndDefaultLogons) {
  auto providers = BuiltinProviders();
  providers.push_back(std::make_shared<ServiceProvider>());
  auto session = NewSession(providers);

  auto none = session->LogonDefault();
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().description.find("no MAPI profile"), std::string::npos);

  ProfileStore store(StorePath());
  ASSERT_TRUE(store.Update([&](ProfileData& d) -> Result<void> {
    ServiceRecord s{NewRecordUid(), "TEST SVC", "Test", {}};
    s.properties.push_back({0x6601001E, automation::Variant("jdoe")});
    s.properties.push_back({0x6602001E, automation::Variant((mDir / "srv").string())});
    d.profiles.push_back({NewRecordUid(), "Work", {s}});
    d.profiles.push_back({NewRecordUid(), "Empty", {}});
    d.profiles.push_back({NewRecordUid(), "Broken", {{NewRecordUid(), "TEST SVC", "Test", {}}}});
    d.profiles.push_back({NewRecordUid(), "Foreign", {{NewRecordUid(), "UNKNOWN SVC", "?", {}}}});
    return Ok();
  }).ok());

  ASSERT_TRUE(session->Logon("Work", "secret", false, true, 0, false).ok());
  EXPECT_EQ(session->Stores()->Count(), 2);
  EXPECT_FALSE(session->AddressBook().ok());

  ASSERT_TRUE(session->Logon("Empty", "", false, true, 0, false).ok());
  EXPECT_TRUE(session->LoggedOn());
  EXPECT_EQ(session->Stores()->Count(), 0);

  struct Case {
    std::string profile, expected;
  } failures[] = {{"work", "no MAPI profile named work"},
                  {"Broken", "not configured"},
                  {"Foreign", "no store provider for the service UNKNOWN SVC"}};
  for (const auto& c : failures) {
    auto r = session->Logon(c.profile, "", false, true, 0, false);
    ASSERT_FALSE(r.ok()) << c.profile;
    EXPECT_NE(r.error().description.find(c.expected), std::string::npos) << r.error().description;
    EXPECT_FALSE(session->LoggedOn());
  }

  ASSERT_TRUE(session->LogonDefault().ok());  // the first profile
  EXPECT_EQ(session->Stores()->Count(), 2);
  auto admin = CreateProfileAdmin(StorePath());
  EXPECT_FALSE((*admin)->SetDefaultProfile("nope").ok());
  ASSERT_TRUE((*admin)->SetDefaultProfile("Empty").ok());
  ASSERT_TRUE(session->LogonDefault().ok());
  EXPECT_EQ(session->Stores()->Count(), 0);
  // The password is never written to the store.
  std::ifstream in(StorePath());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace vnex::mapi
