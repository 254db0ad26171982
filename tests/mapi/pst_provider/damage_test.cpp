// Damaged PST files through the provider: every part that cannot be read
// gives an error with a description, the rest is still shown, and nothing
// crashes or hangs.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>

#include "mapi/property_tags.h"
#include "mapi/pst/builder/pst_builder.h"
#include "mapi/pst/disk/disk.h"
#include "mapi/pst/messaging/pst_file.h"
#include "mapi/pst/ndb/crc.h"
#include "mapi/pst_provider/pst_provider.h"
#include "tests/mapi/temp_dir.h"

using namespace vnex;
using namespace vnex::mapi;

namespace {

struct WalkResult {
  int folders = 0, messages = 0, attachments = 0;
  std::vector<std::string> errors;
  friend bool operator==(const WalkResult&, const WalkResult&) = default;
};

template <class T>
bool Note(const Result<T>& r, WalkResult& w) {
  if (!r) w.errors.push_back(r.error().description);
  return r.ok();
}

// Reads everything a scan reads, and one attachment's data, through the interfaces.
void WalkFolder(Folder& f, WalkResult& w, const std::string& scratch, int depth) {
  ASSERT_LT(depth, 200) << "the folder tree does not end";
  ++w.folders;
  Note(f.Id(), w);
  Note(f.Name(), w);
  if (auto obj = f.MapiObject(); Note(obj, w)) {
    for (uint32_t tag : {PR_CREATION_TIME, PR_LAST_MODIFICATION_TIME, PR_NT_SECURITY_DESCRIPTOR})
      Note((*obj)->GetProperty(tag), w);
  }
  auto messages = f.Messages();
  if (Note(messages, w)) {
    for (auto item : *messages) {
      if (!Note(item, w)) continue;
      Message& m = **item;
      ++w.messages;
      Note(m.Size(), w);
      if (auto obj = m.MapiObject(); Note(obj, w)) Note((*obj)->GetProperty(PR_NT_SECURITY_DESCRIPTOR), w);
      Note(m.Id(), w);
      Note(m.SecondOwner(), w);
      Note(m.TimeLastModified(), w);
      Note(m.TimeCreated(), w);
      Note(m.AccessFlag(), w);
      Note(m.Subject(), w);
      auto attachments = m.Attachments();
      if (!Note(attachments, w)) continue;
      for (auto a : *attachments) {
        if (!Note(a, w)) continue;
        ++w.attachments;
        if (auto obj = (*a)->MapiObject(); Note(obj, w)) Note((*obj)->GetProperty(PR_RECORD_KEY), w);
        Note((*a)->FileName(), w);
        Note((*a)->Size(), w);
        // Every write ends with an fsync: one a walk keeps the test fast.
        if (w.attachments == 1) Note((*a)->WriteToFile(scratch), w);
      }
    }
  }
  auto folders = f.Folders();
  if (!Note(folders, w)) return;
  for (auto sub : *folders)
    if (Note(sub, w)) WalkFolder(**sub, w, scratch, depth + 1);
}

std::optional<WalkResult> WalkFile(const std::string& path, const std::string& scratch, Error& openError) {
  auto store = pst_provider::OpenPstStore(path);
  if (!store) {
    openError = store.error();
    return std::nullopt;
  }
  WalkResult w;
  Note((*store)->Name(), w);
  if (auto size = (*store)->MapiObject(); Note(size, w)) Note((*size)->GetProperty(PR_MESSAGE_SIZE), w);
  auto root = (*store)->RootFolder();
  if (Note(root, w)) WalkFolder(**root, w, scratch, 0);
  return w;
}

std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PstProviderDamage, DamagedFilesGiveErrorsForTheDamagedPartsAndNeverCrash) {
  test::TempDir dir;
  const std::string good = (dir.path() / "good.pst").string();
  {
    auto b = pst::PstBuilder::Create(good);
    ASSERT_TRUE(b.ok());
    auto inbox = (*b)->AddFolder((*b)->ipmSubtree(), "Inbox");
    auto sub = (*b)->AddFolder(*inbox, "Sub");
    for (int i = 0; i < 40; ++i) {
      pst::BuildMessage m;
      m.subject = "message " + std::to_string(i);
      m.senderName = "Ann";
      m.body = std::string(200, 'b');
      m.creationTime = 133486272000000000ull + i;
      if (i % 4 == 0) m.attachments.push_back({"a" + std::to_string(i) + ".bin", std::string(3000, 'd'), "", nullptr});
      ASSERT_TRUE((*b)->AddMessage(i % 2 ? *inbox : *sub, m).ok());
    }
    ASSERT_TRUE((*b)->Finish().ok());
  }
  const std::string scratch = (dir.path() / "attachment.out").string();
  Error openError;
  auto clean = WalkFile(good, scratch, openError);
  ASSERT_TRUE(clean.has_value()) << openError.description;
  EXPECT_TRUE(clean->errors.empty()) << clean->errors.front();
  EXPECT_EQ(clean->messages, 40);
  EXPECT_EQ(clean->attachments, 10);

  const std::string bytes = ReadAll(good);
  const std::string bad = (dir.path() / "bad.pst").string();
  int refused = 0, partly = 0;
  auto check = [&](const std::string& damaged, const std::string& what) {
    SCOPED_TRACE(what);
    { std::ofstream(bad, std::ios::binary | std::ios::trunc) << damaged; }
    Error e;
    // Messages opened ahead on worker threads fail as they fail when opened one by one.
    pst::SetDefaultReadAheadWorkers(3);
    auto ahead = WalkFile(bad, scratch, e);
    pst::SetDefaultReadAheadWorkers(0);
    auto w = WalkFile(bad, scratch, e);
    pst::SetDefaultReadAheadWorkers(-1);
    EXPECT_EQ(ahead.has_value(), w.has_value());
    if (ahead && w) {
      EXPECT_EQ(ahead->errors, w->errors);
      EXPECT_EQ(*ahead, *w);
    }
    if (!w) {
      ++refused;
      EXPECT_FALSE(e.description.empty());
      return;
    }
    if (!w->errors.empty()) ++partly;
    for (const auto& text : w->errors) EXPECT_FALSE(text.empty());
    EXPECT_LE(w->messages, clean->messages);
  };
  // Eight bytes overwritten at offsets spread over the whole file.
  const size_t step = bytes.size() / 160;
  for (size_t at = 0; at + 8 <= bytes.size(); at += step) {
    std::string damaged = bytes;
    for (size_t i = 0; i < 8; ++i) damaged[at + i] = static_cast<char>(damaged[at + i] ^ 0xA5);
    check(damaged, "flipped at " + std::to_string(at));
  }
  for (size_t keep : {size_t{0}, size_t{100}, size_t{600}, bytes.size() / 3, bytes.size() / 2, bytes.size() - 1})
    check(bytes.substr(0, keep), "cut at " + std::to_string(keep));
  // The damage was seen: some files are refused, some read in part.
  EXPECT_GT(refused, 0);
  EXPECT_GT(partly, 0);
}

// A folder whose subfolder lists the folder above it again (a damaged
// hierarchy table): the tree shown stops there, so no walk goes round.
TEST(PstProviderDamage, AFolderListedBelowItsOwnSubfolderIsLeftOut) {
  test::TempDir dir;
  const std::string path = (dir.path() / "loop.pst").string();
  pst::Nid a = 0, b = 0, c = 0;
  {
    auto builder = pst::PstBuilder::Create(path, pst::BuildOptions{"Loop", 0});  // no encoding: rows as written
    ASSERT_TRUE(builder.ok());
    a = *(*builder)->AddFolder((*builder)->ipmSubtree(), "A");
    b = *(*builder)->AddFolder(a, "B");
    c = *(*builder)->AddFolder(b, "C");
    ASSERT_TRUE((*builder)->Finish().ok());
  }
  // Make B's hierarchy table name A where it named C.
  uint64_t at = 0;
  uint16_t cb = 0;
  {
    auto file = pst::PstFile::Open(path);
    ASSERT_TRUE(file.ok());
    auto node = (*file)->ndb().GetNode(pst::WithType(b, pst::kNidTypeHierarchyTable));
    ASSERT_TRUE(node.ok());
    auto block = (*file)->ndb().FindBlock(node->bidData);
    ASSERT_TRUE(block.ok());
    at = block->ib;
    cb = block->cb;
  }
  std::string bytes = ReadAll(path);
  ASSERT_LE(at + cb + sizeof(pst::disk::BlockTrailerUnicode), bytes.size());
  int replaced = 0;
  for (size_t i = at; i + 4 <= at + cb; ++i) {
    if (std::memcmp(bytes.data() + i, &c, 4) != 0) continue;
    std::memcpy(bytes.data() + i, &a, 4);
    ++replaced;
  }
  ASSERT_GT(replaced, 0);
  const size_t trailer = at + ((cb + sizeof(pst::disk::BlockTrailerUnicode) + 63) / 64) * 64 -
                         sizeof(pst::disk::BlockTrailerUnicode);
  uint32_t crc = pst::ComputeCrc(bytes.data() + at, cb);
  std::memcpy(bytes.data() + trailer + offsetof(pst::disk::BlockTrailerUnicode, dwCRC), &crc, 4);
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }

  auto store = pst_provider::OpenPstStore(path);
  ASSERT_TRUE(store.ok()) << store.error().description;
  {
    // The damage took: the engine itself lists A below B.
    auto file = pst::PstFile::Open(path);
    ASSERT_TRUE(file.ok());
    std::vector<pst::Nid> below;
    ASSERT_TRUE((*file)->ForEachSubfolder(b, [&](const pst::FolderInfo& f) { below.push_back(f.nid); return true; }).ok());
    ASSERT_EQ(below, std::vector<pst::Nid>{a});
  }
  WalkResult w;
  WalkFolder(**(*store)->RootFolder(), w, (dir.path() / "x").string(), 0);
  EXPECT_TRUE(w.errors.empty()) << w.errors.front();
  // Top, Deleted Items, A and B; A is not shown again below B.
  EXPECT_EQ(w.folders, 4);
}

}  // namespace
