// The address book over the directory, against the private slapd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mapi/ldap_ab/directory_address_book.h"
#include "mapi/property_tags.h"
#include "platform/ldap/directory_config.h"
#include "platform/ldap/ldap_connection.h"
#include "tests/directory/silent_listener.h"
#include "tests/platform/ldap/slapd_server.h"

namespace vnex::mapi::ldap_ab {
namespace {

using ::testing::ElementsAre;

struct Row {
  std::string name, type, home;
  bool operator==(const Row&) const = default;
};

std::vector<Row> ReadAll(AddressList& list, int order = 0) {
  auto entries = list.Entries();
  EXPECT_TRUE(entries.ok());
  std::vector<Row> rows;
  for (auto item : *entries) {
    EXPECT_TRUE(item.ok()) << item.error().description;
    if (!item) continue;
    auto home = (*item)->Property(PR_EMS_AB_HOME_MTA_PATH);
    rows.push_back({*(*item)->Name(), *(*item)->AddressType(),
                    home->type() == automation::VT::Str ? home->AsStr() : std::string("<empty>")});
  }
  return rows;
}

const std::string kPath = "/o=Corp/ou=First Administrative Group/cn=Configuration/cn=Servers/cn=";

class DirectoryAddressBookTest : public ::testing::Test {
 protected:
  void TearDown() override { ldap::SetDirectoryConfig(mSaved); }
  ldap::DirectoryConfig mSaved = ldap::CurrentDirectoryConfig();
};

TEST_F(DirectoryAddressBookTest, ListsTheAddressBookEntriesInDirectoryOrder) {
  // Pages of 3 against a server that stops unpaged searches at 4 entries.
  for (int pageSize : {3, 500}) {
    ldap::DirectoryConfig c = mSaved;
    c.pageSize = pageSize;
    ldap::SetDirectoryConfig(c);
    auto list = OpenDirectoryAddressList(vnex::testing::TestSlapd()->uri());
    ASSERT_TRUE(list.ok()) << list.error().description;
    EXPECT_EQ(*(*list)->Name(), "Global Address List");
    EXPECT_THAT(ReadAll(**list),
                ElementsAre(Row{"Alice Smith", "EX", kPath + "EXCH1"},
                            Row{"Bob Jones", "EX", kPath + "EXCH2/cn=Microsoft Private MDB"},
                            Row{"Carol White", "EX", kPath + "exch1/cn=Microsoft Private MDB"},
                            Row{"Dave Brown", "EX", "<empty>"},
                            Row{"Erin Green", "EX",
                                "/o=Corp/ou=First Administrative Group/cn=configuration/cn=servers/cn=EXCH1"},
                            Row{"Frank Contact", "SMTP", "<empty>"}, Row{"Sales Team", "SMTP", "<empty>"},
                            Row{"", "EX", kPath + "EXCH1"}, Row{"Star User", "EX", kPath + "EXCH2"},
                            Row{"Odd (Name)", "EX", kPath + "Exch1"}))
        << "page size " << pageSize;
  }
}

TEST_F(DirectoryAddressBookTest, EntriesCanBeAskedForOutOfOrder) {
  ldap::DirectoryConfig c = mSaved;
  c.pageSize = 2;
  ldap::SetDirectoryConfig(c);
  auto list = OpenDirectoryAddressList(vnex::testing::TestSlapd()->uri());
  ASSERT_TRUE(list.ok());
  auto entries = (*list)->Entries();
  ASSERT_EQ(entries->Count(), 10);
  for (int32_t i : {9, 2, 10, 1}) {
    auto e = entries->Item(i);
    ASSERT_TRUE(e.ok()) << i;
    EXPECT_EQ(*(*e)->Name(), std::vector<std::string>({"Alice Smith", "Bob Jones", "", "", "", "", "", "",
                                                       "Star User", "Odd (Name)"})[i - 1]);
  }
  EXPECT_FALSE(entries->Item(11).ok());
}

TEST_F(DirectoryAddressBookTest, TheCurrentUserIsMatchedLiterally) {
  struct Case {
    const char* account;
    const char* name;  // null: no such user
  };
  const Case cases[] = {{"alice", "Alice Smith"}, {"ali*", "Star User"}, {"o(d)d*\\x", "Odd (Name)"},
                        {"*", nullptr},           {"al)(x=*", nullptr}};
  for (const auto& c : cases) {
    auto user = DirectoryUser(vnex::testing::TestSlapd()->uri(), c.account);
    if (!c.name) {
      EXPECT_FALSE(user.ok()) << c.account;
      continue;
    }
    ASSERT_TRUE(user.ok()) << c.account << ": " << user.error().description;
    EXPECT_EQ(*(*user)->Name(), c.name);
    EXPECT_EQ(*(*user)->AddressType(), "EX");
  }
}

TEST_F(DirectoryAddressBookTest, AnUnreachableDirectoryFailsWithItsAddress) {
  const std::string url = "ldap://127.0.0.1:" + std::to_string(vnex::testing::FreeLoopbackPort()) + "/";
  auto list = OpenDirectoryAddressList(url);
  ASSERT_FALSE(list.ok());
  EXPECT_NE(list.error().description.find(url), std::string::npos) << list.error().description;
  EXPECT_EQ(list.error().number, ldap::kErrServerNotOperational);
  EXPECT_FALSE(DirectoryUser(url, "alice").ok());
  EXPECT_FALSE(OpenDirectoryAddressList("http://127.0.0.1/").ok());
}

TEST_F(DirectoryAddressBookTest, ADirectoryThatNeverAnswersFailsWithinTheTimeouts) {
  directory::testing::SilentListener silent;
  ldap::DirectoryConfig c = mSaved;
  c.networkTimeout = std::chrono::milliseconds(300);
  c.operationTimeout = std::chrono::milliseconds(300);
  c.unreachableRetryAfter = std::chrono::milliseconds(60000);
  ldap::SetDirectoryConfig(c);
  auto list = OpenDirectoryAddressList(silent.uri());
  ASSERT_FALSE(list.ok());
  // Remembered: the current user's lookup fails with the same error at once.
  auto user = DirectoryUser(silent.uri(), "alice");
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error().description, list.error().description);
  EXPECT_EQ(user.error().number, ldap::kErrServerNotOperational);
}

TEST_F(DirectoryAddressBookTest, ABaseInTheUrlLimitsTheList) {
  auto list = OpenDirectoryAddressList(vnex::testing::TestSlapd()->uri() + "CN=Users,DC=corp,DC=example,DC=com");
  ASSERT_TRUE(list.ok()) << list.error().description;
  EXPECT_EQ((*list)->Entries()->Count(), 10);
  auto none = OpenDirectoryAddressList(vnex::testing::TestSlapd()->uri() + "CN=Nowhere,DC=corp,DC=example,DC=com");
  EXPECT_FALSE(none.ok());
}

}  // namespace
}  // namespace vnex::mapi::ldap_ab
