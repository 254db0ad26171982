/*
 * Opens a table stored on a node and reads its rows and cells. Open takes the heap, has
 * ReadColumns load and check the row layout, then finds the rows either in one heap allocation or
 * in a sub-node's blocks. RowBytes is the one way to a row's bytes for ReadRow, ReadRowHere and
 * RowId, and it keeps the last block read. Get and RawCell then work on a copied row: they test
 * the cell's bit in the bitmap and take the value from the cell or follow the HNID in it. They
 * rely on the bounds ReadColumns has checked, so a row must come from the same table.
 */
#include "mapi/pst/ltp/table_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "mapi/pst/disk/disk.h"
#include "mapi/pst/ltp/bth.h"
#include "mapi/pst/ltp/property_context.h"
#include "mapi/pst/ltp/row_tags.h"

namespace vnex::pst {

namespace {

// What both header forms give: the row layout, the row index and the rows.
struct TableLayout {
  // Offsets that mark the end of each region of a row, in rising order: [2] is where the bitmap
  // starts and [3] is the row size. [0] and [1] serve only in the order check.
  uint16_t rgib[4] = {};
  uint32_t hidRowIndex = 0;
  uint32_t hnidRows = 0;
};

}  // namespace

// Reads the header at hidInfo (either form) into the layout fields and the
// columns, and checks every column against the row layout.
Result<void> TableContext::ReadColumns(uint32_t hidInfo) {
  // Reads through mHeap, so Open must have moved the heap into the table first.
  auto info = mHeap.Get(hidInfo);
  if (!info) return info.error();
  TableLayout layout;
  if (mHeap.clientSig() == disk::kClientTc) {
    if (info->size() < sizeof(disk::TcInfoHead)) return MakeError("PST: a table header is too short");
    auto h = disk::Load<disk::TcInfoHead>(info->data());
    if (h.bType != disk::kClientTc) return MakeError("PST: a table header has the wrong signature");
    // The column count comes from the file, so the header must be long enough for all of them
    // before the loop loads any.
    if (sizeof(disk::TcInfoHead) + size_t{h.cCols} * sizeof(disk::TcColDesc) > info->size())
      return MakeError("PST: a table header is shorter than its columns");
    std::copy(std::begin(h.rgib), std::end(h.rgib), layout.rgib);
    layout.hidRowIndex = h.hidRowIndex;
    layout.hnidRows = h.hnidRows;
    for (size_t i = 0; i < h.cCols; ++i) {
      auto c = disk::Load<disk::TcColDesc>(info->data() + sizeof(disk::TcInfoHead) + i * sizeof(disk::TcColDesc));
      mColumns.push_back({c.tag, c.ibData, c.cbData, c.iBit});
    }
  } else {
    if (info->size() < sizeof(disk::TcWideInfoHead)) return MakeError("PST: a wide table header is too short");
    auto h = disk::Load<disk::TcWideInfoHead>(info->data());
    if (h.bType != disk::kClientTcWide) return MakeError("PST: a wide table header has the wrong signature");
    std::copy(std::begin(h.rgib), std::end(h.rgib), layout.rgib);
    layout.hidRowIndex = h.hidRowIndex;
    layout.hnidRows = h.hnidRows;
    size_t want = size_t{h.cCols} * sizeof(disk::TcWideColDesc);
    uint32_t where = h.hnidColDesc;
    std::string descs;
    if (want > 0) {
      // The descriptions lie behind an HNID of their own; want is both the size needed and the
      // limit of the read.
      auto d = ReadHnid(Source(), where, want);
      if (!d) return MakeError(fmt::format("PST: the column descriptions of a wide table ({:#x}) cannot be read: {}",
                                           where, d.error().description));
      descs = std::move(*d);
    }
    if (descs.size() < want)
      return MakeError(fmt::format("PST: a wide table lists {} columns, its descriptions hold {} bytes",
                                   unsigned{h.cCols}, descs.size()));
    for (size_t i = 0; i < h.cCols; ++i) {
      auto c = disk::Load<disk::TcWideColDesc>(descs.data() + i * sizeof(disk::TcWideColDesc));
      mColumns.push_back({tags::PropTag(c.wPropId, c.wPropType), c.ibData, c.cbData, c.iBit, c.nidValues});
    }
  }
  mRowSize = layout.rgib[3];
  mBitmapAt = layout.rgib[2];
  const uint16_t* g = layout.rgib;
  // Later code leans on each of these bounds. A row of at least 4 bytes holds the row id at its
  // start and keeps the divisions by mRowSize off zero; a row no larger than a block makes
  // mRowsPerBlock at least 1. The bitmap needs a bit for each column, rounded up to bytes: 9
  // columns take (9 + 7) / 8 = 2.
  if (!(g[0] <= g[1] && g[1] <= g[2] && g[2] <= g[3]) || mRowSize < 4 || mRowSize > mNdb->maxBlockData() ||
      mRowSize - mBitmapAt < (mColumns.size() + 7) / 8)
    return MakeError("PST: a table has an impossible row layout");
  for (const Column& c : mColumns) {
    // Get and RawCell do not check cell bounds again. With the bitmap at 20 and rows of 22 bytes,
    // a 4-byte cell at 16 ends at 20 and passes; bit 15 falls in bitmap byte 1 and passes, while
    // bit 16 would need byte 2 and is refused.
    if (size_t{c.ib} + c.cb > mBitmapAt || size_t{c.bit} / 8 >= mRowSize - mBitmapAt)
      return MakeError(fmt::format("PST: table column {:#010x} lies outside the row", c.tag));
  }
  mRowsHnid = layout.hnidRows;
  mRowIndex = layout.hidRowIndex;
  return Ok();
}

Result<TableContext> TableContext::Open(Ndb& ndb, Bid bidData, Bid bidSub) {
  TableContext tc;
  tc.mNdb = &ndb;
  tc.mSubnodes = SubnodeTree(&ndb, bidSub);
  auto heap = Heap::Open(ndb, bidData, 0);
  if (!heap) return heap.error();
  uint8_t kind = heap->clientSig();
  // Two kinds of heap are tables, so the signature is compared here, after the heap is open.
  if (kind != disk::kClientTc && kind != disk::kClientTcWide)
    return MakeError(fmt::format("PST: heap {:#x} is of kind {:#x}, not a table", bidData, kind));
  tc.mHeap = std::move(*heap);
  if (auto r = tc.ReadColumns(tc.mHeap.userRoot()); !r) return r.error();
  // Without rows mRowCount stays 0, and RowBytes turns down any index before it could divide by
  // mRowsPerBlock, which is 0 as well.
  if (tc.mRowsHnid == 0) return tc;
  if (IsHid(tc.mRowsHnid)) {
    auto rows = tc.mHeap.Get(tc.mRowsHnid);
    if (!rows) return rows.error();
    tc.mHeapRows = std::move(*rows);
    // The division leaves out an incomplete row at the end.
    tc.mRowCount = tc.mHeapRows.size() / tc.mRowSize;
  } else {
    auto e = tc.mSubnodes.Find(tc.mRowsHnid);
    if (!e) return e.error();
    if (!*e) return MakeError(fmt::format("PST: the rows of a table (sub-node {:#x}) are missing", uint32_t{tc.mRowsHnid}));
    auto rows = DataTree::Open(ndb, (*e)->bidData);
    if (!rows) return rows.error();
    tc.mRows = std::move(*rows);
    tc.mRowsInHeap = false;
    tc.mRowsPerBlock = ndb.maxBlockData() / tc.mRowSize;
    size_t blocks = tc.mRows.blockCount();
    if (blocks > 0) {
      uint64_t full = static_cast<uint64_t>(blocks - 1) * tc.mRowsPerBlock;
      uint64_t fullBytes = full * tc.mRowSize;
      if (tc.mRows.size() < fullBytes) return MakeError("PST: a table's rows are shorter than their blocks");
      tc.mRowCount = full + (tc.mRows.size() - fullBytes) / tc.mRowSize;
    }
  }
  return tc;
}

const TableContext::Column* TableContext::FindColumn(uint32_t tag) const {
  // Rows are read for the same few tags over and over: each answer is kept.
  ColumnMemo& memo = mColumnMemo[(tag * 0x9E3779B1u) >> (32 - kMemoBits)];
  // The top 5 bits of the product pick one of 32 slots. Different tags can share a slot, so the
  // whole tag is compared, and a miss overwrites what was there. The used flag tells an empty slot
  // from an answer for tag 0. This writes to the table although the method is const, so calls from
  // several threads need a lock.
  if (memo.tag == tag && memo.used) return memo.index < 0 ? nullptr : &mColumns[static_cast<size_t>(memo.index)];
  int found = -1;
  for (size_t i = 0; i < mColumns.size(); ++i) {
    const Column& c = mColumns[i];
    // The first match wins: a request for PT_UNICODE can be met by a PT_STRING8 column, and one
    // with type 0 by any column of that id.
    if (tags::PropId(c.tag) == tags::PropId(tag) && TypeMatches(tags::PropType(c.tag), tags::PropType(tag))) {
      found = static_cast<int>(i);
      break;
    }
  }
  memo = ColumnMemo{tag, found, true};
  return found < 0 ? nullptr : &mColumns[static_cast<size_t>(found)];
}

Result<std::string_view> TableContext::RowBytes(uint64_t i) {
  if (i >= mRowCount) return MakeError(fmt::format("PST: table row {} of {} requested", i, mRowCount));
  if (mRowsInHeap) return std::string_view(mHeapRows).substr(static_cast<size_t>(i) * mRowSize, mRowSize);
  // A row lies wholly within one block. With 1000-byte blocks and 300-byte rows a block holds 3,
  // so row 7 is in block 2 (7 / 3) at offset 300 (7 % 3 * 300).
  auto index = static_cast<size_t>(i / mRowsPerBlock);
  // Reading rows in order loads a block once; jumping between blocks loads one at each change.
  if (index != mRowBlockIndex || !mRowBlock) {
    auto b = mRows.Block(index);
    if (!b) return b.error();
    mRowBlock = std::move(*b);
    mRowBlockIndex = index;
  }
  size_t at = static_cast<size_t>(i % mRowsPerBlock) * mRowSize;
  if (at + mRowSize > mRowBlock->size()) return MakeError(fmt::format("PST: table row {} is cut short", i));
  return std::string_view(*mRowBlock).substr(at, mRowSize);
}

Result<TableContext::Row> TableContext::ReadRow(uint64_t i) {
  auto bytes = RowBytes(i);
  if (!bytes) return bytes.error();
  Row row;
  // The copy lets the row outlive the block it came from.
  row.cells.assign(bytes->data(), bytes->size());
  row.id = disk::Load<uint32_t>(row.cells.data());
  return row;
}

Result<const TableContext::Row*> TableContext::ReadRowHere(uint64_t i) {
  auto bytes = RowBytes(i);
  if (!bytes) return bytes.error();
  // The string's storage is reused from row to row, which spares an allocation for each.
  mRow.cells.assign(bytes->data(), bytes->size());
  mRow.id = disk::Load<uint32_t>(mRow.cells.data());
  return &mRow;
}

Result<uint32_t> TableContext::RowId(uint64_t i) {
  auto bytes = RowBytes(i);
  if (!bytes) return bytes.error();
  return disk::Load<uint32_t>(bytes->data());
}

Result<std::optional<uint64_t>> TableContext::FindRow(uint32_t rowId) {
  // A table without a row index gives the same answer as a row that is not found.
  if (mRowIndex == 0) return std::optional<uint64_t>();
  auto bth = Bth::Open(mHeap, mRowIndex);
  if (!bth) return bth.error();
  if (bth->keySize() != 4 || (bth->dataSize() != 4 && bth->dataSize() != 2))
    return MakeError("PST: a table's row index has records of the wrong size");
  auto hit = bth->Find(rowId);
  if (!hit) return hit.error();
  if (!*hit) return std::optional<uint64_t>();
  uint32_t index = 0;
  // The record may be 2 or 4 bytes, least significant first; index starts at 0 so that a short one
  // leaves the upper half clear: 05 00 gives 5. The result is not compared with mRowCount here;
  // RowBytes does that when the row is read.
  std::memcpy(&index, (*hit)->data(), (*hit)->size());
  return std::optional<uint64_t>(index);
}

namespace {

Error SeparateValues(const TableContext::Column& c) {
  return MakeError(fmt::format("PST: table column {:#010x} keeps its values in a separate table ({:#x}), which is not read",
                               c.tag, c.valuesNid));
}

}  // namespace

Result<std::optional<std::string>> TableContext::RawCell(const Row& row, const Column& c, size_t limit) {
  if (c.valuesNid != 0) return SeparateValues(c);
  // Bits count from the top of each byte: bit 10 is in byte 1 under the mask 0x80 >> 2 = 0x20.
  auto bits = static_cast<uint8_t>(row.cells[mBitmapAt + c.bit / 8]);
  if (!(bits & (0x80 >> (c.bit % 8)))) return std::optional<std::string>();
  std::string cell = row.cells.substr(c.ib, c.cb);
  uint16_t type = tags::PropType(c.tag);
  size_t fixed = FixedSize(type);
  // Cells hold fixed values of up to 8 bytes directly, where a property context stops at 4. The
  // two bookkeeping columns are known by id alone and returned as they are, whatever type they
  // declare.
  if (tags::PropId(c.tag) == tags::PropId(kLtpRowId) || tags::PropId(c.tag) == tags::PropId(kLtpRowVer) ||
      (fixed != 0 && fixed <= 8 && !(type & tags::MV_FLAG)))
    return std::optional<std::string>(std::move(cell));
  // What is left is stored elsewhere, and its cell must be exactly one 4-byte HNID.
  if (cell.size() != 4) return MakeError(fmt::format("PST: table column {:#010x} has a bad width", uint32_t{c.tag}));
  HnidSource src = Source();
  auto raw = ReadHnid(src, disk::Load<uint32_t>(cell.data()), limit);
  if (!raw) return raw.error();
  return std::optional<std::string>(std::move(*raw));
}

Result<std::optional<PropValue>> TableContext::Get(const Row& row, uint32_t tag, size_t limit) {
  const Column* c = FindColumn(tag);
  if (!c) return std::optional<PropValue>();
  if (c->valuesNid != 0) return SeparateValues(*c);
  auto bits = static_cast<uint8_t>(row.cells[mBitmapAt + c->bit / 8]);
  if (!(bits & (0x80 >> (c->bit % 8)))) return std::optional<PropValue>();
  uint16_t type = tags::PropType(c->tag);
  if (!KnownType(type)) return MakeError(fmt::format("PST: table column {:#010x} has an unknown type", c->tag));
  std::string_view cell(row.cells.data() + c->ib, c->cb);
  size_t fixed = FixedSize(type);
  if (fixed != 0 && fixed <= 8 && !(type & tags::MV_FLAG)) {
    // A boolean may have a cell narrower than its fixed size, as long as it has one byte.
    if (cell.size() < fixed && !(type == tags::PT_BOOLEAN && !cell.empty()))
      return MakeError(fmt::format("PST: table column {:#010x} is narrower than its type", c->tag));
    auto v = DecodeValue(type, cell);
    if (!v) return v.error();
    return std::optional<PropValue>(std::move(*v));
  }
  if (cell.size() != 4) return MakeError(fmt::format("PST: table column {:#010x} has a bad width", c->tag));
  uint32_t hnid = disk::Load<uint32_t>(cell.data());
  HnidSource src = Source();
  std::string scratch;
  // The view may lie in scratch, so scratch has to live until the value is decoded.
  auto raw = ViewHnid(src, hnid, limit, scratch);
  if (!raw) return raw.error();
  auto v = (type & tags::MV_FLAG) ? DecodeMulti(type, *raw) : DecodeValue(type, *raw);
  if (!v) return v.error();
  return std::optional<PropValue>(std::move(*v));
}

}  // namespace vnex::pst
