#include "common/mod/local_env.h"

#include <algorithm>

#include "platform/os/host_identity.h"

namespace vnex::VnEx_Mod {

namespace {

// Room of the name buffers, without the terminating NUL: longer names do not
// fit and read as a failure.
constexpr size_t kUserNameChars = 256;
constexpr size_t kComputerNameChars = 15;

size_t CodePoints(const std::string& s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string GetUserAndComputerName() {
  std::string user;
  if (auto name = os::UserName(); name.ok() && CodePoints(*name) <= kUserNameChars) user = *name;
  std::string computer;
  if (auto name = os::ComputerName(); name.ok() && CodePoints(*name) <= kComputerNameChars)
    computer = *name;
  return computer.empty() ? user : user + "\\" + computer;
}

double UnsignedDouble(int32_t value) {
  double d = static_cast<double>(value);
  return value < 0 ? d + 4294967296.0 : d;
}

}  // namespace vnex::VnEx_Mod
