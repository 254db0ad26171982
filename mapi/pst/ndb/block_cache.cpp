#include "mapi/pst/ndb/block_cache.h"

namespace vnex::pst {

size_t BlockCache::Probe(uint64_t key) const {
  size_t mask = mTable.size() - 1;
  for (size_t pos = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask;; pos = (pos + 1) & mask) {
    uint32_t e = mTable[pos];
    if (e == 0 || mEntries[e - 1].key == key) return pos;
  }
}

void BlockCache::Unlink(uint32_t e) {
  Entry& x = mEntries[e];
  if (x.prev != kNone) mEntries[x.prev].next = x.next; else mHead = x.next;
  if (x.next != kNone) mEntries[x.next].prev = x.prev; else mTail = x.prev;
  x.prev = x.next = kNone;
}

void BlockCache::PushFront(uint32_t e) {
  Entry& x = mEntries[e];
  x.prev = kNone;
  x.next = mHead;
  if (mHead != kNone) mEntries[mHead].prev = e;
  mHead = e;
  if (mTail == kNone) mTail = e;
}

// Empties table position pos and moves the later entries of its run back,
// so that each stays reachable from its home position.
void BlockCache::Remove(size_t pos) {
  uint32_t e = mTable[pos] - 1;
  Unlink(e);
  mBytes -= mEntries[e].data->size();
  mEntries[e].data.reset();
  mFree.push_back(e);
  --mUsed;
  size_t mask = mTable.size() - 1;
  mTable[pos] = 0;
  for (size_t next = (pos + 1) & mask; mTable[next] != 0; next = (next + 1) & mask) {
    size_t home = static_cast<size_t>((mEntries[mTable[next] - 1].key * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    bool between = pos <= next ? (home > pos && home <= next) : (home > pos || home <= next);
    if (!between) {
      mTable[pos] = mTable[next];
      mTable[next] = 0;
      pos = next;
    }
  }
}

void BlockCache::Grow() {
  std::vector<uint32_t> old = std::move(mTable);
  mTable.assign(old.empty() ? 256 : old.size() * 2, 0);
  for (uint32_t e : old)
    if (e != 0) mTable[Probe(mEntries[e - 1].key)] = e;
}

BlockData BlockCache::Get(uint64_t key) {
  if (mTable.empty()) return nullptr;
  uint32_t e = mTable[Probe(key)];
  if (e == 0) return nullptr;
  Unlink(e - 1);
  PushFront(e - 1);
  return mEntries[e - 1].data;
}

void BlockCache::Put(uint64_t key, BlockData data) {
  if (!data || data->size() > mCapacity) return;
  if (!mTable.empty()) {
    if (size_t pos = Probe(key); mTable[pos] != 0) Remove(pos);
  }
  // At most half full, so that runs stay short.
  if ((mUsed + 1) * 2 > mTable.size()) Grow();
  uint32_t e;
  if (!mFree.empty()) {
    e = mFree.back();
    mFree.pop_back();
  } else {
    e = static_cast<uint32_t>(mEntries.size());
    mEntries.emplace_back();
  }
  mBytes += data->size();
  mEntries[e].key = key;
  mEntries[e].data = std::move(data);
  PushFront(e);
  mTable[Probe(key)] = e + 1;
  ++mUsed;
  while (mBytes > mCapacity && mTail != kNone) Remove(Probe(mEntries[mTail].key));
}

void BlockCache::Clear() {
  mEntries.clear();
  mFree.clear();
  mTable.clear();
  mBytes = 0;
  mUsed = 0;
  mHead = mTail = kNone;
}

}  // namespace vnex::pst
