// The owner texts against a real directory: the private slapd serves both
// the directory (account lookup of domain SIDs) and the global catalog.
#include <gtest/gtest.h>

#include "common/owner.h"
#include "common/owner_cache.h"
#include "platform/automation/apartment.h"
#include "platform/base/ascii.h"
#include "platform/ldap/directory_config.h"
#include "tests/platform/ldap/slapd_server.h"
#include "tests/platform/os/sd_builder.h"

namespace vnex {
namespace {

using namespace vnex::testing;
using automation::Variant;

constexpr uint32_t kCorp[] = {21, 1004336348, 1177238915, 682003330};

ByteVec CorpOwner(uint32_t rid) {
  return OwnerValue(5, {kCorp[0], kCorp[1], kCorp[2], kCorp[3], rid});
}

class OwnerDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mApartment.Enter();
    mConfig = ldap::CurrentDirectoryConfig();
    mDeadServer = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
    ResetOwnerCache();
  }
  void TearDown() override {
    ldap::SetDirectoryConfig(mConfig);
    mApartment.Shutdown();
    mApartment.Leave();
  }
  automation::Apartment mApartment;
  ldap::DirectoryConfig mConfig;
  std::string mDeadServer;  // nothing listens there
};

struct OwnerCase {
  const char* name;
  ByteVec value;
  std::string owner;  // compared without regard to ASCII case for DNs
};

std::vector<OwnerCase> OwnerTable() {
  ByteVec damaged = CorpOwner(1105);
  damaged[20 + 4] = 0xFF;  // owner offset far past the end
  return {
      {"no descriptor", ByteVec{0x14}, "Not available"},
      {"damaged descriptor", damaged, "Not available"},
      {"no owner", MakeDescriptorValue(MakeDescriptor({}, MakeSid(5, {18}))), "Not available"},
      {"lookup failing everywhere", CorpOwner(9999), "S-1-5-21-1004336348-1177238915-682003330-9999"},
      {"empty domain", OwnerValue(1, {0}), "Everyone"},
      {"BUILTIN, never searched", OwnerValue(5, {32, 544}), "BUILTIN\\Administrators"},
      {"well-known, no person of that name", OwnerValue(5, {18}), "NT AUTHORITY\\SYSTEM"},
      {"domain user whose DN is in the domain", CorpOwner(1105),
       "CN=Alice Smith,CN=Users,DC=corp,DC=example,DC=com"},
      {"domain user whose DN is not (NetBIOS name differs)", OwnerValue(5, {21, 111, 222, 333, 1107}),
       "SALESNET\\carol"},
      {"account name with ( ) * \\", CorpOwner(1108),
       "CN=Odd Name,CN=Users,DC=corp,DC=example,DC=com"},
      {"account name with * matches itself only", CorpOwner(1109),
       "CN=Star User,CN=Users,DC=corp,DC=example,DC=com"},
      {"account name of 254 characters fits the buffer", CorpOwner(1110),
       "CN=Long Name 254,CN=Users,DC=corp,DC=example,DC=com"},
      {"account name of 255 characters does not", CorpOwner(1111),
       "S-1-5-21-1004336348-1177238915-682003330-1111"},
  };
}

TEST_F(OwnerDirectoryTest, OwnerTextTable) {
  for (const auto& c : OwnerTable()) {
    ResetOwnerCache();
    EXPECT_EQ(AsciiLower(ResolveOwner(Variant(c.value), mDeadServer)), AsciiLower(c.owner)) << c.name;
  }
}

TEST_F(OwnerDirectoryTest, TheServerLookupAsksTheServersDirectory) {
  // The local directory is gone; the home server's directory knows alice.
  ldap::DirectoryConfig config = mConfig;
  config.uri = "ldap://" + mDeadServer + "/";
  ldap::SetDirectoryConfig(config);
  std::string server = "127.0.0.1:" + std::to_string(TestSlapd()->port());
  EXPECT_EQ(AsciiLower(ResolveOwner(Variant(CorpOwner(1105)), server)),
            AsciiLower("CN=Alice Smith,CN=Users,DC=corp,DC=example,DC=com"));
  ResetOwnerCache();
  EXPECT_EQ(ResolveOwner(Variant(CorpOwner(1105)), mDeadServer),
            "S-1-5-21-1004336348-1177238915-682003330-1105");
}

TEST_F(OwnerDirectoryTest, NoGlobalCatalogLeavesDomainAndAccount) {
  ldap::DirectoryConfig config = mConfig;
  config.gcUri = "ldap://" + mDeadServer + "/";
  ldap::SetDirectoryConfig(config);
  EXPECT_EQ(ResolveOwner(Variant(CorpOwner(1105)), mDeadServer), "CORP\\alice");
  EXPECT_NE(automation::ErrorText(), "");  // the failed bind is the pending error
}

TEST_F(OwnerDirectoryTest, CachedOwnersEqualFreshResolution) {
  std::vector<std::string> fresh;
  for (const auto& c : OwnerTable()) {
    ResetOwnerCache();
    fresh.push_back(ResolveOwner(Variant(c.value), mDeadServer));
  }
  ResetOwnerCache();
  for (int pass = 0; pass < 2; ++pass) {
    auto table = OwnerTable();
    for (size_t i = 0; i < table.size(); ++i)
      EXPECT_EQ(ResolveOwner(Variant(table[i].value), mDeadServer), fresh[i]) << table[i].name;
  }
  // The second pass was answered from the cache: with the directory gone it
  // still gives the directory's answers.
  ldap::DirectoryConfig gone;
  gone.uri = gone.gcUri = "ldap://" + mDeadServer + "/";
  ldap::SetDirectoryConfig(gone);
  auto table = OwnerTable();
  for (size_t i = 0; i < table.size(); ++i)
    EXPECT_EQ(ResolveOwner(Variant(table[i].value), mDeadServer), fresh[i]) << table[i].name;
}

}  // namespace
}  // namespace vnex
