// The sessions of components: their apartment's options, set by a test for
// that apartment alone and for as long as it asks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "client/cli/tools/mail_server_table.h"
#include "common/component_session.h"
#include "mapi/profile_store.h"
#include "platform/automation/apartment.h"

using namespace vnex;
namespace fs = std::filesystem;

namespace {

// Serves "count:" addresses by counting its logons and refusing them.
class CountingProvider : public mapi::Provider {
 public:
  std::string_view Scheme() const override { return "count"; }
  Result<std::vector<std::shared_ptr<mapi::Store>>> OpenMailbox(std::string_view, const std::string&,
                                                                const std::string&) override {
    ++logons;
    return MakeError("counted");
  }
  bool HandlesService(std::string_view) const override { return false; }
  Result<std::vector<std::shared_ptr<mapi::Store>>> OpenService(const mapi::ServiceRecord&) override {
    return MakeError("no services");
  }
  Result<std::shared_ptr<mapi::AddressList>> OpenAddressList(std::string_view, const std::string&) override {
    return MakeError("no address list");
  }
  std::atomic<int> logons{0};
};

class ComponentSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mRoot = fs::temp_directory_path() / ("vnex-compsession-" + std::to_string(getpid()));
    fs::remove_all(mRoot);
    fs::create_directories(mRoot);
    setenv("XDG_CONFIG_HOME", mRoot.c_str(), 1);
    auto store = mapi::ProfileStore::Default();
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(cli::tools::AddMailServer(*store, "S", "count:x").ok());
    mApartment.Enter();
  }
  void TearDown() override {
    mApartment.Shutdown();
    mApartment.Leave();
    fs::remove_all(mRoot);
  }
  // A component's logon to "S" from the calling thread: the error it gives.
  static std::string Logon() {
    auto session = NewComponentSession();
    if (!session) return session.error().description;
    auto r = (*session)->LogonMailbox("u", "S");
    return r ? std::string() : r.error().description;
  }
  fs::path mRoot;
  automation::Apartment mApartment;
};

TEST_F(ComponentSessionTest, OptionsHoldForTheirApartmentAndTheirTime) {
  auto counting = std::make_shared<CountingProvider>();
  {
    ComponentSessionOptions options({.providers = {counting}});
    EXPECT_EQ(Logon(), "counted");
    EXPECT_EQ(counting->logons, 1);
    // Another apartment's components keep the built-in providers.
    std::string other;
    std::thread([&] {
      automation::Apartment a;
      a.Enter();
      other = Logon();
      a.Shutdown();
      a.Leave();
    }).join();
    EXPECT_NE(other, "counted");
    EXPECT_FALSE(other.empty());
    EXPECT_EQ(counting->logons, 1);
  }
  EXPECT_NE(Logon(), "counted");
  EXPECT_EQ(counting->logons, 1);
}

}  // namespace
