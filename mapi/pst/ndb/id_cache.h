// A small direct-mapped cache of index entries by id (node or block): a hit
// or an insert is one array slot, with nothing allocated; an entry that
// meets another's slot replaces it, so the cache never grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vnex::pst {

template <class V, size_t kSlots = 8192>
class IdCache {
  static_assert((kSlots & (kSlots - 1)) == 0, "a power of two");

 public:
  // The entry for key, or null.
  const V* Find(uint64_t key) const {
    if (!mSlots) return nullptr;
    const Slot& s = mSlots[Home(key)];
    return s.used && s.key == key ? &s.value : nullptr;
  }
  void Put(uint64_t key, const V& value) {
    if (!mSlots) mSlots = std::make_unique<Slot[]>(kSlots);  // on first use: a file never looked into costs nothing
    mSlots[Home(key)] = Slot{key, value, true};
  }
  void Clear() { mSlots.reset(); }

 private:
  struct Slot {
    uint64_t key = 0;
    V value{};
    bool used = false;
  };
  static size_t Home(uint64_t key) { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 40) & (kSlots - 1); }
  std::unique_ptr<Slot[]> mSlots;
};

}  // namespace vnex::pst
