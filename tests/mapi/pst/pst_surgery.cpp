#include "tests/mapi/pst/pst_surgery.h"

#include <gtest/gtest.h>

#include <cstring>

#include "mapi/pst/ndb/crc.h"
#include "mapi/pst/ndb/encoding.h"

namespace vnex::pst::testing {

namespace {

constexpr size_t kTrailer = sizeof(disk::BlockTrailerUnicode);

size_t BlockSpan(size_t cb) { return (cb + kTrailer + 63) / 64 * 64; }

template <class T>
void Store(std::string& b, size_t at, const T& v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

}  // namespace

PstSurgery::PstSurgery(std::string bytes) : mBytes(std::move(bytes)) {
  EXPECT_GE(mBytes.size(), sizeof(disk::HeaderUnicode));
  EXPECT_GE(disk::Load<uint16_t>(mBytes.data() + 10), disk::kVerUnicode) << "only Unicode files are changed here";
}

uint8_t PstSurgery::cryptMethod() const { return disk::Load<disk::HeaderUnicode>(mBytes.data()).bCryptMethod; }

std::optional<PstSurgery::EntryRef> PstSurgery::FindLeafEntry(bool nbt, uint64_t key) const {
  auto h = disk::Load<disk::HeaderUnicode>(mBytes.data());
  uint64_t ib = nbt ? h.root.nbtIb : h.root.bbtIb;
  for (int depth = 0; depth < 16; ++depth) {
    if (ib + disk::kPageSize > mBytes.size()) return std::nullopt;
    const char* p = mBytes.data() + ib;
    auto counts = disk::Load<disk::BtPageCounts>(p + disk::kBtEntriesUnicode);
    if (counts.cLevel == 0) {
      for (int i = 0; i < counts.cEnt; ++i) {
        const char* e = p + static_cast<size_t>(i) * counts.cbEnt;
        uint64_t k = nbt ? static_cast<uint32_t>(disk::Load<uint64_t>(e)) : BidKey(disk::Load<uint64_t>(e));
        if (k == key) return EntryRef{ib, static_cast<size_t>(e - mBytes.data())};
      }
      return std::nullopt;
    }
    std::optional<uint64_t> next;
    for (int i = 0; i < counts.cEnt; ++i) {
      auto e = disk::Load<disk::BtEntryUnicode>(p + static_cast<size_t>(i) * sizeof(disk::BtEntryUnicode));
      if ((nbt ? e.btkey : BidKey(e.btkey)) <= key) next = e.ib; else break;
    }
    if (!next) return std::nullopt;
    ib = *next;
  }
  return std::nullopt;
}

std::optional<PstSurgery::EntryRef> PstSurgery::FindBlockEntry(Bid bid) const { return FindLeafEntry(false, BidKey(bid)); }
std::optional<PstSurgery::EntryRef> PstSurgery::FindNodeEntry(Nid nid) const { return FindLeafEntry(true, nid); }

template <class Entry>
Entry PstSurgery::LoadEntry(const std::optional<EntryRef>& ref, const char* what, uint64_t id) const {
  if (!ref) {
    ADD_FAILURE() << what << " " << id << " is not in its B-tree";
    return {};
  }
  return disk::Load<Entry>(mBytes.data() + ref->at);
}

disk::BbtEntryUnicode PstSurgery::BlockEntry(Bid bid) const {
  return LoadEntry<disk::BbtEntryUnicode>(FindBlockEntry(bid), "block", bid);
}

disk::NbtEntryUnicode PstSurgery::NodeEntry(Nid nid) const {
  return LoadEntry<disk::NbtEntryUnicode>(FindNodeEntry(nid), "node", nid);
}

std::string PstSurgery::BlockData(Bid bid) const {
  auto e = BlockEntry(bid);
  std::string d = mBytes.substr(e.ib, e.cb);
  if (!IsInternalBid(bid)) DecodeBlock(cryptMethod(), e.bid, reinterpret_cast<uint8_t*>(d.data()), d.size());
  return d;
}

uint64_t PstSurgery::Append(size_t cb) {
  uint64_t ib = (mBytes.size() + 511) / 512 * 512;
  mBytes.resize(ib + (BlockSpan(cb) + 511) / 512 * 512, '\0');
  auto h = disk::Load<disk::HeaderUnicode>(mBytes.data());
  h.root.ibFileEof = mBytes.size();
  Store(mBytes, 0, h);
  FixHeaderCrcs();
  return ib;
}

void PstSurgery::WriteBlock(uint64_t ib, Bid bid, const std::string& data) {
  std::string enc = data;
  if (!IsInternalBid(bid)) EncodeBlock(cryptMethod(), bid, reinterpret_cast<uint8_t*>(enc.data()), enc.size());
  size_t span = BlockSpan(data.size());
  std::memset(mBytes.data() + ib, 0, span);
  std::memcpy(mBytes.data() + ib, enc.data(), enc.size());
  disk::BlockTrailerUnicode t{static_cast<uint16_t>(data.size()), ComputeSig(ib, bid),
                              ComputeCrc(reinterpret_cast<const uint8_t*>(enc.data()), enc.size()), bid};
  Store(mBytes, ib + span - kTrailer, t);
}

void PstSurgery::ReplaceBlock(Bid bid, const std::string& data) {
  auto ref = FindBlockEntry(bid);
  ASSERT_TRUE(ref) << "block " << bid << " is not in the block B-tree";
  auto e = disk::Load<disk::BbtEntryUnicode>(mBytes.data() + ref->at);
  uint64_t ib = BlockSpan(data.size()) > BlockSpan(e.cb) ? Append(data.size()) : e.ib;
  WriteBlock(ib, e.bid, data);
  e.ib = ib;
  e.cb = static_cast<uint16_t>(data.size());
  Store(mBytes, ref->at, e);
  FixPageCrc(ref->pageIb);
}

Bid PstSurgery::AddBlock(const std::string& data, bool internal) {
  auto h = disk::Load<disk::HeaderUnicode>(mBytes.data());
  Bid bid = (h.bidNextB + 3) / 4 * 4;
  h.bidNextB = bid + 4;
  Store(mBytes, 0, h);
  if (internal) bid |= 2;
  // The last leaf: the last entry at every level.
  uint64_t pageIb = h.root.bbtIb;
  for (int depth = 0;; ++depth) {
    if (depth >= 16 || pageIb + disk::kPageSize > mBytes.size()) {
      ADD_FAILURE() << "the block B-tree has no last leaf";
      return 0;
    }
    auto counts = disk::Load<disk::BtPageCounts>(mBytes.data() + pageIb + disk::kBtEntriesUnicode);
    if (counts.cLevel == 0) break;
    pageIb = disk::Load<disk::BtEntryUnicode>(mBytes.data() + pageIb + size_t{counts.cEnt - 1u} *
                                                                          sizeof(disk::BtEntryUnicode)).ib;
  }
  auto counts = disk::Load<disk::BtPageCounts>(mBytes.data() + pageIb + disk::kBtEntriesUnicode);
  if (counts.cEnt >= counts.cEntMax) {
    ADD_FAILURE() << "the last leaf of the block B-tree is full";
    return 0;
  }
  uint64_t ib = Append(data.size());
  WriteBlock(ib, bid, data);
  Store(mBytes, pageIb + size_t{counts.cEnt} * sizeof(disk::BbtEntryUnicode),
        disk::BbtEntryUnicode{bid, ib, static_cast<uint16_t>(data.size()), 2, 0});
  ++counts.cEnt;
  Store(mBytes, pageIb + disk::kBtEntriesUnicode, counts);
  FixPageCrc(pageIb);
  FixHeaderCrcs();
  return bid;
}

void PstSurgery::FixPageCrc(uint64_t pageIb) {
  uint32_t crc = ComputeCrc(reinterpret_cast<const uint8_t*>(mBytes.data() + pageIb), 496);
  Store(mBytes, pageIb + 500, crc);
}

void PstSurgery::FixBlockCrc(Bid bid) {
  auto e = BlockEntry(bid);
  uint32_t crc = ComputeCrc(reinterpret_cast<const uint8_t*>(mBytes.data() + e.ib), e.cb);
  Store(mBytes, e.ib + BlockSpan(e.cb) - kTrailer + 4, crc);
}

void PstSurgery::FixHeaderCrcs() {
  auto* p = reinterpret_cast<const uint8_t*>(mBytes.data());
  uint32_t partial = ComputeCrc(p + disk::kHeaderCrcStart, disk::kHeaderCrcPartialBytes);
  Store(mBytes, 4, partial);
  uint32_t full = ComputeCrc(p + disk::kHeaderCrcStart, disk::kHeaderCrcFullBytes);
  Store(mBytes, offsetof(disk::HeaderUnicode, dwCRCFull), full);
}

}  // namespace vnex::pst::testing
