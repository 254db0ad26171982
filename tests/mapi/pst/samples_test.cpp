// Real Outlook files, read in place: our folder tree, items and attachments
// against what pffexport reports for the same file.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/mapi/pst/pst_test_support.h"
#include "tests/needs.h"

namespace vnex::pst::testing {
namespace {

namespace fs = std::filesystem;

// A sample's file name with the format and encoding its header must report: crypt 1 is the permute
// encoding, 2 the cyclic one.
struct Sample {
  const char* file;
  bool unicode;
  uint8_t crypt;
};

// Each entry becomes a test named after the part of its file name before the first dot, so that
// part must stay unique once its other characters are turned into underscores.
const Sample kSamples[] = {
    {"emk__pstsdk__sample1.pst", true, 1},
    {"simiden__pst2john__97_outlook_pass12345.pst", false, 1},
    {"simiden__pst2john__2003_high-encryption_quickquick.pst", true, 2},
    {"hughbe__PstReader__backup_with_rules.pst", true, 1},
    {"hughbe__PstReader__Outlook98Backup.pst", false, 1},
};

std::string SamplePath(const char* name) { return std::string(VNEX_PST_SAMPLES) + "/" + name; }

// The plain tests below share this name without using the fixture. They do not clash, because the
// instantiated suite is registered with the prefix "Outlook/".
class SampleTest : public ::testing::TestWithParam<Sample> {};

TEST_P(SampleTest, AgreesWithPffexport) {
  const Sample& s = GetParam();
  std::string path = SamplePath(s.file);
  VNEX_NEED(fs::exists(path), "the sample folder " << VNEX_PST_SAMPLES << " is absent");
  VNEX_NEED(ToolAvailable("pffexport"), "pffexport (pff-tools) is not installed");

  auto file = PstFile::Open(path);
  ASSERT_TRUE(file.ok()) << file.error().description;
  EXPECT_EQ((*file)->store().unicode, s.unicode);
  EXPECT_EQ((*file)->store().cryptMethod, s.crypt);
  EXPECT_NE((*file)->store().ipmSubtree, 0u);
  StoreView ours = Walk(**file);
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(ours.errors.empty()) << ours.errors.front();

  OracleView theirs = RunPffexport(path);
  ASSERT_TRUE(theirs.opened) << theirs.output;
  // Without this, a log that yielded no folders would match an empty walk of ours and prove
  // nothing.
  ASSERT_FALSE(theirs.folders.empty());

  // The same folders, by node id and name.
  std::map<Nid, std::string> folders;
  // Keyed by node id, the comparison ignores the order of the walk but fails on a folder missing
  // from either side or on a differing name.
  for (const auto& f : ours.folders) folders[f.nid] = f.name;
  EXPECT_EQ(folders, theirs.folders);

  // Every item pffexport exported is one of ours, and it skipped the rest.
  std::set<Nid> items;
  for (const auto& m : ours.messages) items.insert(m.nid);
  // A set drops repeated ids, so a smaller size than the list's means that a message was listed
  // more than once.
  EXPECT_EQ(items.size(), ours.messages.size()) << "a message listed twice";
  for (Nid n : theirs.items) EXPECT_TRUE(items.count(n)) << "item " << n << " is missing";
  // Together with the loop above this accounts for every message: if we list 10 and pffexport
  // exported 8 of them, it must have reported 2 as skipped.
  EXPECT_EQ(items.size(), theirs.items.size() + theirs.skippedItems);

  EXPECT_EQ(ours.attachments, theirs.attachments);
  EXPECT_EQ(ours.embeddedMessages, theirs.embeddedItems);
}

INSTANTIATE_TEST_SUITE_P(Outlook, SampleTest, ::testing::ValuesIn(kSamples),
                         [](const auto& info) { return SampleTestName(info.param.file); });

TEST(SampleTest, RejectsAFileThatIsNotAPst) {
  std::string path = SamplePath("hughbe__PstReader__albert_meyers_000.pst");
  VNEX_NEED(fs::exists(path), "the sample folder " << VNEX_PST_SAMPLES << " is absent");
  auto file = PstFile::Open(path);
  ASSERT_FALSE(file.ok());
  // The prefix is longer than the usual "PST: " so that a file of another kind is told apart from
  // a damaged PST.
  EXPECT_EQ(file.error().description.rfind("PST: not a PST file", 0), 0u) << file.error().description;
}

TEST(SampleTest, AFolderSecurityDescriptorAsOutlookStoresIt) {
  std::string path = SamplePath("hughbe__PstReader__backup_with_rules.pst");
  VNEX_NEED(fs::exists(path), "the sample folder " << VNEX_PST_SAMPLES << " is absent");
  auto file = PstFile::Open(path);
  ASSERT_TRUE(file.ok()) << file.error().description;
  StoreView v = Walk(**file);
  int found = 0;
  for (const auto& f : v.folders) {
    auto info = (*file)->Folder(f.nid);
    ASSERT_TRUE(info.ok()) << info.error().description;
    // Folders without a descriptor are passed over, so the count checked after the loop is what
    // proves that the comparison ran at all.
    if (info->securityDescriptor.empty()) continue;
    ++found;
    auto stored = (*file)->GetProperty(f.nid, tags::PR_NT_SECURITY_DESCRIPTOR);
    ASSERT_TRUE(stored.ok() && stored->has_value());
    // The stored value: an 8-byte header, then a self-relative descriptor
    // (revision 1, control with SE_SELF_RELATIVE).
    EXPECT_EQ((*stored)->bytes.substr(0, 2), std::string("\x08\x00", 2));
    // The first two bytes give the header's length, 8 in little-endian order, which is why the
    // descriptor proper starts at offset 8.
    EXPECT_EQ(info->securityDescriptor, (*stored)->bytes.substr(8));
    EXPECT_EQ(info->securityDescriptor[0], '\x01');
    // The control word fills bytes 2 and 3, low byte first. SE_SELF_RELATIVE is 0x8000, so it
    // shows as bit 0x80 of byte 3.
    EXPECT_TRUE(static_cast<uint8_t>(info->securityDescriptor[3]) & 0x80);
  }
  EXPECT_EQ(found, 1);
}

TEST(SampleTest, ReadsTheStoreAndAMessageOfSample1) {
  std::string path = SamplePath("emk__pstsdk__sample1.pst");
  VNEX_NEED(fs::exists(path), "the sample folder " << VNEX_PST_SAMPLES << " is absent");
  auto file = PstFile::Open(path);
  ASSERT_TRUE(file.ok()) << file.error().description;
  EXPECT_EQ((*file)->store().recordKey.size(), 16u);
  auto top = (*file)->Folder((*file)->store().ipmSubtree);
  ASSERT_TRUE(top.ok()) << top.error().description;
  EXPECT_EQ(top->name, "Top of Outlook data file");
  // The one message: its table row, then its attachment streamed whole.
  StoreView v = Walk(**file);
  ASSERT_EQ(v.messages.size(), 1u);
  auto msg = (*file)->OpenMessage(v.messages[0].nid);
  ASSERT_TRUE(msg.ok());
  std::vector<AttachmentRow> rows;
  ASSERT_TRUE(msg->ForEachAttachment([&](const AttachmentRow& r) { rows.push_back(r); return true; }).ok());
  ASSERT_EQ(rows.size(), 1u);
  auto att = msg->OpenAttachment(rows[0].nid);
  ASSERT_TRUE(att.ok());
  auto name = att->FileName();
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "leah_thumper.jpg");
  auto size = att->DataSize();
  ASSERT_TRUE(size.ok());
  std::string data;
  // The data comes in pieces that are joined here, so the next check compares the announced size
  // with what was really delivered.
  ASSERT_TRUE(att->ReadData([&](std::string_view b) -> Result<void> { data.append(b); return Ok(); }).ok());
  EXPECT_EQ(data.size(), *size);
  EXPECT_EQ(data.substr(0, 3), std::string("\xFF\xD8\xFF", 3));  // a JPEG
  // The named-property map resolves the ids above 0x8000 the message uses.
  auto names = (*file)->Names();
  ASSERT_TRUE(names.ok()) << names.error().description;
  EXPECT_GT((*names)->size(), 0u);
  int named = 0;
  for (const auto& e : msg->properties().entries()) {
    // Ids below 0x8000 have fixed meanings and need no entry in the name map.
    if (e.id < 0x8000) continue;
    auto n = (*names)->Lookup(e.id);
    ASSERT_TRUE(n.ok()) << n.error().description;
    EXPECT_TRUE(n->has_value()) << "no name for " << e.id;
    ++named;
  }
  // Makes sure the loop met at least one named property; otherwise it would pass without a single
  // lookup.
  EXPECT_GT(named, 0);
  // Its categories: a multi-valued string property under a string name.
  auto cats = msg->Get(tags::PropTag(0x8012, tags::PT_UNICODE | tags::MV_FLAG));
  // Ids from 0x8000 up are assigned by each store for itself, so 0x8012 means this property in
  // this sample alone. The lookup of its name further down confirms it.
  ASSERT_TRUE(cats.ok()) << cats.error().description;
  ASSERT_TRUE(cats->has_value());
  std::vector<std::string> values;
  for (const auto& c : (*cats)->values) values.push_back(c.bytes);
  // The vectors are compared in order, so the values must come back in the sequence in which they
  // are stored.
  EXPECT_EQ(values, (std::vector<std::string>{"Green Category", "Blue Category"}));
  auto keywords = (*names)->Lookup(0x8012);
  ASSERT_TRUE(keywords.ok() && keywords->has_value());
  EXPECT_TRUE((*keywords)->isString);
  EXPECT_EQ((*keywords)->name, "Keywords");
}

}  // namespace
}  // namespace vnex::pst::testing
