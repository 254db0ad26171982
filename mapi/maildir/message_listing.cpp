#include "mapi/maildir/message_listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "mapi/maildir/maildir_names.h"

namespace vnex::mapi::maildir {

namespace {
constexpr const char* kSource = "vnex.mapi.maildir";

// Adds the message files of `sub` ("cur" or "new"); false with errno set when
// it exists but cannot be read.
bool ReadSubdir(const std::filesystem::path& dir, const char* sub, bool inCur, std::vector<MessageFile>& out,
                bool& existed) {
  DIR* d = ::opendir((dir / sub).c_str());
  if (!d) {
    existed = false;
    return errno == ENOENT || errno == ENOTDIR;
  }
  existed = true;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_type == DT_DIR) continue;
    std::string_view name = e->d_name;
    if (!IsMessageFileName(name)) continue;
    MaildirName parsed = ParseMaildirName(name);
    if (parsed.base.empty()) continue;
    out.push_back({std::string(parsed.base), std::string(name), inCur, e->d_type == DT_REG});
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  errno = err;
  return err == 0;
}
}  // namespace

Result<std::vector<MessageFile>> ListMessageFiles(const std::filesystem::path& dir) {
  std::vector<MessageFile> files;
  bool curExists = false, newExists = false;
  if (!ReadSubdir(dir, "cur", true, files, curExists)) {
    return MakeError("Cannot list the messages of " + dir.string() + ": " + std::strerror(errno), kSource);
  }
  if (!ReadSubdir(dir, "new", false, files, newExists)) {
    return MakeError("Cannot list the messages of " + dir.string() + ": " + std::strerror(errno), kSource);
  }
  if (!curExists && !newExists) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return MakeError("The folder " + dir.string() + " no longer exists", kSource);
    }
    return files;
  }
  // A message caught between new/ and cur/ appears once, as in cur/.
  std::stable_sort(files.begin(), files.end(), [](const MessageFile& a, const MessageFile& b) {
    if (a.base != b.base) return a.base < b.base;
    return a.inCur && !b.inCur;
  });
  files.erase(std::unique(files.begin(), files.end(),
                          [](const MessageFile& a, const MessageFile& b) { return a.base == b.base; }),
              files.end());
  auto uids = ReadUidList(dir);
  if (!uids.empty()) {
    // Each file's UID looked up once; ordered by UID, then by place, which is
    // the order a stable sort by UID gives.
    std::vector<std::pair<uint64_t, size_t>> order;
    order.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      auto it = uids.find(files[i].base);
      order.emplace_back(it == uids.end() ? UINT64_MAX : it->second, i);
    }
    std::sort(order.begin(), order.end());
    std::vector<MessageFile> sorted;
    sorted.reserve(files.size());
    for (const auto& entry : order) sorted.push_back(std::move(files[entry.second]));
    files = std::move(sorted);
  }
  return files;
}

Result<MessageFile> FindMessageFile(const std::filesystem::path& dir, const std::string& base) {
  // A message still in new/ carries no flags: its name is its base.
  struct stat st {};
  if (::lstat((dir / "new" / base).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return MessageFile{base, base, false};
  }
  const std::string identity = MessageIdentity(base);
  std::vector<MessageFile> files;
  bool existed = false;
  for (auto [sub, inCur] : {std::pair{"cur", true}, std::pair{"new", false}}) {
    files.clear();
    if (!ReadSubdir(dir, sub, inCur, files, existed)) {
      return MakeError("Cannot list the messages of " + dir.string() + ": " + std::strerror(errno), kSource);
    }
    for (auto& f : files) {
      // The size fields change when a changed message is saved.
      if (MessageIdentity(f.base) == identity) return std::move(f);
    }
  }
  return MakeError("The message " + base + " is no longer in " + dir.string(), kSource);
}

}  // namespace vnex::mapi::maildir
