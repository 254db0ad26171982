// The journal of vnex archive and the names it gives archived files.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "client/cli/archive_journal.h"

namespace vnex::cli {
namespace {

namespace fs = std::filesystem;

struct NameCase {
  std::string in, out;
};

TEST(ArchiveNames, ComponentsCannotLeaveTheFolderOrHideOrBreakTheName) {
  const std::string e = "\xC3\xA9";  // é
  std::string longE;
  for (int i = 0; i < 300; ++i) longE += e;
  std::string cutInside = std::string(199, 'a') + e + "x";
  const NameCase cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "_._.._etc_passwd"},
      {"/etc/passwd", "_etc_passwd"},
      {"", "_"},
      {".", "_"},
      {"..", "_"},
      {".profile", "_profile"},
      {"-rf", "_rf"},
      {std::string("a\0b", 3), "a_b"},
      {"Urgent: password expiry.eml", "Urgent_ password expiry.eml"},
      {"C:\\Windows\\x", "C__Windows_x"},
      {"a|b<c>d?e*f\"g", "a_b_c_d_e_f_g"},
      {"tab\there\x7f", "tab_here_"},
      {"name. . ", "name"},
      {"R\xC3\xA9sum\xC3\xA9.docx", "R\xC3\xA9sum\xC3\xA9.docx"},
      {"\xE4\xBC\x9A\xE8\xAE\xAE.txt", "\xE4\xBC\x9A\xE8\xAE\xAE.txt"},
      {"\xFF\xFE" "ab", "__ab"},
      {"\xC0\xAF", "__"},          // an overlong "/"
      {"\xED\xA0\x80", "___"},     // a surrogate
      {longE, longE.substr(0, 200)},
      {std::string(201, 'a'), std::string(200, 'a')},
      {cutInside, std::string(199, 'a')},  // not in the middle of a character
  };
  for (const auto& c : cases) EXPECT_EQ(SafeComponent(c.in), c.out) << c.in;
}

TEST(ArchiveNames, FolderPathsAndNumbering) {
  const NameCase folders[] = {
      {"ex:\\\\S1\\Mailboxes\\jdoe\\Top of Information Store\\Inbox\\", "S1/Mailboxes/jdoe/Top of Information Store/Inbox"},
      {"a.pst\\Inbox\\Project Alpha\\", "a.pst/Inbox/Project Alpha"},
      {"..\\..\\etc\\", "_/_/etc"},
      {"x\\ex:\\", "x/ex_"},
      {"a/b\\c", "a_b/c"},
      {"R&D\\\xC3\x89t\xC3\xA9 2025\\", "R&D/\xC3\x89t\xC3\xA9 2025"},
  };
  for (const auto& c : folders) EXPECT_EQ(SafeFolderPath(c.in).string(), c.out) << c.in;

  const std::tuple<std::string, int, std::string> numbered[] = {
      {"a.pdf", 1, "a.pdf"},       {"a.pdf", 2, "a (2).pdf"},   {"README", 3, "README (3)"},
      {"_profile", 2, "_profile (2)"}, {"x.tar.gz", 2, "x.tar (2).gz"},
  };
  for (const auto& [name, n, out] : numbered) EXPECT_EQ(NumberedName(name, n), out) << name << " " << n;
}

const std::string kIntent =
    R"({"op":"intent","seq":1,"source":"s","uid":"M1-K1","message":"M1","filename":"a.pdf","folder":"F\\","dest":"/d/a.pdf","size":10})";

TEST(ArchiveJournalText, OutcomesCloseIntentsAndDamageIsRefused) {
  size_t valid = 0;
  auto ok = ParseJournal("{\"op\":\"journal\",\"version\":1}\n" + kIntent + "\n{\"op\":\"done\",\"seq\":1}\n", false, &valid);
  ASSERT_TRUE(ok) << ok.error().description;
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].state, JournalEntry::State::Done);
  EXPECT_EQ((*ok)[0].uid, "M1-K1");
  EXPECT_EQ((*ok)[0].dest, "/d/a.pdf");
  EXPECT_EQ((*ok)[0].size, 10);

  // A cut-short last line: dropped when asked, else refused.
  const std::string cut = kIntent + "\n{\"op\":\"do";
  auto dropped = ParseJournal(cut, true, &valid);
  ASSERT_TRUE(dropped);
  EXPECT_EQ((*dropped)[0].state, JournalEntry::State::Pending);
  EXPECT_EQ(valid, kIntent.size() + 1);
  EXPECT_FALSE(ParseJournal(cut, false, nullptr));

  const std::pair<std::string, std::string> damaged[] = {
      {kIntent + "\ngarbage\n{\"op\":\"done\",\"seq\":1}\n", "line 2"},
      {"{\"op\":\"done\",\"seq\":4}\n", "an outcome for no intent"},
      {kIntent + "\n{\"op\":\"done\",\"seq\":1}\n{\"op\":\"failed\",\"seq\":1,\"error\":\"x\"}\n", "a second outcome"},
      {kIntent + "\n" + kIntent + "\n", "used twice"},
      {R"({"op":"intent","seq":1,"source":"s","uid":"u","message":"m","filename":"f","folder":"F","dest":"rel/a","size":1})"
       "\n",
       "not absolute"},
      {R"({"op":"intent","seq":1,"uid":"u"})" "\n", "lacks a field"},
      {"{\"op\":\"erase\",\"seq\":1}\n", "unknown record"},
      {"{\"op\":\"journal\",\"version\":2}\n", "another format"},
  };
  for (const auto& [text, why] : damaged) {
    auto r = ParseJournal(text, true, nullptr);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().description.find(why), std::string::npos) << r.error().description;
  }
}

class ArchiveJournalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vnex-journal-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    mDir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(mDir, ec);
  }
  std::string Text() {
    std::ifstream in(mDir / kJournalName);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path mDir;
};

TEST_F(ArchiveJournalFile, OneRunAtATimeAndEveryLineSurvivesReopening) {
  auto first = ArchiveJournal::Open(mDir);
  ASSERT_TRUE(first) << first.error().description;
  auto second = ArchiveJournal::Open(mDir);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().description.find("Another vnex archive is using"), std::string::npos)
      << second.error().description;

  JournalEntry e;
  e.source = "pst:/x.pst";
  e.uid = "M-K";
  e.message = "M";
  e.filename = "a.pdf";
  e.folder = "x.pst\\Inbox\\";
  e.dest = (mDir / "a.pdf").string();
  e.size = 5;
  auto s1 = (*first)->Intent(e);
  auto s2 = (*first)->Intent(e);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(*s2, *s1 + 1);
  ASSERT_TRUE((*first)->Done(*s1));
  EXPECT_FALSE((*first)->Done(*s1));  // one outcome per intent
  first->reset();

  auto again = ArchiveJournal::Open(mDir);
  ASSERT_TRUE(again) << again.error().description;
  ASSERT_EQ((*again)->Entries().size(), 2u);
  EXPECT_EQ((*again)->Entries()[0].state, JournalEntry::State::Done);
  EXPECT_EQ((*again)->Entries()[1].state, JournalEntry::State::Pending);
  auto s3 = (*again)->Intent(e);
  ASSERT_TRUE(s3);
  EXPECT_EQ(*s3, *s2 + 1);
  ASSERT_TRUE((*again)->Failed(*s2, "it went wrong"));
}

TEST_F(ArchiveJournalFile, ACutShortLastLineIsDroppedBeforeTheNextRecord) {
  {
    std::ofstream out(mDir / kJournalName);
    out << "{\"op\":\"journal\",\"version\":1}\n" << kIntent << "\n{\"op\":\"done\",\"se";
  }
  auto j = ArchiveJournal::Open(mDir);
  ASSERT_TRUE(j) << j.error().description;
  ASSERT_EQ((*j)->Entries().size(), 1u);
  EXPECT_EQ((*j)->Entries()[0].state, JournalEntry::State::Pending);
  ASSERT_TRUE((*j)->Failed(1, "interrupted"));
  j->reset();
  // What is on disk reads strictly: every line complete.
  auto strict = ParseJournal(Text(), false, nullptr);
  ASSERT_TRUE(strict) << strict.error().description << "\n" << Text();
  EXPECT_EQ((*strict)[0].state, JournalEntry::State::Failed);
  EXPECT_EQ((*strict)[0].error, "interrupted");
}

TEST_F(ArchiveJournalFile, ADamagedJournalIsLeftAsItIs) {
  const std::string text = kIntent + "\nnot json\n" + kIntent + "\n";
  { std::ofstream(mDir / kJournalName) << text; }
  auto j = ArchiveJournal::Open(mDir);
  ASSERT_FALSE(j);
  EXPECT_NE(j.error().description.find("damaged at line 2"), std::string::npos) << j.error().description;
  EXPECT_EQ(Text(), text);
  auto read = ArchiveJournal::Read(mDir / "absent");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
}

}  // namespace
}  // namespace vnex::cli
