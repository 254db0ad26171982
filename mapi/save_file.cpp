#include "mapi/save_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace vnex::mapi {

namespace {
constexpr const char* kSource = "vnex.mapi";
}

Result<void> SyncDirectoryOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return MakeError("Cannot open the folder " + dir + ": " + std::strerror(errno), kSource);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return MakeError("Cannot sync the folder " + dir + ": " + std::strerror(err), kSource);
  return Ok();
}

Result<void> SaveFileAtomically(const std::string& path, const std::function<Result<void>(int fd)>& write) {
  std::random_device rd;
  std::string tmp = path + ".vnex-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return MakeError("Cannot create " + path + ": " + std::strerror(errno), kSource);
  auto fail = [&](const std::string& why) -> Result<void> {
    ::unlink(tmp.c_str());
    return MakeError("Cannot write " + path + ": " + why, kSource);
  };
  if (auto written = write(fd); !written) {
    ::close(fd);
    return fail(written.error().description);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(std::strerror(err));
  }
  if (::close(fd) != 0) return fail(std::strerror(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(std::strerror(errno));
  return SyncDirectoryOf(path);
}

}  // namespace vnex::mapi
