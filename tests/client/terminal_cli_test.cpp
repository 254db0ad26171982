// vnex on a terminal, as a user sees it (tmux): the progress line, and
// Ctrl-C, which stops the server's scan before vnex exits with 130.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include <nlohmann/json.hpp>

#include "client/cli/tools/sample_server.h"
#include "tests/client/server_process.h"
#include "tests/client/terminal_session.h"
#include "tests/client/vnex_runner.h"
#include "tests/many_records_pst.h"

namespace vnex::client {
namespace {

using namespace std::chrono_literals;
using testing::TerminalSession;

class OnATerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Running());
    auto s = cli::tools::WriteSampleServer(home.Root() / "srv", "CORP");
    ASSERT_TRUE(s.ok()) << s.error().description;
  }
  std::vector<std::string> Vnex(std::vector<std::string> args) {
    args.insert(args.begin(), {VNEX_PATH, "--no-start"});
    return args;
  }

  testing::PrivateHome home;
  testing::ServerProcess server{home.SocketPath()};
};

TEST_F(OnATerminal, ProgressShowsOnTheTerminalAndNeverOnAPipe) {
  {
    TerminalSession t(home.Root(), Vnex({"scan", "--server", "CORP", "--all-accounts", "--jobs", "2"}));
    ASSERT_TRUE(t.Started());
    // The count of mailboxes done, their share and the mailboxes being scanned.
    EXPECT_TRUE(t.WaitForScreen("0/4 mailboxes 0%  folders ", 10s)) << t.Screen();
    // The mailboxes being scanned (the first two by name).
    EXPECT_TRUE(t.WaitForScreen("  asmith", 10s)) << t.Screen();
    EXPECT_TRUE(t.WaitForScreen("/4 mailboxes 50%", 15s)) << t.Screen();
    ASSERT_EQ(t.ExitCode(30s), 0) << t.Screen();
    // The table replaces the line.
    std::string after = t.Screen();
    EXPECT_NE(after.find("4 mailboxes, "), std::string::npos) << after;
    EXPECT_EQ(after.find("/4 mailboxes"), std::string::npos) << after;
  }
  // The same on a pipe: stderr stays empty, stdout holds the table only.
  auto piped = testing::Vnex({"scan", "--server", "CORP", "--all-accounts", "--jobs", "4"});
  EXPECT_EQ(piped.rc, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out.find('\r'), std::string::npos);
  EXPECT_NE(piped.out.find("4 mailboxes, "), std::string::npos) << piped.out;
}

TEST_F(OnATerminal, CtrlCCancelsTheMailboxScanAndExits130) {
  TerminalSession t(home.Root(), Vnex({"scan", "--server", "CORP", "--account", "jdoe", "--json"}));
  ASSERT_TRUE(t.Started());
  // The progress line comes while the server waits after its logon.
  ASSERT_TRUE(t.WaitForScreen("folders 0", 10s)) << t.Screen();
  auto pressed = std::chrono::steady_clock::now();
  t.Press("C-c");
  EXPECT_EQ(t.ExitCode(10s), 130) << t.Screen();
  std::string screen = t.Screen();
  EXPECT_NE(screen.find("vnex: interrupted; the server stopped the scan"), std::string::npos) << screen;
  // Cancelled within the logon's wait: no folder was reported.
  EXPECT_EQ(screen.find("\"type\":\"folder\""), std::string::npos) << screen;
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 8s);
  // The server goes on serving.
  EXPECT_EQ(testing::Vnex({"folder"}).rc, 0);
}

TEST_F(OnATerminal, CtrlCStopsAllAccountsBeforeTheNextMailbox) {
  TerminalSession t(home.Root(), Vnex({"scan", "--server", "CORP", "--all-accounts", "--jobs", "1"}));
  ASSERT_TRUE(t.Started());
  ASSERT_TRUE(t.WaitForScreen("1/4 mailboxes", 15s)) << t.Screen();
  t.Press("C-c");
  EXPECT_EQ(t.ExitCode(10s), 130) << t.Screen();
  std::string screen = t.Screen();
  EXPECT_NE(screen.find("vnex: interrupted"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("mailboxes, "), std::string::npos) << "no table after Ctrl-C: " << screen;
}

TEST_F(OnATerminal, CtrlCCancelsAPstScanInsideItsCall) {
  // Long enough (seconds) that the key comes while the server walks the Inbox.
  const auto pst = home.Root() / "many.pst";
  const int kMessages = 150000;
  ASSERT_TRUE(vnex::testing::WriteManyRecordsPst(pst.string(), kMessages).ok());
  const auto out = home.Root() / "pst.json";
  TerminalSession t(home.Root(), {"sh", "-c", "exec '" VNEX_PATH "' --no-start pst --full --json '" + pst.string() +
                                                  "' > '" + out.string() + "'"});
  ASSERT_TRUE(t.Started());
  // The file's top folder came; the Inbox is being walked.
  ASSERT_TRUE(t.WaitForScreen("folders 1 ", 15s)) << t.Screen();
  t.Press("C-c");
  EXPECT_EQ(t.ExitCode(30s), 130) << t.Screen();
  EXPECT_NE(t.Screen().find("vnex: interrupted; the server stopped the scan"), std::string::npos) << t.Screen();
  // The walk stopped inside the Inbox: its folder came with fewer records than messages.
  std::istringstream in(testing::ReadFile(out));
  int records = 0;
  for (std::string line; std::getline(in, line);) records += line.find("\"type\":\"record\"") != std::string::npos;
  EXPECT_GT(records, 0);
  EXPECT_LT(records, kMessages);
}

}  // namespace
}  // namespace vnex::client
