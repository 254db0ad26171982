// Servers when the configuration naming context that the root entry names
// cannot be searched (tests/fixtures/slapd/lost.ldif): the search fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "directory/servers.h"
#include "common/mod/vnex_mod.h"
#include "tests/directory/directory_world.h"
#include "tests/directory/server_recorder.h"

namespace vnex::directory::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

class LostContextTest : public DirectoryWorld {};

TEST_F(LostContextTest, AFailedSearchIsLoggedAndCleanedUp) {
  automation::Ref<Servers> servers = automation::MakeRef<Servers>();
  auto recorder = std::make_shared<ServerRecorder>();
  servers->Events()->Advise(recorder);
  VnEx_Mod::SetLoggingFlag(true);
  servers->EnumServers();
  EXPECT_TRUE(recorder->events.empty());
  auto log = LogLines();
  ASSERT_EQ(log.size(), 8u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[5], "Executing query. ");
  EXPECT_THAT(log[6], StartsWith("Failed to enumerate servers. "));
  EXPECT_GT(log[6].size(), std::string("Failed to enumerate servers. ").size());
  EXPECT_EQ(log[7], "Cleaning up. ");
}

}  // namespace
}  // namespace vnex::directory::testing
