// ExAccounts past the 16-bit count: an address book of more matching
// mailboxes than the count can hold, from a provider of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/component_session.h"
#include "common/mod/vnex_mod.h"
#include "directory/ex_accounts.h"
#include "mapi/property_tags.h"
#include "mapi/provider.h"
#include "mapi/session.h"
#include "tests/directory/directory_world.h"

namespace vnex::directory::testing {
namespace {

using automation::Variant;

class Mailbox : public mapi::AddressEntry {
 public:
  explicit Mailbox(int32_t i) : mName("User " + std::to_string(i)) {}
  Result<std::string> Name() override { return mName; }
  Result<std::string> AddressType() override { return std::string("EX"); }
  Result<Variant> Property(uint32_t tag) override {
    if (tag != mapi::PR_EMS_AB_HOME_MTA_PATH) return Variant();
    return Variant("/o=Big/ou=AG/cn=Configuration/cn=Servers/cn=BIG/cn=Microsoft Private MDB");
  }
 private:
  std::string mName;
};

class Entries : public mapi::CollectionSource<mapi::AddressEntry> {
 public:
  explicit Entries(int32_t n) : mN(n) {}
  int32_t Count() const override { return mN; }
  Result<std::shared_ptr<mapi::AddressEntry>> Item(int32_t i) override {
    return std::shared_ptr<mapi::AddressEntry>(std::make_shared<Mailbox>(i));
  }
 private:
  int32_t mN;
};

class BigList : public mapi::AddressList {
 public:
  explicit BigList(int32_t n) : mN(n) {}
  Result<std::string> Name() override { return std::string("Big List"); }
  Result<mapi::AddressEntryList> Entries() override {
    return mapi::AddressEntryList(std::make_shared<testing::Entries>(mN));
  }
 private:
  int32_t mN;
};

// Mailbox logons to "big:<n>" succeed with no stores; the address book has
// n mailboxes on the server BIG.
class BigProvider : public mapi::Provider {
 public:
  std::string_view Scheme() const override { return "big"; }
  Result<std::vector<std::shared_ptr<mapi::Store>>> OpenMailbox(std::string_view, const std::string&,
                                                                const std::string&) override {
    return std::vector<std::shared_ptr<mapi::Store>>{};
  }
  bool HandlesService(std::string_view) const override { return false; }
  Result<std::vector<std::shared_ptr<mapi::Store>>> OpenService(const mapi::ServiceRecord&) override {
    return MakeError("no services");
  }
  Result<std::shared_ptr<mapi::AddressList>> OpenAddressList(std::string_view location,
                                                             const std::string&) override {
    return std::shared_ptr<mapi::AddressList>(std::make_shared<BigList>(std::stoi(std::string(location))));
  }
};

class AccountLimitTest : public DirectoryWorld {};

TEST_F(AccountLimitTest, MatchesBeyondTheCountAreReportedNotDropped) {
  struct Case {
    int32_t mailboxes;
    int16_t count;
    bool overflow;
  } cases[] = {{32767, 32767, false}, {32770, 32767, true}};
  ComponentSessionOptions providers({.providers = {std::make_shared<BigProvider>()}});
  for (const auto& c : cases) {
    auto store = mapi::ProfileStore::Default();
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(store
                    ->Update([&](mapi::ProfileData& d) -> Result<void> {
                      d.mailServers = {{"BIG", "big:" + std::to_string(c.mailboxes)}};
                      return Ok();
                    })
                    .ok());
    automation::Ref<ExAccounts> accounts = automation::MakeRef<ExAccounts>();
    std::string account = "admin", server = "BIG";
    accounts->PutAccount(account);
    accounts->PutServer(server);
    std::optional<int16_t> last = 32767;
    auto record = accounts->GetAccounts(last);
    EXPECT_EQ(accounts->GetCount(), c.count) << c.mailboxes;
    ASSERT_TRUE(record) << c.mailboxes;
    EXPECT_EQ(record->GetAccount(), "User 32767");
    if (c.overflow) {
      EXPECT_EQ(accounts->GetLastError(),
                "More than 32767 accounts have the home server BIG; only the first 32767 are listed");
    } else {
      EXPECT_EQ(accounts->GetLastError(), "");
    }
  }
}

}  // namespace
}  // namespace vnex::directory::testing
