// Values addressed by an HNID: a heap allocation or a sub-node's data.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mapi/pst/ltp/heap.h"
#include "mapi/pst/ndb/subnodes.h"

namespace vnex::pst {

// The most bytes a single property value is loaded into memory for; larger
// values (attachment data) are streamed.
inline constexpr size_t kMaxValueBytes = size_t{16} << 20;

// Where an HNID's bytes live, for the size and stream calls below.
struct HnidSource {
  Ndb* ndb;
  Heap* heap;
  const SubnodeTree* subnodes;
};

// The bytes of hnid; an error when there are more than limit.
Result<std::string> ReadHnid(const HnidSource& src, uint32_t hnid, size_t limit);
// As ReadHnid, without a copy for a heap allocation (see Heap::View); a
// sub-node's bytes are read into scratch.
Result<std::string_view> ViewHnid(const HnidSource& src, uint32_t hnid, size_t limit, std::string& scratch);
// The size of hnid's bytes without reading a sub-node's data blocks.
Result<uint64_t> HnidSize(const HnidSource& src, uint32_t hnid);
// Calls sink with hnid's bytes in pieces.
Result<void> StreamHnid(const HnidSource& src, uint32_t hnid,
                        const std::function<Result<void>(std::string_view)>& sink);

}  // namespace vnex::pst
