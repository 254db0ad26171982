// A bounded LRU cache of decoded data blocks (B-tree pages have their own,
// see page_cache.h).
//
// Flat: entries live in one array with the recency list threaded through it
// by index and an open-addressed table of entry numbers, so that a hit or a
// put allocates nothing beyond the block itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vnex::pst {

using BlockData = std::shared_ptr<const std::string>;

class BlockCache {
 public:
  // Holds at most capacityBytes of data (entries still referenced by a
  // caller stay alive with the caller, outside this bound).
  explicit BlockCache(size_t capacityBytes) : mCapacity(capacityBytes) {}

  // Returns the entry for key, or null.
  BlockData Get(uint64_t key);
  // True when key is cached (its place in the recency order stays).
  bool Contains(uint64_t key) const { return mTable.empty() ? false : mTable[Probe(key)] != 0; }
  void Put(uint64_t key, BlockData data);
  void Clear();

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  struct Entry {
    uint64_t key = 0;
    BlockData data;
    uint32_t prev = kNone, next = kNone;  // toward the most and the least recent
  };
  size_t Probe(uint64_t key) const;  // the table position holding key, or the empty one it would take
  void Unlink(uint32_t e);           // from the recency list
  void PushFront(uint32_t e);
  void Remove(size_t pos);           // the entry at table position pos, from everything
  void Grow();

  size_t mCapacity;
  size_t mBytes = 0;
  std::vector<Entry> mEntries;
  std::vector<uint32_t> mFree;
  std::vector<uint32_t> mTable;  // entry + 1, or 0 for empty
  size_t mUsed = 0;
  uint32_t mHead = kNone, mTail = kNone;
};

}  // namespace vnex::pst
