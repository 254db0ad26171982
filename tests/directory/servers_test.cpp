// Servers against the private slapd (tests/fixtures/slapd/directory.ldif).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "directory/servers.h"
#include "platform/automation/dispatch.h"
#include "platform/ldap/directory_config.h"
#include "common/mod/vnex_mod.h"
#include "tests/directory/directory_world.h"
#include "tests/directory/server_recorder.h"
#include "tests/directory/silent_listener.h"
#include "tests/platform/ldap/slapd_server.h"

namespace vnex::directory::testing {
namespace {

using automation::Variant;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

class ServersTest : public DirectoryWorld {
 protected:
  void SetUp() override {
    DirectoryWorld::SetUp();
    mServers = automation::MakeRef<Servers>();
    mRecorder = std::make_shared<ServerRecorder>();
    mServers->Events()->Advise(mRecorder);
    VnEx_Mod::SetLoggingFlag(true);
  }
  void TearDown() override {
    mServers.reset();
    DirectoryWorld::TearDown();
  }
  automation::Ref<Servers> mServers;
  std::shared_ptr<ServerRecorder> mRecorder;
};

const ServerEvent kExch1{"EXCH1", "6944", "Exchange 2003 RTM"};
const ServerEvent kExch2{"EXCH2", "6487", "Exchange 2000 SP3 Rollup Patch (September 2003)"};
const ServerEvent kOld55{"OLD55", "2653", "Exchange 5.5 SP4"};
const ServerEvent kNewer{"NEWER", "8206", "Exchange"};

TEST_F(ServersTest, ReportsEveryServerUntilTheOneWithoutABuild) {
  ASSERT_TRUE(automation::CallMethod(*mServers, "EnumServers").ok());
  EXPECT_THAT(mRecorder->events, ElementsAre(kExch1, kExch2, kOld55, kNewer));
  auto log = LogLines();
  ASSERT_EQ(log.size(), 13u) << ::testing::PrintToString(log);
  EXPECT_THAT(std::vector<std::string>(log.begin(), log.begin() + 11),
              ElementsAreArray({"EnumServers: Logging enabled.", "Creating objects. ",
                                "Getting configuration naming context. ",
                                "Opening connection. CN=Configuration,DC=corp,DC=example,DC=com ",
                                "Building query. ", "Executing query. ", "server: EXCH1 Exchange 2003 RTM (6944) ",
                                "server: EXCH2 Exchange 2000 SP3 Rollup Patch (September 2003) (6487) ",
                                "server: OLD55 Exchange 5.5 SP4 (2653) ", "server: NEWER Exchange (8206) ",
                                "server: NOBUILD Exchange () "}));
  // The missing build ends the walk at the next row: LATE is never reported.
  EXPECT_THAT(log[11], StartsWith("Enumeration error "));
  EXPECT_GT(log[11].size(), std::string("Enumeration error ").size());
  EXPECT_EQ(log[12], "Cleaning up. ");
}

TEST_F(ServersTest, HandlersSeeEachOthersChangesToTheByReferenceArguments) {
  auto first = std::make_shared<ServerRecorder>();
  first->onEvent = [](std::vector<Variant>& args) {
    args[0] = Variant(args[0].AsStr() + ".corp");
    args[2] = Variant("changed");
  };
  // Sinks run in connection order: a fresh source with the changer first.
  automation::Ref<Servers> servers = automation::MakeRef<Servers>();
  servers->Events()->Advise(first);
  auto second = std::make_shared<ServerRecorder>();
  servers->Events()->Advise(second);
  servers->EnumServers();
  ASSERT_EQ(second->events.size(), 4u);
  EXPECT_EQ(second->events[0], (ServerEvent{"EXCH1.corp", "6944", "changed"}));
  // The log line is written before the event, with the directory's values.
  EXPECT_EQ(LogLines()[6], "server: EXCH1 Exchange 2003 RTM (6944) ");
}

TEST_F(ServersTest, CancelFromInsideAHandlerStopsBeforeTheNextServer) {
  mRecorder->onEvent = [this](std::vector<Variant>& args) {
    if (args[0].AsStr() == "EXCH2") {
      ASSERT_TRUE(automation::PutProperty(*mServers, "Cancel", Variant(true)).ok());
    }
  };
  mServers->EnumServers();
  EXPECT_THAT(mRecorder->events, ElementsAre(kExch1, kExch2));
  auto log = LogLines();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "server: EXCH2 Exchange 2000 SP3 Rollup Patch (September 2003) (6487) ");
  EXPECT_EQ(log.back(), "Cleaning up. ");
}

TEST_F(ServersTest, CancelBeforeTheCallHasNoEffect) {
  bool yes = true;
  mServers->PutCancel(yes);
  mServers->EnumServers();
  EXPECT_EQ(mRecorder->events.size(), 4u);
}

TEST_F(ServersTest, UnreachableDirectoryEndsAfterTheRootLine) {
  SilentListener silent;
  const std::string uris[] = {"ldap://127.0.0.1:" + std::to_string(vnex::testing::FreeLoopbackPort()) + "/",
                              silent.uri()};
  for (const auto& uri : uris) {
    ClearLog();
    const ldap::DirectoryConfig saved = ldap::CurrentDirectoryConfig();
    ldap::DirectoryConfig config = saved;
    config.uri = uri;
    config.networkTimeout = std::chrono::milliseconds(300);
    config.operationTimeout = std::chrono::milliseconds(300);
    config.unreachableRetryAfter = std::chrono::milliseconds(0);
    ldap::SetDirectoryConfig(config);
    mServers->EnumServers();
    ldap::SetDirectoryConfig(saved);
    EXPECT_TRUE(mRecorder->events.empty()) << uri;
    auto log = LogLines();
    ASSERT_EQ(log.size(), 4u) << uri << ::testing::PrintToString(log);
    EXPECT_THAT(log[3], StartsWith("Failed to get naming context root. "));
    EXPECT_GT(log[3].size(), std::string("Failed to get naming context root. ").size());
  }
}

TEST_F(ServersTest, InterfaceOrderAndWriteOnlyCancel) {
  const auto& iface = Servers::ClassDef().iface;
  std::vector<std::string> names;
  for (const auto& m : iface.members) names.push_back(m.name);
  EXPECT_THAT(names, ElementsAre("Cancel", "Logging", "Version", "EnumServers"));
  EXPECT_FALSE(automation::GetProperty(*mServers, "Cancel").ok());
  ASSERT_TRUE(iface.members[1].putFirst);
  const auto& events = *Servers::ClassDef().events;
  ASSERT_EQ(events.members.size(), 1u);
  EXPECT_EQ(events.members[0].name, "Server");
  for (const auto& p : events.members[0].params) EXPECT_TRUE(p.byref) << p.name;
  EXPECT_EQ(automation::GetProperty(*mServers, "Version")->AsStr(), "6.0.203");
}

TEST_F(ServersTest, LoggingIsSharedAndCreationLeavesItAlone) {
  ASSERT_TRUE(automation::PutProperty(*mServers, "Logging", Variant(true)).ok());
  automation::Ref<Servers> other = automation::MakeRef<Servers>();
  EXPECT_TRUE(automation::GetProperty(*other, "Logging")->AsBool());
  ASSERT_TRUE(automation::PutProperty(*other, "Logging", Variant(false)).ok());
  EXPECT_FALSE(mServers->GetLogging());
}

}  // namespace
}  // namespace vnex::directory::testing
