#include "mapi/pst/ndb/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace vnex::pst {
namespace {

Error ShortRead(uint64_t offset, size_t n, uint64_t size) {
  return MakeError(fmt::format("PST: the file ends before offset {:#x} (+{} bytes; file size {})",
                               offset, n, size));
}

// The files open through FdReader, by device and inode.
std::mutex gOpenMutex;
std::map<std::pair<uint64_t, uint64_t>, std::multiset<uint64_t>> gOpen;  // sizes at open

class FdReader final : public FileReader {
 public:
  FdReader(int fd, uint64_t size, std::pair<uint64_t, uint64_t> id) : mFd(fd), mSize(size), mOpenSize(size), mId(id) {
    std::lock_guard<std::mutex> lock(gOpenMutex);
    gOpen[mId].insert(mOpenSize);
  }
  ~FdReader() override {
    ::close(mFd);
    std::lock_guard<std::mutex> lock(gOpenMutex);
    auto it = gOpen.find(mId);
    if (it == gOpen.end()) return;
    if (auto one = it->second.find(mOpenSize); one != it->second.end()) it->second.erase(one);
    if (it->second.empty()) gOpen.erase(it);
  }
  uint64_t size() const override { return mSize; }
  uint64_t openSize() const override { return mOpenSize; }
  Result<void> Refresh() override {
    struct stat st {};
    if (::fstat(mFd, &st) != 0) return MakeError(fmt::format("PST: cannot read the file's size: {}", std::strerror(errno)));
    mSize = static_cast<uint64_t>(st.st_size);
    return Ok();
  }
  void WillRead(uint64_t offset, uint64_t n) const override {
    ::posix_fadvise(mFd, static_cast<off_t>(offset), static_cast<off_t>(n), POSIX_FADV_WILLNEED);
  }
  bool RecentReadsCached() const override {
    return mReadsSinceMiss.load(std::memory_order_relaxed) >= kCachedAfter;
  }
  Result<void> ReadAt(uint64_t offset, void* out, size_t n) const override {
    if (offset > mSize || n > mSize - offset) return ShortRead(offset, n, mSize);
    auto* p = static_cast<char*>(out);
    if (mNoWait.load(std::memory_order_relaxed)) {
      // First from the page cache only: what it finds there tells whether
      // read-ahead hints are worth their system calls. Costs nothing more
      // when the bytes are there (the usual case); the rest is read below.
      struct iovec v {p, n};
      ssize_t got = ::preadv2(mFd, &v, 1, static_cast<off_t>(offset), RWF_NOWAIT);
      if (got == static_cast<ssize_t>(n)) {
        mReadsSinceMiss.fetch_add(1, std::memory_order_relaxed);
        return Ok();
      }
      if (got < 0 && (errno == EOPNOTSUPP || errno == EINVAL)) mNoWait.store(false, std::memory_order_relaxed);
      mReadsSinceMiss.store(0, std::memory_order_relaxed);
      if (got > 0) {
        p += got;
        offset += static_cast<uint64_t>(got);
        n -= static_cast<size_t>(got);
      }
    }
    while (n > 0) {
      ssize_t got = ::pread(mFd, p, n, static_cast<off_t>(offset));
      if (got < 0) {
        if (errno == EINTR) continue;
        return MakeError(fmt::format("PST: read error at offset {:#x}: {}", offset, std::strerror(errno)));
      }
      if (got == 0) return ShortRead(offset, n, mSize);
      p += got;
      offset += static_cast<uint64_t>(got);
      n -= static_cast<size_t>(got);
    }
    return Ok();
  }

 private:
  // Reads in a row that found the page cache full enough to stop the hints.
  static constexpr uint64_t kCachedAfter = 256;
  int mFd;
  uint64_t mSize;
  uint64_t mOpenSize;
  std::pair<uint64_t, uint64_t> mId;
  mutable std::atomic<bool> mNoWait{true};  // the system reads from the page cache only on request
  mutable std::atomic<uint64_t> mReadsSinceMiss{0};
};

class BytesReader final : public FileReader {
 public:
  explicit BytesReader(std::string bytes) : mBytes(std::move(bytes)) {}
  uint64_t size() const override { return mBytes.size(); }
  Result<void> ReadAt(uint64_t offset, void* out, size_t n) const override {
    if (offset > mBytes.size() || n > mBytes.size() - offset) return ShortRead(offset, n, mBytes.size());
    std::memcpy(out, mBytes.data() + offset, n);
    return Ok();
  }

 private:
  std::string mBytes;
};

}  // namespace

Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return MakeError(fmt::format("PST: cannot open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return MakeError(fmt::format("PST: {} is not a regular file", path));
  }
  return std::unique_ptr<FileReader>(
      new FdReader(fd, static_cast<uint64_t>(st.st_size), {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}));
}

OtherReaders OtherReadersOf(uint64_t device, uint64_t inode, uint64_t own) {
  std::lock_guard<std::mutex> lock(gOpenMutex);
  auto it = gOpen.find({device, inode});
  if (it == gOpen.end()) return {};
  std::multiset<uint64_t> others = it->second;
  if (auto one = others.find(own); one != others.end()) others.erase(one);
  if (others.empty()) return {};
  return {static_cast<int>(others.size()), *others.rbegin()};
}

std::unique_ptr<FileReader> FileReader::FromBytes(std::string bytes) {
  return std::make_unique<BytesReader>(std::move(bytes));
}

}  // namespace vnex::pst
