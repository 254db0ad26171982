#include "mapi/pst/builder/ltp_writer.h"

#include <algorithm>
#include <cstring>

#include "mapi/pst/disk/disk.h"
#include "mapi/pst/ltp/prop_value.h"
#include "mapi/pst/ltp/row_tags.h"

namespace vnex::pst {
namespace {

constexpr size_t kMaxItem = 3580;
constexpr size_t kMaxData = 8176;

template <class T>
void Append(std::string& s, const T& v) {
  s.append(reinterpret_cast<const char*>(&v), sizeof v);
}

size_t HeaderBytes(size_t block) {
  if (block == 0) return sizeof(disk::HnHeader);
  return (block - 8) % 128 == 0 && block >= 8 ? disk::kHnBitmapHeaderBytes : disk::kHnPageHeaderBytes;
}

}  // namespace

uint32_t NodeBuilder::AddItem(std::string bytes) {
  size_t b = mBlocks.size() - 1;
  size_t mapBytes = 4 + 2 * (mBlocks[b].size() + 2);
  if (HeaderBytes(b) + mBlockBytes[b] + bytes.size() + mapBytes + 1 > kMaxData || mBlocks[b].size() >= 2047) {
    mBlocks.emplace_back();
    mBlockBytes.push_back(0);
    ++b;
  }
  mBlockBytes[b] += bytes.size();
  mBlocks[b].push_back(std::move(bytes));
  return static_cast<uint32_t>(b << 16 | mBlocks[b].size() << 5);
}

Result<uint32_t> NodeBuilder::AddValue(std::string_view bytes) {
  if (bytes.size() <= kMaxItem) return AddItem(std::string(bytes));
  auto bid = mWriter->WriteStream(bytes);
  if (!bid) return bid.error();
  Nid nid = NewSubnodeNid(kNidTypeLtp);
  mSubnodes.push_back({nid, *bid, 0});
  return nid;
}

Result<SubnodeEntry> NodeBuilder::Finish(Nid nid, uint32_t root) {
  std::vector<std::string> blocks;
  for (size_t b = 0; b < mBlocks.size(); ++b) {
    std::string out;
    if (b == 0) Append(out, disk::HnHeader{0, disk::kHeapSig, mClientSig, root, 0});
    else out.resize(HeaderBytes(b), '\0');
    std::vector<uint16_t> offsets{static_cast<uint16_t>(out.size())};
    for (auto& item : mBlocks[b]) {
      out += item;
      offsets.push_back(static_cast<uint16_t>(out.size()));
    }
    if (out.size() % 2) out += '\0';
    auto ibHnpm = static_cast<uint16_t>(out.size());
    std::memcpy(out.data(), &ibHnpm, 2);
    Append(out, disk::HnPageMapHead{static_cast<uint16_t>(mBlocks[b].size()), 0});
    for (uint16_t o : offsets) Append(out, o);
    blocks.push_back(std::move(out));
  }
  std::vector<std::string_view> chunks(blocks.begin(), blocks.end());
  auto data = mWriter->WriteChunks(chunks);
  if (!data) return data.error();
  auto sub = mWriter->WriteSubnodes(mSubnodes);
  if (!sub) return sub.error();
  return SubnodeEntry{nid, *data, *sub};
}


uint32_t WriteBth(NodeBuilder& node, uint8_t keySize, uint8_t dataSize,
                  std::vector<std::pair<uint64_t, std::string>> records, uint32_t header) {
  if (header == 0) header = node.AddItem(std::string(sizeof(disk::BthHeader), '\0'));
  std::sort(records.begin(), records.end(), [](auto& a, auto& b) { return a.first < b.first; });
  uint8_t levels = 0;
  uint32_t root = 0;
  size_t rec = size_t{keySize} + dataSize;
  while (!records.empty()) {
    size_t per = kMaxItem / rec;
    std::vector<std::pair<uint64_t, std::string>> up;
    for (size_t at = 0; at < records.size(); at += per) {
      std::string item;
      for (size_t i = at; i < std::min(records.size(), at + per); ++i) {
        item.append(reinterpret_cast<const char*>(&records[i].first), keySize);
        item += records[i].second;
      }
      uint32_t hid = node.AddItem(std::move(item));
      std::string ref(reinterpret_cast<const char*>(&hid), 4);
      up.emplace_back(records[at].first, std::move(ref));
    }
    if (up.size() == 1) {
      root = static_cast<uint32_t>(static_cast<unsigned char>(up[0].second[0]) | static_cast<unsigned char>(up[0].second[1]) << 8 |
                                   static_cast<unsigned char>(up[0].second[2]) << 16 | static_cast<uint32_t>(static_cast<unsigned char>(up[0].second[3])) << 24);
      break;
    }
    records = std::move(up);
    rec = size_t{keySize} + 4;
    ++levels;
  }
  std::string h;
  Append(h, disk::BthHeader{disk::kClientBth, keySize, dataSize, levels, root});
  node.SetItem(header, std::move(h));
  return header;
}

Result<SubnodeEntry> WritePropertyContext(NodeBuilder& node, Nid nid, std::vector<PropBytes> props) {
  std::sort(props.begin(), props.end(), [](auto& a, auto& b) { return a.tag < b.tag; });
  uint32_t header = node.AddItem(std::string(sizeof(disk::BthHeader), '\0'));
  std::vector<std::pair<uint64_t, std::string>> records;
  for (auto& p : props) {
    uint16_t type = tags::PropType(p.tag);
    size_t fixed = FixedSize(type);
    uint32_t value = 0;
    if (fixed != 0 && fixed <= 4 && !(type & tags::MV_FLAG)) {
      std::memcpy(&value, p.bytes.data(), std::min<size_t>(4, p.bytes.size()));
    } else {
      auto hnid = node.AddValue(p.bytes);
      if (!hnid) return hnid.error();
      value = *hnid;
    }
    std::string e;
    Append(e, disk::PcEntry{type, value});
    records.emplace_back(tags::PropId(p.tag), std::move(e));
  }
  uint32_t bth = WriteBth(node, 2, 6, std::move(records), header);
  return node.Finish(nid, bth);
}

Result<SubnodeEntry> WriteTableContext(BlockWriter& writer, Nid nid, const TableRows& table,
                                       const std::vector<std::vector<bool>>* absent) {
  NodeBuilder node(writer, disk::kClientTc);
  struct Col {
    uint32_t tag;
    size_t width;
    size_t index;  // in table.columns, or SIZE_MAX for the row id / version
    uint16_t ib = 0;
    uint8_t bit = 0;
  };
  std::vector<Col> cols{{kLtpRowId, 4, SIZE_MAX}, {kLtpRowVer, 4, SIZE_MAX}};
  for (size_t i = 0; i < table.columns.size(); ++i) {
    uint16_t type = tags::PropType(table.columns[i]);
    size_t fixed = FixedSize(type);
    size_t width = (fixed != 0 && fixed <= 8 && !(type & tags::MV_FLAG)) ? fixed : 4;
    cols.push_back({table.columns[i], width, i});
  }
  for (size_t i = 0; i < cols.size(); ++i) cols[i].bit = static_cast<uint8_t>(i);
  // Row id and version first, then the 8-, 4-, 2- and 1-byte cells.
  uint16_t at = 8, ends[4] = {0, 0, 0, 0};
  for (size_t w : {8, 4, 2, 1}) {
    for (size_t i = 2; i < cols.size(); ++i)
      if (cols[i].width == w) cols[i].ib = at, at = static_cast<uint16_t>(at + w);
    if (w == 4) ends[0] = at;
    if (w == 2) ends[1] = at;
    if (w == 1) ends[2] = at;
  }
  cols[0].ib = 0;
  cols[1].ib = 4;
  ends[3] = static_cast<uint16_t>(ends[2] + (cols.size() + 7) / 8);
  size_t rowSize = ends[3];

  size_t infoSize = sizeof(disk::TcInfoHead) + cols.size() * sizeof(disk::TcColDesc);
  uint32_t infoHid = node.AddItem(std::string(infoSize, '\0'));
  std::string matrix;
  std::vector<std::pair<uint64_t, std::string>> index;
  for (size_t r = 0; r < table.rows.size(); ++r) {
    const auto& [rowId, values] = table.rows[r];
    std::string row(rowSize, '\0');
    uint32_t ver = 1;
    std::memcpy(row.data(), &rowId, 4);
    std::memcpy(row.data() + 4, &ver, 4);
    row[ends[2]] = static_cast<char>(0xC0);  // row id and version exist
    for (size_t i = 2; i < cols.size(); ++i) {
      const std::string* v = cols[i].index < values.size() ? &values[cols[i].index] : nullptr;
      uint16_t type = tags::PropType(cols[i].tag);
      bool variable = cols[i].width == 4 && (FixedSize(type) == 0 || FixedSize(type) > 4 || (type & tags::MV_FLAG));
      if (!v || (v->empty() && !variable)) continue;
      if (absent && r < absent->size() && cols[i].index < (*absent)[r].size() && (*absent)[r][cols[i].index]) continue;
      if (v->empty() && variable && type != tags::PT_UNICODE && type != tags::PT_STRING8 && type != tags::PT_BINARY) continue;
      if (variable) {
        auto hnid = node.AddValue(*v);
        if (!hnid) return hnid.error();
        std::memcpy(row.data() + cols[i].ib, &*hnid, 4);
      } else {
        std::memcpy(row.data() + cols[i].ib, v->data(), std::min(cols[i].width, v->size()));
      }
      row[ends[2] + cols[i].bit / 8] = static_cast<char>(row[ends[2] + cols[i].bit / 8] | (0x80 >> (cols[i].bit % 8)));
    }
    matrix += row;
    uint32_t idx = static_cast<uint32_t>(r);
    index.emplace_back(rowId, std::string(reinterpret_cast<const char*>(&idx), 4));
  }
  uint32_t rowIndex = WriteBth(node, 4, 4, std::move(index));
  uint32_t hnidRows = 0;
  if (!matrix.empty()) {
    if (matrix.size() <= kMaxItem) {
      hnidRows = node.AddItem(matrix);
    } else {
      // As many rows a block as the reader counts in one.
      size_t per = writer.maxBlockData() / rowSize * rowSize;
      std::vector<std::string_view> chunks;
      for (size_t p = 0; p < matrix.size(); p += per) chunks.push_back(std::string_view(matrix).substr(p, std::min(per, matrix.size() - p)));
      auto bid = writer.WriteChunks(chunks);
      if (!bid) return bid.error();
      hnidRows = node.NewSubnodeNid(kNidTypeLtp);
      node.AddSubnode({hnidRows, *bid, 0});
    }
  }
  std::sort(cols.begin(), cols.end(), [](auto& a, auto& b) { return a.tag < b.tag; });
  std::string info;
  disk::TcInfoHead h{disk::kClientTc, static_cast<uint8_t>(cols.size()), {ends[0], ends[1], ends[2], ends[3]},
                     rowIndex, hnidRows, 0};
  Append(info, h);
  for (auto& c : cols) Append(info, disk::TcColDesc{c.tag, c.ib, static_cast<uint8_t>(c.width), c.bit});
  node.SetItem(infoHid, std::move(info));
  return node.Finish(nid, infoHid);
}

}  // namespace vnex::pst
