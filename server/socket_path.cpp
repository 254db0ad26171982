#include "server/socket_path.h"

#include "platform/os/user_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vnex::server {

std::string DefaultSocketPath() { return os::DefaultSocketPath(); }

Result<void> PrepareSocketFolder(const std::string& socketPath) {
  auto slash = socketPath.rfind('/');
  if (slash == std::string::npos || slash == 0) return Ok();
  std::string dir = socketPath.substr(0, slash);
  const bool created = ::mkdir(dir.c_str(), 0700) == 0;
  if (!created && errno != EEXIST)
    return MakeError("Cannot create " + dir + ": " + std::strerror(errno), "server");
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return MakeError("Cannot inspect " + dir + ": " + std::strerror(errno), "server");
  // In a shared folder such as /tmp someone else may have made it first.
  if (!S_ISDIR(st.st_mode)) return MakeError(dir + " is not a folder", "server");
  if (st.st_uid != geteuid()) return MakeError(dir + " belongs to another user", "server");
  // Only a folder made here is ours to restrict: a folder named by --socket
  // (/tmp, a shared folder) keeps its mode. A folder others may change is
  // refused unless it is sticky: there nobody may replace the socket.
  if (created) {
    if (::chmod(dir.c_str(), 0700) != 0) return MakeError("Cannot restrict " + dir + ": " + std::strerror(errno), "server");
  } else if ((st.st_mode & 022) && !(st.st_mode & S_ISVTX)) {
    return MakeError(dir + " may be changed by other users: make it 0700 or choose another folder", "server");
  }
  return Ok();
}

}  // namespace vnex::server
