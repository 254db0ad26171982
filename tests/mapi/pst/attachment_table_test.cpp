// Attachment tables as real files hold them: the Outlook 2003 sample read in
// place, and copies of it whose attachment table is in the wide (0xAC) form,
// or cannot be read at all, in which case the message's sub-nodes list the
// attachments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "mapi/pst/disk/disk.h"
#include "mapi/pst/ltp/prop_value.h"
#include "tests/mapi/pst/pst_surgery.h"
#include "tests/mapi/pst/pst_test_support.h"
#include "tests/needs.h"

namespace vnex::pst::testing {
namespace {

namespace fs = std::filesystem;

const char kOutlook2003[] = "simiden__pst2john__2003_high-encryption_quickquick.pst";

// The sample's path; the test stops when it is missing.
#define REQUIRE_SAMPLE(var, name)                                 \
  std::string var = std::string(VNEX_PST_SAMPLES) + "/" + (name); \
  VNEX_NEED(fs::exists(var), "the sample " << var << " is missing")

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The names of message nid's attachments, from each attachment's own properties.
std::multiset<std::string> AttachmentNames(PstFile& file, Nid nid, std::string* problem = nullptr) {
  std::multiset<std::string> names;
  auto m = file.OpenMessage(nid);
  EXPECT_TRUE(m.ok()) << m.error().description;
  if (!m.ok()) return names;
  std::vector<AttachmentRow> rows;
  auto r = m->ForEachAttachment([&](const AttachmentRow& a) { rows.push_back(a); return true; });
  EXPECT_TRUE(r.ok()) << r.error().description;
  if (problem) *problem = m->attachmentProblem();
  for (const auto& a : rows) {
    auto att = m->OpenAttachment(a.nid);
    EXPECT_TRUE(att.ok()) << att.error().description;
    if (!att.ok()) continue;
    auto name = att->FileName();
    EXPECT_TRUE(name.ok());
    names.insert(name.value_or(""));
  }
  return names;
}

// The attachment table of message nid: its data block, as our reader finds it.
Bid AttachmentTableBlock(PstFile& file, Nid nid) {
  auto m = file.OpenMessage(nid);
  EXPECT_TRUE(m.ok());
  if (!m.ok()) return 0;
  auto e = m->properties().subnodes().Find(kNidAttachmentTable);
  EXPECT_TRUE(e.ok() && e->has_value());
  return e.ok() && e->has_value() ? (*e)->bidData : 0;
}

// A heap of one block taken apart into its allocations, and made again.
struct HeapParts {
  uint8_t clientSig = 0;
  uint32_t userRoot = 0;
  uint32_t fill = 0;
  std::vector<std::string> items;  // allocation i has hid (i + 1) << 5
};

HeapParts SplitHeap(const std::string& b) {
  HeapParts h;
  auto head = disk::Load<disk::HnHeader>(b.data());
  h.clientSig = head.bClientSig;
  h.userRoot = head.hidUserRoot;
  h.fill = head.rgbFillLevel;
  auto map = disk::Load<disk::HnPageMapHead>(b.data() + head.ibHnpm);
  const char* offsets = b.data() + head.ibHnpm + sizeof map;
  for (size_t i = 0; i < map.cAlloc; ++i) {
    uint16_t from = disk::Load<uint16_t>(offsets + 2 * i), to = disk::Load<uint16_t>(offsets + 2 * i + 2);
    h.items.push_back(b.substr(from, to - from));
  }
  return h;
}

std::string JoinHeap(const HeapParts& h) {
  std::string out(sizeof(disk::HnHeader), '\0');
  std::vector<uint16_t> offsets{static_cast<uint16_t>(out.size())};
  for (const auto& item : h.items) {
    out += item;
    offsets.push_back(static_cast<uint16_t>(out.size()));
  }
  if (out.size() % 2) out += '\0';
  disk::HnHeader head{static_cast<uint16_t>(out.size()), disk::kHeapSig, h.clientSig, h.userRoot, h.fill};
  std::memcpy(out.data(), &head, sizeof head);
  disk::HnPageMapHead map{static_cast<uint16_t>(h.items.size()), 0};
  out.append(reinterpret_cast<const char*>(&map), sizeof map);
  out.append(reinterpret_cast<const char*>(offsets.data()), offsets.size() * 2);
  return out;
}

// The table heap rewritten in the wide form: the same rows, row index and
// values; a 40-byte header; the column descriptions in an allocation of their
// own, or (columnsNode set) left in `descs` for a sub-node of that id.
std::string WideForm(const std::string& heapBytes, Nid columnsNode, std::string& descs) {
  HeapParts h = SplitHeap(heapBytes);
  EXPECT_EQ(h.clientSig, disk::kClientTc);
  EXPECT_EQ(h.userRoot >> 16, 0u);
  std::string& info = h.items.at((h.userRoot >> 5) - 1);
  auto tc = disk::Load<disk::TcInfoHead>(info.data());
  descs.clear();
  for (size_t i = 0; i < tc.cCols; ++i) {
    auto c = disk::Load<disk::TcColDesc>(info.data() + sizeof tc + i * sizeof(disk::TcColDesc));
    disk::TcWideColDesc w{tags::PropType(c.tag), tags::PropId(c.tag), c.ibData, c.cbData, c.iBit, 0, 0};
    descs.append(reinterpret_cast<const char*>(&w), sizeof w);
  }
  disk::TcWideInfoHead wide{};
  wide.bType = disk::kClientTcWide;
  std::memcpy(wide.rgib, tc.rgib, sizeof wide.rgib);
  wide.hidRowIndex = tc.hidRowIndex;
  wide.hnidRows = tc.hnidRows;
  wide.hidIndex = tc.hidIndex;
  wide.cCols = tc.cCols;
  if (columnsNode != 0) {
    wide.hnidColDesc = columnsNode;
  } else {
    h.items.push_back(descs);
    wide.hnidColDesc = static_cast<uint32_t>(h.items.size()) << 5;
  }
  info.assign(reinterpret_cast<const char*>(&wide), sizeof wide);
  h.clientSig = disk::kClientTcWide;
  return JoinHeap(h);
}

// Gives the sub-node `table` of message nid one sub-node of its own (nid
// `child`, holding data) through new blocks.
void AddSubnodeToTable(PstSurgery& s, Nid message, Nid table, Nid child, const std::string& data) {
  Bid list = s.NodeEntry(message).bidSub;
  std::string sl = s.BlockData(list);
  auto head = disk::Load<disk::InternalBlockHeader>(sl.data());
  ASSERT_EQ(head.cLevel, 0) << "a message with one sub-node block is changed here";
  Bid dataBid = s.AddBlock(data, false);
  std::string childList(sizeof(disk::InternalBlockHeader), '\0');
  disk::InternalBlockHeader ch{disk::kBlockTypeSub, 0, 1, 0};
  std::memcpy(childList.data(), &ch, sizeof ch);
  disk::SlEntryUnicode entry{child, dataBid, 0};
  childList.append(reinterpret_cast<const char*>(&entry), sizeof entry);
  Bid childBid = s.AddBlock(childList, true);
  ASSERT_NE(dataBid, 0u);
  ASSERT_NE(childBid, 0u);
  for (size_t i = 0; i < head.cEnt; ++i) {
    size_t at = sizeof head + i * sizeof(disk::SlEntryUnicode);
    auto e = disk::Load<disk::SlEntryUnicode>(sl.data() + at);
    if (static_cast<Nid>(e.nid) != table) continue;
    ASSERT_EQ(e.bidSub, 0u) << "the table has sub-nodes already";
    e.bidSub = childBid;
    std::memcpy(sl.data() + at, &e, sizeof e);
    s.ReplaceBlock(list, sl);
    return;
  }
  ADD_FAILURE() << "the message has no sub-node " << table;
}

struct Intact {
  StoreView view;
  Nid message = 0;  // the first message with attachments
  std::multiset<std::string> names;
};

Intact ReadIntact(const std::string& path) {
  Intact in;
  auto f = PstFile::Open(path);
  EXPECT_TRUE(f.ok());
  if (!f.ok()) return in;
  in.view = Walk(**f);
  for (const auto& m : in.view.messages)
    if (m.attachments > 0 && in.message == 0) in.message = m.nid;
  in.names = AttachmentNames(**f, in.message);
  return in;
}

TEST(AttachmentTableTest, TheOutlook2003FileCountsEveryAttachmentAsThePeersDo) {
  REQUIRE_SAMPLE(path, kOutlook2003);
  VNEX_NEED(ToolAvailable("pffexport"), "pffexport (pff-tools) is not installed");
  Intact in = ReadIntact(path);
  EXPECT_TRUE(in.view.errors.empty()) << in.view.errors.front();
  EXPECT_EQ(in.view.messages.size(), 36u);
  EXPECT_EQ(in.view.attachments, 302u);
  ExpectPffexportAgrees(path);  // message by message
}

// The table forms a copy of the sample is given, and what our reader must
// still find: every attachment, with or without a word about the table.
struct TableCase {
  const char* name;
  bool wide;              // rewritten in the 0xAC form (else: made unreadable)
  bool columnsInSubnode;  // its column descriptions in a sub-node of the table
};

class AttachmentTableFormTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(AttachmentTableFormTest, EveryAttachmentIsFound) {
  const TableCase& c = GetParam();
  REQUIRE_SAMPLE(path, kOutlook2003);
  Intact in = ReadIntact(path);
  ASSERT_NE(in.message, 0u);
  ASSERT_EQ(in.names.size(), 9u);

  TempDir dir;
  std::string copy = dir.path() + "/copy.pst";
  PstSurgery s(ReadFileBytes(path));
  Bid table;
  {
    auto f = PstFile::Open(path);
    ASSERT_TRUE(f.ok());
    table = AttachmentTableBlock(**f, in.message);
  }
  ASSERT_FALSE(IsInternalBid(table)) << "a table of one block is rewritten here";
  std::string heap = s.BlockData(table);
  if (c.wide) {
    constexpr Nid kColumns = MakeNid(kNidTypeLtp, 0x400);
    std::string descs;
    s.ReplaceBlock(table, WideForm(heap, c.columnsInSubnode ? kColumns : 0, descs));
    if (c.columnsInSubnode) AddSubnodeToTable(s, in.message, kNidAttachmentTable, kColumns, descs);
  } else {
    heap[3] = '\x6C';  // a heap of a kind no reader knows
    s.ReplaceBlock(table, heap);
  }
  WriteBytes(copy, s.bytes());

  auto f = PstFile::Open(copy);
  ASSERT_TRUE(f.ok()) << f.error().description;
  std::string problem;
  EXPECT_EQ(AttachmentNames(**f, in.message, &problem), in.names);
  EXPECT_EQ(problem.empty(), c.wide) << problem;
  StoreView v = Walk(**f);
  EXPECT_TRUE(v.errors.empty()) << v.errors.front();
  EXPECT_EQ(v.attachments, in.view.attachments);
  // libpff reads the wide form with its columns in a sub-node (the form it
  // documents); pffexport then sees every message's attachments as we do.
  if (c.columnsInSubnode && ToolAvailable("pffexport")) ExpectPffexportAgrees(copy);
}

INSTANTIATE_TEST_SUITE_P(Forms, AttachmentTableFormTest,
                         ::testing::Values(TableCase{"WideColumnsInHeap", true, false},
                                           TableCase{"WideColumnsInSubnode", true, true},
                                           TableCase{"Unreadable", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vnex::pst::testing
