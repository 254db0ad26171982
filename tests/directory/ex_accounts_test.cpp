// ExAccounts and ExAccount against the private slapd (tests/fixtures/slapd/directory.ldif),
// over a local mail server whose table entry names the slapd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "directory/ex_accounts.h"
#include "directory/servers.h"
#include "client/cli/tools/directory_listing.h"
#include "mapi/profile_store.h"
#include "platform/automation/dispatch.h"
#include "common/mod/vnex_mod.h"
#include "tests/directory/directory_world.h"
#include "tests/platform/ldap/slapd_server.h"

namespace vnex::directory::testing {
namespace {

using automation::Ref;
using automation::Variant;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

class ExAccountsTest : public DirectoryWorld {
 protected:
  void SetUp() override {
    DirectoryWorld::SetUp();
    RegisterServer("EXCH1", vnex::testing::TestSlapd()->uri());
    for (const char* a : {"alice", "ali*", "o(d)d*\\x"}) AddMailbox(a);
    mAccounts = automation::MakeRef<ExAccounts>();
  }
  void TearDown() override {
    mAccounts.reset();
    DirectoryWorld::TearDown();
  }
  // Sets Account and Server through the interface, as a client does.
  void Use(const std::string& account, const std::string& server) {
    ASSERT_TRUE(automation::PutProperty(*mAccounts, "Account", Variant(account)).ok());
    ASSERT_TRUE(automation::PutProperty(*mAccounts, "Server", Variant(server)).ok());
  }
  Ref<ExAccount> Get(std::optional<int16_t> index = std::nullopt) { return mAccounts->GetAccounts(index); }
  std::vector<std::string> Kept() {
    std::vector<std::string> out;
    for (int16_t i = 1; i <= mAccounts->GetCount(); ++i)
      if (auto a = mAccounts->GetItem(i)) out.push_back(a->GetAccount() + "@" + a->GetHomeserver());
    return out;
  }
  Ref<ExAccounts> mAccounts;
};

TEST_F(ExAccountsTest, WalksTheAddressBookAndKeepsTheServersMailboxes) {
  Use("alice", "EXCH1");
  ASSERT_TRUE(automation::PutProperty(*mAccounts, "Logging", Variant(true)).ok());
  Ref<ExAccount> first = Get();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetAccount(), "Alice Smith");
  EXPECT_EQ(mAccounts->GetCount(), 3);
  EXPECT_EQ(mAccounts->GetExAccountCount(), 3);
  EXPECT_THAT(Kept(), ElementsAre("Alice Smith@EXCH1", "Carol White@exch1", "Odd (Name)@Exch1"));
  EXPECT_EQ(mAccounts->GetLastError(), "");
  EXPECT_THAT(LogLines(), ElementsAreArray({
                              "Accounts: Logging enabled. ",
                              "Accounts: Logging on (EXCH1\\alice) ",
                              "Accounts: Logged on to Exchange = (Alice Smith) ",
                              "Accounts: Found GAL entries in (Global Address List) Count (10) ",
                              "Set mAccount=Alice Smith",
                              "Set mHomeserver=EXCH1",
                              "Accounts: Entry (EX Alice Smith EXCH1) ",
                              "Set mAccount=Carol White",
                              "Set mHomeserver=exch1",
                              "Accounts: Entry (EX Carol White exch1) ",
                              "Accounts: Entry Not added. Type=(SMTP) Name=(Frank Contact) ",
                              "Accounts: Entry Not added. Type=(SMTP) Name=(Sales Team) ",
                              "Set mAccount=Odd (Name)",
                              "Set mHomeserver=Exch1",
                              "Accounts: Entry (EX Odd (Name) Exch1) ",
                              "Accounts: Logged on to Exchange (Alice Smith) accounts retrieved (3)",
                          }));
}

TEST_F(ExAccountsTest, ServerFieldMatchesInAnyLetterCase) {
  struct Case {
    const char* server;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"EXCH1", {"Alice Smith@EXCH1", "Carol White@exch1", "Odd (Name)@Exch1"}},
      {"exch1", {"Alice Smith@EXCH1", "Carol White@exch1", "Odd (Name)@Exch1"}},
  };
  for (const auto& c : cases) {
    Use("alice", c.server);
    Get();
    EXPECT_EQ(Kept(), c.kept) << c.server;
  }
}

TEST_F(ExAccountsTest, IndexPositionAndItem) {
  Use("alice", "EXCH1");
  std::optional<int16_t> two = 2, four = 4;
  Ref<ExAccount> second = mAccounts->GetAccounts(two);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->GetAccount(), "Carol White");
  EXPECT_EQ(*two, 2);
  EXPECT_FALSE(mAccounts->GetAccounts(four));
  EXPECT_EQ(mAccounts->GetCount(), 3);
  for (int16_t bad : {0, -1, 4, 32767}) EXPECT_FALSE(mAccounts->GetItem(bad)) << bad;
  // Every call rebuilds the list and restarts the position.
  for (int i = 0; i < 2; ++i) {
    Ref<ExAccount> a = Get();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->GetAccount(), "Alice Smith");
  }
  // Through the interface the omitted index is optional.
  auto viaDispatch = automation::CallMethod(*mAccounts, "GetAccounts");
  ASSERT_TRUE(viaDispatch.ok());
  auto record = viaDispatch->ToObject();
  ASSERT_TRUE(record.ok() && *record);
  EXPECT_EQ(automation::GetProperty(**record, "Account")->AsStr(), "Alice Smith");
}

TEST_F(ExAccountsTest, CancelEmptiesAccountAndCount) {
  Use("alice", "EXCH1");
  Get();
  ASSERT_TRUE(automation::CallMethod(*mAccounts, "Cancel").ok());
  EXPECT_EQ(mAccounts->GetCount(), 0);
  EXPECT_EQ(mAccounts->GetAccount(), "");
  VnEx_Mod::SetLoggingFlag(true);
  EXPECT_FALSE(Get());
  EXPECT_THAT(LogLines(), ElementsAre("Accounts: Logging enabled. ",
                                      "Cannot access GAL: Account or Server not provided. Account= Server=EXCH1 "));
}

TEST_F(ExAccountsTest, CancelDuringTheWalkRestartsTheCountOverEarlierRecords) {
  Use("alice", "EXCH1");
  // Runs at the walk's yields; cancels once the first account is kept.
  std::function<void()> cancelLater = [&] {
    if (mAccounts->GetCount() >= 1) mAccounts->Cancel();
    else mApartment.Post(cancelLater);
  };
  mApartment.Post(cancelLater);
  Ref<ExAccount> first = Get();
  EXPECT_EQ(mAccounts->GetAccount(), "");
  EXPECT_THAT(Kept(), ElementsAre("Carol White@exch1", "Odd (Name)@Exch1"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetAccount(), "Carol White");
}

TEST_F(ExAccountsTest, FailedLogonKeepsTheEarlierList) {
  Use("alice", "EXCH1");
  Get();
  VnEx_Mod::SetLoggingFlag(true);
  Use("nobody", "EXCH1");
  EXPECT_FALSE(Get());
  EXPECT_THAT(mAccounts->GetLastError(), StartsWith("Not logged on "));
  EXPECT_GT(mAccounts->GetLastError().size(), std::string("Not logged on ").size());
  EXPECT_EQ(mAccounts->GetCount(), 3);
  ASSERT_TRUE(mAccounts->GetItem(1));
  EXPECT_EQ(mAccounts->GetItem(1)->GetAccount(), "Alice Smith");
  auto log = LogLines();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], "Accounts: Logging on (EXCH1\\nobody) ");
  EXPECT_EQ(log[2], "Accounts: Cannot retrieve GAL entries. Not logged on. " +
                        mAccounts->GetLastError().substr(std::string("Not logged on ").size()));
  // A later success does not clear it.
  Use("alice", "EXCH1");
  Get();
  EXPECT_THAT(mAccounts->GetLastError(), StartsWith("Not logged on "));
}

TEST_F(ExAccountsTest, AccountNamesWithFilterCharactersFindTheirOwnEntry) {
  struct Case {
    const char* account;
    const char* user;
  };
  const Case cases[] = {{"ali*", "Star User"}, {"o(d)d*\\x", "Odd (Name)"}};
  for (const auto& c : cases) {
    ClearLog();
    Use(c.account, "EXCH1");
    VnEx_Mod::SetLoggingFlag(true);
    Get();
    auto log = LogLines();
    ASSERT_GE(log.size(), 3u) << c.account;
    EXPECT_EQ(log[2], std::string("Accounts: Logged on to Exchange = (") + c.user + ") ") << c.account;
    EXPECT_EQ(mAccounts->GetCount(), 3) << c.account;
  }
}

TEST_F(ExAccountsTest, UnreachableDirectoryFindsNothingAndSaysWhy) {
  RegisterServer("FAR", "ldap://127.0.0.1:" + std::to_string(vnex::testing::FreeLoopbackPort()) + "/");
  Use("alice", "FAR");
  VnEx_Mod::SetLoggingFlag(true);
  EXPECT_FALSE(Get());
  EXPECT_EQ(mAccounts->GetCount(), 0);
  EXPECT_EQ(mAccounts->GetLastError(), "");
  auto log = LogLines();
  ASSERT_EQ(log.size(), 5u) << ::testing::PrintToString(log);
  EXPECT_THAT(log[2], StartsWith("Accounts: Logged on to Exchange = () "));
  EXPECT_GT(log[2].size(), std::string("Accounts: Logged on to Exchange = () ").size());
  EXPECT_THAT(log[3], StartsWith("Accounts: Found GAL entries in () Count (0) "));
  EXPECT_THAT(log[4], StartsWith("Accounts: Logged on to Exchange () accounts retrieved (0)"));
}

TEST_F(ExAccountsTest, CreationSwitchesLoggingOffAndServersDoNot) {
  VnEx_Mod::SetLoggingFlag(true);
  Ref<Servers> servers = automation::MakeRef<Servers>();
  EXPECT_TRUE(VnEx_Mod::LoggingFlag());
  Ref<ExAccounts> other = automation::MakeRef<ExAccounts>();
  EXPECT_FALSE(VnEx_Mod::LoggingFlag());
}

TEST_F(ExAccountsTest, InterfaceOrderAndWriteOnlyLogging) {
  std::vector<std::string> names;
  for (const auto& m : ExAccounts::ClassDef().iface.members) names.push_back(m.name);
  EXPECT_THAT(names, ElementsAre("Version", "Logging", "LastError", "ExAccountCount", "Account", "Server", "Item",
                                 "Count", "Cancel", "GetAccounts"));
  EXPECT_FALSE(automation::GetProperty(*mAccounts, "Logging").ok());
  EXPECT_EQ(automation::GetProperty(*mAccounts, "Version")->AsStr(), "6.0.203");
  const auto& getAccounts = ExAccounts::ClassDef().iface.members.back();
  ASSERT_EQ(getAccounts.params.size(), 1u);
  EXPECT_TRUE(getAccounts.params[0].optional);
  EXPECT_TRUE(getAccounts.params[0].byref);
  names.clear();
  for (const auto& m : ExAccount::ClassDef().iface.members) names.push_back(m.name);
  EXPECT_THAT(names, ElementsAre("Account", "Homeserver"));
  EXPECT_FALSE(ExAccount::ClassDef().creatable);
}

TEST_F(ExAccountsTest, ReleaseRemovesTheFirstVantora2Profile) {
  auto store = mapi::ProfileStore::Default();
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(store
                  ->Update([](mapi::ProfileData& d) -> Result<void> {
                    d.profiles.push_back({"A1", "Vantora-pst", {}});
                    d.profiles.push_back({"A2", "vantora2-one", {}});
                    d.profiles.push_back({"A3", "vantora2-two", {}});
                    return Ok();
                  })
                  .ok());
  mAccounts.reset();
  auto data = store->Load();
  ASSERT_TRUE(data.ok());
  std::vector<std::string> left;
  for (const auto& p : data->profiles) left.push_back(p.name);
  EXPECT_THAT(left, ElementsAre("Vantora-pst", "vantora2-two"));
}

TEST_F(ExAccountsTest, ALocalServerWithoutDirectoryListsItsMailboxes) {
  RegisterServer("LOCAL1", "");
  Use("alice", "LOCAL1");
  Ref<ExAccount> first = Get();
  ASSERT_TRUE(first);
  // One mailbox entry per account of the local server, named by its account.
  EXPECT_THAT(Kept(), ElementsAre("ali*@LOCAL1", "alice@LOCAL1", "o(d)d*\\x@LOCAL1"));
}

TEST_F(ExAccountsTest, CommandLineListingThroughTheInterface) {
  auto all = cli::tools::ListAccounts(*mAccounts, "alice", "exch1");
  ASSERT_TRUE(all.ok()) << all.error().description;
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2].index, 3);
  EXPECT_EQ((*all)[2].account, "Odd (Name)");
  EXPECT_EQ((*all)[2].homeserver, "Exch1");
  auto second = cli::tools::ListAccounts(*mAccounts, "alice", "EXCH1", 2);
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].account, "Carol White");
  auto beyond = cli::tools::ListAccounts(*mAccounts, "alice", "EXCH1", 9);
  ASSERT_TRUE(beyond.ok());
  EXPECT_TRUE(beyond->empty());
  Ref<ExAccounts> fresh = automation::MakeRef<ExAccounts>();
  auto failed = cli::tools::ListAccounts(*fresh, "nobody", "EXCH1");
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().description, StartsWith("Not logged on "));
}

}  // namespace
}  // namespace vnex::directory::testing
