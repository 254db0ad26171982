// Builds heap-on-node, BTree-on-heap, property-context and table-context
// bytes for the builder. A node's values that do not fit in its heap become
// sub-nodes, written through the NdbWriter as they are added.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mapi/pst/builder/ndb_writer.h"

namespace vnex::pst {

// One property to write: its tag and its stored bytes (strings already UTF-16LE).
struct PropBytes {
  uint32_t tag;
  std::string bytes;
};

// A node under construction: its heap items and its sub-nodes.
class NodeBuilder {
 public:
  NodeBuilder(BlockWriter& writer, uint8_t clientSig) : mWriter(&writer), mClientSig(clientSig) {}

  // Adds a heap item; returns its HID. Items must be at most 3580 bytes.
  uint32_t AddItem(std::string bytes);
  // Replaces item hid's bytes (a placeholder written first, so that the
  // node's root structure is its first allocation, as Outlook lays it out).
  void SetItem(uint32_t hid, std::string bytes) { mBlocks[hid >> 16][((hid >> 5) & 0x7FF) - 1] = std::move(bytes); }
  // Stores a value: in the heap when small, else as a new sub-node. Returns its HNID.
  Result<uint32_t> AddValue(std::string_view bytes);
  // Adds a sub-node written elsewhere (an attachment, a table).
  void AddSubnode(const SubnodeEntry& e) { mSubnodes.push_back(e); }
  Nid NewSubnodeNid(uint32_t type) { return MakeNid(type, mNextSubIndex++); }
  // For a node rewritten in place: new sub-node ids start past index.
  void ReserveSubnodeIndex(uint32_t index) { mNextSubIndex = std::max(mNextSubIndex, index + 1); }

  // Writes the heap (with hidUserRoot root) and sub-nodes; returns the node's blocks.
  Result<SubnodeEntry> Finish(Nid nid, uint32_t root);

 private:
  BlockWriter* mWriter;
  uint8_t mClientSig;
  std::vector<std::vector<std::string>> mBlocks{1};  // items per heap block
  std::vector<size_t> mBlockBytes{0};
  std::vector<SubnodeEntry> mSubnodes;
  uint32_t mNextSubIndex = 1;
};

// Writes a BTH of records (key, data) into node; returns the header HID
// (header, when nonzero, is a placeholder item of 8 bytes to use for it).
uint32_t WriteBth(NodeBuilder& node, uint8_t keySize, uint8_t dataSize,
                  std::vector<std::pair<uint64_t, std::string>> records, uint32_t header = 0);

// Writes a property context of props (any order) as node nid.
Result<SubnodeEntry> WritePropertyContext(NodeBuilder& node, Nid nid, std::vector<PropBytes> props);

// A table to write: its column tags and its rows (row id, then one value per
// column, empty meaning absent; fixed values as their little-endian bytes).
struct TableRows {
  std::vector<uint32_t> columns;  // without the row id and row version columns
  std::vector<std::pair<uint32_t, std::vector<std::string>>> rows;
};
// absent, when given, marks (*absent)[r][c] row r's value c as absent: an
// empty string or binary is otherwise written as a value.
Result<SubnodeEntry> WriteTableContext(BlockWriter& writer, Nid nid, const TableRows& table,
                                       const std::vector<std::vector<bool>>* absent = nullptr);

}  // namespace vnex::pst
