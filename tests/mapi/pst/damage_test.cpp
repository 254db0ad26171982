// Damaged files: every damage gives an error that says "PST: ...", never a
// crash, a hang or an unbounded allocation; the undamaged rest stays readable.
#include <gtest/gtest.h>

#include <cstring>

#include "mapi/pst/disk/disk.h"
#include "mapi/pst/ndb/crc.h"
#include "tests/mapi/pst/pst_test_support.h"

namespace vnex::pst::testing {
namespace {

// A small file: Inbox with n messages (every third with an attachment, every
// fifth with one of two blocks), Inbox/Sub with one.
std::string BuildBytes(const std::string& dir, int n, uint8_t crypt) {
  std::string path = dir + "/damage.pst";
  auto b = PstBuilder::Create(path, BuildOptions{"Damage", crypt});
  EXPECT_TRUE(b.ok());
  Nid inbox = *(*b)->AddFolder((*b)->ipmSubtree(), "Inbox");
  Nid sub = *(*b)->AddFolder(inbox, "Sub");
  for (int i = 0; i <= n; ++i) {
    BuildMessage m;
    m.subject = "m" + std::to_string(i);
    m.body = std::string(static_cast<size_t>(i) * 300, 'x');
    if (i % 3 == 0) m.attachments.push_back({"a.txt", std::string(50, 'a'), ""});
    if (i % 5 == 0) m.attachments.push_back({"b.bin", std::string(9000, 'b'), ""});
    EXPECT_TRUE((*b)->AddMessage(i == n ? sub : inbox, m).ok());
  }
  EXPECT_TRUE((*b)->Finish().ok());
  return ReadFileBytes(path);
}

bool AllPst(const std::vector<std::string>& errors) {
  for (const auto& e : errors)
    if (e.rfind("PST: ", 0) != 0) return false;
  return true;
}

std::string Summary(const StoreView& v) {
  std::string s;
  for (const auto& f : v.folders) s += "F" + std::to_string(f.nid) + f.name + ";";
  for (const auto& m : v.messages) s += "M" + std::to_string(m.nid) + m.subject + "/" + std::to_string(m.attachments) + ";";
  return s + "A" + std::to_string(v.attachmentBytes);
}

// Opens bytes and walks them: an error at open or during the walk, or (for
// damage in bytes nothing reads) exactly the undamaged view.
void ExpectErrorOrIntact(std::string bytes, const std::string& intact, const std::string& what) {
  auto f = PstFile::OpenBytes(std::move(bytes));
  if (!f.ok()) {
    EXPECT_EQ(f.error().description.rfind("PST: ", 0), 0u) << what << ": " << f.error().description;
    return;
  }
  StoreView v = Walk(**f);
  EXPECT_TRUE(AllPst(v.errors)) << what;
  if (v.errors.empty()) {
    EXPECT_EQ(Summary(v), intact) << what << " changed the view without an error";
  }
}

void FixHeaderCrcs(std::string& b) {
  auto* p = reinterpret_cast<uint8_t*>(b.data());
  uint32_t partial = ComputeCrc(p + disk::kHeaderCrcStart, disk::kHeaderCrcPartialBytes);
  std::memcpy(p + 4, &partial, 4);
  uint32_t full = ComputeCrc(p + disk::kHeaderCrcStart, disk::kHeaderCrcFullBytes);
  std::memcpy(p + offsetof(disk::HeaderUnicode, dwCRCFull), &full, 4);
}

void FixPageCrc(std::string& b, uint64_t ib) {
  uint32_t crc = ComputeCrc(b.data() + ib, 496);
  std::memcpy(b.data() + ib + 500, &crc, 4);
}

void FixBlockCrc(std::string& b, uint64_t ib, uint16_t cb) {
  size_t total = (size_t{cb} + 16 + 63) / 64 * 64;
  uint32_t crc = ComputeCrc(b.data() + ib, cb);
  std::memcpy(b.data() + ib + total - 12, &crc, 4);
}

disk::HeaderUnicode Header(const std::string& b) { return disk::Load<disk::HeaderUnicode>(b.data()); }

class DamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mBytes = BuildBytes(mDir.path(), 30, 1);
    auto f = PstFile::OpenBytes(mBytes);
    ASSERT_TRUE(f.ok());
    StoreView v = Walk(**f);
    ASSERT_TRUE(v.errors.empty());
    mIntact = Summary(v);
    mMessages = v.messages.size();
  }
  TempDir mDir;
  std::string mBytes;
  std::string mIntact;
  size_t mMessages = 0;
};

TEST_F(DamageTest, TruncatedFilesAreRejected) {
  for (size_t cut : {size_t{0}, size_t{3}, size_t{100}, size_t{511}, size_t{563}, size_t{0x4400}, mBytes.size() - 1})
    ExpectErrorOrIntact(mBytes.substr(0, cut), mIntact, "truncated at " + std::to_string(cut));
  for (size_t cut = 0; cut < mBytes.size(); cut += mBytes.size() / 61 + 1) {
    auto f = PstFile::OpenBytes(mBytes.substr(0, cut));
    ASSERT_FALSE(f.ok()) << "truncated at " << cut;
    EXPECT_EQ(f.error().description.rfind("PST: ", 0), 0u) << f.error().description;
  }
}

TEST_F(DamageTest, TruncatedFilesWhoseHeaderAgreesFailWhereTheDataIsMissing) {
  // The header is changed to claim the shorter size, so the reader goes on
  // into B-trees and blocks and meets the missing bytes there.
  int readable = 0;
  for (size_t cut = 0x4600; cut < mBytes.size(); cut += mBytes.size() / 97 + 1) {
    std::string b = mBytes.substr(0, cut);
    b.resize(std::max(b.size(), sizeof(disk::HeaderUnicode)));
    uint64_t eof = cut;
    std::memcpy(b.data() + offsetof(disk::HeaderUnicode, root) + offsetof(disk::RootUnicode, ibFileEof), &eof, 8);
    FixHeaderCrcs(b);
    auto f = PstFile::OpenBytes(b);
    if (f.ok()) {
      StoreView v = Walk(**f);
      EXPECT_TRUE(AllPst(v.errors));
      if (v.errors.empty()) ++readable;
    } else {
      EXPECT_EQ(f.error().description.rfind("PST: ", 0), 0u) << f.error().description;
    }
  }
  EXPECT_LT(readable, 97);  // most cuts lose something the walk needs
}

TEST_F(DamageTest, FlippedBitsAreCaught) {
  for (size_t at = 0; at < mBytes.size(); at += 997) {
    std::string b = mBytes;
    b[at] = static_cast<char>(b[at] ^ (1 << (at % 8)));
    ExpectErrorOrIntact(std::move(b), mIntact, "bit flipped at " + std::to_string(at));
  }
}

TEST_F(DamageTest, ANodeTreePageThatPointsToItself) {
  auto h = Header(mBytes);
  uint64_t ib = h.root.nbtIb;
  ASSERT_GT(static_cast<uint8_t>(mBytes[ib + 491]), 0) << "the fixture's node B-tree must have an index level";
  std::string b = mBytes;
  disk::BtEntryUnicode self{0, h.root.nbtBid, ib};
  std::memcpy(b.data() + ib, &self, sizeof self);
  FixPageCrc(b, ib);
  auto f = PstFile::OpenBytes(b);
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().description.find("loop"), std::string::npos) << f.error().description;
}

TEST_F(DamageTest, AnEntryCountBeyondThePage) {
  auto h = Header(mBytes);
  std::string b = mBytes;
  b[h.root.bbtIb + 488] = static_cast<char>(200);  // cEnt
  FixPageCrc(b, h.root.bbtIb);
  auto f = PstFile::OpenBytes(b);
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().description.find("bad entry counts"), std::string::npos) << f.error().description;
}

// Finds the block of data tree bid in an unencoded file.
BlockEntry BlockOf(const std::string& bytes, Bid bid) {
  auto ndb = Ndb::Open(FileReader::FromBytes(bytes));
  EXPECT_TRUE(ndb.ok());
  auto e = (*ndb)->FindBlock(bid);
  EXPECT_TRUE(e.ok());
  return *e;
}

TEST(DamageCountsTest, AHeapMapWithAHugeCount) {
  TempDir dir;
  std::string bytes = BuildBytes(dir.path(), 5, 0);
  auto ndb = Ndb::Open(FileReader::FromBytes(bytes));
  ASSERT_TRUE(ndb.ok());
  auto store = (*ndb)->GetNode(kNidMessageStore);
  ASSERT_TRUE(store.ok());
  BlockEntry e = BlockOf(bytes, store->bidData);
  uint16_t ibHnpm = disk::Load<uint16_t>(bytes.data() + e.ib);
  uint16_t huge = 0xFFFF;
  std::memcpy(bytes.data() + e.ib + ibHnpm, &huge, 2);
  FixBlockCrc(bytes, e.ib, e.cb);
  auto f = PstFile::OpenBytes(bytes);
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().description.find("map larger than the block"), std::string::npos) << f.error().description;
}

TEST(DamageCountsTest, AStreamLongerThanTheFileFailsAloneAndTheRestIsRead) {
  TempDir dir;
  std::string bytes = BuildBytes(dir.path(), 5, 0);
  auto f = PstFile::OpenBytes(bytes);
  ASSERT_TRUE(f.ok());
  StoreView before = Walk(**f);
  // Message m0 has the two-block attachment: its data is an XBLOCK.
  auto msg = (*f)->OpenMessage(before.messages[0].nid);
  ASSERT_TRUE(msg.ok());
  Nid big = 0;
  ASSERT_TRUE(msg->ForEachAttachment([&](const AttachmentRow& r) {
                   if (r.filename == "b.bin") big = r.nid;
                   return true;
                 }).ok());
  auto att = msg->OpenAttachment(big);
  ASSERT_TRUE(att.ok());
  const auto* data = att->properties().Find(tags::PR_ATTACH_DATA_BIN);
  ASSERT_NE(data, nullptr);
  auto sub = att->properties().subnodes().Find(data->value);
  ASSERT_TRUE(sub.ok() && sub->has_value());
  ASSERT_TRUE(IsInternalBid((*sub)->bidData));
  BlockEntry e = BlockOf(bytes, (*sub)->bidData);
  uint32_t huge = 0xFFFFFFF0;
  std::memcpy(bytes.data() + e.ib + 4, &huge, 4);  // lcbTotal
  FixBlockCrc(bytes, e.ib, e.cb);

  auto damaged = PstFile::OpenBytes(bytes);
  ASSERT_TRUE(damaged.ok());
  StoreView v = Walk(**damaged);
  ASSERT_EQ(v.errors.size(), 1u);
  EXPECT_NE(v.errors[0].find("more than the file holds"), std::string::npos) << v.errors[0];
  EXPECT_EQ(v.messages.size(), before.messages.size());
  EXPECT_EQ(v.attachments, before.attachments);
}

// Damages one byte of one block (its checksum then fails) and walks the file.
StoreView WalkWithDamagedBlock(std::string bytes, Bid bid) {
  BlockEntry e = BlockOf(bytes, bid);
  bytes[e.ib + e.cb / 2] = static_cast<char>(bytes[e.ib + e.cb / 2] ^ 0x20);
  auto f = PstFile::OpenBytes(std::move(bytes));
  EXPECT_TRUE(f.ok());
  return f.ok() ? Walk(**f) : StoreView{};
}

TEST(DamageCountsTest, ADamagedObjectFailsAloneAndTheRestIsRead) {
  TempDir dir;
  std::string bytes = BuildBytes(dir.path(), 20, 1);
  auto f = PstFile::OpenBytes(bytes);
  ASSERT_TRUE(f.ok());
  StoreView before = Walk(**f);
  ASSERT_TRUE(before.errors.empty());
  Nid inbox = before.messages[0].folder;
  ASSERT_EQ(before.messages[3].subject, "m3");  // with one attachment
  Nid message = before.messages[3].nid;
  auto contents = (*f)->ndb().GetNode(WithType(inbox, kNidTypeContentsTable));
  auto msgNode = (*f)->ndb().GetNode(message);
  ASSERT_TRUE(contents.ok() && msgNode.ok());

  // A message's own properties: that message fails, every other one is read.
  StoreView v = WalkWithDamagedBlock(bytes, msgNode->bidData);
  ASSERT_EQ(v.errors.size(), 1u);
  EXPECT_NE(v.errors[0].find("checksum"), std::string::npos) << v.errors[0];
  EXPECT_EQ(v.messages.size(), before.messages.size());
  EXPECT_EQ(v.folders.size(), before.folders.size());
  EXPECT_EQ(v.attachments + 1, before.attachments) << "only the damaged message's attachment is lost";

  // A folder's contents table: its messages are not listed; the subfolder's are.
  v = WalkWithDamagedBlock(bytes, contents->bidData);
  ASSERT_EQ(v.errors.size(), 1u);
  EXPECT_EQ(v.folders.size(), before.folders.size());
  ASSERT_EQ(v.messages.size(), 1u);
  EXPECT_EQ(v.messages[0].subject, "m20");
}

TEST(DamageCountsTest, GarbageIsNotAPst) {
  std::string junk(4096, '\0');
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 131 + 7);
  std::memcpy(junk.data(), "!BDN", 4);  // the magic alone is not enough
  auto f = PstFile::OpenBytes(junk);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().description.rfind("PST: ", 0), 0u);
}

}  // namespace
}  // namespace vnex::pst::testing
