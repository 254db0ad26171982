// Positional reads from a PST file (or from bytes in memory, for the fuzzer
// and for tests). Never loads the file: each read is one pread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/automation/result.h"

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
  virtual void WillRead(uint64_t offset, uint64_t n) const {}
  // Takes the file's size again (after a transaction made it grow).
  virtual Result<void> Refresh() { return Ok(); }
};

}  // namespace vnex::pst
