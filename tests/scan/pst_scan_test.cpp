// Folder.ScanPST end to end in process: the temporary PST profile, the PST
// store provider and the folder walk over real Outlook files and files the
// builder writes, against pffexport's view of the same files.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <set>
#include <strings.h>

#include "common/component_session.h"
#include "mapi/profile_store.h"
#include "mapi/property_tags.h"
#include "mapi/pst/messaging/pst_file.h"
#include "mapi/pst_provider/pst_provider.h"
#include "tests/needs.h"
#include "tests/scan/pst_scan_fixture.h"

using namespace vnex;
using namespace vnex::scan;
using namespace vnex::scan::testing;
using automation::Currency;

namespace {

const std::filesystem::path kSamples = VNEX_PST_SAMPLES;

// A self-relative descriptor whose owner is S-1-5-18.
const std::string kSystemOwned("\x01\x00\x04\x80\x14\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                               "\x01\x01\x00\x00\x00\x00\x00\x05\x12\x00\x00\x00", 32);

std::string Describe(const std::map<std::string, ExpectedFolder>& v) {
  std::string s;
  for (const auto& [path, f] : v) s += path + " messages " + std::to_string(f.messages) + " attachments " +
                                       std::to_string(f.attachments) + "\n";
  return s;
}

// The records of the file list when the event came, as (Filename, Ext, UID).
struct Record {
  std::string filename, ext, uid, owner;
  int16_t fileType;
};

}  // namespace

class PstScan : public PstScanWorld {
 protected:
  void SetUp() override {
    PstScanWorld::SetUp();
    mFolder->PutAbbreviated(false);
  }

  // Scans path and compares every reported folder with pffexport's view.
  void ExpectAgreesWithPffexport(const std::string& path) {
    const std::string shown = ScanPst(path, "pst:\\");
    EXPECT_EQ(shown, "pst:\\");
    EXPECT_EQ(mFolder->GetLastError(), "");
    EXPECT_EQ(mFolder->GetState(), fState::Closed);
    auto scanned = ScannedView(*mRecorder);
    ASSERT_EQ(scanned.size(), mRecorder->folders.size()) << "a folder was reported twice";
    ASSERT_FALSE(mRecorder->folders.empty());
    std::string rootPath = RootPathOf(mRecorder->folders.front().path);
    auto oracle = PffexportView(path, mIpmNid, rootPath);
    ASSERT_TRUE(oracle.has_value()) << "pffexport could not export " << path;
    EXPECT_EQ(scanned, *oracle) << "scanned:\n" << Describe(scanned) << "pffexport:\n" << Describe(*oracle);
  }

  static std::string RootPathOf(const std::string& child) {
    return child.substr(0, child.rfind('\\', child.size() - 2) + 1);
  }

  // The node id of the PST's root folder, as its identifier names it.
  void NoteRoot(const std::string& path) {
    auto store = mapi::pst_provider::OpenPstStore(path);
    ASSERT_TRUE(store.ok()) << store.error().description;
    auto root = (*store)->RootFolder();
    ASSERT_TRUE(root.ok());
    mIpmNid = NidOfId(*(*root)->Id());
    mRootName = *(*root)->Name();
    mCode = *(*store)->AttributeCode();
  }

  uint32_t mIpmNid = 0;
  std::string mRootName;
  int32_t mCode = 0;
};

TEST_F(PstScan, EveryRealSampleAgreesWithPffexport) {
  VNEX_NEED(std::filesystem::is_directory(kSamples), "no sample PST files at " << kSamples);
  VNEX_NEED(ToolAvailable("pffexport"), "pffexport (pff-tools) is not installed");
  int scanned = 0;
  for (const auto& e : std::filesystem::directory_iterator(kSamples)) {
    if (e.path().extension() != ".pst") continue;
    if (!mapi::pst_provider::OpenPstStore(e.path().string()).ok()) continue;  // the file that is no PST: below
    SCOPED_TRACE(e.path().filename().string());
    mRecorder->folders.clear();
    mRecorder->filesets.clear();
    NoteRoot(e.path().string());
    ExpectAgreesWithPffexport(e.path().string());
    // The root display path: "Top of Personal Folders" in any case leaves it as given.
    const bool top = strcasecmp(mRootName.c_str(), "Top of Personal Folders") == 0;
    for (const auto& f : mRecorder->folders) {
      EXPECT_TRUE(f.path.starts_with(top ? "pst:\\" : "pst:\\" + mRootName + "\\")) << f.path;
      EXPECT_EQ(f.attributes, mCode);
    }
    ++scanned;
  }
  EXPECT_GE(scanned, 5);
}

// Messages are opened ahead on worker threads; what a scan reports must not
// depend on how many there are: every event with its arguments and every
// record with all its properties, in the same order, and the same error.
TEST_F(PstScan, ReadAheadWorkersChangeNothingAScanReports) {
  auto text = [](const automation::Variant& v) -> std::string {
    if (v.type() == automation::VT::Str) return v.AsStr();
    auto s = v.ChangeType(automation::VT::Str);
    return s ? s->AsStr() : "?";
  };
  auto transcript = [&](const std::string& path, int workers) {
    pst::SetDefaultReadAheadWorkers(workers);
    std::vector<std::string> lines;
    mRecorder->onEvent = [&](const std::string& ev, std::vector<automation::Variant>& args) {
      std::string line = ev;
      for (const auto& a : args) line += "|" + text(a);
      lines.push_back(line);
      for (int i = 1; i <= 100; ++i) {
        auto r = mFolder->GetFiles(i);
        if (!r) break;
        lines.push_back("  " + r->UID + "|" + r->Owner + "|" + r->Owner2 + "|" + r->Ext + "|" + r->Filename + "|" +
                        std::to_string(r->Modified.days) + "|" + std::to_string(r->Created.days) + "|" +
                        std::to_string(r->LastAccess.days) + "|" + r->Size.ToString() + "|" +
                        std::to_string(r->FileType));
      }
    };
    ScanPst(path, "pst:\\");
    lines.push_back("LastError " + mFolder->GetLastError());
    mRecorder->onEvent = nullptr;
    pst::SetDefaultReadAheadWorkers(-1);
    return lines;
  };
  // More messages in one folder than the read-ahead holds, some with attachments.
  std::vector<std::string> files = {BuildPst("many.pst", [&](pst::PstBuilder& b) {
    auto inbox = b.AddFolder(b.ipmSubtree(), "Inbox");
    ASSERT_TRUE(inbox.ok());
    for (int i = 0; i < 700; ++i) {
      std::vector<std::pair<std::string, size_t>> att;
      if (i % 7 == 0) att = {{"a" + std::to_string(i) + ".txt", 100}, {"b" + std::to_string(i) + ".doc", 300}};
      auto m = Msg("m" + std::to_string(i), att, i);
      if (i % 3 == 0) m.securityDescriptor = kSystemOwned;
      ASSERT_TRUE(b.AddMessage(*inbox, m).ok());
    }
  })};
  if (std::filesystem::is_directory(kSamples))
    for (const auto& e : std::filesystem::directory_iterator(kSamples))
      if (e.path().extension() == ".pst") files.push_back(e.path().string());
  VNEX_NEED(files.size() > 5, "no sample PST files at " << kSamples);
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const auto alone = transcript(path, 0);
    if (path == files.front()) {
      EXPECT_GT(alone.size(), 800u);  // 800 records and more, and their events
    }
    for (int workers : {1, 4}) EXPECT_EQ(transcript(path, workers), alone) << workers << " workers";
  }
}

TEST_F(PstScan, TheFileThatIsNoPstFailsCleanly) {
  const auto file = kSamples / "hughbe__PstReader__albert_meyers_000.pst";
  VNEX_NEED(std::filesystem::exists(file), "no sample PST files at " << kSamples);
  ScanPst(file.string(), "pst:\\");
  const std::string error = mFolder->GetLastError();
  ASSERT_TRUE(error.starts_with("Failed to open PST profile. ")) << error;
  EXPECT_NE(error.find(file.string()), std::string::npos) << error;
  EXPECT_GT(error.size(), std::string("Failed to open PST profile. ").size() + file.string().size() + 10) << error;
  EXPECT_TRUE(mRecorder->folders.empty());
  EXPECT_TRUE(mRecorder->filesets.empty());
  EXPECT_EQ(mFolder->GetState(), fState::Closed);
}

TEST_F(PstScan, BuiltFilesWithNestedFoldersFilesetsAndAttachments) {
  // Inbox: 130 messages, the last with four attachments (134 records: one
  // fileset and 34 left); Projects\2025\Q1 nested; Contacts and what lies
  // below it are not reported; Archive holds the largest share of messages.
  const std::vector<std::pair<std::string, size_t>> names = {
      {"report.final.PDF", 300}, {".profile", 10}, {"archive.", 5}, {"README", 7}};
  const std::string path = BuildPst("built.pst", [&](pst::PstBuilder& b) {
    auto inbox = b.AddFolder(b.ipmSubtree(), "Inbox");
    ASSERT_TRUE(inbox.ok());
    for (int i = 0; i < 129; ++i) ASSERT_TRUE(b.AddMessage(*inbox, Msg("m" + std::to_string(i), {}, i)).ok());
    auto withFiles = Msg("with files", names, 500);
    withFiles.securityDescriptor = kSystemOwned;
    ASSERT_TRUE(b.AddMessage(*inbox, withFiles).ok());
    auto projects = b.AddFolder(b.ipmSubtree(), "Projects");
    auto y = b.AddFolder(*projects, "2025");
    auto q = b.AddFolder(*y, "Q1");
    // A forwarded message counts as one attachment; what it holds is its own.
    auto deep = Msg("deep", {{"plan.txt", 20}}, 7);
    deep.attachments.push_back({"Fwd: notes", "", "", std::make_shared<pst::BuildMessage>(Msg("notes", {{"inner.doc", 50}}))});
    ASSERT_TRUE(b.AddMessage(*q, deep).ok());
    auto contacts = b.AddFolder(b.ipmSubtree(), "Contacts");
    auto inner = b.AddFolder(*contacts, "Inner");
    ASSERT_TRUE(b.AddMessage(*inner, Msg("never reported")).ok());
    auto archive = b.AddFolder(b.ipmSubtree(), "Archive");
    for (int f = 0; f < 4; ++f) {
      auto sub = b.AddFolder(*archive, "Year " + std::to_string(2000 + f));
      for (int i = 0; i < 100; ++i) {
        std::vector<std::pair<std::string, size_t>> att;
        if (i % 5 == 0) att.push_back({"scan" + std::to_string(i) + ".pdf", 2000});
        ASSERT_TRUE(b.AddMessage(*sub, Msg("a" + std::to_string(i), att, i)).ok());
      }
    }
  });
  NoteRoot(path);
  std::vector<Record> atInbox;
  mRecorder->onEvent = [&](const std::string& ev, std::vector<automation::Variant>& args) {
    if (ev != "NewFolder" || args[0].AsStr() != "Inbox\\") return;
    for (int i = 1; i <= 100; ++i)
      if (auto r = mFolder->GetFiles(i)) atInbox.push_back({r->Filename, r->Ext, r->UID, r->Owner, r->FileType});
  };
  const auto start = std::chrono::steady_clock::now();
  const std::string shown = ScanPst(path, "");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(shown, "");
  EXPECT_EQ(mFolder->GetLastError(), "");
  int64_t records = 0;
  for (const auto& f : mRecorder->folders) records += (f.cntMsgs.scaled + f.cntFiles.scaled) / Currency::kScale;
  std::cout << "ScanPST in process: " << records << " records in " << mRecorder->folders.size() << " folders, "
            << seconds << " s, " << static_cast<int64_t>(records / seconds) << " items/s\n";

  std::vector<std::string> paths;
  for (const auto& f : mRecorder->folders) paths.push_back(f.path);
  std::set<std::string> unique(paths.begin(), paths.end());
  EXPECT_EQ(unique.size(), paths.size());
  for (const char* p : {"Deleted Items\\", "Inbox\\", "Projects\\", "Projects\\2025\\",
                               "Projects\\2025\\Q1\\", "Archive\\", "Archive\\Year 2003\\"})
    EXPECT_TRUE(unique.count(p)) << p;
  for (const auto& p : paths) EXPECT_FALSE(p.starts_with("Contacts")) << p;
  EXPECT_EQ(paths.size(), 10u);

  // Inbox: one fileset at the 101st record, 34 records left for NewFolder.
  std::vector<const FilesetEvent*> inboxSets;
  for (const auto& s : mRecorder->filesets)
    if (s.path == "Inbox\\") inboxSets.push_back(&s);
  ASSERT_EQ(inboxSets.size(), 1u);
  EXPECT_EQ(inboxSets[0]->fileCount, 101);
  EXPECT_EQ(inboxSets[0]->uids.size(), 100u);
  ASSERT_EQ(atInbox.size(), 34u);
  // The message with files and its four attachments end the list.
  const Record& msg = atInbox[29];
  EXPECT_EQ(msg.filename, "with files");
  EXPECT_EQ(msg.fileType, 30);
  // The owner comes from the message's security descriptor.
  EXPECT_EQ(msg.owner, "NT AUTHORITY\\SYSTEM");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"report.final.PDF", "PDF"}, {".profile", "profile"}, {"archive.", ""}, {"README", ""}};
  std::set<std::string> uids;
  for (size_t i = 0; i < want.size(); ++i) {
    const Record& r = atInbox[30 + i];
    EXPECT_EQ(r.filename, want[i].first);
    EXPECT_EQ(r.ext, want[i].second);
    EXPECT_EQ(r.fileType, 0);
    EXPECT_EQ(r.owner, msg.owner);
    EXPECT_TRUE(r.uid.starts_with(msg.uid + "-")) << r.uid;
    EXPECT_GT(r.uid.size(), msg.uid.size() + 1) << r.uid;
    uids.insert(r.uid);
  }
  EXPECT_EQ(uids.size(), want.size());
  for (const auto& f : mRecorder->folders) {
    if (f.path == "Projects\\2025\\Q1\\") {
      EXPECT_EQ(f.cntMsgs, Currency::FromInt(1));
      EXPECT_EQ(f.cntFiles, Currency::FromInt(2));
    }
    if (f.path != "Inbox\\") continue;
    EXPECT_EQ(f.cntMsgs, Currency::FromInt(130));
    EXPECT_EQ(f.cntFiles, Currency::FromInt(4));
    EXPECT_EQ(f.attributes, mapi::kStorePstUnicode);
  }

  // And pffexport sees the same tree and counts.
  VNEX_NEED(ToolAvailable("pffexport"), "pffexport (pff-tools) is not installed");
  auto oracle = PffexportView(path, mIpmNid, "");
  ASSERT_TRUE(oracle.has_value());
  EXPECT_EQ(ScannedView(*mRecorder), *oracle) << Describe(*oracle);
}

TEST_F(PstScan, TheRootDisplayPathDependsOnTheRootFolderName) {
  const std::string path = BuildPst("root.pst", [&](pst::PstBuilder& b) {
    auto inbox = b.AddFolder(b.ipmSubtree(), "Inbox");
    ASSERT_TRUE(b.AddMessage(*inbox, Msg("hello")).ok());
  });
  struct Case {
    std::string rootName, displayPath, rootPath;
  };
  const std::vector<Case> cases = {
      {"Top of Personal Folders", "C:\\mail\\a.pst\\", "C:\\mail\\a.pst\\"},
      {"TOP OF personal folders", "C:\\mail\\a.pst\\", "C:\\mail\\a.pst\\"},
      {"Top of Outlook data file", "C:\\mail\\a.pst\\", "C:\\mail\\a.pst\\Top of Outlook data file\\"},
      {"Top of Personal Folders ", "x", "xTop of Personal Folders \\"},
      {"Top of Outlook data file", "", "Top of Outlook data file\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rootName + " / " + c.displayPath);
    // A session takes its providers when it is made: Clear makes a new one.
    ComponentSessionOptions renamed({.providers = {RenamedRootPstProvider(c.rootName)}});
    mFolder->Clear();
    mRecorder->folders.clear();
    EXPECT_EQ(ScanPst(path, c.displayPath), c.displayPath);
    EXPECT_EQ(mFolder->GetLastError(), "");
    std::set<std::string> paths;
    for (const auto& f : mRecorder->folders) paths.insert(f.path);
    EXPECT_EQ(paths, (std::set<std::string>{c.rootPath + "Deleted Items\\", c.rootPath + "Inbox\\"}));
  }
}

TEST_F(PstScan, ACancelBeforeTheScanReportsNoFolder) {
  const std::string path = BuildPst("cancel.pst", [&](pst::PstBuilder& b) {
    auto inbox = b.AddFolder(b.ipmSubtree(), "Inbox");
    ASSERT_TRUE(b.AddMessage(*inbox, Msg("hello")).ok());
  });
  mFolder->Cancel();
  ScanPst(path, "pst:\\");
  EXPECT_TRUE(mRecorder->folders.empty());
  EXPECT_TRUE(mRecorder->filesets.empty());
  EXPECT_EQ(mFolder->GetLastError(), "");
  EXPECT_EQ(mFolder->GetState(), fState::Closed);
  // The cancel still stands for a second call.
  ScanPst(path, "pst:\\");
  EXPECT_TRUE(mRecorder->folders.empty());
}

TEST_F(PstScan, TwoScansOfDifferentFilesShareTheOneProfile) {
  auto one = BuildPst("one.pst", [&](pst::PstBuilder& b) {
    auto f = b.AddFolder(b.ipmSubtree(), "First");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.AddMessage(*f, Msg("one " + std::to_string(i))).ok());
  });
  auto two = BuildPst("two.pst", [&](pst::PstBuilder& b) {
    auto f = b.AddFolder(b.ipmSubtree(), "Second");
    ASSERT_TRUE(b.AddMessage(*f, Msg("two", {{"t.txt", 3}})).ok());
  });
  ScanPst(one, "");
  EXPECT_EQ(mFolder->GetLastError(), "");
  ASSERT_FALSE(mRecorder->folders.empty());
  mRecorder->folders.clear();
  // The records in the file list at each NewFolder of the second scan.
  std::set<std::string> names, uids;
  mRecorder->onEvent = [&](const std::string& ev, std::vector<automation::Variant>&) {
    if (ev != "NewFolder") return;
    for (int i = 1; i <= 100; ++i)
      if (auto r = mFolder->GetFiles(i)) {
        names.insert(r->Filename);
        uids.insert(r->UID);
      }
  };
  ScanPst(two, "");
  EXPECT_EQ(mFolder->GetLastError(), "");
  std::set<std::string> paths;
  for (const auto& f : mRecorder->folders) paths.insert(f.path);
  EXPECT_EQ(paths, (std::set<std::string>{"Deleted Items\\", "Second\\"}));
  EXPECT_EQ(names, (std::set<std::string>{"two", "t.txt"}));
  // Identifiers name the store they come from: every record is the second file's.
  auto second = mapi::pst_provider::OpenPstStore(two);
  ASSERT_TRUE(second.ok());
  const std::string storePart = (*second)->Id()->substr(0, 40);
  for (const auto& uid : uids) EXPECT_TRUE(uid.starts_with(storePart)) << uid;
  EXPECT_EQ(uids.size(), 2u);

  auto store = mapi::ProfileStore::Default();
  ASSERT_TRUE(store.ok());
  auto data = store->Load();
  ASSERT_TRUE(data.ok());
  int vantora = 0;
  for (const auto& p : data->profiles) {
    if (p.name != "Vantora") continue;
    ++vantora;
    ASSERT_EQ(p.services.size(), 1u);
    EXPECT_EQ(p.services[0].name, "MSPST MS");
    const auto* pstPath = p.services[0].FindProperty(mapi::PR_PST_PATH);
    ASSERT_NE(pstPath, nullptr);
    EXPECT_EQ(pstPath->AsStr(), two);
  }
  EXPECT_EQ(vantora, 1);
}

// A scan started while the same Folder scans (from its own event handler, or a
// background scan's timer served inside the walk) is refused: the call
// returns at once, LastError says why, and the running walk goes on as it was.
TEST_F(PstScan, AScanInsideARunningScanOfTheSameFolderIsRefused) {
  const std::string path = BuildPst("nest.pst", [&](pst::PstBuilder& b) {
    auto inbox = b.AddFolder(b.ipmSubtree(), "Inbox");
    ASSERT_TRUE(b.AddMessage(*inbox, Msg("hello")).ok());
    ASSERT_TRUE(b.AddFolder(b.ipmSubtree(), "Other").ok());
  });
  int tries = 0;
  std::vector<std::string> refusals;
  mRecorder->onEvent = [&](const std::string& ev, std::vector<automation::Variant>&) {
    if (ev != "NewFolder" || tries >= 50) return;  // 50: without the refusal this nests on
    ++tries;
    std::string again = "again\\";
    const fState before = mFolder->GetState();  // Scanning, or Initializing after the ScanBackground below
    mFolder->ScanPST(path, again, Currency{}, 0);
    refusals.push_back(mFolder->GetLastError());
    EXPECT_EQ(mFolder->GetState(), before);
    // The timer of a background scan, served inside the walk.
    mFolder->ScanBackground("ann", "EXCH1", true, false, STARTPATH_TYPE::sptMailboxes, Currency{});
    mApartment.RunFor(std::chrono::milliseconds(300), [&] { return mFolder->GetLastError().empty(); });
    refusals.push_back(mFolder->GetLastError());
  };
  ScanPst(path, "pst:\\");
  std::set<std::string> paths;
  for (const auto& f : mRecorder->folders) paths.insert(f.path);
  EXPECT_EQ(paths, (std::set<std::string>{"pst:\\Deleted Items\\", "pst:\\Inbox\\", "pst:\\Other\\"}));
  EXPECT_EQ(tries, 3);
  for (const auto& r : refusals) EXPECT_EQ(r, "A scan of this folder is already running");
  EXPECT_EQ(refusals.size(), 6u);
  EXPECT_EQ(mFolder->GetState(), fState::Closed);
  // Not scanning any more: the next scan runs.
  mRecorder->onEvent = nullptr;
  mRecorder->folders.clear();
  ScanPst(path, "pst:\\");
  EXPECT_EQ(mFolder->GetLastError(), "");
  EXPECT_EQ(mRecorder->folders.size(), 3u);
}

// Folders that scan one another from their handlers nest only so deep.
TEST_F(PstScan, ScansOfOtherFoldersNestOnlySoDeep) {
  const std::string path = BuildPst("chain.pst", [&](pst::PstBuilder& b) {
    ASSERT_TRUE(b.AddFolder(b.ipmSubtree(), "Inbox").ok());
  });
  struct Chain : automation::EventSink {
    std::function<void()> next;
    void Invoke(automation::Object&, const automation::InterfaceInfo&, const automation::MemberInfo& ev,
                std::vector<automation::Variant>&) override {
      if (ev.name == "NewFolder" && next) std::exchange(next, nullptr)();
    }
  };
  constexpr size_t kFolders = 12;
  std::vector<automation::Ref<Folder>> folders;
  std::vector<std::shared_ptr<Chain>> sinks;
  std::vector<std::string> errors(kFolders);
  for (size_t i = 0; i < kFolders; ++i) {
    folders.push_back(automation::MakeRef<Folder>());
    sinks.push_back(std::make_shared<Chain>());
    folders[i]->Events()->Advise(sinks[i]);
  }
  auto scan = [&](size_t i) {
    std::string shown = "pst:\\";
    folders[i]->ScanPST(path, shown, Currency{}, 0);
    errors[i] = folders[i]->GetLastError();
  };
  for (size_t i = 0; i + 1 < kFolders; ++i) sinks[i]->next = [&, i] { scan(i + 1); };
  scan(0);
  // Eight scans run one inside another; the ninth is refused.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(errors[i], "") << i;
  EXPECT_EQ(errors[8], "Too many scans running inside one another");
  // The refused one's handler never ran, so the chain ended there.
  for (size_t i = 9; i < kFolders; ++i) EXPECT_EQ(errors[i], "") << i;
  EXPECT_TRUE(static_cast<bool>(sinks[8]->next));
}
