// The B-tree pages of a file, checked once when read from the file and kept
// apart from data blocks, so that a scan's data never pushes its index out.
//
// Flat: pages live in one array of fixed slots, found through an open-
// addressed table of slot numbers; a hit allocates nothing and touches no
// list. Bounded by a number of slots; when full, a clock hand evicts leaf
// pages first: internal pages, a handful per tree, are visited by every
// lookup and stay. A page handed out stays valid until the next Insert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mapi/pst/ndb/ids.h"

namespace vnex::pst {

struct CachedPage {
  uint64_t ib = 0;
  Bid bid = 0;          // as the page's trailer holds it
  uint8_t ptype = 0;
  uint8_t level = 0;
  uint8_t count = 0;
  uint8_t entrySize = 0;
  uint8_t maxEntries = 0;
  bool referenced = false;  // seen since the clock hand last passed
  alignas(8) uint8_t entries[496];  // the entry area as read (500 bytes hold 496 of it ANSI or not)
};

class PageCache {
 public:
  explicit PageCache(size_t capacityBytes);

  // The page at file offset ib, or null.
  const CachedPage* Find(uint64_t ib);
  // A slot for the page at ib (which must not be cached), to be filled by the
  // caller; may evict another page.
  CachedPage* Insert(uint64_t ib);
  // Drops the page at ib (a caller that found it wrong after Insert).
  void Erase(uint64_t ib);
  void Clear();
  size_t size() const { return mUsed; }

 private:
  size_t Home(uint64_t ib) const { return static_cast<size_t>((ib / 512) * 0x9E3779B97F4A7C15ull >> mShift); }
  size_t Probe(uint64_t ib) const;  // the table position holding ib, or of the empty one it would take
  void Unlink(size_t pos);
  void Resize(size_t tableSize);  // a power of two, rebuilt from the slots in use
  static constexpr uint64_t kFreeIb = ~uint64_t{0};  // marks a slot that holds no page

  size_t mMaxSlots;
  std::vector<CachedPage> mSlots;     // reserved once: pointers stay valid as it grows
  std::vector<uint32_t> mFree;        // slots given back by Erase
  // The table holds each page's offset beside its slot, so that a probe
  // reads only the table and a hit touches one slot.
  struct Cell {
    uint64_t ib = 0;
    uint32_t slot = 0;  // slot + 1, or 0 for empty
  };
  std::vector<Cell> mTable;
  int mShift = 0;
  size_t mUsed = 0;
  size_t mHand = 0;
};

}  // namespace vnex::pst
