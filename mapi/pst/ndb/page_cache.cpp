#include "mapi/pst/ndb/page_cache.h"

#include <algorithm>
#include <bit>

namespace vnex::pst {

PageCache::PageCache(size_t capacityBytes)
    : mMaxSlots(std::max<size_t>(capacityBytes / sizeof(CachedPage), 16)) {
  // Reserving maps address space only: memory is taken as pages are read,
  // and the table grows with them, so a small file costs little to open.
  mSlots.reserve(mMaxSlots);
  Resize(64);
}

void PageCache::Resize(size_t tableSize) {
  mTable.assign(tableSize, Cell{});
  mShift = 64 - std::countr_zero(tableSize);
  for (size_t s = 0; s < mSlots.size(); ++s)
    if (mSlots[s].ib != kFreeIb) mTable[Probe(mSlots[s].ib)] = Cell{mSlots[s].ib, static_cast<uint32_t>(s + 1)};
}

size_t PageCache::Probe(uint64_t ib) const {
  size_t mask = mTable.size() - 1;
  for (size_t pos = Home(ib);; pos = (pos + 1) & mask) {
    const Cell& c = mTable[pos];
    if (c.slot == 0 || c.ib == ib) return pos;
  }
}

const CachedPage* PageCache::Find(uint64_t ib) {
  uint32_t s = mTable[Probe(ib)].slot;
  if (s == 0) return nullptr;
  CachedPage& p = mSlots[s - 1];
  p.referenced = true;
  return &p;
}

// Removes table position pos, moving later entries of its run back so that
// every entry stays reachable from its home position.
void PageCache::Unlink(size_t pos) {
  size_t mask = mTable.size() - 1;
  mTable[pos] = Cell{};
  for (size_t next = (pos + 1) & mask; mTable[next].slot != 0; next = (next + 1) & mask) {
    size_t home = Home(mTable[next].ib);
    // The entry at next may fill the hole when its home does not lie in (pos, next].
    bool between = pos <= next ? (home > pos && home <= next) : (home > pos || home <= next);
    if (!between) {
      mTable[pos] = mTable[next];
      mTable[next] = Cell{};
      pos = next;
    }
  }
  --mUsed;
}

CachedPage* PageCache::Insert(uint64_t ib) {
  uint32_t slot;
  if (!mFree.empty()) {
    slot = mFree.back();
    mFree.pop_back();
  } else if (mSlots.size() < mMaxSlots) {
    mSlots.emplace_back();
    slot = static_cast<uint32_t>(mSlots.size() - 1);
  } else {
    // Second chance for pages seen since the last pass; internal pages get
    // it always unless a full pass found nothing else (a file of nothing but
    // internal pages is damaged, and must still be bounded).
    size_t passes = 0;
    for (;; mHand = (mHand + 1) % mSlots.size(), ++passes) {
      CachedPage& p = mSlots[mHand];
      bool keep = p.referenced || (p.level > 0 && passes < 2 * mSlots.size());
      if (passes >= 3 * mSlots.size() || !keep) break;
      p.referenced = false;
    }
    slot = static_cast<uint32_t>(mHand);
    mHand = (mHand + 1) % mSlots.size();
    Unlink(Probe(mSlots[slot].ib));
  }
  // At most half full, so that runs stay short.
  if ((mUsed + 1) * 2 > mTable.size()) {
    mSlots[slot].ib = kFreeIb;  // not in the table while it is rebuilt
    Resize(mTable.size() * 2);
  }
  size_t pos = Probe(ib);
  mTable[pos] = Cell{ib, slot + 1};
  ++mUsed;
  CachedPage& p = mSlots[slot];
  p = CachedPage{};
  p.ib = ib;
  return &p;
}

void PageCache::Erase(uint64_t ib) {
  size_t pos = Probe(ib);
  uint32_t s = mTable[pos].slot;
  if (s == 0) return;
  Unlink(pos);
  mSlots[s - 1].ib = kFreeIb;
  mFree.push_back(s - 1);
}

void PageCache::Clear() {
  mSlots.clear();
  Resize(64);
  mFree.clear();
  mUsed = 0;
  mHand = 0;
}

}  // namespace vnex::pst
