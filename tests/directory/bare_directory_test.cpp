// Failures against a directory whose root entry names no configuration
// naming context (tests/fixtures/slapd/bare.ldif), and a directory that goes
// away in the middle of a walk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "directory/ex_accounts.h"
#include "directory/servers.h"
#include "mapi/ldap_ab/directory_address_book.h"
#include "platform/ldap/directory_config.h"
#include "common/mod/vnex_mod.h"
#include "tests/directory/directory_world.h"
#include "tests/directory/server_recorder.h"
#include "tests/platform/ldap/slapd_server.h"

namespace vnex::directory::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

class BareDirectoryTest : public DirectoryWorld {
 protected:
  void TearDown() override {
    ldap::SetDirectoryConfig(mSaved);
    DirectoryWorld::TearDown();
  }
  void UsePages(int size) {
    ldap::DirectoryConfig c = mSaved;
    c.pageSize = size;
    c.unreachableRetryAfter = std::chrono::milliseconds(0);
    ldap::SetDirectoryConfig(c);
  }
  ldap::DirectoryConfig mSaved = ldap::CurrentDirectoryConfig();
};

TEST_F(BareDirectoryTest, NoNamingContextEndsAfterItsLine) {
  automation::Ref<Servers> servers = automation::MakeRef<Servers>();
  auto recorder = std::make_shared<ServerRecorder>();
  servers->Events()->Advise(recorder);
  VnEx_Mod::SetLoggingFlag(true);
  servers->EnumServers();
  EXPECT_TRUE(recorder->events.empty());
  auto log = LogLines();
  ASSERT_EQ(log.size(), 4u) << ::testing::PrintToString(log);
  EXPECT_THAT(log[3], StartsWith("Failed to get naming context. "));
  EXPECT_GT(log[3].size(), std::string("Failed to get naming context. ").size());
}

TEST_F(BareDirectoryTest, AListIsReadWholeWhenOpenedAndOutlivesItsDirectory) {
  auto own = vnex::testing::SlapdServer::Start();
  ASSERT_TRUE(own.ok()) << own.error().description;
  UsePages(5);
  const std::string uri = (*own)->uri();
  auto list = mapi::ldap_ab::OpenDirectoryAddressList(uri);
  ASSERT_TRUE(list.ok()) << list.error().description;
  auto entries = (*list)->Entries();
  ASSERT_EQ(entries->Count(), 20);
  for (int32_t i = 1; i <= 5; ++i) EXPECT_TRUE(entries->Item(i).ok()) << i;
  own->reset();  // stopped by its pid
  for (int32_t i = 6; i <= 20; ++i) EXPECT_TRUE(entries->Item(i).ok()) << i;
  EXPECT_FALSE(entries->Item(21).ok());
  EXPECT_FALSE(mapi::ldap_ab::OpenDirectoryAddressList(uri).ok());  // a new list needs the directory
}

TEST_F(BareDirectoryTest, GetAccountsWalksTheWholeListWhenTheDirectoryGoesAwayMidway) {
  auto own = vnex::testing::SlapdServer::Start();
  ASSERT_TRUE(own.ok()) << own.error().description;
  UsePages(5);
  RegisterServer("EXCH1", (*own)->uri());
  AddMailbox("user01");
  automation::Ref<ExAccounts> accounts = automation::MakeRef<ExAccounts>();
  std::string account = "user01", server = "EXCH1";
  accounts->PutAccount(account);
  accounts->PutServer(server);
  bool on = true;
  accounts->PutLogging(on);
  // Runs at the first yield of the walk, when the list has been read.
  mApartment.Post([&] { own->reset(); });
  std::optional<int16_t> none;
  auto first = accounts->GetAccounts(none);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetAccount(), "User 01");
  EXPECT_EQ(accounts->GetCount(), 20);
  auto log = LogLines();
  ASSERT_FALSE(log.empty());
  // The directory is gone, so the current user cannot be read again either.
  const std::string last = "Accounts: Logged on to Exchange () accounts retrieved (20)";
  EXPECT_THAT(log.back(), StartsWith(last));
  EXPECT_GT(log.back().size(), last.size()) << "the read error is in the line";
}

}  // namespace
}  // namespace vnex::directory::testing
