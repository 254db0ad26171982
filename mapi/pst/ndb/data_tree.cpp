#include "mapi/pst/ndb/data_tree.h"

#include <fmt/format.h>

#include <algorithm>

#include "mapi/pst/disk/disk.h"

namespace vnex::pst {
namespace {

struct Head {
  disk::InternalBlockHeader h;
  std::vector<Bid> ids;
};

// Parses an XBLOCK (level 1) or XXBLOCK (level 2).
Result<Head> ParseX(const std::string& b, Bid bid, bool unicode, int level) {
  if (b.size() < sizeof(disk::InternalBlockHeader))
    return MakeError(fmt::format("PST: data tree block {:#x} is too short", bid));
  Head out{disk::Load<disk::InternalBlockHeader>(b.data()), {}};
  if (out.h.btype != disk::kBlockTypeData || out.h.cLevel != level)
    return MakeError(fmt::format("PST: block {:#x} is not the expected level {} data tree block", bid, level));
  return disk::WithFormat(unicode, [&](auto f) -> Result<Head> {
    using Id = typename decltype(f)::Id;
    if (out.h.cEnt == 0 || sizeof(disk::InternalBlockHeader) + size_t{out.h.cEnt} * sizeof(Id) > b.size())
      return MakeError(fmt::format("PST: data tree block {:#x} has a bad entry count {}", bid, unsigned{out.h.cEnt}));
    out.ids.reserve(out.h.cEnt);
    for (size_t i = 0; i < out.h.cEnt; ++i)
      out.ids.push_back(disk::Load<Id>(b.data() + sizeof(disk::InternalBlockHeader) + i * sizeof(Id)));
    return std::move(out);
  });
}

}  // namespace

Result<DataTree> DataTree::Open(Ndb& ndb, Bid bid) {
  DataTree t;
  t.mNdb = &ndb;
  if (bid == 0) return t;
  if (!IsInternalBid(bid)) {
    auto e = ndb.FindBlock(bid);
    if (!e) return e.error();
    t.mSingle = bid;
    t.mSingleEntry = *e;
    t.mSize = e->cb;
    t.mLeafCount = 1;
    return t;
  }
  auto b = ndb.ReadBlock(bid);
  if (!b) return b.error();
  if ((*b)->size() < 2) return MakeError(fmt::format("PST: data tree block {:#x} is too short", bid));
  int level = static_cast<uint8_t>((**b)[1]);
  if (level != 1 && level != 2)
    return MakeError(fmt::format("PST: data tree block {:#x} has level {}", bid, level));
  auto head = ParseX(**b, bid, ndb.unicode(), level);
  if (!head) return head.error();
  t.mLevel = level;
  t.mSize = head->h.lcbTotal;
  t.mTop = std::move(head->ids);
  // A stream larger than the file would have to reuse blocks: a damaged count.
  if (t.mSize > ndb.fileSize())
    return MakeError(fmt::format("PST: data tree {:#x} states {} bytes, more than the file holds", bid, t.mSize));
  // Every data block but the last holds at least one byte: more blocks than
  // bytes is a damaged count, and it bounds what a loop over them costs.
  if (level == 1) {
    t.mLeafCount = t.mTop.size();
    if (t.mLeafCount > t.mSize) return MakeError(fmt::format("PST: data tree {:#x} has more blocks than bytes", bid));
  } else {
    uint64_t perX = disk::WithFormat(ndb.unicode(), [](auto f) {
      using F = decltype(f);
      return (F::kMaxBlockData - sizeof(disk::InternalBlockHeader)) / sizeof(typename F::Id);
    });
    uint64_t maxBytes = static_cast<uint64_t>(t.mTop.size()) * perX * ndb.maxBlockData();
    if (t.mSize > maxBytes) return MakeError(fmt::format("PST: data tree {:#x} states a size it cannot hold", bid));
    // Where each XBLOCK's leaves start: at most 1021 numbers for any stream.
    for (size_t x = 0; x < t.mTop.size(); ++x) {
      if (auto r = t.LoadX(x); !r) return r.error();
      t.mFirstLeaf.push_back(t.mLeafCount);
      t.mLeafCount += t.mLeaves.size();
    }
    if (t.mLeafCount > t.mSize) return MakeError(fmt::format("PST: data tree {:#x} has more blocks than bytes", bid));
  }
  return t;
}

Result<void> DataTree::LoadX(size_t x) {
  if (mLoadedX == x) return Ok();
  if (!IsInternalBid(mTop[x])) return MakeError(fmt::format("PST: XXBLOCK entry {:#x} is not an XBLOCK", mTop[x]));
  auto b = mNdb->ReadBlock(mTop[x]);
  if (!b) return b.error();
  auto head = ParseX(**b, mTop[x], mNdb->unicode(), 1);
  if (!head) return head.error();
  mLeaves = std::move(head->ids);
  mLoadedX = x;
  return Ok();
}

Result<BlockData> DataTree::Block(size_t i) {
  auto bid = LeafId(i);
  if (!bid) return bid.error();
  return mNdb->ReadBlock(*bid);
}

Result<std::pair<BlockData, Bid>> DataTree::RawBlock(size_t i, CacheUse use) {
  auto bid = LeafId(i);
  if (!bid) return bid.error();
  // A single block's index entry was looked up when the tree was opened.
  auto b = mLevel == 0 ? mNdb->ReadRawBlock(*bid, mSingleEntry, use) : mNdb->ReadRawBlock(*bid, use);
  if (!b) return b.error();
  return std::pair{std::move(*b), *bid};
}

Result<Bid> DataTree::LeafId(size_t i) {
  if (i >= mLeafCount) return MakeError(fmt::format("PST: data block {} of {} requested", i, mLeafCount));
  Bid bid;
  if (mLevel == 0) {
    bid = mSingle;
  } else if (mLevel == 1) {
    bid = mTop[i];
  } else {
    size_t x = static_cast<size_t>(std::upper_bound(mFirstLeaf.begin(), mFirstLeaf.end(), i) - mFirstLeaf.begin()) - 1;
    if (auto r = LoadX(x); !r) return r.error();
    size_t j = i - mFirstLeaf[x];
    if (j >= mLeaves.size()) return MakeError(fmt::format("PST: data block {} is beyond its XBLOCK", i));
    bid = mLeaves[j];
  }
  if (mLevel > 0 && IsInternalBid(bid))
    return MakeError(fmt::format("PST: data tree leaf {:#x} is an internal block", bid));
  return bid;
}

Result<void> DataTree::Stream(const std::function<Result<void>(std::string_view)>& sink) {
  uint64_t total = 0;
  for (size_t i = 0; i < mLeafCount; ++i) {
    auto b = Block(i);
    if (!b) return b.error();
    total += (*b)->size();
    if (total > mSize) return MakeError("PST: a data tree holds more bytes than it states");
    if (auto r = sink(**b); !r) return r;
  }
  if (total != mSize) return MakeError("PST: a data tree holds fewer bytes than it states");
  return Ok();
}

Result<std::string> DataTree::ReadAll(size_t limit) {
  if (mSize > limit)
    return MakeError(fmt::format("PST: a stream of {} bytes is larger than the {} bytes allowed here", mSize, limit));
  std::string out;
  out.reserve(static_cast<size_t>(mSize));
  auto r = Stream([&](std::string_view b) -> Result<void> {
    out.append(b);
    return Ok();
  });
  if (!r) return r.error();
  return out;
}

}  // namespace vnex::pst
