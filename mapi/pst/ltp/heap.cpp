#include "mapi/pst/ltp/heap.h"

#include <fmt/format.h>

#include "mapi/pst/disk/disk.h"
#include "mapi/pst/ndb/encoding.h"

namespace vnex::pst {

Result<Heap> Heap::Open(Ndb& ndb, Bid bidData, uint8_t clientSig, CacheUse use) {
  auto tree = DataTree::Open(ndb, bidData);
  if (!tree) return tree.error();
  if (tree->blockCount() == 0) return MakeError("PST: a heap node has no data");
  auto first = tree->RawBlock(0, use);
  if (!first) return first.error();
  const std::string& b0 = *first->first;
  if (b0.size() < sizeof(disk::HnHeader)) return MakeError("PST: a heap block is too short");
  disk::HnHeader h;
  DecodeRange(ndb.header().cryptMethod, first->second, 0, reinterpret_cast<const uint8_t*>(b0.data()),
              reinterpret_cast<uint8_t*>(&h), sizeof h);
  if (h.bSig != disk::kHeapSig) return MakeError(fmt::format("PST: heap {:#x} has no heap signature", bidData));
  if (clientSig != 0 && h.bClientSig != clientSig)
    return MakeError(fmt::format("PST: heap {:#x} is of kind {:#x}, expected {:#x}", bidData, h.bClientSig, clientSig));
  Heap heap;
  heap.mLastIndex = 0;
  heap.mLast = *first;
  heap.mData = std::move(*tree);
  heap.mCrypt = ndb.header().cryptMethod;
  heap.mClientSig = h.bClientSig;
  heap.mUserRoot = h.hidUserRoot;
  return heap;
}

Result<std::string> Heap::Get(uint32_t hid) {
  auto v = View(hid);
  if (!v) return v.error();
  return std::string(*v);
}

Result<std::string_view> Heap::View(uint32_t hid) {
  if (hid == 0) return std::string_view();
  if (!IsHid(hid)) return MakeError(fmt::format("PST: {:#x} is not a heap id", hid));
  size_t block = hid >> 16;
  size_t index = (hid >> 5) & 0x7FF;
  if (index == 0 || block >= mData.blockCount())
    return MakeError(fmt::format("PST: heap id {:#x} is out of range", hid));
  auto b = BlockAt(block);
  if (!b) return b.error();
  const std::string& d = *b->first;
  Bid bid = b->second;
  auto decode = [&](size_t at, size_t n, void* out) {
    DecodeRange(mCrypt, bid, at, reinterpret_cast<const uint8_t*>(d.data()) + at, static_cast<uint8_t*>(out), n);
  };
  if (d.size() < 2) return MakeError("PST: a heap block is too short");
  uint16_t ibHnpm16;
  decode(0, 2, &ibHnpm16);
  size_t ibHnpm = ibHnpm16;
  if (ibHnpm + sizeof(disk::HnPageMapHead) > d.size())
    return MakeError(fmt::format("PST: heap block {} has its map outside the block", block));
  disk::HnPageMapHead map;
  decode(ibHnpm, sizeof map, &map);
  size_t offsets = ibHnpm + sizeof(disk::HnPageMapHead);
  if (offsets + (size_t{map.cAlloc} + 1) * 2 > d.size())
    return MakeError(fmt::format("PST: heap block {} has a map larger than the block", block));
  if (index > map.cAlloc) return MakeError(fmt::format("PST: heap id {:#x} is not allocated", hid));
  uint16_t range[2];
  decode(offsets + (index - 1) * 2, 4, range);
  size_t start = range[0], end = range[1];
  if (start > end || end > ibHnpm)
    return MakeError(fmt::format("PST: heap id {:#x} has bad bounds {}..{}", hid, start, end));
  if (mCrypt == disk::kCryptNone) return std::string_view(d).substr(start, end - start);
  mDecoded.resize(end - start);
  decode(start, end - start, mDecoded.data());
  return std::string_view(mDecoded);
}

Result<std::pair<BlockData, Bid>> Heap::BlockAt(size_t i) {
  if (i != mLastIndex) {
    auto b = mData.RawBlock(i);
    if (!b) return b.error();
    mLast = std::move(*b);
    mLastIndex = i;
  }
  return mLast;
}

}  // namespace vnex::pst
