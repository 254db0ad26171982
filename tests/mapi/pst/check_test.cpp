// The PST check: real Outlook files and builder files check clean (their
// counts as pffexport and pffinfo see them); copies with one kind of damage
// each are caught as that kind; the command's exit codes and JSON.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "mapi/pst/check/pst_check.h"
#include "mapi/pst/disk/disk.h"
#include "mapi/pst/ndb/crc.h"
#include "mapi/pst/ndb/encoding.h"
#include "mapi/pst/ndb/subnodes.h"
#include "tests/mapi/pst/pst_test_support.h"
#include "tests/needs.h"

namespace vnex::pst::testing {
namespace {

namespace fs = std::filesystem;

// Builds the path only; the callers test that the file exists and stop with VNEX_NEED when it does
// not.
std::string SamplePath(const std::string& name) { return std::string(VNEX_PST_SAMPLES) + "/" + name; }

// Puts the whole report into the message of a failed expectation, one finding to a line.
std::string Describe(const CheckReport& r) {
  std::string s;
  for (const auto& p : r.problems)
    s += std::string("[") + ProblemKindName(p.kind) + "] " + p.location + ": " + p.description + "\n";
  for (const auto& p : r.warnings)
    s += std::string("warning [") + ProblemKindName(p.kind) + "] " + p.location + ": " + p.description + "\n";
  for (const auto& n : r.notes) s += "note: " + n + "\n";
  return s;
}

// Counts problems only, so a warning of the same kind does not satisfy a test that looks for
// damage.
size_t CountKind(const CheckReport& r, ProblemKind kind) {
  size_t n = 0;
  for (const auto& p : r.problems) n += p.kind == kind;
  return n;
}

// A real file and what its header says, which the report must repeat.
struct CleanSample {
  const char* file;
  bool unicode;
  bool mapsValid;  // false: the header marks the maps invalid (a note, no problem)
};

// Both forms are here, four 64-bit files and three 32-bit ones, and the last is the only one whose
// maps are marked invalid.
const CleanSample kCleanSamples[] = {
    {"emk__pstsdk__sample1.pst", true, true},
    {"emk__pstsdk__sample2.pst", false, true},
    {"emk__pstsdk__submessage.pst", true, true},
    {"simiden__pst2john__97_outlook_pass12345.pst", false, true},
    {"simiden__pst2john__2003_high-encryption_quickquick.pst", true, true},
    {"hughbe__PstReader__backup_with_rules.pst", true, true},
    {"hughbe__PstReader__Outlook98Backup.pst", false, false},
};

class CleanSampleTest : public ::testing::TestWithParam<CleanSample> {};

TEST_P(CleanSampleTest, ChecksCleanWithThePeersCounts) {
  const CleanSample& s = GetParam();
  std::string path = SamplePath(s.file);
  VNEX_NEED(fs::exists(path), "the sample folder " VNEX_PST_SAMPLES " is absent");
  VNEX_NEED(ToolAvailable("pffexport") && ToolAvailable("pffinfo"), "pff-tools are not installed");

  auto r = CheckPstFile(path);
  ASSERT_TRUE(r.ok()) << r.error().description;
  EXPECT_TRUE(r->clean()) << Describe(*r);
  EXPECT_EQ(r->unicode, s.unicode);
  // When the header marks the maps invalid they must be left unchecked, and the file still counts
  // as clean.
  EXPECT_EQ(r->mapsChecked, s.mapsValid);
  bool invalidNote = false;
  for (const auto& n : r->notes) invalidNote |= n.find("allocation maps invalid") != std::string::npos;
  // The note must appear exactly when the maps were not checked, so a note too many fails as well
  // as a missing one.
  EXPECT_EQ(invalidNote, !s.mapsValid) << Describe(*r);
  // The node and block B-trees each have at least a root page.
  EXPECT_GT(r->counts.pages, 1u);
  EXPECT_GT(r->counts.blocks, 0u);
  EXPECT_GT(r->counts.nodes, 0u);

  // pffinfo: the size and the form.
  TempDir dir;
  ASSERT_EQ(RunTool({"pffinfo", path}, dir.path() + "/info.txt"), 0);
  std::string info = ReadFileBytes(dir.path() + "/info.txt");
  // The text is matched with its two tabs, just as pffinfo lays out the line.
  EXPECT_NE(info.find("File size:\t\t" + std::to_string(r->fileSize) + " bytes"), std::string::npos) << info;
  EXPECT_NE(info.find(s.unicode ? "64-bit" : "32-bit"), std::string::npos) << info;

  // pffexport: folders below the root (ours count the root too), items
  // exported or skipped from folders, attachments and embedded messages.
  OracleView theirs = RunPffexport(path);
  ASSERT_TRUE(theirs.opened) << theirs.output;
  EXPECT_EQ(r->counts.folders, theirs.folders.size() + 1);
  // Our report splits the items of folders into messages and associated ones, and pffexport into
  // exported and skipped. The two splits need not agree, so only the sums are compared.
  EXPECT_EQ(r->counts.messages + r->counts.associated, theirs.items.size() + theirs.skippedItems);
  EXPECT_EQ(r->counts.attachments, theirs.attachments);
  EXPECT_EQ(r->counts.embedded, theirs.embeddedItems);
}

// The file names hold dots and hyphens, which GoogleTest does not accept in a test name, so they
// go through SampleTestName.
INSTANTIATE_TEST_SUITE_P(Outlook, CleanSampleTest, ::testing::ValuesIn(kCleanSamples),
                         [](const auto& info) { return SampleTestName(info.param.file); });

TEST(CheckTest, AFileThatIsNotAPstIsAnError) {
  std::string path = SamplePath("hughbe__PstReader__albert_meyers_000.pst");
  VNEX_NEED(fs::exists(path), "the sample folder " VNEX_PST_SAMPLES " is absent");
  auto r = CheckPstFile(path);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 looks only at the start, so this asks whether the description begins
  // with the text.
  EXPECT_EQ(r.error().description.rfind("PST: not a PST file", 0), 0u) << r.error().description;
  EXPECT_FALSE(CheckPstFile("/nonexistent/file.pst").ok());
}

TEST(CheckTest, BuilderFilesCheckClean) {
  // The three encodings, none, permute and cyclic, each in a file of its own.
  for (uint8_t crypt : {0, 1, 2}) {
    TempDir dir;
    std::string path = dir.path() + "/b.pst";
    auto b = PstBuilder::Create(path, BuildOptions{"Check", crypt});
    ASSERT_TRUE(b.ok()) << b.error().description;
    Nid inbox = *(*b)->AddFolder((*b)->ipmSubtree(), "Inbox");
    Nid sub = *(*b)->AddFolder(inbox, "Sub");
    auto inner = std::make_shared<BuildMessage>();
    inner->subject = "inner";
    inner->attachments.push_back({"in.txt", "inside", ""});
    for (int i = 0; i < 40; ++i) {
      BuildMessage m;
      m.subject = "m" + std::to_string(i);
      // From an empty body at i = 0 to 19500 characters at i = 39.
      m.body = std::string(static_cast<size_t>(i) * 500, 'x');  // some bodies span several blocks
      if (i % 3 == 0) m.attachments.push_back({"a.txt", std::string(50, 'a'), ""});
      if (i % 7 == 0) m.attachments.push_back({"big.bin", std::string(30000, 'b'), ""});
      if (i == 5) m.attachments.push_back({"", "", "", inner});
      // Every fourth message goes to Sub, so 10 of the 40 are there and 30 in Inbox.
      ASSERT_TRUE((*b)->AddMessage(i % 4 == 0 ? sub : inbox, m).ok());
    }
    ASSERT_TRUE((*b)->Finish().ok());
    auto r = CheckPstFile(path);
    ASSERT_TRUE(r.ok()) << r.error().description;
    EXPECT_TRUE(r->clean()) << "encoding " << int{crypt} << "\n" << Describe(*r);
    EXPECT_TRUE(r->mapsChecked);
    // The embedded message is not among these; it has its own count below.
    EXPECT_EQ(r->counts.messages, 40u);
    EXPECT_EQ(r->counts.attachments, 14u + 6u + 1u + 1u);  // i%3, i%7, the embedded one and its own
    EXPECT_EQ(r->counts.embedded, 1u);
  }
}

// Where things are in a copy of a real file, found through the engine's
// reader before the damage is done.
struct Layout {
  // Offsets and block entries describe the undamaged bytes. They stay good for a damaged copy
  // because each kind of damage keeps the file's length and moves no page or block.
  bool unicode = false;
  uint8_t crypt = 0;
  struct Leaf {
    uint64_t ib;
    int count;
  };
  // Filled depth first from the roots, so the leaves stand in key order.
  std::vector<Leaf> nbtLeaves, bbtLeaves;
  Nid message = 0;  // a message with an attachment table
  BlockEntry messageBlock;
  BlockEntry attachmentTableBlock;
};

// Must be given intact bytes: it reads them with the engine itself and fails the test when that
// does not work.
Layout Find(const std::string& bytes) {
  Layout l;
  auto ndb = Ndb::Open(FileReader::FromBytes(bytes));
  EXPECT_TRUE(ndb.ok());
  if (!ndb.ok()) return l;
  Ndb& n = **ndb;
  l.unicode = n.unicode();
  l.crypt = n.header().cryptMethod;
  // A std::function, since the lambda calls itself. The ASSERT inside leaves only the current
  // call, so a page that cannot be read fails the test while the walk goes on with its siblings.
  std::function<void(bool, Bid, uint64_t, int)> walk = [&](bool nbt, Bid bid, uint64_t ib, int parent) {
    auto page = n.ReadBtPage(nbt, bid, ib, parent);
    ASSERT_TRUE(page.ok()) << page.error().description;
    if (page->level == 0) {
      (nbt ? l.nbtLeaves : l.bbtLeaves).push_back({ib, static_cast<int>(page->entries.size())});
      return;
    }
    for (const auto& e : page->entries) {
      // Entries come as raw bytes, and the offset and width of each field depend on the form of
      // the file.
      uint64_t childBid = l.unicode ? disk::Load<disk::BtEntryUnicode>(e.data()).bid : disk::Load<disk::BtEntryAnsi>(e.data()).bid;
      uint64_t childIb = l.unicode ? disk::Load<disk::BtEntryUnicode>(e.data()).ib : disk::Load<disk::BtEntryAnsi>(e.data()).ib;
      walk(nbt, childBid, childIb, page->level);
    }
  };
  // -1 stands for no parent; below the root each call passes the level of the page it came from.
  walk(true, n.header().nbtBid, n.header().nbtIb, -1);
  walk(false, n.header().bbtBid, n.header().bbtIb, -1);
  auto r = n.ForEachNode([&](const NodeEntry& e) {
    // Once a message is chosen the others are passed over, so the first one that fits is kept.
    if (l.message || NidTypeOf(e.nid) != kNidTypeNormalMessage || e.bidSub == 0) return true;
    auto t = SubnodeTree(&n, e.bidSub).Find(kNidAttachmentTable);
    // A table in an internal block is spread over several blocks. It is skipped because the tests
    // edit the heap header in place, in a single data block.
    if (!t.ok() || !*t || IsInternalBid((*t)->bidData)) return true;
    l.message = e.nid;
    l.messageBlock = *n.FindBlock(e.bidData);
    l.attachmentTableBlock = *n.FindBlock((*t)->bidData);
    return true;
  });
  EXPECT_TRUE(r.ok());
  EXPECT_NE(l.message, 0u) << "no message with an attachment table";
  return l;
}

// Needed after an edit that is meant to leave the page itself valid; otherwise the check would
// report the checksum and not the damage under test. The sum covers 496 bytes and sits at 500 in
// the Unicode form, and covers 500 and sits at 508 in the ANSI one.
void FixPageCrc(std::string& b, bool unicode, uint64_t ib) {
  uint32_t crc = ComputeCrc(b.data() + ib, unicode ? 496 : 500);
  std::memcpy(b.data() + ib + (unicode ? 500 : 508), &crc, 4);
}

// The trailer ends on a 64-byte boundary, and the sum covers the data without its padding. For cb
// = 100 both forms take 128 bytes: the sum goes to byte 116 in the Unicode form and to byte 124 in
// the ANSI one.
void FixBlockCrc(std::string& b, bool unicode, const BlockEntry& e) {
  size_t trailer = unicode ? 16 : 12;
  size_t total = (size_t{e.cb} + trailer + 63) / 64 * 64;
  uint32_t crc = ComputeCrc(b.data() + e.ib, e.cb);
  std::memcpy(b.data() + e.ib + total - (unicode ? 12 : 4), &crc, 4);
}

// Clears the allocation-map bits of [ib, ib + n) and reseals the map page.
void MarkFree(std::string& b, bool unicode, uint64_t ib, uint64_t n) {
  // One map bit stands for 64 bytes, so the range is walked in steps of that size. ib must not lie
  // before the first map.
  for (uint64_t at = ib; at < ib + n; at += 64) {
    uint64_t k = (at - disk::kFirstAMap) / disk::kAMapCoverage;
    uint64_t amap = disk::kFirstAMap + k * disk::kAMapCoverage;
    uint64_t unit = (at - amap) / 64;
    // In the ANSI form the bits begin four bytes into the page.
    size_t byte = static_cast<size_t>(amap + (unicode ? 0 : 4) + unit / 8);
    // The highest bit of a byte is its first unit: unit 10 is in byte 1 with mask 0x20.
    b[byte] = static_cast<char>(static_cast<uint8_t>(b[byte]) & ~(0x80 >> (unit % 8)));
    // Done for each unit, so a range that runs into the next interval leaves both maps with a good
    // checksum.
    FixPageCrc(b, unicode, amap);
  }
}

// The room a block takes in the file: data and trailer, rounded up to 64. A Unicode block with cb
// = 48 takes 64 bytes, and one with cb = 49 takes 128.
uint64_t BlockSpan(bool unicode, const BlockEntry& e) { return (e.cb + (unicode ? 16u : 12u) + 63) / 64 * 64; }

// One way to break a copy. The function edits the bytes in place, and the report must then hold a
// problem of this kind.
struct Damage {
  const char* name;
  ProblemKind kind;
  std::function<uint64_t(std::string&, const Layout&)> apply;  // the offset the problem must name (0: any)
};

const Damage kDamages[] = {
    {"flipped byte in a node B-tree page", ProblemKind::kBtPage,
     [](std::string& b, const Layout& l) {
       // The checksum is left as it was, since the mismatch is the damage.
       uint64_t ib = l.nbtLeaves.front().ib;
       b[ib + 5] ^= 0x40;
       return ib;
     }},
    {"flipped byte in a block", ProblemKind::kBlock,
     [](std::string& b, const Layout& l) {
       b[l.messageBlock.ib + l.messageBlock.cb / 2] ^= 0x01;
       return l.messageBlock.ib;
     }},
    {"block marked free in the allocation map", ProblemKind::kUnmarkedSpace,
     [](std::string& b, const Layout& l) {
       // The block stays sound and the map page is resealed, so what is left to find is a block in
       // space that the map calls free.
       MarkFree(b, l.unicode, l.messageBlock.ib, BlockSpan(l.unicode, l.messageBlock));
       return l.messageBlock.ib;
     }},
    {"two blocks at one offset", ProblemKind::kOverlap,
     [](std::string& b, const Layout& l) {
       // The second entry of the first block B-tree leaf is moved onto the first's offset.
       uint64_t page = l.bbtLeaves.front().ib;
       // An entry begins with the block's id, of 8 or 4 bytes, and its offset follows with the
       // same width.
       size_t w = l.unicode ? sizeof(disk::BbtEntryUnicode) : sizeof(disk::BbtEntryAnsi);
       size_t ibAt = l.unicode ? 8 : 4, ibSize = l.unicode ? 8 : 4;
       std::memcpy(b.data() + page + w + ibAt, b.data() + page + ibAt, ibSize);
       FixPageCrc(b, l.unicode, page);
       // Zeroed first because the ANSI form fills only the low four bytes.
       uint64_t first = 0;
       std::memcpy(&first, b.data() + page + ibAt, ibSize);
       return first;
     }},
    {"contents-table row naming a missing node", ProblemKind::kFolder,
     [](std::string& b, const Layout& l) {
       // The message's entry is taken out of its node B-tree leaf.
       size_t w = l.unicode ? sizeof(disk::NbtEntryUnicode) : sizeof(disk::NbtEntryAnsi);
       // Where in the page the number of entries is kept.
       size_t counts = l.unicode ? disk::kBtEntriesUnicode : disk::kBtEntriesAnsi;
       for (const auto& leaf : l.nbtLeaves) {
         for (int i = 0; i < leaf.count; ++i) {
           char* e = b.data() + leaf.ib + static_cast<size_t>(i) * w;
           // The nid is read from the first four bytes of the entry, which works for both widths.
           if (disk::Load<uint32_t>(e) != l.message) continue;
           // Closes the gap. With five entries and the message at i = 2, the last two move down
           // one place and the fifth slot, now a duplicate, is cleared.
           std::memmove(e, e + w, static_cast<size_t>(leaf.count - i - 1) * w);
           std::memset(b.data() + leaf.ib + static_cast<size_t>(leaf.count - 1) * w, 0, w);
           // Without the lower count the cleared slot would still be read as an entry.
           b[leaf.ib + counts] = static_cast<char>(leaf.count - 1);
           FixPageCrc(b, l.unicode, leaf.ib);
           // Zero means that no offset is asked for. It is written as uint64_t{0} so that all
           // returns of the lambda have one type.
           return uint64_t{0};
         }
       }
       ADD_FAILURE() << "the message is in no leaf";
       return uint64_t{0};
     }},
};

TEST(CheckTest, EachKindOfDamageIsFound) {
  for (const char* sample : {"emk__pstsdk__sample1.pst", "emk__pstsdk__sample2.pst"}) {
    std::string path = SamplePath(sample);
    VNEX_NEED(fs::exists(path), "the sample folder " VNEX_PST_SAMPLES " is absent");
    std::string original = ReadFileBytes(path);
    // Taken once from the intact bytes and used for every damage, as each one starts again from a
    // fresh copy.
    Layout l = Find(original);
    ASSERT_NE(l.message, 0u);
    for (const Damage& d : kDamages) {
      SCOPED_TRACE(std::string(sample) + ": " + d.name);
      std::string bytes = original;
      uint64_t at = d.apply(bytes, l);
      TempDir dir;
      std::string copy = dir.path() + "/damaged.pst";
      // The temporary stream is closed at the end of the statement, so the file is complete before
      // it is checked.
      std::ofstream(copy, std::ios::binary) << bytes;
      auto r = CheckPstFile(copy);
      // Damage is reported inside a successful result; an error is kept for a file that cannot be
      // opened as a PST.
      ASSERT_TRUE(r.ok()) << r.error().description;
      // At least one, because a single damage may bring further problems with it.
      EXPECT_GE(CountKind(*r, d.kind), 1u) << Describe(*r);
      if (at != 0) {
        bool named = false;
        for (const auto& p : r->problems) named |= p.kind == d.kind && p.offset == at;
        EXPECT_TRUE(named) << "no " << ProblemKindName(d.kind) << " problem at " << at << "\n" << Describe(*r);
      }
    }
  }
}

// Space marked used that nothing uses (what an interrupted change may leave)
// is a warning: the file stays clean.
TEST(CheckTest, LeakedSpaceIsAWarningNotDamage) {
  for (const char* sample : {"emk__pstsdk__sample1.pst", "emk__pstsdk__sample2.pst"}) {
    SCOPED_TRACE(sample);
    std::string path = SamplePath(sample);
    VNEX_NEED(fs::exists(path), "the sample folder " VNEX_PST_SAMPLES " is absent");
    std::string bytes = ReadFileBytes(path);
    bool unicode = Find(bytes).unicode;
    // The last 64 bytes of the first interval, free in both files.
    uint64_t unit = disk::kAMapCoverage / 64 - 1;
    // The last unit of the interval has the lowest bit of the last map byte, hence the mask 1
    // below.
    size_t byte = static_cast<size_t>(disk::kFirstAMap + (unicode ? 0 : 4) + unit / 8);
    // The bit must be free to begin with, or setting it would change nothing.
    ASSERT_EQ(static_cast<uint8_t>(bytes[byte]) & 1, 0);
    bytes[byte] = static_cast<char>(bytes[byte] | 1);
    // Resealed, so that the map page itself gives no problem.
    FixPageCrc(bytes, unicode, disk::kFirstAMap);
    TempDir dir;
    std::string copy = dir.path() + "/leak.pst";
    std::ofstream(copy, std::ios::binary) << bytes;
    auto r = CheckPstFile(copy);
    ASSERT_TRUE(r.ok()) << r.error().description;
    EXPECT_TRUE(r->clean()) << Describe(*r);
    // One changed bit gives two findings: the stored free total no longer fits the map, and the 64
    // bytes are marked used without an owner.
    ASSERT_EQ(r->warnings.size(), 2u) << Describe(*r);
    EXPECT_EQ(r->warnings[0].kind, ProblemKind::kFreeTotal);
    EXPECT_EQ(r->warnings[1].kind, ProblemKind::kUnusedSpace);
    EXPECT_EQ(r->warnings[1].offset, disk::kFirstAMap + unit * 64);
  }
}

// A table heap that claims the wide (0xAC) form but holds a 0x7C table is
// damage of the message whose attachment table it is.
TEST(CheckTest, ATableInNoFormTheReaderKnowsIsDamage) {
  std::string path = SamplePath("emk__pstsdk__sample1.pst");
  VNEX_NEED(fs::exists(path), "the sample folder " VNEX_PST_SAMPLES " is absent");
  std::string bytes = ReadFileBytes(path);
  Layout l = Find(bytes);
  ASSERT_NE(l.message, 0u);
  const BlockEntry& t = l.attachmentTableBlock;
  std::string block = bytes.substr(t.ib, t.cb);
  auto* p = reinterpret_cast<uint8_t*>(block.data());
  // The block is encoded in the file, so it is decoded before its header can be read or changed.
  // The block's id is part of the encoding and must be the same on the way back.
  DecodeBlock(l.crypt, t.bid, p, block.size());
  ASSERT_EQ(p[2], disk::kHeapSig);
  ASSERT_EQ(p[3], disk::kClientTc);
  p[3] = disk::kClientTcWide;
  EncodeBlock(l.crypt, t.bid, p, block.size());
  // The length is unchanged, so all other offsets in the file remain valid.
  bytes.replace(t.ib, t.cb, block);
  FixBlockCrc(bytes, l.unicode, t);
  TempDir dir;
  std::string copy = dir.path() + "/wide.pst";
  std::ofstream(copy, std::ios::binary) << bytes;
  auto r = CheckPstFile(copy);
  ASSERT_TRUE(r.ok()) << r.error().description;
  ASSERT_EQ(r->problems.size(), 1u) << Describe(*r);  // the block itself is sound: only the table
  EXPECT_EQ(r->problems[0].kind, ProblemKind::kMessage);
  EXPECT_NE(r->problems[0].description.find("attachment table"), std::string::npos) << Describe(*r);
  // Attachments of a table that cannot be read are not counted.
  EXPECT_EQ(r->counts.attachments, 0u);
}

// vnex pst check: 0 clean, 2 damaged or unreadable, 1 for a wrong option
// value; --json prints one object.
TEST(CheckTest, CommandExitCodesAndJson) {
  std::string clean = SamplePath("emk__pstsdk__sample2.pst");
  VNEX_NEED(fs::exists(clean), "the sample folder " VNEX_PST_SAMPLES " is absent");
  TempDir dir;
  std::string out = dir.path() + "/out.txt";
  EXPECT_EQ(RunTool({VNEX_CLI, "pst", "check", clean}, out), 0) << ReadFileBytes(out);
  EXPECT_NE(ReadFileBytes(out).find("no problems found"), std::string::npos) << ReadFileBytes(out);

  std::string bytes = ReadFileBytes(clean);
  Layout l = Find(bytes);
  // The block's checksum is not renewed, so the check finds the block damaged.
  bytes[l.messageBlock.ib + 1] ^= 0x10;
  std::string damaged = dir.path() + "/damaged.pst";
  std::ofstream(damaged, std::ios::binary) << bytes;
  EXPECT_EQ(RunTool({VNEX_CLI, "pst", "check", damaged}, out), 2);
  EXPECT_NE(ReadFileBytes(out).find("[block]"), std::string::npos) << ReadFileBytes(out);
  EXPECT_EQ(RunTool({VNEX_CLI, "pst", "check", damaged, "--json"}, out), 2);
  // With the last argument false a parse error gives a discarded value in place of an exception,
  // so the next line can show the output.
  auto j = nlohmann::json::parse(ReadFileBytes(out), nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << ReadFileBytes(out);
  EXPECT_EQ(j["clean"], false);
  EXPECT_GE(j["problemsByKind"]["block"].get<int>(), 1);
  // The damaged block is the message's: it is named, and not counted as checked.
  EXPECT_GE(j["problemsByKind"]["message"].get<int>(), 1) << j.dump();
  EXPECT_EQ(j["counts"]["messages"].get<int>(), 0) << j.dump();

  // Here CheckPstFile returns an error and no report, yet the command ends with the same code as
  // for damage.
  EXPECT_EQ(RunTool({VNEX_CLI, "pst", "check", SamplePath("hughbe__PstReader__albert_meyers_000.pst")}, out), 2);
  EXPECT_NE(ReadFileBytes(out).find("not a PST file"), std::string::npos) << ReadFileBytes(out);
  EXPECT_EQ(RunTool({VNEX_CLI, "pst", "check", clean, "--max-problems", "0"}, out), 1);
}

}  // namespace
}  // namespace vnex::pst::testing
