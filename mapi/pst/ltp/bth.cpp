#include "mapi/pst/ltp/bth.h"

#include <fmt/format.h>

#include <cstring>

#include "mapi/pst/disk/disk.h"

namespace vnex::pst {

Result<Bth> Bth::Open(Heap& heap, uint32_t hid) {
  auto raw = heap.View(hid);
  if (!raw) return raw.error();
  if (raw->size() < sizeof(disk::BthHeader)) return MakeError("PST: a BTree-on-heap header is too short");
  auto h = disk::Load<disk::BthHeader>(raw->data());
  if (h.bType != disk::kClientBth) return MakeError("PST: a BTree-on-heap header has the wrong signature");
  if (h.cbKey == 0 || h.cbKey > 8 || h.cbEnt == 0 || h.cbEnt > 32 || h.bIdxLevels > 8)
    return MakeError(fmt::format("PST: a BTree-on-heap has bad sizes (key {}, data {}, levels {})", h.cbKey,
                                 h.cbEnt, h.bIdxLevels));
  Bth b;
  b.mHeap = &heap;
  b.mKey = h.cbKey;
  b.mData = h.cbEnt;
  b.mLevels = h.bIdxLevels;
  b.mRoot = h.hidRoot;
  return b;
}

Result<void> Bth::Walk(uint32_t hid, int level, const std::function<bool(uint64_t, std::string_view)>& visit,
                       bool& stop) {
  auto view = mHeap->View(hid);
  if (!view) return view.error();
  // An index node's children are read from the same heap, which reuses the
  // view's bytes: its records are copied first. Leaves are visited in place.
  std::string copy;
  if (level > 0) copy.assign(*view);
  std::string_view raw = level > 0 ? std::string_view(copy) : *view;
  size_t rec = static_cast<size_t>(mKey) + (level == 0 ? mData : 4);
  if (raw.size() % rec != 0) return MakeError("PST: a BTree-on-heap node holds a partial record");
  for (size_t at = 0; at < raw.size() && !stop; at += rec) {
    // Index entries that point at the same node again would make the walk
    // exponential: no walk visits more records than the heap could hold.
    if (mBudget == 0) return MakeError("PST: a BTree-on-heap visits more records than its heap holds");
    --mBudget;
    uint64_t key = 0;
    std::memcpy(&key, raw.data() + at, mKey);
    if (level == 0) {
      if (!visit(key, raw.substr(at + mKey, mData))) stop = true;
    } else {
      // Levels count down to 0, so a loop in the index cannot recur forever.
      if (auto r = Walk(disk::Load<uint32_t>(raw.data() + at + mKey), level - 1, visit, stop); !r) return r;
    }
  }
  return Ok();
}

Result<std::optional<std::string>> Bth::Find(uint64_t want) {
  uint32_t hid = mRoot;
  for (int level = mLevels; hid != 0; --level) {
    auto raw = mHeap->View(hid);
    if (!raw) return raw.error();
    size_t rec = static_cast<size_t>(mKey) + (level == 0 ? mData : 4);
    if (raw->size() % rec != 0) return MakeError("PST: a BTree-on-heap node holds a partial record");
    std::optional<size_t> pick;
    for (size_t at = 0; at < raw->size(); at += rec) {
      uint64_t key = 0;
      std::memcpy(&key, raw->data() + at, mKey);
      if (level == 0 && key == want) return std::optional<std::string>(std::string(raw->substr(at + mKey, mData)));
      if (key <= want) pick = at; else break;
    }
    // Levels count down to 0, so a loop in the index ends.
    if (level == 0 || !pick) break;
    hid = disk::Load<uint32_t>(raw->data() + *pick + mKey);
  }
  return std::optional<std::string>();
}

Result<void> Bth::ForEach(const std::function<bool(uint64_t, std::string_view)>& visit) {
  if (mRoot == 0) return Ok();
  bool stop = false;
  mBudget = mHeap->byteSize() / static_cast<uint64_t>(mKey + 1) + 1;
  return Walk(mRoot, mLevels, visit, stop);
}

}  // namespace vnex::pst
