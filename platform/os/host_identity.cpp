#include "platform/os/host_identity.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "platform/base/ascii.h"

namespace vnex::os {

namespace {
// NetBIOS names, which the computer name stands for, hold at most 15 characters.
constexpr size_t kMaxComputerName = 15;
}  // namespace

Result<std::string> UserName() {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return MakeError("The user name of the effective user cannot be found.", "UserName");
  return std::string(pw.pw_name);
}

Result<std::string> ComputerName() {
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0)
    return MakeError("The host name cannot be read.", "ComputerName");
  std::string name(host);
  if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  if (name.empty()) return MakeError("The host name is empty.", "ComputerName");
  if (name.size() > kMaxComputerName) name.resize(kMaxComputerName);
  return AsciiUpper(name);
}

}  // namespace vnex::os
