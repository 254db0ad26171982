// Activation: a client that finds no server starts `vnexchanged --embedding`,
// found through the registration.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/connection.h"
#include "client/server_locator.h"
#include "tests/client/server_process.h"

namespace vnex::client {
namespace {

TEST(Activation, StartsTheRegisteredServerOnTheDefaultSocket) {
  testing::PrivateHome home;
  std::string out;
  ASSERT_EQ(testing::RunCommand({VNEXCHANGED_PATH, "--regserver"}, &out), 0) << out;
  auto found = FindServerExecutable();
  ASSERT_TRUE(found) << found.error().description;
  EXPECT_EQ(std::filesystem::canonical(*found), std::filesystem::canonical(VNEXCHANGED_PATH));
  EXPECT_EQ(DefaultSocketPath(), home.SocketPath().string());

  auto conn = Connection::Open();
  ASSERT_TRUE(conn) << conn.error().description;
  int pid = (*conn)->ServerPid();
  ASSERT_GT(pid, 0);
  auto folder = (*conn)->Create("VnExchange.Folder");
  ASSERT_TRUE(folder);
  EXPECT_EQ(*(*folder)->Get("Version"), automation::Variant("6.0.203"));
  // A second client finds the running server instead of starting another.
  auto second = Connection::Open();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->ServerPid(), pid);
  EXPECT_TRUE(testing::StopProcess(pid));
}

TEST(Activation, FailuresSayWhatIsMissing) {
  testing::PrivateHome home;
  struct Case {
    const char* what;
    ConnectOptions options;
    const char* expected;
  } cases[] = {
      {"no server, no start", {home.SocketPath().string(), false, "", std::chrono::milliseconds(100)},
       "Cannot connect to"},
      {"server cannot be executed", {home.SocketPath().string(), true, (home.Root() / "none").string(),
                                     std::chrono::milliseconds(100)},
       "Cannot start"},
      {"socket path too long", {std::string(200, 'x'), false, "", std::chrono::milliseconds(100)},
       "too long"},
  };
  for (const Case& c : cases) {
    auto conn = Connection::Open(c.options);
    ASSERT_FALSE(conn) << c.what;
    EXPECT_NE(conn.error().description.find(c.expected), std::string::npos) << c.what << ": "
                                                                             << conn.error().description;
  }
  auto none = Connection::Open({home.SocketPath().string(), false, "", std::chrono::milliseconds(100)});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().number, ENOENT);
}

// A process of another user listening where the server should be is not
// taken for the server.
TEST(Activation, RefusesASocketOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  testing::PrivateHome home;
  std::filesystem::path dir = home.Root() / "shared";
  std::filesystem::create_directories(dir);
  // Open to all but sticky, as /tmp is: the folder passes, the listener's credentials must not.
  std::filesystem::permissions(dir, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  // The other user must reach the folder through the private home.
  std::filesystem::permissions(home.Root(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  std::string path = (dir / "s.sock").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) ::_exit(3);
    (void)!::write(ready[1], "x", 1);
    // It answers nothing and hangs up, so a client that trusted it fails fast.
    int c = ::accept(fd, nullptr, nullptr);
    char buf[256];
    if (c >= 0) (void)!::read(c, buf, sizeof buf);
    ::_exit(0);
  }
  ::close(ready[1]);
  char x;
  ASSERT_EQ(::read(ready[0], &x, 1), 1) << "the other user's listener did not start";
  ::close(ready[0]);
  auto conn = Connection::Open({path, false, "", std::chrono::milliseconds(100)});
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().description.find("belongs to another user (uid 65534)"), std::string::npos)
      << conn.error().description;
}

}  // namespace
}  // namespace vnex::client
