// A property context: the properties of one object (store, folder, message,
// attachment), a BTree-on-heap from property id to type and value.
//
// The context holds its property list (a few bytes per property) and reads
// values on demand. The Ndb must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "mapi/pst/ltp/heap.h"
#include "mapi/pst/ltp/hnid.h"
#include "mapi/pst/ltp/prop_value.h"
#include "mapi/pst/ndb/subnodes.h"

namespace vnex::pst {

class PropertyContext {
 public:
  struct Entry {
    uint16_t id;
    uint16_t type;
    uint32_t value;  // the value itself (up to 4 bytes) or its HNID
  };

  PropertyContext() = default;
  // Opens the context of the node with these data and sub-node blocks (use:
  // see Heap::Open).
  static Result<PropertyContext> Open(Ndb& ndb, Bid bidData, Bid bidSub, CacheUse use = CacheUse::kCache);

  const std::vector<Entry>& entries() const { return mEntries; }
  // The entry for tag: the id must match, and the type unless tag's type is 0;
  // PT_STRING8 and PT_UNICODE match each other. Null when absent.
  const Entry* Find(uint32_t tag) const;
  // The value of tag, nullopt when absent; values above limit bytes are an error.
  Result<std::optional<PropValue>> Get(uint32_t tag, size_t limit = kMaxValueBytes);
  // The stored size of a variable-size value (0 for fixed ones).
  Result<uint64_t> ValueSize(const Entry& e);
  // Streams a variable-size value's stored bytes.
  Result<void> Stream(const Entry& e, const std::function<Result<void>(std::string_view)>& sink);

  // The stored bytes of a variable-size value (fixed ones: their 4 bytes).
  Result<std::string> RawValue(const Entry& e, size_t limit = kMaxValueBytes);
  // The node's sub-nodes (attachments, tables, embedded messages).
  const SubnodeTree& subnodes() const { return mSubnodes; }
  Ndb& ndb() const { return *mNdb; }

 private:
  HnidSource Source() { return {mNdb, &mHeap, &mSubnodes}; }
  Ndb* mNdb = nullptr;
  Heap mHeap;
  SubnodeTree mSubnodes;
  std::vector<Entry> mEntries;  // sorted by id
};

// Whether a stored type satisfies a requested one (see PropertyContext::Find).
bool TypeMatches(uint16_t stored, uint16_t wanted);

}  // namespace vnex::pst
