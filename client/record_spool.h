// Scan records kept in the order they came, with bounded memory: past a
// number of records in memory they go, as compact binary rows, to an unlinked
// temporary file (nothing is left behind, even after a crash) and are read
// back in order. A folder of half a million records costs a few megabytes.
//
//   client::RecordSpool spool;          // 4096 records in memory at most
//   spool.Append(std::move(record));
//   spool.ForEach([](const ScanRecord& r) { ... });   // in order; again if needed
//   spool.Clear();
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/automation/oledate.h"

namespace vnex::client {

// One File record.
struct ScanRecord {
  std::string folder;  // the display path of the folder being walked
  std::string uid, owner, owner2, ext, filename;
  std::optional<automation::OleDate> modified, created, lastAccess;
  double size = 0;
  int fileType = 0;  // 0 an attachment, 30 a message
  friend bool operator==(const ScanRecord&, const ScanRecord&) = default;
};

class RecordSpool {
 public:
  static constexpr size_t kDefaultMemoryRecords = 4096;

  explicit RecordSpool(size_t memoryRecords = kDefaultMemoryRecords);
  ~RecordSpool();
  RecordSpool(const RecordSpool&) = delete;
  RecordSpool& operator=(const RecordSpool&) = delete;

  // 0 keeps every record in memory.
  void SetMemoryRecords(size_t n) { mMemoryRecords = n; }

  void Append(ScanRecord record);
  // Calls `fn` with every record in the order appended. False when records
  // written to disk could not be read back (Error() says why); `fn` then saw
  // only some.
  bool ForEach(const std::function<void(const ScanRecord&)>& fn) const;
  // The record appended `index`th (from 0), read alone; false as ForEach.
  bool ReadAt(size_t index, ScanRecord& out) const;
  // Forgets every record (the file is kept for the next ones).
  void Clear();

  size_t size() const { return mCount; }
  bool empty() const { return mCount == 0; }
  // The first failure to read back, empty when none.
  const std::string& Error() const { return mError; }

 private:
  void Spill();

  size_t mMemoryRecords;
  std::vector<ScanRecord> mMemory;  // the newest records, after those on disk
  int mFd = -1;
  uint64_t mFileBytes = 0;          // bytes of whole rows on disk
  std::vector<uint64_t> mOffsets;   // where each row on disk starts
  bool mNoDisk = false;             // a write failed: the rest stays in memory
  size_t mCount = 0;
  mutable std::string mError;
};

}  // namespace vnex::client
