// Positional reads from a PST file (or from bytes in memory, for the fuzzer
// and for tests). Never loads the file: each read is one pread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/result.h"

namespace vnex::pst {

class FileReader {
 public:
  virtual ~FileReader() = default;

  // Opens path read-only. Returns "PST: cannot open ..." when it cannot.
  static Result<std::unique_ptr<FileReader>> Open(const std::string& path);
  // A reader over bytes it owns.
  static std::unique_ptr<FileReader> FromBytes(std::string bytes);

  // The size of the file when it was opened.
  virtual uint64_t size() const = 0;
  // Fills out with n bytes at offset; an error if they are not all there.
  virtual Result<void> ReadAt(uint64_t offset, void* out, size_t n) const = 0;
  // Tells the system that [offset, offset + n) will be read soon, so that it
  // can read it ahead, in parallel with other such ranges. Only a hint.
  virtual void WillRead(uint64_t /*offset*/, uint64_t /*n*/) const {}
  // Whether the recent reads all found their bytes in the system's page
  // cache, so that asking for reads ahead (WillRead) would gain nothing.
  virtual bool RecentReadsCached() const { return true; }
  // Takes the file's size again (after a transaction made it grow).
  virtual Result<void> Refresh() { return Ok(); }
  // The size of the file when it was opened, whatever Refresh found since.
  virtual uint64_t openSize() const { return size(); }
};

// The readers of this process (FileReader::Open) that have the file with
// this device and inode open now, leaving out one opened at size `own` (the
// caller's): how many, and the largest size the file had when one of them
// was opened. A reader opened at size s reads nothing at or beyond s, so an
// in-place change made while others read takes its new space from there on.
struct OtherReaders {
  int count = 0;
  uint64_t largestSize = 0;
};
OtherReaders OtherReadersOf(uint64_t device, uint64_t inode, uint64_t own);

}  // namespace vnex::pst
