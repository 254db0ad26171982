#include "common/mod/local_env.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "platform/base/ascii.h"

namespace vnex::VnEx_Mod {
namespace {

std::string CommandOutput(const char* command) {
  std::string out;
  if (FILE* p = popen(command, "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(LocalEnvTest, UnsignedDouble) {
  struct Case {
    int32_t in;
    double out;
  };
  const Case cases[] = {
      {-1, 4294967295.0}, {2147483647, 2147483647.0}, {INT32_MIN, 2147483648.0}, {0, 0.0}, {5, 5.0},
  };
  for (const auto& c : cases) EXPECT_EQ(UnsignedDouble(c.in), c.out) << c.in;
}

TEST(LocalEnvTest, UserAndComputerNameAsTheSystemToolsSayThem) {
  // The tools are the oracle: id for the effective user, hostname for the host.
  std::string user = CommandOutput("id -un");
  std::string host = CommandOutput("hostname");
  ASSERT_FALSE(user.empty());
  ASSERT_FALSE(host.empty());
  const std::string computer = AsciiUpper(host.substr(0, host.find('.')).substr(0, 15));
  EXPECT_EQ(GetUserAndComputerName(), user + "\\" + computer);
}

}  // namespace
}  // namespace vnex::VnEx_Mod
