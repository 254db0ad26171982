// A real server against clients that hoard what it has: connections that go
// without reading their replies, more connections than it has descriptors,
// and connections that arrive when it cannot start a thread for them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/client/server_process.h"

namespace vnex::client {
namespace {

// A raw client socket; -1 when the connection could not be made. With
// `wait`, a full backlog is waited out (for up to ten seconds).
int Dial(const std::filesystem::path& socket, bool wait = true) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    int err = errno;
    ::close(fd);
    if (!wait || err != EAGAIN) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Sends one ping and returns the first line the server sends back ("" when
// none came within `timeout`). A server that refuses a connection may have
// said so and closed it before the ping goes out: the send fails, and the
// refusal is still there to read.
std::string Ping(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  (void)!::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL);
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.substr(0, got.find('\n'));
}

bool Pong(const std::string& line) { return line.find("\"pong\":true") != std::string::npos; }

size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// User and system time of the process, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

long VmSizeBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7)) * 1024;
  return 0;
}

class ServerResources : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mServer.Running()); }

  bool Answers() {
    int fd = Dial(mHome.SocketPath());
    if (fd < 0) return false;
    bool ok = Pong(Ping(fd));
    ::close(fd);
    return ok;
  }

  testing::PrivateHome mHome;
  testing::ServerProcess mServer{mHome.SocketPath()};
};

TEST_F(ServerResources, ClientsThatGoWithoutReadingLeaveNothingBehind) {
  ASSERT_TRUE(Answers());
  const size_t before = OpenDescriptors(mServer.Pid());
  std::string burst;
  for (int i = 0; i < 50; ++i) burst += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}\n";
  for (int i = 0; i < 300; ++i) {
    int fd = Dial(mHome.SocketPath());
    ASSERT_GE(fd, 0);
    (void)!::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  size_t now = 0;
  for (int i = 0; i < 500; ++i) {
    now = OpenDescriptors(mServer.Pid());
    if (now <= before + 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(now, before + 2) << "descriptors before " << before;
  EXPECT_TRUE(Answers());
}

TEST_F(ServerResources, OutOfDescriptorsTheServerWaitsAndServesAgain) {
  rlimit old{};
  ASSERT_EQ(::prlimit(mServer.Pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit few = old;
  few.rlim_cur = 32;
  ASSERT_EQ(::prlimit(mServer.Pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  // Held open: more than the server has descriptors for.
  std::vector<int> held;
  for (int i = 0; i < 48; ++i) {
    int fd = Dial(mHome.SocketPath(), false);
    if (fd < 0) break;  // the backlog is full too
    held.push_back(fd);
  }
  int served = 0;
  for (int fd : held)
    if (Pong(Ping(fd, std::chrono::milliseconds(served > 0 ? 50 : 2000)))) ++served;
  EXPECT_GT(served, 10);
  EXPECT_LT(served, static_cast<int>(held.size()));
  // A connection waits in the backlog: the server must wait, not spin on it.
  const long ticks = CpuTicks(mServer.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(CpuTicks(mServer.Pid()) - ticks, sysconf(_SC_CLK_TCK) / 4);
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::prlimit(mServer.Pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  bool answered = false;
  for (int i = 0; i < 50 && !answered; ++i) answered = Answers();
  EXPECT_TRUE(answered);
}

TEST_F(ServerResources, AConnectionWithoutAThreadIsRefusedAndTheServerGoesOn) {
  ASSERT_TRUE(Answers());
  rlimit old{};
  ASSERT_EQ(::prlimit(mServer.Pid(), RLIMIT_AS, nullptr, &old), 0);
  rlimit tight = old;
  // Room for small allocations, none for another thread's stack.
  tight.rlim_cur = static_cast<rlim_t>(VmSizeBytes(mServer.Pid()) + (2 << 20));
  ASSERT_EQ(::prlimit(mServer.Pid(), RLIMIT_AS, &tight, nullptr), 0);
  std::vector<int> held;
  int refused = 0;
  std::string refusal;
  // Stacks of threads that ended are reused first; keep connections until they run out.
  for (int i = 0; i < 40 && refused == 0; ++i) {
    int fd = Dial(mHome.SocketPath());
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    std::string line = Ping(fd, std::chrono::seconds(5));
    if (!Pong(line)) {
      refusal = line;
      ++refused;
    }
  }
  ASSERT_EQ(::prlimit(mServer.Pid(), RLIMIT_AS, &old, nullptr), 0);
  EXPECT_EQ(refused, 1);
  EXPECT_NE(refusal.find("\"code\":-32603"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("Cannot serve the connection"), std::string::npos) << refusal;
  // The connections it did take still answer, and so do new ones.
  for (size_t i = 0; i + 1 < held.size(); ++i) EXPECT_TRUE(Pong(Ping(held[i]))) << i;
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(Answers());
}

}  // namespace
}  // namespace vnex::client
