/*
 * Gives the tests two views of one store: Walk reads it through PstFile, and the pffexport
 * functions run that tool and parse its log. Walk goes down from the root folder, keeps each
 * failure as text in StoreView::errors and goes on, so one bad part doesn't hide the rest. The
 * tools are started through RunTool and write into a TempDir, so their output must be read before
 * that object goes out of scope. Node ids are the key that joins the two views, which
 * ExpectPffexportAgrees does message by message.
 */
#include "tests/mapi/pst/pst_test_support.h"
#include "tests/file_bytes.h"

#include <gtest/gtest.h>

#include <iostream>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

namespace vnex::pst::testing {
namespace fs = std::filesystem;

// Reads the attachments of msg and of the messages they hold; returns how
// many msg itself has.
uint32_t WalkAttachments(Message& msg, StoreView& v, int depth) {
  // The rows are copied first, so that opening attachments and recursing happen after the
  // enumeration has ended. If it fails part-way, the rows already delivered are still walked.
  std::vector<AttachmentRow> rows;
  auto a = msg.ForEachAttachment([&](const AttachmentRow& ar) {
    rows.push_back(ar);
    return true;
  });
  if (!a) v.errors.push_back(a.error().description);
  for (const auto& ar : rows) {
    // Counted before opening: an unreadable attachment still adds one here as well as an error.
    ++v.attachments;
    auto att = msg.OpenAttachment(ar.nid);
    if (!att) {
      v.errors.push_back(att.error().description);
      continue;
    }
    if (att->isEmbeddedMessage()) {
      auto inner = msg.OpenEmbedded(*att);
      if (!inner) {
        v.errors.push_back(inner.error().description);
      } else if (depth < 4) {
        // The outer message is depth 0, so embedded messages are counted and walked down to four
        // levels. One at a fifth level is opened but neither counted nor reported as an error.
        ++v.embeddedMessages;
        WalkAttachments(*inner, v, depth + 1);
      }
      continue;
    }
    auto d = att->ReadData([&](std::string_view b) -> Result<void> {
      v.attachmentBytes += b.size();
      return Ok();
    });
    if (!d) v.errors.push_back(d.error().description);
  }
  return static_cast<uint32_t>(rows.size());
}

StoreView Walk(PstFile& file) {
  StoreView v;
  std::function<void(Nid, int)> walk = [&](Nid folder, int depth) {
    // Bounds the recursion if the folder hierarchy loops back on itself. The root is depth 0, so
    // 64 levels below it are still read.
    if (depth > 64) {
      v.errors.push_back("folders nested too deep");
      return;
    }
    std::vector<FolderInfo> children;
    auto r = file.ForEachSubfolder(folder, [&](const FolderInfo& f) {
      children.push_back(f);
      return true;
    });
    if (!r) v.errors.push_back(r.error().description);
    // Rows first, then the messages, read ahead as a scan reads them.
    std::vector<MessageRow> rows;
    auto m = file.ForEachMessage(folder, [&](const MessageRow& row) {
      rows.push_back(row);
      return true;
    });
    std::vector<Nid> nids;
    for (const auto& row : rows) nids.push_back(row.nid);
    file.PrefetchMessages(nids);
    for (const auto& row : rows) {
      // The entry is kept even when the message cannot be opened, with 0 attachments, so
      // v.messages has one element for each row delivered.
      WalkedMessage wm{row.nid, folder, row.subject, 0};
      auto msg = file.OpenMessage(row.nid);
      if (!msg) {
        v.errors.push_back(msg.error().description);
      } else {
        wm.attachments = WalkAttachments(*msg, v, 0);
      }
      v.messages.push_back(wm);
    }
    if (!m) v.errors.push_back(m.error().description);
    for (const auto& c : children) {
      // A folder is recorded before its own children, so parents come first in v.folders. The root
      // is only the starting point and gets no entry.
      v.folders.push_back({c.nid, folder, c.name, c.contentCount});
      walk(c.nid, depth + 1);
    }
  };
  walk(kNidRootFolder, 0);
  return v;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "vnex-pst-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself, so mPath can be set only after this call.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  mPath = tmpl;
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(mPath, ec);
}

std::string ReadFileBytes(const std::string& path) { return vnex::testing::FileBytes(path); }

int RunTool(const std::vector<std::string>& argv, const std::string& outFile) {
  // The child reopens stdout: what is buffered must not be written twice.
  std::fflush(stdout);
  std::cout.flush();
  pid_t pid = ::fork();
  if (pid == 0) {
    FILE* out = std::freopen(outFile.c_str(), "w", stdout);
    // stderr shares stdout's open file and therefore its write position, so the two streams don't
    // overwrite each other in outFile.
    if (out) ::dup2(::fileno(stdout), 2);
    // execvp wants a null-terminated array of pointers. No shell is involved, so paths with spaces
    // need no quoting.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A tool ended by a signal has no exit status and gives -1, which callers treat as a failure
  // like any other nonzero value.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SampleTestName(const std::string& file) {
  // Without a dot, find gives npos and the whole name is kept. "a__high-enc.pst" becomes
  // "a__high_enc", since test names can't hold a hyphen.
  std::string n = file.substr(0, file.find('.'));
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

bool ToolAvailable(const char* name) {
  // "command -v" is built into the shell, hence std::system. The name goes in unquoted, so it must
  // be a plain command word.
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

OracleView RunPffexport(const std::string& path) {
  OracleView o;
  TempDir dir;
  std::string log = dir.path() + "/export.log";
  int rc = RunTool({"pffexport", "-q", "-m", "items", "-f", "text", "-l", log, "-t", dir.path() + "/x", path},
               dir.path() + "/out.txt");
  o.output = ReadFileBytes(dir.path() + "/out.txt");
  o.opened = rc == 0;
  std::ifstream in(log);
  std::string line;
  // "Processing folder: 00003 (identifier: 32834) in path: ..." then
  // "Saving folder with name: Inbox as: Inbox"; items likewise by kind.
  static const std::regex kFolder(R"(^Processing folder: \d+ \(identifier: (\d+)\))");
  static const std::regex kName(R"(^Saving folder with name: (.*) as: )");
  static const std::regex kItem(R"(^Processing [a-z ]+: \d+ \(identifier: (\d+)\) in path: (.*))");
  static const std::regex kSkipped(R"(^Skipped export of item: )");
  static const std::regex kAttachment(R"(^(Saving attachment with filename: |Missing attachment filename))");
  Nid lastFolder = 0;
  std::smatch m;
  while (std::getline(in, line)) {
    // Must be tested before kItem, whose "[a-z ]+" also matches the word "folder" and would take
    // folder lines for items.
    if (std::regex_search(line, m, kFolder)) {
      lastFolder = static_cast<Nid>(std::stoul(m[1]));
      // Creates the entry with an empty name, so a folder whose name line never comes still shows
      // up in the comparison.
      o.folders[lastFolder];
    } else if (std::regex_search(line, m, kName) && lastFolder != 0) {
      o.folders[lastFolder] = m[1];
      // Each name line uses up the id, so a further one cannot rename the same folder.
      lastFolder = 0;
    } else if (std::regex_search(line, m, kItem)) {
      // Items inside an attachment are embedded messages, with ids of their own node.
      if (m[2].str().find("/Attachments/") != std::string::npos) ++o.embeddedItems;
      else o.items.insert(static_cast<Nid>(std::stoul(m[1])));
    } else if (std::regex_search(line, kSkipped)) {
      ++o.skippedItems;
    } else if (std::regex_search(line, kAttachment)) {
      ++o.attachments;
    }
  }
  return o;
}

std::map<Nid, ExportedItem> RunPffexportItems(const std::string& path, bool& opened, std::string* output) {
  std::map<Nid, ExportedItem> items;
  TempDir dir;
  std::string log = dir.path() + "/export.log";
  int rc = RunTool({"pffexport", "-m", "items", "-f", "text", "-l", log, "-t", dir.path() + "/x", path},
               dir.path() + "/out.txt");
  opened = rc == 0;
  if (output) *output = ReadFileBytes(dir.path() + "/out.txt");
  static const std::regex kItem(R"(^Processing [a-z ]+: \d+ \(identifier: (\d+)\) in path: (.*))");
  static const std::regex kDir(R"(^Created directory: (.*)\.$)");
  static const std::regex kSaved(R"(^Saving attachment with filename: (.*) as: )");
  static const std::regex kUnable(R"(^Unable to export attachment: \d+\.)");
  std::ifstream in(log);
  std::string line;
  std::smatch m;
  // Lines after an embedded item belong to it until the next item of a folder.
  Nid current = 0;
  bool nested = false, wantDir = false;
  std::map<Nid, std::string> dirs;
  while (std::getline(in, line)) {
    // Comes first because folder lines match kItem too. Setting current to 0 keeps later
    // attachment lines from going to the last item of the folder before.
    if (line.rfind("Processing folder:", 0) == 0) {
      current = 0;
      nested = false;
    } else if (std::regex_search(line, m, kItem)) {
      nested = m[2].str().find("/Attachments/") != std::string::npos;
      if (!nested) {
        current = static_cast<Nid>(std::stoul(m[1]));
        // Makes the entry at once, so an item without attachments or directory still counts in the
        // map's size.
        items[current];
        wantDir = true;
      }
    } else if (std::regex_search(line, m, kDir)) {
      // Only the first directory created after an item is its own; wantDir is then cleared so that
      // later ones don't replace it.
      if (wantDir && !nested) dirs[current] = m[1];
      wantDir = false;
    } else if (std::regex_search(line, m, kSaved)) {
      if (!nested && current) items[current].attachments.insert(m[1]);
    } else if (std::regex_search(line, kUnable)) {
      if (!nested && current) ++items[current].unexported;
    }
  }
  for (auto& [nid, d] : dirs) items[nid].body = ReadFileBytes(d + "/Message.txt");
  return items;
}

int LspstEmailCount(const std::string& path) {
  TempDir dir;
  std::string out = dir.path() + "/out.txt";
  if (RunTool({"lspst", path}, out) != 0) return -1;
  std::ifstream in(out);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.rfind("Email\t", 0) == 0) ++n;
  return n;
}

int ReadpstMessageCount(const std::string& path) {
  TempDir dir;
  if (RunTool({"readpst", "-S", "-q", "-j", "0", "-o", dir.path(), path}, dir.path() + "/readpst-out.txt") != 0) return -1;
  int n = 0;
  // Counts only files whose names are all digits: "12" is a message, while "12-photo.jpg" and the
  // captured readpst-out.txt in the same directory are not.
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    if (e.is_regular_file() && e.path().filename().string().find_first_not_of("0123456789") == std::string::npos) ++n;
  return n;
}

uint64_t Filetime(uint32_t seconds) {
  // 2024-01-02 00:00:00 UTC
  return 133486272000000000ull + uint64_t{seconds} * 10000000ull;
}

void ExpectPffexportAgrees(const std::string& path) {
  auto file = PstFile::Open(path);
  ASSERT_TRUE(file.ok()) << file.error().description;
  auto ours = Walk(**file);
  EXPECT_TRUE(ours.errors.empty()) << ours.errors.front();
  bool opened = false;
  std::string output;
  auto theirs = RunPffexportItems(path, opened, &output);
  ASSERT_TRUE(opened) << output;
  // Equal sizes, together with the lookup of each of our ids below, make the two sets the same
  // when our ids are distinct.
  ASSERT_EQ(theirs.size(), ours.messages.size()) << output;
  for (const auto& m : ours.messages) {
    ASSERT_TRUE(theirs.count(m.nid)) << m.subject;
    const auto& item = theirs.at(m.nid);
    // An embedded message counts in m.attachments but in neither number on the left, so this check
    // suits files without embedded messages.
    EXPECT_EQ(item.attachments.size() + item.unexported, m.attachments) << m.subject << "\n" << output;
  }
}

}  // namespace vnex::pst::testing
