// Saving a changed message of the local mail server: the Maildir way, a new
// file in tmp/ renamed over the old one, so that readers and a crash see
// either the old message or the new one, never a mix.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>

#include "mapi/maildir/maildir_names.h"
#include "mapi/maildir/maildir_objects.h"

namespace vnex::mapi::maildir {

namespace {
constexpr const char* kSource = "vnex.mapi.maildir";

Error SaveError(const std::string& what, const std::string& path, int err) {
  return MakeError("Cannot save the message " + path + ": " + what + ": " + std::strerror(err), kSource);
}
}  // namespace

Result<void> MaildirMessage::WriteFileAtomically(const MimeFile& mime) {
  std::filesystem::path dir = mStore->DirOf(mFolderKey);
  // The flags may have changed since the message was read: save under the current name.
  struct stat old {};
  if (::stat(Path().c_str(), &old) != 0) {
    auto moved = FindMessageFile(dir, mFile.base);
    if (!moved) return moved.error();
    mFile = *moved;
    if (::stat(Path().c_str(), &old) != 0) return SaveError("the file cannot be read", Path().string(), errno);
  }
  if (!S_ISREG(old.st_mode)) {
    return MakeError("Cannot save the message " + Path().string() + ": it is not a regular file", kSource);
  }
  // A file that nobody may write is read-only by its owner's choice; root,
  // whom the permissions would not stop, keeps to it as well.
  if ((old.st_mode & 0222) == 0) {
    return MakeError("Cannot save the message " + Path().string() + ": the file is read-only", kSource);
  }
  std::filesystem::path tmpDir = dir / "tmp";
  if (::mkdir(tmpDir.c_str(), 0700) != 0 && errno != EEXIST) {
    return SaveError("tmp/ cannot be created", Path().string(), errno);
  }
  std::random_device rd;
  std::filesystem::path tmp = tmpDir / (std::to_string(std::time(nullptr)) + ".vnex" + std::to_string(::getpid()) +
                                        "_" + std::to_string(rd()) + ".save");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, old.st_mode & 07777);
  if (fd < 0) return SaveError("the new file cannot be created in tmp/", Path().string(), errno);
  auto fail = [&](const std::string& what, int err) -> Result<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return SaveError(what, Path().string(), err);
  };
  if (auto written = mime.WriteMessage(fd); !written) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return written.error();
  }
  // Mode and owner as before (the owner only where the process may set it).
  ::fchmod(fd, old.st_mode & 07777);
  if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) (void)::fchown(fd, old.st_uid, old.st_gid);
  // The modification time is the delivery time that the message shows.
  struct timespec times[2] = {old.st_atim, old.st_mtim};
  if (::futimens(fd, times) != 0) return fail("the delivery time cannot be kept", errno);
  if (::fsync(fd) != 0) return fail("the new file cannot be synced", errno);
  struct stat written {};
  if (::fstat(fd, &written) != 0) return fail("the new file cannot be read", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return SaveError("the new file cannot be closed", Path().string(), err);
  }
  if (::rename(tmp.c_str(), Path().c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return SaveError("the new file cannot replace the old one", Path().string(), err);
  }
  // A base that states the size (S=) is renamed to state the new one, in a
  // second atomic step; a crash between the two leaves the new message under
  // its old name, whose S= is then stale. A failed rename leaves the same.
  std::string base = BaseWithSize(mFile.base, static_cast<uint64_t>(written.st_size));
  if (base != mFile.base) {
    MessageFile renamed = mFile;
    renamed.fileName = base + mFile.fileName.substr(mFile.base.size());
    renamed.base = base;
    std::filesystem::path from = Path();
    std::filesystem::path to = from.parent_path() / renamed.fileName;
    if (::rename(from.c_str(), to.c_str()) == 0) mFile = std::move(renamed);
  }
  return SyncDirectoryOf(Path().string());
}

}  // namespace vnex::mapi::maildir
