// A table context: the rows of a hierarchy, contents, attachment or recipient
// table. Rows are read one at a time from the row matrix (a heap allocation or
// a sub-node's data blocks), so a table of any length costs one block.
// Both header forms are read: the usual one (heap client 0x7C) and the wider
// one some Outlook 2003 tables have (0xAC), whose column descriptions are
// kept apart from the header. The Ndb must outlive the table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mapi/pst/ltp/heap.h"
#include "mapi/pst/ltp/hnid.h"
#include "mapi/pst/ltp/prop_value.h"
#include "mapi/pst/ndb/data_tree.h"
#include "mapi/pst/ndb/subnodes.h"

namespace vnex::pst {

class TableContext {
 public:
  struct Column {
    uint32_t tag;
    uint16_t ib;
    uint16_t cb;
    uint16_t bit;
    // Wide form only: non-zero when the cells index a separate value table,
    // which is not read (such a cell gives an error).
    uint32_t valuesNid = 0;
  };
  struct Row {
    uint32_t id = 0;    // the row id: the node id of the row's object
    std::string cells;  // the row's bytes
  };

  TableContext() = default;
  static Result<TableContext> Open(Ndb& ndb, Bid bidData, Bid bidSub);

  // kClientTc or kClientTcWide (disk.h).
  uint8_t kind() const { return mHeap.clientSig(); }
  const std::vector<Column>& columns() const { return mColumns; }
  // The column for tag (types matched as PropertyContext::Find does); null if none.
  const Column* FindColumn(uint32_t tag) const;
  uint64_t rowCount() const { return mRowCount; }
  size_t rowSize() const { return mRowSize; }
  // Where the cell-existence bitmap starts in a row.
  size_t bitmapOffset() const { return mBitmapAt; }
  // The rows' HNID: a heap allocation, a sub-node, or 0 for none.
  uint32_t rowsHnid() const { return mRowsHnid; }
  size_t rowsPerBlock() const { return mRowsPerBlock; }
  const SubnodeTree& subnodes() const { return mSubnodes; }
  // The index of the row whose id is rowId, from the table's row index;
  // nullopt when the index has no such row.
  Result<std::optional<uint64_t>> FindRow(uint32_t rowId);
  // The stored bytes of column c in row (a fixed cell as it is, a variable
  // one read through its HNID); nullopt when the cell is absent.
  Result<std::optional<std::string>> RawCell(const Row& row, const Column& c, size_t limit = kMaxValueBytes);
  // Row i (0 <= i < rowCount()).
  Result<Row> ReadRow(uint64_t i);
  // As ReadRow, into a row the table keeps and reuses: valid until the next call.
  Result<const Row*> ReadRowHere(uint64_t i);
  // The id of row i, as ReadRow(i).id, without copying the row.
  Result<uint32_t> RowId(uint64_t i);
  // The value of tag in row; nullopt when the column or the cell is absent.
  Result<std::optional<PropValue>> Get(const Row& row, uint32_t tag, size_t limit = kMaxValueBytes);

 private:
  HnidSource Source() { return {mNdb, &mHeap, &mSubnodes}; }
  Result<void> ReadColumns(uint32_t hidInfo);
  // Row i's bytes, valid until the next row of another block is read.
  Result<std::string_view> RowBytes(uint64_t i);
  Ndb* mNdb = nullptr;
  Heap mHeap;
  SubnodeTree mSubnodes;
  std::vector<Column> mColumns;
  size_t mRowSize = 0;
  size_t mBitmapAt = 0;
  uint64_t mRowCount = 0;
  bool mRowsInHeap = true;
  uint32_t mRowsHnid = 0;
  uint32_t mRowIndex = 0;  // the HID of the row index (a BTree-on-heap)
  std::string mHeapRows;  // rows held in one heap allocation (at most a few KiB)
  DataTree mRows;         // rows held in a sub-node
  size_t mRowsPerBlock = 0;
  // The row block read last: rows are mostly read in order.
  size_t mRowBlockIndex = SIZE_MAX;
  BlockData mRowBlock;
  Row mRow;  // ReadRowHere's
  struct ColumnMemo {
    uint32_t tag = 0;
    int index = -1;  // into mColumns; -1: no such column
    bool used = false;
  };
  static constexpr int kMemoBits = 5;
  mutable ColumnMemo mColumnMemo[1 << kMemoBits];  // FindColumn's answers by tag
};

}  // namespace vnex::pst
