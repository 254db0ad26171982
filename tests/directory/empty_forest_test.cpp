// Servers in a forest without Exchange servers (tests/fixtures/slapd/empty.ldif).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "directory/servers.h"
#include "common/mod/vnex_mod.h"
#include "tests/directory/directory_world.h"
#include "tests/directory/server_recorder.h"

namespace vnex::directory::testing {
namespace {

using ::testing::ElementsAre;

class EmptyForestTest : public DirectoryWorld {};

TEST_F(EmptyForestTest, NoEventAndTheWalkIsCleanedUp) {
  automation::Ref<Servers> servers = automation::MakeRef<Servers>();
  auto recorder = std::make_shared<ServerRecorder>();
  servers->Events()->Advise(recorder);
  VnEx_Mod::SetLoggingFlag(true);
  servers->EnumServers();
  EXPECT_TRUE(recorder->events.empty());
  EXPECT_THAT(LogLines(), ElementsAre("EnumServers: Logging enabled.", "Creating objects. ",
                                      "Getting configuration naming context. ",
                                      "Opening connection. CN=Configuration,DC=corp,DC=example,DC=com ",
                                      "Building query. ", "Executing query. ", "Cleaning up. "));
}

}  // namespace
}  // namespace vnex::directory::testing
