// The PST store provider over the real Outlook files of the shared samples
// folder, checked against Debian's pffinfo.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "mapi/property_tags.h"
#include "mapi/pst_provider/pst_provider.h"
#include "tests/needs.h"

using namespace vnex;
using namespace vnex::mapi;

namespace {

// Runs argv and returns what it printed on stdout; nullopt when it failed.
std::optional<std::string> Capture(const std::vector<std::string>& argv) {
  // The child writes to fds[1] as its stdout and the parent reads from fds[0].
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    // The pointers refer to the strings in argv, which stay in place until execvp replaces the
    // process. The const_cast is needed because execvp takes pointers to non-const char.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has closed its own write end by now. With it open, read would never report the end
  // of the data and the loop below would hang after the child's exit.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // Waiting comes after reading: a child with more output than the pipe holds would block in its
  // write and never exit.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program that cannot be started ends with 127 and so gives nullopt, which is how the test
  // below finds out whether pffinfo is installed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

TEST(PstProviderSamples, EachRealFileOpensAsTheStoreKindPffinfoSees) {
  const std::filesystem::path dir = VNEX_PST_SAMPLES;
  VNEX_NEED(std::filesystem::is_directory(dir), "no sample PST files at " << dir);
  VNEX_NEED(Capture({"pffinfo", "-V"}), "pffinfo (pff-tools) is not installed");
  int opened = 0, refused = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".pst") continue;
    SCOPED_TRACE(e.path().filename().string());
    auto info = Capture({"pffinfo", e.path().string()});
    auto store = pst_provider::OpenPstStore(e.path().string());
    // pffinfo decides what counts as a PST: when it fails on a file, the provider must refuse that
    // file as well.
    if (!info) {
      // Not a PST file for pffinfo either: a clear error naming the file.
      ASSERT_FALSE(store.ok());
      EXPECT_NE(store.error().description.find(e.path().string()), std::string::npos) << store.error().description;
      ++refused;
      continue;
    }
    ASSERT_TRUE(store.ok()) << store.error().description;
    ++opened;
    // A file type other than 64-bit is expected to show as ANSI.
    const bool unicode = info->find("File type:\t\t64-bit") != std::string::npos;
    EXPECT_EQ(*(*store)->AttributeCode(), unicode ? kStorePstUnicode : kStorePstAnsi) << *info;
    auto root = (*store)->RootFolder();
    ASSERT_TRUE(root.ok()) << root.error().description;
    const std::string name = *(*root)->Name();
    EXPECT_TRUE(name == "Top of Personal Folders" || name == "Top of Outlook data file") << name;
    EXPECT_TRUE((*root)->Folders().ok());
  }
  // Both counts must be above zero, or a folder without PST files, or with one kind only, would
  // pass unnoticed.
  EXPECT_GT(opened, 0);
  EXPECT_GT(refused, 0);
}

// A copy of a sample in a scratch folder, writable.
struct SampleCopy {
  std::filesystem::path dir, path;
  // mkdtemp writes the final name over the X characters, so it needs the string's own buffer. A
  // failure aborts because the ASSERT macros return from the function and cannot be used in a
  // constructor.
  explicit SampleCopy(const std::string& name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vnex-pstp-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    path = dir / name;
    std::filesystem::copy_file(std::filesystem::path(VNEX_PST_SAMPLES) / name, path);
    // copy_file may carry over the sample's permissions, and a read-only copy would make Save
    // fail.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  ~SampleCopy() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The first message with attachments, depth first.
std::shared_ptr<Message> FirstWithAttachments(Folder& folder, int depth = 0) {
  // A folder's own messages come before those of its subfolders. Listings that fail are passed
  // over, not reported.
  if (auto msgs = folder.Messages()) {
    for (auto m : *msgs)
      if (m && (*m)->Attachments() && (*(*m)->Attachments()).Count() > 0) return *m;
  }
  // The first folder has depth 0. At depth 9 messages are still looked at but subfolders are not,
  // which bounds the recursion.
  if (depth > 8) return nullptr;
  if (auto subs = folder.Folders()) {
    for (auto f : *subs)
      if (f)
        if (auto m = FirstWithAttachments(**f, depth + 1)) return m;
  }
  return nullptr;
}

TEST(PstProviderSamples, ARealFileTakesADeleteWithANoteAndAnArchive) {
  const std::string name = "simiden__pst2john__2003_high-encryption_quickquick.pst";
  VNEX_NEED(std::filesystem::exists(std::filesystem::path(VNEX_PST_SAMPLES) / name), "no samples");
  SampleCopy copy(name);
  auto store = pst_provider::OpenPstStore(copy.path.string());
  ASSERT_TRUE(store.ok()) << store.error().description;
  auto m = FirstWithAttachments(**(*store)->RootFolder());
  ASSERT_TRUE(m);
  const std::string id = *m->Id();
  int32_t count = (*m->Attachments()).Count();
  // Two attachments are deleted below, one before each Save.
  ASSERT_GE(count, 2);
  // As Files.Copy deletes: the name and text first, then delete, note, save.
  auto first = *(*m->Attachments()).Item(1);
  // Name and text are read before the deletion because the note is made from both.
  const std::string gone = *first->Name();
  const std::string text = *m->Text();
  ASSERT_TRUE(first->Delete().ok());
  ASSERT_TRUE(m->SetText(text + " [attachment \"" + gone + "\" deleted]").ok());
  ASSERT_TRUE(m->Save().ok());
  // As it archives: delete, add a reference to the saved file, save.
  auto list = *m->Attachments();
  // This list was taken after the first Save, so its Item(1) is the attachment that used to be
  // second.
  ASSERT_TRUE((*list.Item(1))->Delete().ok());
  ASSERT_TRUE(list.Add("/srv/archive/kept.bin", ATTACH_BY_REFERENCE).ok());
  ASSERT_TRUE(m->Save().ok());

  auto again = pst_provider::OpenPstStore(copy.path.string());
  ASSERT_TRUE(again.ok());
  auto found = (*again)->MessageById(id);
  ASSERT_TRUE(found.ok()) << found.error().description;
  EXPECT_EQ(*(*found)->Text(), text + " [attachment \"" + gone + "\" deleted]");
  auto after = *(*found)->Attachments();
  // Two deleted and one added: a message that began with 2 attachments ends with 1, and the
  // reference stands last.
  ASSERT_EQ(after.Count(), count - 1);
  EXPECT_EQ(*(*after.Item(count - 1))->Name(), "kept.bin");
}

TEST(PstProviderSamples, AnAnsiFileTakesATextAndAReference) {
  const std::string name = "simiden__pst2john__97_outlook_pass12345.pst";
  VNEX_NEED(std::filesystem::exists(std::filesystem::path(VNEX_PST_SAMPLES) / name), "no samples");
  SampleCopy copy(name);
  auto store = pst_provider::OpenPstStore(copy.path.string());
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(*(*store)->AttributeCode(), kStorePstAnsi);
  auto folders = *(*(*store)->RootFolder())->Folders();
  std::shared_ptr<Message> m;
  // Takes the first message of the first folder directly below the root that has one; deeper
  // folders are not searched.
  for (auto f : folders)
    if (auto msgs = (*f)->Messages(); msgs && msgs->Count() > 0 && !m) m = *msgs->Item(1);
  ASSERT_TRUE(m);
  const std::string id = *m->Id();
  // Windows-1252 holds the first characters, not the last.
  ASSERT_TRUE(m->SetText(*m->Text() + " Z\xC3\xBCrich \xE2\x82\xAC \xE6\x9D\xB1").ok());
  // Read before Save, so it still holds every character that was set, including the one the file
  // cannot store.
  const std::string want = *m->Text();
  ASSERT_TRUE((*m->Attachments()).Add("/srv/archive/kept.bin", ATTACH_BY_REFERENCE).ok());
  ASSERT_TRUE(m->Save().ok());
  auto again = pst_provider::OpenPstStore(copy.path.string());
  ASSERT_TRUE(again.ok());
  auto found = (*again)->MessageById(id);
  ASSERT_TRUE(found.ok()) << found.error().description;
  // The last character takes three bytes in UTF-8 and comes back as a single "?", so the text ends
  // in "Zürich € ?". The two other non-ASCII characters exist in Windows-1252 and survive.
  EXPECT_EQ(*(*found)->Text(), want.substr(0, want.size() - 3) + "?");
  auto list = *(*found)->Attachments();
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(*(*list.Item(1))->Name(), "kept.bin");
}

}  // namespace
