// A bounded LRU cache of decoded data blocks (B-tree pages have their own,
// see page_cache.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

namespace vnex::pst {

using BlockData = std::shared_ptr<const std::string>;

class BlockCache {
 public:
  // Holds at most capacityBytes of data (entries still referenced by a
  // caller stay alive with the caller, outside this bound).
  explicit BlockCache(size_t capacityBytes) : mCapacity(capacityBytes) {}

  // Returns the entry for key, or null.
  BlockData Get(uint64_t key);
  void Put(uint64_t key, BlockData data);
  void Clear() {
    mLru.clear();
    mIndex.clear();
    mBytes = 0;
  }

 private:
  using Lru = std::list<std::pair<uint64_t, BlockData>>;
  size_t mCapacity;
  size_t mBytes = 0;
  Lru mLru;  // most recent first
  std::unordered_map<uint64_t, Lru::iterator> mIndex;
};

}  // namespace vnex::pst
