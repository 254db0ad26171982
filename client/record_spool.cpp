#include "client/record_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vnex::client {
namespace {

// A row: its length (u32), then the six texts (u32 length and bytes each),
// the three dates (a flag byte, then the days when there is one), the size
// (8 bytes) and the file type (4 bytes); in host byte order, as the file
// never leaves this process.
template <typename T>
void Put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

void PutText(std::string& out, const std::string& s) {
  Put(out, static_cast<uint32_t>(s.size()));
  out += s;
}

void PutDate(std::string& out, const std::optional<automation::OleDate>& d) {
  Put(out, static_cast<uint8_t>(d ? 1 : 0));
  if (d) Put(out, d->days);
}

void Encode(std::string& out, const ScanRecord& r) {
  const size_t start = out.size();
  Put(out, uint32_t{0});
  for (const std::string* s : {&r.folder, &r.uid, &r.owner, &r.owner2, &r.ext, &r.filename}) PutText(out, *s);
  PutDate(out, r.modified);
  PutDate(out, r.created);
  PutDate(out, r.lastAccess);
  Put(out, r.size);
  Put(out, static_cast<int32_t>(r.fileType));
  const auto length = static_cast<uint32_t>(out.size() - start - sizeof(uint32_t));
  std::memcpy(out.data() + start, &length, sizeof length);
}

class RowReader {
 public:
  RowReader(const char* p, size_t n) : mP(p), mEnd(p + n) {}
  template <typename T>
  bool Get(T& v) {
    if (static_cast<size_t>(mEnd - mP) < sizeof v) return false;
    std::memcpy(&v, mP, sizeof v);
    mP += sizeof v;
    return true;
  }
  bool Text(std::string& s) {
    uint32_t n = 0;
    if (!Get(n) || static_cast<size_t>(mEnd - mP) < n) return false;
    s.assign(mP, n);
    mP += n;
    return true;
  }
  bool Date(std::optional<automation::OleDate>& d) {
    uint8_t flag = 0;
    if (!Get(flag)) return false;
    d.reset();
    if (!flag) return true;
    automation::OleDate v;
    if (!Get(v.days)) return false;
    d = v;
    return true;
  }
  bool AtEnd() const { return mP == mEnd; }

 private:
  const char* mP;
  const char* mEnd;
};

bool Decode(const char* p, size_t n, ScanRecord& r) {
  RowReader in(p, n);
  int32_t type = 0;
  for (std::string* s : {&r.folder, &r.uid, &r.owner, &r.owner2, &r.ext, &r.filename})
    if (!in.Text(*s)) return false;
  if (!in.Date(r.modified) || !in.Date(r.created) || !in.Date(r.lastAccess) || !in.Get(r.size) || !in.Get(type))
    return false;
  r.fileType = type;
  return in.AtEnd();
}

// An unlinked file in $TMPDIR (or /tmp) only this process can reach.
int OpenUnlinked() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env && *env ? env : "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string path = dir + "/vnex-records-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

bool WriteAll(int fd, const std::string& data, uint64_t at) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

RecordSpool::RecordSpool(size_t memoryRecords) : mMemoryRecords(memoryRecords) {}

RecordSpool::~RecordSpool() {
  if (mFd >= 0) ::close(mFd);
}

void RecordSpool::Append(ScanRecord record) {
  mMemory.push_back(std::move(record));
  ++mCount;
  if (mMemoryRecords > 0 && !mNoDisk && mMemory.size() >= mMemoryRecords) Spill();
}

// Records that cannot go to disk stay in memory: a full disk costs memory,
// never records.
void RecordSpool::Spill() {
  if (mFd < 0) mFd = OpenUnlinked();
  if (mFd < 0) {
    mNoDisk = true;
    return;
  }
  std::string rows;
  std::vector<uint64_t> offsets;
  offsets.reserve(mMemory.size());
  for (const ScanRecord& r : mMemory) {
    offsets.push_back(mFileBytes + rows.size());
    Encode(rows, r);
  }
  if (!WriteAll(mFd, rows, mFileBytes)) {
    mNoDisk = true;
    return;
  }
  mFileBytes += rows.size();
  mOffsets.insert(mOffsets.end(), offsets.begin(), offsets.end());
  mMemory.clear();
}

bool RecordSpool::ForEach(const std::function<void(const ScanRecord&)>& fn) const {
  std::string buf;
  size_t used = 0;  // bytes of `buf` already decoded
  uint64_t at = 0;  // file offset of the end of `buf`
  ScanRecord r;
  while (at < mFileBytes || used < buf.size()) {
    uint32_t length = 0;
    if (buf.size() - used >= sizeof length) std::memcpy(&length, buf.data() + used, sizeof length);
    const size_t need = sizeof length + length;
    if (buf.size() - used < sizeof length || buf.size() - used < need) {
      // Too little left for the next row: read on, keeping what is left.
      buf.erase(0, used);
      used = 0;
      const size_t want = std::max<size_t>(size_t{1} << 16, need);
      const size_t old = buf.size();
      const auto left = static_cast<size_t>(std::min<uint64_t>(want, mFileBytes - at));
      if (left == 0) {
        mError = "the records kept on disk end in the middle of a row";
        return false;
      }
      buf.resize(old + left);
      ssize_t n = ::pread(mFd, buf.data() + old, left, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) {
        buf.resize(old);
        continue;
      }
      if (n <= 0) {
        mError = std::string("cannot read back the records kept on disk: ") +
                 (n < 0 ? std::strerror(errno) : "the file is shorter than written");
        return false;
      }
      buf.resize(old + static_cast<size_t>(n));
      at += static_cast<uint64_t>(n);
      continue;
    }
    if (!Decode(buf.data() + used + sizeof length, length, r)) {
      mError = "the records kept on disk are damaged";
      return false;
    }
    used += need;
    fn(r);
  }
  for (const ScanRecord& m : mMemory) fn(m);
  return true;
}

bool RecordSpool::ReadAt(size_t index, ScanRecord& out) const {
  if (index >= mOffsets.size()) {
    if (index - mOffsets.size() >= mMemory.size()) {
      mError = "no record " + std::to_string(index) + " was kept";
      return false;
    }
    out = mMemory[index - mOffsets.size()];
    return true;
  }
  const uint64_t start = mOffsets[index];
  const uint64_t end = index + 1 < mOffsets.size() ? mOffsets[index + 1] : mFileBytes;
  std::string row(static_cast<size_t>(end - start), '\0');
  size_t done = 0;
  while (done < row.size()) {
    ssize_t n = ::pread(mFd, row.data() + done, row.size() - done, static_cast<off_t>(start + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      mError = std::string("cannot read back the records kept on disk: ") +
               (n < 0 ? std::strerror(errno) : "the file is shorter than written");
      return false;
    }
    done += static_cast<size_t>(n);
  }
  uint32_t length = 0;
  if (row.size() < sizeof length) {
    mError = "the records kept on disk are damaged";
    return false;
  }
  std::memcpy(&length, row.data(), sizeof length);
  if (length != row.size() - sizeof length || !Decode(row.data() + sizeof length, length, out)) {
    mError = "the records kept on disk are damaged";
    return false;
  }
  return true;
}

void RecordSpool::Clear() {
  mMemory.clear();
  mOffsets.clear();
  mNoDisk = false;
  mCount = 0;
  // The disk it took goes back at once (the disk is shared); the file stays open for the next rows.
  if (mFileBytes > 0 && ::ftruncate(mFd, 0) != 0) {
    ::close(mFd);
    mFd = -1;
  }
  mFileBytes = 0;
}

}  // namespace vnex::client
