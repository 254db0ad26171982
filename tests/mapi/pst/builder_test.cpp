// Files written by the builder, read back by our reader, pffexport and readpst.
#include <gtest/gtest.h>

#include "mapi/pst/builder/sample_pst.h"
#include "mapi/pst/ndb/data_tree.h"
#include "tests/mapi/pst/pst_test_support.h"
#include "tests/needs.h"

namespace vnex::pst::testing {
namespace {

// Builds PST files with PstBuilder, reopens them with PstFile and compares what comes back with
// the inputs, and where the external tools are installed, with their view too. MakeMessage is a
// pure function of its arguments, so a test can rebuild the expected message from its number
// instead of storing it. BuildFixture writes a folder tree of such messages and tallies what it
// wrote in a Fixture; the tests walk the file and match those tallies. The file can be read only
// after Finish has succeeded. Byte strings such as this one pass an explicit length, because they
// hold zero bytes that would end a plain C string.
const std::string kSd("\x01\x00\x04\x80\x14\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                      "\x01\x01\x00\x00\x00\x00\x00\x05\x12\x00\x00\x00", 32);

// A message whose i decides its body length, flags and attachments.
BuildMessage MakeMessage(int i, size_t bigAttachment = 0) {
  // The divisors differ so that features mix: message 0 gets a descriptor and three attachments,
  // message 1 only the read flag, message 105 three attachments and no descriptor. Changing a
  // divisor changes the fixed counts that tests expect, such as 60 unread.
  BuildMessage m;
  m.subject = "Quarterly report " + std::to_string(i) + " \xC3\xA9t\xC3\xA9";  // UTF-8 "été"
  m.senderName = "Alice Example";
  m.senderEmail = "alice@example.com";
  m.recipients = {{"Bob Example", "bob@example.com", 1}, {"Carol", "carol@example.com", 2}};
  m.body = std::string(static_cast<size_t>(i) * 700, 'b') + "end";  // past one heap item from i = 6
  // The four times have different offsets, so a reader that swaps two properties is caught.
  m.submitTime = Filetime(static_cast<uint32_t>(i) * 60);
  m.deliveryTime = Filetime(static_cast<uint32_t>(i) * 60 + 5);
  m.creationTime = Filetime(static_cast<uint32_t>(i) * 60 + 7);
  m.modificationTime = Filetime(static_cast<uint32_t>(i) * 60 + 9);
  m.flags = i % 2 ? tags::MSGFLAG_READ : 0;
  if (i % 4 == 0) m.securityDescriptor = kSd;
  if (i % 3 == 0) m.attachments.push_back({"notes-" + std::to_string(i) + ".txt", std::string(100 + i, 'n'), "text/plain"});
  // At 9000 bytes and up this needs more than one data block, since a Unicode PST block holds at
  // most 8176 bytes, while the text attachment above fits in one.
  if (i % 5 == 0) m.attachments.push_back({"data-" + std::to_string(i) + ".bin", std::string(9000 + i, '\x07'), ""});
  if (bigAttachment) m.attachments.push_back({"big.bin", std::string(bigAttachment, '\x42'), ""});
  if (i % 7 == 0) {
    // A forwarded message with an attachment of its own.
    auto inner = std::make_shared<BuildMessage>();
    // The inner message gets exactly one plain attachment and no further nesting; BuildFixture's
    // tally and the check for a single inner attachment rely on that.
    inner->subject = "Forwarded " + std::to_string(i);
    inner->senderName = "Dave";
    inner->body = "inner body";
    inner->attachments.push_back({"inner.txt", "inner data", "text/plain"});
    m.attachments.push_back({"Forwarded.msg", "", "", inner});
  }
  return m;
}

// What was written, counted from the inputs and not from the file, so that it can serve as the
// expected side.
struct Fixture {
  std::string path;
  // Keyed by name, which works because the fixture's folder names are unique. A folder without
  // messages, such as Archive, has no key here.
  std::map<std::string, int> messagesByFolder;
  int attachments = 0;  // at any depth
  int embedded = 0;
  uint64_t attachmentBytes = 0;
};

// Inbox (many messages: its contents table leaves the heap), Inbox/Projects,
// Inbox/Projects/2024 (nested), Archive (empty).
Fixture BuildFixture(const std::string& dir, uint8_t crypt, int inboxMessages, size_t bigAttachment = 0) {
  Fixture f;
  f.path = dir + "/fixture-" + std::to_string(crypt) + ".pst";
  auto b = PstBuilder::Create(f.path, BuildOptions{"Fixture Store", crypt});
  // ASSERT_ macros return without a value, so they can't be used in a function that returns a
  // Fixture.
  EXPECT_TRUE(b.ok());
  BuildFolderProps props;
  props.creationTime = Filetime(1);
  props.modificationTime = Filetime(2);
  props.securityDescriptor = kSd;
  // Only Inbox gets explicit properties; the first test reads these same times and descriptor
  // back.
  Nid inbox = *(*b)->AddFolder((*b)->ipmSubtree(), "Inbox", props);
  Nid projects = *(*b)->AddFolder(inbox, "Projects");
  Nid year = *(*b)->AddFolder(projects, "2024");
  (void)*(*b)->AddFolder((*b)->ipmSubtree(), "Archive");
  // Adds a message and its tallies together, so the two can't drift apart. An embedded message
  // counts as an attachment itself, and its own attachments are added on top. Message 0 adds 3 + 1
  // = 4 attachments, 1 embedded message and 100 + 9000 + 0 + 10 = 9110 bytes. It looks one level
  // down, as deep as MakeMessage nests.
  auto add = [&](Nid folder, const std::string& name, const BuildMessage& m) {
    auto r = (*b)->AddMessage(folder, m);
    EXPECT_TRUE(r.ok()) << r.error().description;
    ++f.messagesByFolder[name];
    f.attachments += static_cast<int>(m.attachments.size());
    for (const auto& a : m.attachments) {
      f.attachmentBytes += a.data.size();
      if (a.embedded) {
        ++f.embedded;
        f.attachments += static_cast<int>(a.embedded->attachments.size());
        for (const auto& ia : a.embedded->attachments) f.attachmentBytes += ia.data.size();
      }
    }
  };
  // Adding in rising order matters: a test matches row i of the Inbox table with MakeMessage(i).
  for (int i = 0; i < inboxMessages; ++i) add(inbox, "Inbox", MakeMessage(i));
  // Numbers 100 to 106 include 105, so a nested folder gets an embedded message too.
  for (int i = 0; i < 7; ++i) add(projects, "Projects", MakeMessage(100 + i));
  // Message 1000 has a body of 700003 bytes and a 10000-byte attachment, even when bigAttachment
  // is 0.
  add(year, "2024", MakeMessage(1000, bigAttachment));
  auto r = (*b)->Finish();
  EXPECT_TRUE(r.ok()) << r.error().description;
  return f;
}

// The parameter is the crypt method passed to the builder, which the reader must report back.
class BuilderTest : public ::testing::TestWithParam<uint8_t> {};

TEST_P(BuilderTest, OurReaderReadsBackEverything) {
  TempDir dir;
  Fixture f = BuildFixture(dir.path(), GetParam(), 120);
  auto file = PstFile::Open(f.path);
  ASSERT_TRUE(file.ok()) << file.error().description;
  EXPECT_TRUE((*file)->store().unicode);
  EXPECT_EQ((*file)->store().cryptMethod, GetParam());
  EXPECT_EQ((*file)->store().displayName, "Fixture Store");
  StoreView v = Walk(**file);
  // The streamed part is evaluated only when the assertion fails, so front() isn't called on an
  // empty list.
  ASSERT_TRUE(v.errors.empty()) << v.errors.front();

  std::map<Nid, std::string> names;
  std::map<std::string, int> counts;
  for (const auto& fo : v.folders) names[fo.nid] = fo.name;
  // A message in a folder the walk didn't report would be counted under an empty name, and the
  // comparison below would then fail.
  for (const auto& m : v.messages) ++counts[names[m.folder]];
  EXPECT_EQ(counts, f.messagesByFolder);
  EXPECT_EQ(v.attachments, static_cast<uint64_t>(f.attachments));
  EXPECT_EQ(v.embeddedMessages, static_cast<uint64_t>(f.embedded));
  // Guards the test's premise: with no embedded messages the equality above would hold trivially.
  EXPECT_GT(f.embedded, 0);
  EXPECT_EQ(v.attachmentBytes, f.attachmentBytes);
  std::vector<std::string> tree;
  // The root folder isn't among the walked folders, so its direct children get an empty parent
  // name, as in "/Search Root".
  for (const auto& fo : v.folders) tree.push_back((names.count(fo.parent) ? names[fo.parent] : "") + "/" + fo.name);
  // Sorting makes the comparison independent of the order of the walk; the expected list must stay
  // in byte order.
  std::sort(tree.begin(), tree.end());
  EXPECT_EQ(tree, (std::vector<std::string>{"/Search Root", "/Top of Personal Folders", "Inbox/Projects",
                                            "Projects/2024", "Top of Personal Folders/Archive",
                                            "Top of Personal Folders/Deleted Items", "Top of Personal Folders/Inbox"}));
  for (const auto& fo : v.folders) {
    if (fo.name == "Inbox") {
      EXPECT_EQ(fo.contentCount, 120u);
      auto info = (*file)->Folder(fo.nid);
      ASSERT_TRUE(info.ok()) << info.error().description;
      EXPECT_EQ(info->creationTime, Filetime(1));
      EXPECT_EQ(info->modificationTime, Filetime(2));
      EXPECT_EQ(info->securityDescriptor, kSd);
      EXPECT_TRUE(info->hasSubfolders);
      // Even numbers lack the read flag: 0, 2, ... 118 make 60 of the 120.
      EXPECT_EQ(info->unreadCount, 60u);
    }
  }
}

TEST_P(BuilderTest, TablesHoldWhatAScanNeedsAndContextsTheRest) {
  TempDir dir;
  Fixture f = BuildFixture(dir.path(), GetParam(), 12);
  auto file = PstFile::Open(f.path);
  ASSERT_TRUE(file.ok()) << file.error().description;
  StoreView v = Walk(**file);
  Nid inbox = 0;
  for (const auto& fo : v.folders)
    if (fo.name == "Inbox") inbox = fo.nid;
  std::vector<MessageRow> rows;
  ASSERT_TRUE((*file)->ForEachMessage(inbox, [&](const MessageRow& r) { rows.push_back(r); return true; }).ok());
  ASSERT_EQ(rows.size(), 12u);
  for (size_t i = 0; i < rows.size(); ++i) {
    const MessageRow& r = rows[i];
    // Rows come back in the order they were added, so the row index is also the message number.
    BuildMessage want = MakeMessage(static_cast<int>(i));
    EXPECT_EQ(r.subject, want.subject);
    EXPECT_EQ(r.senderName, "Alice Example");
    EXPECT_EQ(r.messageClass, "IPM.Note");
    EXPECT_EQ(r.submitTime, want.submitTime);
    EXPECT_EQ(r.deliveryTime, want.deliveryTime);
    EXPECT_EQ(r.creationTime, want.creationTime);
    EXPECT_EQ(r.modificationTime, want.modificationTime);
    // Only the read bit is compared, as it is the only one MakeMessage decides.
    EXPECT_EQ(r.flags & tags::MSGFLAG_READ, want.flags & tags::MSGFLAG_READ);
    EXPECT_EQ(r.hasAttachments(), !want.attachments.empty());
    ASSERT_TRUE(r.size.has_value());
    // Each body character here is ASCII and takes two bytes: message 3 has 2103 of them, so its
    // size must exceed 4206.
    EXPECT_GT(*r.size, want.body.size() * 2);  // the body is stored as UTF-16

    auto msg = (*file)->OpenMessage(r.nid);
    ASSERT_TRUE(msg.ok()) << msg.error().description;
    auto body = msg->Get(tags::PR_BODY);
    ASSERT_TRUE(body.ok()) << body.error().description;
    // Get answers on two levels: an error if reading fails, and an empty optional if the message
    // lacks the property.
    ASSERT_TRUE(body->has_value());
    EXPECT_EQ((*body)->bytes, want.body);
    // Stored as Outlook stores it, with its header; handed out without.
    auto stored = msg->Get(tags::PR_NT_SECURITY_DESCRIPTOR);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->has_value(), !want.securityDescriptor.empty());
    // Present for messages 0, 4 and 8: an 8-byte header before the 32 bytes of kSd, 40 in all.
    if (*stored) {
      EXPECT_EQ((*stored)->bytes, std::string("\x08\x00\x03\x00\x00\x00\x00\x00", 8) + kSd);
    }
    auto sd = msg->SecurityDescriptor();
    ASSERT_TRUE(sd.ok());
    // A message without a descriptor yields an empty string and not an error, which equals the
    // unset field.
    EXPECT_EQ(*sd, want.securityDescriptor);
    std::vector<std::pair<std::string, uint32_t>> recips;
    ASSERT_TRUE(msg->ForEachRecipient([&](const std::string& n, uint32_t t) { recips.emplace_back(n, t); return true; }).ok());
    EXPECT_EQ(recips, (std::vector<std::pair<std::string, uint32_t>>{{"Bob Example", 1}, {"Carol", 2}}));

    std::vector<AttachmentRow> atts;
    ASSERT_TRUE(msg->ForEachAttachment([&](const AttachmentRow& a) { atts.push_back(a); return true; }).ok());
    ASSERT_EQ(atts.size(), want.attachments.size());
    for (size_t k = 0; k < atts.size(); ++k) {
      EXPECT_EQ(atts[k].filename, want.attachments[k].filename);
      auto a = msg->OpenAttachment(atts[k].nid);
      ASSERT_TRUE(a.ok()) << a.error().description;
      EXPECT_EQ(*a->FileName(), want.attachments[k].filename);
      if (want.attachments[k].embedded) {
        EXPECT_EQ(atts[k].method, tags::ATTACH_EMBEDDED_MSG);
        ASSERT_TRUE(a->isEmbeddedMessage());
        // The embedded message is opened through the message that holds the attachment, not
        // through the file.
        auto inner = msg->OpenEmbedded(*a);
        ASSERT_TRUE(inner.ok()) << inner.error().description;
        auto subject = inner->Get(tags::PR_SUBJECT);
        ASSERT_TRUE(subject.ok() && subject->has_value());
        EXPECT_EQ((*subject)->bytes, want.attachments[k].embedded->subject);
        std::vector<AttachmentRow> innerAtts;
        ASSERT_TRUE(inner->ForEachAttachment([&](const AttachmentRow& r) { innerAtts.push_back(r); return true; }).ok());
        ASSERT_EQ(innerAtts.size(), 1u);
        EXPECT_EQ(innerAtts[0].filename, "inner.txt");
        // An embedded message has no data bytes of its own, so the by-value checks below don't
        // apply.
        continue;
      }
      EXPECT_EQ(atts[k].size, want.attachments[k].data.size());
      EXPECT_EQ(atts[k].method, tags::ATTACH_BY_VALUE);
      auto key = a->Get(tags::PR_RECORD_KEY);
      ASSERT_TRUE(key.ok() && key->has_value());
      EXPECT_EQ((*key)->bytes.size(), 16u);
      std::string data;
      // The data may arrive in several pieces, so they are appended before comparing.
      ASSERT_TRUE(a->ReadData([&](std::string_view b) -> Result<void> { data.append(b); return Ok(); }).ok());
      EXPECT_EQ(data, want.attachments[k].data);
    }
  }
}

TEST_P(BuilderTest, PffexportAndReadpstReadTheFile) {
  VNEX_NEED(ToolAvailable("pffexport") && ToolAvailable("readpst") && ToolAvailable("lspst"),
            "pff-tools or pst-utils are not installed");
  TempDir dir;
  Fixture f = BuildFixture(dir.path(), GetParam(), 40);
  auto file = PstFile::Open(f.path);
  ASSERT_TRUE(file.ok());
  StoreView v = Walk(**file);
  OracleView o = RunPffexport(f.path);
  ASSERT_TRUE(o.opened) << o.output;
  std::map<Nid, std::string> folders;
  for (const auto& fo : v.folders) folders[fo.nid] = fo.name;
  EXPECT_EQ(folders, o.folders);
  // A set, because the two readers may list messages in different orders.
  std::set<Nid> items;
  for (const auto& m : v.messages) items.insert(m.nid);
  EXPECT_EQ(items, o.items);
  EXPECT_EQ(o.skippedItems, 0u);
  EXPECT_EQ(o.embeddedItems, static_cast<uint64_t>(f.embedded));
  EXPECT_EQ(o.attachments, static_cast<uint64_t>(f.attachments));
  int total = 0;
  // Top-level messages only: 40 + 7 + 1 = 48. Both tools are expected to leave the embedded ones
  // out of their counts.
  for (auto& [name, n] : f.messagesByFolder) total += n;
  EXPECT_EQ(LspstEmailCount(f.path), total);
  EXPECT_EQ(ReadpstMessageCount(f.path), total);
}

// Runs each BuilderTest case once per crypt method; the generator puts a readable name in place of
// the index in the test's name.
INSTANTIATE_TEST_SUITE_P(Encodings, BuilderTest, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return std::string(info.param == 0 ? "None" : info.param == 1 ? "Permute" : "Cyclic"); });

TEST(BuilderLargeTest, AnAttachmentOfManyBlocksStreamsBack) {
  // 9 MB: more data blocks than one XBLOCK holds, so an XXBLOCK tree.
  TempDir dir;
  // 9437184 bytes make 1155 blocks of 8176 bytes, and one XBLOCK lists at most 1021.
  const size_t big = 9u << 20;
  Fixture f = BuildFixture(dir.path(), 1, 2, big);
  auto file = PstFile::Open(f.path, NdbOptions{size_t{1} << 20});
  ASSERT_TRUE(file.ok());
  StoreView v = Walk(**file);
  ASSERT_TRUE(v.errors.empty()) << v.errors.front();
  // Makes sure the big attachment really went into the tally; the equality below would also hold
  // without it.
  EXPECT_GT(f.attachmentBytes, big);
  EXPECT_EQ(v.attachmentBytes, f.attachmentBytes);
}

TEST(BuilderLargeTest, TheSampleFileReadsAlikeEverywhere) {
  VNEX_NEED(ToolAvailable("pffexport"), "pffexport (pff-tools) is not installed");
  TempDir dir;
  std::string path = dir.path() + "/sample.pst";
  ASSERT_TRUE(WriteSamplePst(path, SampleOptions{60, 7}).ok());
  auto file = PstFile::Open(path);
  ASSERT_TRUE(file.ok()) << file.error().description;
  StoreView v = Walk(**file);
  ASSERT_TRUE(v.errors.empty()) << v.errors.front();
  EXPECT_EQ(v.messages.size(), 60u);
  // No Fixture records what the sample holds, so beyond the message count the expected values come
  // from pffexport.
  OracleView o = RunPffexport(path);
  ASSERT_TRUE(o.opened) << o.output;
  std::map<Nid, std::string> folders;
  for (const auto& f : v.folders) folders[f.nid] = f.name;
  EXPECT_EQ(folders, o.folders);
  EXPECT_EQ(v.messages.size(), o.items.size());
  EXPECT_EQ(v.attachments, o.attachments);
  EXPECT_EQ(v.embeddedMessages, o.embeddedItems);
}

TEST(BuilderLargeTest, AContentsTableWhoseHeapPassesEightBlocks) {
  // The ninth block of a heap starts with a longer header; 700 rows of
  // subjects and senders take about twelve.
  TempDir dir;
  std::string path = dir.path() + "/many.pst";
  auto b = PstBuilder::Create(path);
  ASSERT_TRUE(b.ok());
  Nid folder = *(*b)->AddFolder((*b)->ipmSubtree(), "Many");
  for (int i = 0; i < 700; ++i) {
    BuildMessage m;
    m.subject = "Subject number " + std::to_string(i);
    m.senderName = "Sender number " + std::to_string(i);
    ASSERT_TRUE((*b)->AddMessage(folder, m).ok());
  }
  ASSERT_TRUE((*b)->Finish().ok());
  auto file = PstFile::Open(path);
  ASSERT_TRUE(file.ok()) << file.error().description;
  int i = 0;
  auto r = (*file)->ForEachMessage(folder, [&](const MessageRow& row) {
    EXPECT_EQ(row.subject, "Subject number " + std::to_string(i));
    EXPECT_EQ(row.senderName, "Sender number " + std::to_string(i));
    ++i;
    return true;
  });
  ASSERT_TRUE(r.ok()) << r.error().description;
  // Catches an iteration that ends early without an error, which the checks per row would miss.
  EXPECT_EQ(i, 700);
  // The contents table has the folder's own node id with another type; its data tree is the heap
  // that holds the rows' strings.
  auto node = (*file)->ndb().GetNode(WithType(folder, kNidTypeContentsTable));
  ASSERT_TRUE(node.ok());
  auto heap = DataTree::Open((*file)->ndb(), node->bidData);
  ASSERT_TRUE(heap.ok());
  // Proves that the heap really reached a ninth block; if rows became smaller, the test would
  // otherwise pass without covering it.
  EXPECT_GT(heap->blockCount(), 8u);
  // Asked for only here, so that the checks with our own reader run even where the tools are
  // absent.
  VNEX_NEED(ToolAvailable("pffexport") && ToolAvailable("lspst"), "pff-tools or pst-utils are not installed");
  EXPECT_EQ(RunPffexport(path).items.size(), 700u);
  EXPECT_EQ(LspstEmailCount(path), 700);
}

TEST(BuilderLargeTest, RejectsMisuse) {
  TempDir dir;
  auto b = PstBuilder::Create(dir.path() + "/x.pst");
  ASSERT_TRUE(b.ok());
  // A parent id that the builder never gave out is refused.
  EXPECT_FALSE((*b)->AddFolder(0x12345, "Nowhere").ok());
  EXPECT_FALSE((*b)->AddMessage(kNidRootFolder, BuildMessage{}).ok());
  // The refused calls above must leave the builder usable; finishing works once, and a second call
  // is an error.
  ASSERT_TRUE((*b)->Finish().ok());
  EXPECT_FALSE((*b)->Finish().ok());
  EXPECT_FALSE(PstBuilder::Create(dir.path() + "/no/such/dir/x.pst").ok());
}

}  // namespace
}  // namespace vnex::pst::testing
