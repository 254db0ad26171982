// Background scans of a local mail server, event by event.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "common/path_checksum.h"
#include "scan/scan_support.h"
#include "common/mod/vnex_mod.h"
#include "tests/scan/scan_fixture.h"

using namespace vnex;
using namespace vnex::scan;
using namespace vnex::scan::testing;
using automation::Currency;
using automation::Variant;

namespace {
const std::string kBox = "ex:\\\\EXCH1\\Mailboxes\\ann\\";
const std::string kTop = kBox + "Top of Information Store\\";
const std::string kPub = "ex:\\\\EXCH1\\Public Folders\\";

cli::tools::MessageAttachmentSpec Att(const std::string& name, size_t bytes) {
  return {name, "application/octet-stream", std::string(bytes, 'x')};
}
}  // namespace

TEST_F(ScanWorld, WalksTheMailboxPreOrderAndTiesEveryFolderToItsParent) {
  Deliver("ann", {"Inbox"}, Message("hello", {Att("report.final.PDF", 300), Att("README", 100)}));
  Deliver("ann", {"Projects"}, Message("p"));
  Deliver("ann", {"Projects", "2025"}, Message("q", {Att(".profile", 10)}));
  Deliver("ann", {"Contacts"}, Message("never"));
  Deliver("ann", {"Contacts", "Inner"}, Message("never"));
  Deliver("ann", {"contacts"}, Message("reported: letter case differs"));
  RunScan("ann", "EXCH1", STARTPATH_TYPE::sptMailboxes);
  EXPECT_EQ(mFolder->GetLastError(), "");
  auto& f = mRecorder->folders;
  ASSERT_GE(f.size(), 5u);
  // The mailbox root.
  EXPECT_EQ(f[0].path, kBox);
  EXPECT_EQ(f[0].dirLevel, 2);
  EXPECT_EQ(f[0].attributes, 30);
  EXPECT_EQ(f[0].cntFiles, Currency{});
  EXPECT_EQ(f[0].cntMsgs, Currency{});
  EXPECT_EQ(f[0].dirIndexAbove, Currency::FromInt(7));
  EXPECT_EQ(f[0].dirIndex, PathChecksum("ex:\\\\exch1\\mailboxes\\ann\\"));
  EXPECT_EQ(f[0].mostRecent, f[0].updated);
  EXPECT_TRUE(f[0].show);
  std::vector<std::string> paths;
  for (auto& e : f) paths.push_back(e.path);
  // In the library's order: the inbox first, then the folders as the server lists them.
  std::vector<std::string> want = {kBox, kTop, kTop + "Inbox\\", kTop + "Projects\\", kTop + "Projects\\2025\\",
                                   kTop + "contacts\\"};
  EXPECT_EQ(paths, want);
  // Levels go one down per step, and dirIndexAbove is the parent's DirIndex.
  std::map<std::string, const FolderEvent*> byPath;
  for (auto& e : f) byPath[e.path] = &e;
  for (auto& e : f) {
    if (e.path == kBox) continue;
    std::string parent = e.path.substr(0, e.path.rfind('\\', e.path.size() - 2) + 1);
    ASSERT_TRUE(byPath.count(parent)) << e.path;
    EXPECT_EQ(e.dirIndexAbove, byPath[parent]->dirIndex) << e.path;
    EXPECT_EQ(e.dirLevel, byPath[parent]->dirLevel + 1) << e.path;
    EXPECT_EQ(e.dirIndex, PathChecksum(e.path));
    EXPECT_EQ(e.attributes, 3);
    EXPECT_EQ(e.size, e.sizeOnDisk);
  }
  // The inbox: one message, two attachments, Abbreviated: two records.
  const FolderEvent& inbox = *byPath[kTop + "Inbox\\"];
  EXPECT_EQ(inbox.cntFiles, Currency::FromInt(2));
  EXPECT_EQ(inbox.cntMsgs, Currency{});
  EXPECT_EQ(inbox.filesAtEvent, 2);
  EXPECT_GT(inbox.size.scaled, 0);
  EXPECT_EQ(inbox.avgSize, Currency::FromInt(200));  // (300 + 100) / 2
  EXPECT_EQ(mFolder->GetState(), fState::Closed);
  EXPECT_EQ(mFolder->GetDirLevel(), 2);  // back at the root's level
}

TEST_F(ScanWorld, FilesetsOfOneHundredAndTheRestAtNewFolder) {
  for (int i = 0; i < 250; ++i) Deliver("ann", {"Bulk"}, Message("m" + std::to_string(i)), 1700000000 + i);
  // Records a handler keeps stay as they were while the walk makes the next
  // filesets (from the memory of the records nobody kept).
  std::vector<automation::Ref<File>> kept;
  std::set<const File*> later;
  int filesets = 0;
  mRecorder->onEvent = [&](const std::string& event, std::vector<Variant>&) {
    if (event != "NewFileset") return;
    for (int i = 1; i <= 100; ++i)
      if (auto r = mFolder->GetFiles(i)) {
        if (filesets == 0 && i % 2 == 0) kept.push_back(r);
        if (filesets > 0) later.insert(r.get());
      }
    ++filesets;
  };
  RunScan("ann", "EXCH1", STARTPATH_TYPE::sptMailboxes, /*abbreviated=*/false);
  ASSERT_EQ(kept.size(), 50u);
  for (size_t k = 0; k < kept.size(); ++k) {
    EXPECT_EQ(kept[k]->UID, mRecorder->filesets.at(0).uids.at(2 * k + 1));
    EXPECT_EQ(kept[k]->FileType, 30);
    EXPECT_FALSE(later.count(kept[k].get()));
  }
  ASSERT_EQ(mRecorder->filesets.size(), 2u);
  EXPECT_EQ(mRecorder->filesets[0].fileCount, 101);
  EXPECT_EQ(mRecorder->filesets[1].fileCount, 201);
  for (auto& s : mRecorder->filesets) {
    EXPECT_EQ(s.uids.size(), 100u);
    EXPECT_EQ(s.path, kTop + "Bulk\\");
    EXPECT_EQ(s.dirIndex, PathChecksum(kTop + "Bulk\\"));
  }
  const FolderEvent* bulk = nullptr;
  for (auto& e : mRecorder->folders)
    if (e.path == kTop + "Bulk\\") bulk = &e;
  ASSERT_NE(bulk, nullptr);
  EXPECT_EQ(bulk->filesAtEvent, 50);
  EXPECT_EQ(bulk->cntMsgs, Currency::FromInt(250));
  EXPECT_EQ(bulk->cntFiles, Currency{});
  // Order: the folder's filesets come before its NewFolder.
  auto it = std::find(mRecorder->order.begin(), mRecorder->order.end(), "F:" + kTop + "Bulk\\");
  ASSERT_NE(it, mRecorder->order.end());
  EXPECT_EQ(*(it - 1), "S:" + kTop + "Bulk\\");
  EXPECT_GT(bulk->mostRecent.days, automation::OleDateFromUnix(1700000000).days);
}

TEST_F(ScanWorld, RecordsOfAMessageAndItsAttachments) {
  Deliver("ann", {"Inbox"}, Message("", {Att("archive.", 5), Att("", 7)}), 1700000000, /*seen=*/true);
  std::vector<automation::Ref<File>> records;
  mRecorder->onEvent = [&](const std::string& ev, std::vector<Variant>& args) {
    if (ev == "NewFolder" && args[0].AsStr() == kTop + "Inbox\\")
      for (int i = 1; i <= 3; ++i) records.push_back(mFolder->GetFiles(i));
  };
  RunScan("ann", "EXCH1", STARTPATH_TYPE::sptMailboxes, /*abbreviated=*/false);
  ASSERT_EQ(records.size(), 3u);
  ASSERT_TRUE(records[0] && records[1] && records[2]);
  EXPECT_EQ(records[0]->FileType, 30);
  EXPECT_EQ(records[0]->Filename, "(No Subject)");
  EXPECT_EQ(records[0]->Ext, "");
  EXPECT_EQ(records[0]->LastAccess, records[0]->Created);  // seen
  EXPECT_EQ(records[1]->FileType, 0);
  EXPECT_EQ(records[1]->Filename, "archive.");
  EXPECT_EQ(records[1]->Ext, "");
  EXPECT_EQ(records[1]->Size, Currency::FromInt(5));
  EXPECT_EQ(records[2]->Filename, "(No filename)");
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(records[i]->Owner, records[0]->Owner);
    EXPECT_EQ(records[i]->Owner2, records[0]->Owner2);
    EXPECT_EQ(records[i]->Created, records[0]->Created);
    EXPECT_EQ(records[i]->Modified, records[0]->Modified);
    EXPECT_TRUE(records[i]->UID.starts_with(records[0]->UID + "-")) << records[i]->UID;
  }
  EXPECT_NE(records[1]->UID, records[2]->UID);
  EXPECT_EQ(records[0]->Owner2, "Ann Example");
  EXPECT_EQ(records[0]->UID.find('-'), std::string::npos);
}

TEST_F(ScanWorld, HandlersChangePathsAndLevelsForTheRestOfTheWalk) {
  Deliver("ann", {"A"}, Message("a"));
  Deliver("ann", {"A", "A1"}, Message("a1"));
  mRecorder->onEvent = [&](const std::string& ev, std::vector<Variant>& args) {
    if (ev == "NewFolder" && args[0].AsStr() == kTop + "A\\") {
      args[0] = Variant("X:\\Renamed\\");
      args[5] = Variant(int16_t{40});
    }
  };
  RunScan("ann", "EXCH1", STARTPATH_TYPE::sptMailboxes);
  const FolderEvent* a1 = nullptr;
  for (auto& e : mRecorder->folders)
    if (e.path == "X:\\Renamed\\A1\\") a1 = &e;
  ASSERT_NE(a1, nullptr);
  EXPECT_EQ(a1->dirIndexAbove, PathChecksum("X:\\Renamed\\"));
  EXPECT_EQ(a1->dirLevel, 41);
}

TEST_F(ScanWorld, CancelFromTheRootHandlerEndsTheScan) {
  Deliver("ann", {"Inbox"}, Message("hello"));
  PublicFolder({"Announcements"});
  mRecorder->onEvent = [&](const std::string& ev, std::vector<Variant>&) {
    if (ev == "NewFolder") mFolder->Cancel();
  };
  RunScan("ann", "EXCH1", STARTPATH_TYPE::sptAll);
  ASSERT_EQ(mRecorder->folders.size(), 1u);
  EXPECT_EQ(mRecorder->folders[0].path, kBox);
  EXPECT_EQ(mFolder->GetState(), fState::Closed);
}

TEST_F(ScanWorld, PublicFoldersAndTheNonIpmSubtree) {
  Deliver("ann", {"Inbox"}, Message("hello"));
  PublicFolder({"Announcements"});
  PublicFolder({"Announcements", "2026"});
  RunScan("ann", "EXCH1", STARTPATH_TYPE::sptPublicFolders);
  auto& f = mRecorder->folders;
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f[0].path, kPub);
  EXPECT_EQ(f[0].dirLevel, 1);
  EXPECT_EQ(f[0].attributes, 5);
  EXPECT_EQ(f[0].size, Currency{});
  EXPECT_EQ(f[0].sizeOnDisk, Currency{});
  bool sawChild = false;
  for (auto& e : f) {
    EXPECT_EQ(e.path.rfind(kPub, 0), 0u) << e.path;  // no mailbox folder
    if (e.path.ends_with("Announcements\\2026\\")) sawChild = true;
  }
  EXPECT_TRUE(sawChild);
}

TEST_F(ScanWorld, AFolderRemovedUnderTheScanIsNamedInLastErrorNotShownAsEmpty) {
  Deliver("ann", {"Inbox"}, Message("hello", {Att("a.txt", 10)}));
  Deliver("ann", {"Projects"}, Message("p", {Att("b.txt", 20)}));
  Deliver("ann", {"Zeta"}, Message("z", {Att("c.txt", 30)}));
  // The folder's directory, found by its name's end whatever the layout calls it.
  std::filesystem::path projects;
  for (const auto& e : std::filesystem::directory_iterator(mServer / "mailboxes" / "ann"))
    if (e.path().filename().string().ends_with("Projects")) projects = e.path();
  ASSERT_FALSE(projects.empty());
  mRecorder->onEvent = [&](const std::string& ev, std::vector<Variant>& args) {
    if (ev == "NewFolder" && args[0].AsStr() == kTop + "Inbox\\") std::filesystem::remove_all(projects);
  };
  RunScan("ann", "EXCH1", STARTPATH_TYPE::sptMailboxes);
  const std::string want = "Scan: 1 part of the mailbox could not be read (1 message list); the first: the messages of " +
                           kTop + "Projects\\: The folder ";
  EXPECT_TRUE(mFolder->GetLastError().starts_with(want)) << mFolder->GetLastError();
  EXPECT_TRUE(mFolder->GetLastError().ends_with(" no longer exists")) << mFolder->GetLastError();
  // The folders after it are read as before.
  bool sawZeta = false;
  for (auto& e : mRecorder->folders) {
    if (e.path != kTop + "Zeta\\") continue;
    sawZeta = true;
    EXPECT_EQ(e.cntFiles, Currency::FromInt(1));
  }
  EXPECT_TRUE(sawZeta);
  EXPECT_EQ(mFolder->GetState(), fState::Closed);
}

TEST_F(ScanWorld, RefusedAndFailedScans) {
  RunScan("", "EXCH1", STARTPATH_TYPE::sptAll);
  EXPECT_EQ(mFolder->GetState(), fState::Closed);
  EXPECT_EQ(mFolder->GetLastError(), "No account or homeserver specified");
  EXPECT_EQ(VnEx_Mod::State().scanTimer, 0u);
  RunScan("ann", "NOSUCH", STARTPATH_TYPE::sptAll);
  EXPECT_TRUE(mFolder->GetLastError().starts_with("Not logged in ")) << mFolder->GetLastError();
  EXPECT_GT(mFolder->GetLastError().size(), std::string("Not logged in ").size());
  EXPECT_TRUE(mRecorder->folders.empty());
  EXPECT_EQ(mFolder->GetState(), fState::Closed);
}

TEST_F(ScanWorld, LogLinesOfAScan) {
  std::filesystem::create_directories(mRoot / "home" / "Documents" / "Vantora");
  Deliver("ann", {"Inbox"}, Message("hello"));
  RunScan("ann", "EXCH1", STARTPATH_TYPE::sptMailboxes, true, /*logging=*/true);
  std::ifstream in(mRoot / "home" / "Documents" / "Vantora" / "vanlog.log", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::vector<std::string> messages;
  std::string line;
  std::istringstream lines(s.str());
  while (std::getline(lines, line)) {
    ASSERT_GE(line.size(), 15u);
    ASSERT_EQ(line.back(), '\r');
    messages.push_back(line.substr(14, line.size() - 15));
  }
  std::vector<std::string> want = {
      "ScanBackground: Logging enabled.",
      "ScanBackground: Using account ann",
      "Scan (ann): StartPathType=0 Homeserver=EXCH1",
      "Scan (ann): Exchange logon.",
      "Scan (ann): Creating MAPIUtils. ",
  };
  ASSERT_GE(messages.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(messages[i], want[i]);
  EXPECT_TRUE(std::find(messages.begin(), messages.end(), "Scan (ann): Complete. ") != messages.end());
  bool storeLine = false, complete = false;
  for (auto& m : messages) {
    if (m.starts_with("Scan (ann): Store (") && m.ends_with(") Attributes (3). ")) storeLine = true;
    if (m.starts_with("Scan (ann): Folder complete (" + kTop + "Inbox\\) Size (")) complete = true;
  }
  EXPECT_TRUE(storeLine);
  EXPECT_TRUE(complete);
}
