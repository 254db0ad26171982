#include "mapi/pst/ndb/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vnex::pst {
namespace {

Error ShortRead(uint64_t offset, size_t n, uint64_t size) {
  return MakeError(fmt::format("PST: the file ends before offset {:#x} (+{} bytes; file size {})",
                               offset, n, size));
}

class FdReader final : public FileReader {
 public:
  FdReader(int fd, uint64_t size) : mFd(fd), mSize(size) {}
  ~FdReader() override { ::close(mFd); }
  uint64_t size() const override { return mSize; }
  Result<void> Refresh() override {
    struct stat st {};
    if (::fstat(mFd, &st) != 0) return MakeError(fmt::format("PST: cannot read the file's size: {}", std::strerror(errno)));
    mSize = static_cast<uint64_t>(st.st_size);
    return Ok();
  }
  void WillRead(uint64_t offset, uint64_t n) const override {
    ::posix_fadvise(mFd, static_cast<off_t>(offset), static_cast<off_t>(n), POSIX_FADV_WILLNEED);
  }
  Result<void> ReadAt(uint64_t offset, void* out, size_t n) const override {
    if (offset > mSize || n > mSize - offset) return ShortRead(offset, n, mSize);
    auto* p = static_cast<char*>(out);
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
  int mFd;
  uint64_t mSize;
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
  return std::unique_ptr<FileReader>(new FdReader(fd, static_cast<uint64_t>(st.st_size)));
}

std::unique_ptr<FileReader> FileReader::FromBytes(std::string bytes) {
  return std::make_unique<BytesReader>(std::move(bytes));
}

}  // namespace vnex::pst
