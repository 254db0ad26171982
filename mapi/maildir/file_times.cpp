#include "mapi/maildir/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vnex::mapi::maildir {

namespace {
automation::OleDate ToOle(const struct statx_timestamp& t) {
  return automation::OleDateFromUnix(static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9);
}

Result<FileFacts> FromStatx(int rc, const struct statx& sx, const std::string& path) {
  if (rc != 0) {
    return MakeError("Cannot read " + path + ": " + std::strerror(errno), "vnex.mapi.maildir");
  }
  FileFacts f;
  f.uid = sx.stx_uid;
  f.gid = sx.stx_gid;
  f.size = sx.stx_size;
  f.isDirectory = S_ISDIR(sx.stx_mode);
  f.isRegular = S_ISREG(sx.stx_mode);
  f.modified = ToOle(sx.stx_mtime);
  f.changed = ToOle(sx.stx_ctime);
  f.born = (sx.stx_mask & STATX_BTIME) ? ToOle(sx.stx_btime) : f.modified;
  return f;
}
constexpr unsigned kMask = STATX_BASIC_STATS | STATX_BTIME;
}  // namespace

Result<FileFacts> ReadFileFacts(const std::string& path) {
  struct statx sx {};
  int rc = ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, kMask, &sx);
  return FromStatx(rc, sx, path);
}

Result<FileFacts> ReadFileFacts(int fd, const std::string& pathForErrors) {
  struct statx sx {};
  int rc = ::statx(fd, "", AT_EMPTY_PATH, kMask, &sx);
  return FromStatx(rc, sx, pathForErrors);
}

std::string ReadUpTo(int fd, size_t size) {
  std::string bytes(size, '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace vnex::mapi::maildir
