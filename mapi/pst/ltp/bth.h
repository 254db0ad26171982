// The BTree-on-heap: sorted records (keys of 1 to 8 bytes) inside a heap.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mapi/pst/ltp/heap.h"

namespace vnex::pst {

class Bth {
 public:
  // Reads the BTH header at hid. The heap must outlive the Bth.
  static Result<Bth> Open(Heap& heap, uint32_t hid);

  int keySize() const { return mKey; }
  int dataSize() const { return mData; }
  // The data of the record with key, nullopt when there is none: one node a
  // level is read, not the whole tree.
  Result<std::optional<std::string>> Find(uint64_t key);
  // Calls visit(key, data) for each record in key order until it returns
  // false. data lies in the heap's buffer: visit must not read the heap.
  Result<void> ForEach(const std::function<bool(uint64_t key, std::string_view data)>& visit);

 private:
  Result<void> Walk(uint32_t hid, int level, const std::function<bool(uint64_t, std::string_view)>& visit,
                    bool& stop);
  Heap* mHeap = nullptr;
  int mKey = 0, mData = 0, mLevels = 0;
  uint32_t mRoot = 0;
  uint64_t mBudget = 0;  // records a walk may still visit
};

}  // namespace vnex::pst
