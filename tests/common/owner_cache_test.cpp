#include <gtest/gtest.h>

#include "common/owner.h"
#include "common/owner_cache.h"
#include "platform/automation/apartment.h"
#include "platform/ldap/directory_config.h"
#include "tests/platform/os/sd_builder.h"

namespace vnex {
namespace {

using automation::Currency;

class OwnerCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mApartment.Enter();
    ResetOwnerCache();
  }
  void TearDown() override {
    mApartment.Shutdown();
    mApartment.Leave();
  }
  automation::Apartment mApartment;
};

TEST_F(OwnerCacheTest, IsOwnerCachedAnswersAndLeavesNoError) {
  automation::RaiseError(MakeError("earlier"));
  EXPECT_FALSE(IsOwnerCached("S-1-5-18"));
  EXPECT_EQ(automation::ErrorText(), "");
  EXPECT_EQ(CacheOwner("CORP\\alice", Currency{}, 1, false, "S-1-5-21-9"), "CORP\\alice");
  automation::RaiseError(MakeError("earlier"));
  EXPECT_TRUE(IsOwnerCached("corp\\ALICE"));  // keys ignore letter case
  EXPECT_EQ(automation::ErrorText(), "");
  EXPECT_TRUE(IsOwnerCached("s-1-5-21-9"));
}

TEST_F(OwnerCacheTest, CacheOwnerStoresUnderNameAndSid) {
  EXPECT_EQ(CacheOwner("", Currency{}, 0, false, ""), "");
  EXPECT_EQ(CacheOwner("", Currency{}, 0, false, "S-1-5-18"), "");  // not stored
  EXPECT_NE(automation::ErrorText(), "");                             // the failed read
  automation::ClearError();

  EXPECT_EQ(CacheOwner("CORP\\alice", Currency::FromInt(5), 1, true, "S-1-5-21-9"), "CORP\\alice");
  EXPECT_EQ(ColOwnersOfThread().Count(), 2u);
  const ColOwners* bySid = *ColOwnersOfThread().Item("S-1-5-21-9");
  EXPECT_EQ(bySid->OwnerName, "CORP\\alice");
  EXPECT_EQ(bySid->SID, "S-1-5-21-9");
  EXPECT_EQ(bySid->System, 1);
  EXPECT_EQ(bySid->FileCount, Currency{});  // the amount is not read
  EXPECT_EQ(CacheOwner("", Currency{}, 0, false, "S-1-5-21-9"), "CORP\\alice");

  // A name already stored gives the stored spelling and adds nothing.
  EXPECT_EQ(CacheOwner("corp\\ALICE", Currency{}, 3, false, "S-1-5-21-10"), "CORP\\alice");
  EXPECT_EQ(ColOwnersOfThread().Count(), 2u);
  // No SID: one record only.
  EXPECT_EQ(CacheOwner("Everyone", Currency{}, 0, false, ""), "Everyone");
  EXPECT_EQ(ColOwnersOfThread().Count(), 3u);

  ResetOwnerCache();
  EXPECT_FALSE(IsOwnerCached("CORP\\alice"));
}

TEST_F(OwnerCacheTest, EachApartmentHasItsOwnCache) {
  CacheOwner("CORP\\alice", Currency{}, 1, false, "S-1-5-21-9");
  bool seenElsewhere = true;
  std::thread other([&] {
    automation::Apartment a;
    a.Enter();
    seenElsewhere = IsOwnerCached("CORP\\alice");
    a.Shutdown();
    a.Leave();
  });
  other.join();
  EXPECT_FALSE(seenElsewhere);
  EXPECT_TRUE(IsOwnerCached("CORP\\alice"));
}

TEST_F(OwnerCacheTest, ResolutionAnswersAResolvedSidFromTheCache) {
  ldap::DirectoryConfig config;
  config.uri = "ldapi://%2Fnonexistent%2Fvnex-no-directory";
  config.gcUri = config.uri;
  ldap::SetDirectoryConfig(config);
  auto value = automation::Variant(vnex::testing::OwnerValue(5, {18}));
  EXPECT_EQ(ResolveOwner(value, ""), "NT AUTHORITY\\SYSTEM");
  ASSERT_TRUE(IsOwnerCached("S-1-5-18"));
  const ColOwners* entry = *ColOwnersOfThread().Item("S-1-5-18");
  EXPECT_EQ(entry->OwnerName, "NT AUTHORITY\\SYSTEM");
  EXPECT_EQ(entry->System, 5);  // SidTypeWellKnownGroup

  // A record under the SID key is what a later resolution answers with.
  ResetOwnerCache();
  ColOwners planted;
  planted.OwnerName = "from the cache";
  planted.SID = "S-1-5-18";
  ASSERT_TRUE(ColOwnersOfThread().Add("S-1-5-18", planted).ok());
  EXPECT_EQ(ResolveOwner(value, ""), "from the cache");
  // An owner name that merely looks like a SID is not taken for that SID.
  ResetOwnerCache();
  CacheOwner("S-1-5-18", Currency{}, 0, false, "S-1-5-21-77");
  EXPECT_EQ(ResolveOwner(value, ""), "NT AUTHORITY\\SYSTEM");
  ldap::ResetDirectoryConfig();
}

TEST_F(OwnerCacheTest, TheSameDescriptorAgainGetsTheCachesAnswerOnlyWhileTheCacheIsUnchanged) {
  auto system = automation::Variant(vnex::testing::OwnerValue(5, {18}));
  auto plant = [](const std::string& name) {
    ColOwners r;
    r.OwnerName = name;
    r.SID = "S-1-5-18";
    ASSERT_TRUE(ColOwnersOfThread().Add("S-1-5-18", r).ok());
  };
  plant("first");
  EXPECT_EQ(ResolveOwner(system, ""), "first");
  // Again: the same answer, and the pending error goes as the cache's look-up makes it go.
  automation::RaiseError(MakeError("earlier"));
  EXPECT_EQ(ResolveOwner(system, ""), "first");
  EXPECT_EQ(automation::ErrorText(), "");
  // An emptied cache, or one changed otherwise, is asked again.
  ResetOwnerCache();
  plant("second");
  EXPECT_EQ(ResolveOwner(system, ""), "second");
  ColOwners other;
  other.OwnerName = "other";
  other.SID = "S-1-5-18";
  ResetOwnerCache();
  ASSERT_TRUE(ColOwnersOfThread().Add("S-1-5-18", other).ok());
  ASSERT_TRUE(ColOwnersOfThread().Add("S-1-5-19", other).ok());
  EXPECT_EQ(ResolveOwner(system, ""), "other");
  // Another descriptor is no repeat.
  auto everyone = automation::Variant(vnex::testing::OwnerValue(1, {0}));
  EXPECT_EQ(ResolveOwner(everyone, ""), "Everyone");
  EXPECT_EQ(ResolveOwner(system, ""), "other");
}

}  // namespace
}  // namespace vnex
