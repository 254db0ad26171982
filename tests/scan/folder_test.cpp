// The Folder component in process: its teardown's profile removal against a
// real profile store, and its state rows.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mapi/profile_admin.h"
#include "platform/automation/apartment.h"
#include "platform/automation/dispatch.h"
#include "scan/folder.h"
#include "scan/scan_support.h"
#include "common/mod/vnex_mod.h"

using namespace vnex;
using automation::Ref;

namespace vnex::scan {

// The private state of a Folder that these tests set and read.
struct TEST_FolderAccess {
  explicit TEST_FolderAccess(Folder& f)
      : account(f.mAccount), homeserver(f.mHomeserver), owner(f.mOwner), lastError(f.mLastError), size(f.mSize),
        avgSize(f.mAvgSize), fileCount(f.mFileCount), messageCount(f.mMessageCount),
        attachmentCount(f.mAttachmentCount), dirLevel(f.mDirLevel), painLevel(f.mPainLevel),
        storeAttributes(f.mStoreAttributes), abbreviated(f.mAbbreviated), cancel(f.mCancel), state(f.mState),
        fileList(f.mFileList), folderPaths(f.mFolderPaths), session(f.mSession) {}
  std::string &account, &homeserver, &owner, &lastError;
  automation::Currency &size, &avgSize, &fileCount, &messageCount, &attachmentCount;
  int16_t &dirLevel, &painLevel;
  int32_t& storeAttributes;
  bool &abbreviated, &cancel;
  fState& state;
  std::optional<std::array<Ref<File>, Folder::kFileSlots + 1>>& fileList;
  std::unique_ptr<std::map<std::string, std::string>>& folderPaths;
  std::shared_ptr<mapi::Session>& session;
};

}  // namespace vnex::scan

namespace {

using scan::TEST_FolderAccess;

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mRoot = std::filesystem::temp_directory_path() /
            ("vnex-folder-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(mRoot);
    std::filesystem::create_directories(mRoot / "config");
    setenv("HOME", mRoot.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (mRoot / "config").c_str(), 1);
    mApartment.Enter();
  }
  void TearDown() override {
    mApartment.Shutdown();
    mApartment.Leave();
    std::filesystem::remove_all(mRoot);
  }

  void MakeProfiles(std::initializer_list<const char*> names) {
    auto admin = mapi::CreateProfileAdmin();
    ASSERT_TRUE(admin.ok()) << admin.error().description;
    for (const char* n : names) ASSERT_TRUE((*admin)->CreateProfile(n, 0, 0, 0).ok()) << n;
  }
  std::vector<std::string> Profiles() {
    std::vector<std::string> out;
    auto admin = mapi::CreateProfileAdmin();
    EXPECT_TRUE(admin.ok());
    if (!admin.ok()) return out;
    int32_t n = (*admin)->ProfileCount().value_or(-1);
    for (int32_t i = 1; i <= n; ++i) out.push_back((*admin)->Profile(i)->Name().value_or("?"));
    return out;
  }

  std::filesystem::path mRoot;
  automation::Apartment mApartment;
};

}  // namespace

TEST_F(FolderTest, ReleaseDeletesTheFirstProfileThatBeginsWithVantora) {
  struct Case {
    std::initializer_list<const char*> before;
    std::vector<std::string> after;
  } cases[] = {
      {{"Outlook", "Vantora", "VantoraX"}, {"Outlook", "VantoraX"}},
      {{"VantoraX", "Vantora"}, {"Vantora"}},
      {{"vantora2-abc", "vantora"}, {"vantora2-abc", "vantora"}},  // the prefix is case-sensitive
      {{"Outlook"}, {"Outlook"}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(mRoot / "config" / "vnexchange");
    MakeProfiles(c.before);
    { Ref<scan::Folder> f = automation::MakeRef<scan::Folder>(); }  // never scanned
    EXPECT_EQ(Profiles(), c.after);
  }
}

TEST_F(FolderTest, ClearRemovesTheProfileAndYieldsOncePerProfile) {
  MakeProfiles({"A", "B", "Vantora"});
  Ref<scan::Folder> f = automation::MakeRef<scan::Folder>();
  int served = 0;
  // Calls waiting in the apartment are served during the teardown's walk.
  mApartment.Post([&] { ++served; });
  f->Clear();
  EXPECT_EQ(served, 1);
  EXPECT_EQ(Profiles(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(FolderTest, ClearKeepsTheScanSettingsAndResetsTheRest) {
  Ref<scan::Folder> f = automation::MakeRef<scan::Folder>();
  TEST_FolderAccess s(*f);
  s.account = "acc";
  s.homeserver = "srv";
  s.owner = "own";
  s.size = automation::Currency::FromInt(5);
  s.avgSize = automation::Currency::FromInt(2);
  s.dirLevel = 3;
  s.fileCount = automation::Currency::FromInt(7);
  s.storeAttributes = 3;
  s.abbreviated = false;
  s.painLevel = 9;
  s.cancel = true;
  s.state = scan::fState::Scanning;
  s.fileList.emplace();
  (*s.fileList)[1] = automation::MakeRef<scan::File>();
  (*s.folderPaths)["id"] = "path";
  VnEx_Mod::SetLoggingFlag(true);
  f->Clear();
  EXPECT_EQ(s.account, "acc");
  EXPECT_EQ(s.homeserver, "srv");
  EXPECT_EQ(s.owner, "own");
  EXPECT_EQ(s.size, automation::Currency::FromInt(5));
  EXPECT_EQ(s.dirLevel, 3);
  EXPECT_EQ(f->GetFileCount(), 7);
  EXPECT_EQ(s.storeAttributes, 3);
  EXPECT_TRUE(s.abbreviated);
  EXPECT_EQ(s.painLevel, 0);
  EXPECT_FALSE(s.cancel);
  EXPECT_EQ(s.state, scan::fState::Closed);
  EXPECT_FALSE(VnEx_Mod::LoggingFlag());
  EXPECT_FALSE(f->GetFiles(1));
  ASSERT_TRUE(s.folderPaths);
  EXPECT_TRUE(s.folderPaths->empty());
  EXPECT_TRUE(s.session != nullptr);
  EXPECT_EQ(s.lastError, "");
}

TEST_F(FolderTest, FilesGivesTheRecordsOfTheCurrentFileset) {
  Ref<scan::Folder> f = automation::MakeRef<scan::Folder>();
  TEST_FolderAccess s(*f);
  s.fileList.emplace();
  Ref<scan::File> r = automation::MakeRef<scan::File>();
  (*s.fileList)[100] = r;
  (*s.fileList)[0] = automation::MakeRef<scan::File>();  // slot 0 is never handed out
  struct Case {
    int32_t index;
    bool record;
  } cases[] = {{100, true}, {99, false}, {0, false}, {-1, false}, {101, false}, {INT32_MIN, false}};
  for (const Case& c : cases) EXPECT_EQ(static_cast<bool>(f->GetFiles(c.index)), c.record) << c.index;
  EXPECT_EQ(f->GetFiles(100).get(), r.get());
}

TEST_F(FolderTest, CountersReadAsRoundedIntegers) {
  Ref<scan::Folder> f = automation::MakeRef<scan::Folder>();
  TEST_FolderAccess s(*f);
  s.messageCount = automation::Currency{25000};  // 2.5
  s.attachmentCount = automation::Currency{35000};
  EXPECT_EQ(f->GetMessageCount(), 2);
  EXPECT_EQ(f->GetAttachmentCount(), 4);
  std::vector<automation::Variant> none;
  EXPECT_EQ(automation::Invoke(*f, "MessageCount", automation::InvokeKind::Get, none)->AsI4(), 2);
}

TEST_F(FolderTest, StateWriteDispatchesOnce) {
  Ref<scan::Folder> f = automation::MakeRef<scan::Folder>();
  int served = 0;
  mApartment.Post([&] { ++served; });
  ASSERT_TRUE(automation::PutProperty(*f, "State", automation::Variant(1)).ok());
  EXPECT_EQ(served, 1);
  EXPECT_EQ(f->GetState(), scan::fState::Scanning);
}

// A record's direct read gives what its getters give, column by column.
TEST(FileRecord, DirectSnapshotReadMatchesTheGetters) {
  struct Collect final : automation::SnapshotSink {
    std::vector<automation::Variant> got;
    void Str(std::string_view v) override { got.emplace_back(std::string(v)); }
    void Date(automation::OleDate v) override { got.emplace_back(v); }
    void Cy(automation::Currency v) override { got.emplace_back(v); }
    void I2(int16_t v) override { got.emplace_back(v); }
    void Other(const automation::Variant& v) override { got.push_back(v); }
  };
  Ref<scan::File> r = automation::MakeRef<scan::File>();
  r->UID = "uid";
  r->Owner = "owner";
  r->Owner2 = "owner2";
  r->Ext = "pdf";
  r->Filename = "report.pdf";
  r->Modified = automation::OleDate{1.5};
  r->Created = automation::OleDate{2.5};
  r->LastAccess = automation::OleDate{3.5};
  r->Size = *automation::Currency::Parse("52311.25");
  r->FileType = 30;
  const automation::ClassInfo& cls = scan::File::ClassDef();
  ASSERT_TRUE(cls.readSnapshot);
  Collect c;
  cls.readSnapshot(*r, c);
  std::vector<automation::Variant> expected;
  for (const automation::MemberInfo& m : cls.iface.members) {
    if (!m.canGet || !m.params.empty() || m.isMethod || m.type.vt == automation::VT::Object) continue;
    std::vector<automation::Variant> none;
    expected.push_back(*automation::Invoke(*r, m, automation::InvokeKind::Get, none));
  }
  ASSERT_EQ(c.got.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(c.got[i] == expected[i]) << i;
}

// What a store has to tell goes to the diagnostic log, a line each, and the
// pending error is still there after those lines for the walk's own line.
TEST(StoreNotes, GoToTheLogAndLeaveThePendingErrorAsItWas) {
  struct NotingStore : mapi::Store {
    Error none = MakeError("not here");
    Result<int32_t> AttributeCode() override { return none; }
    Result<std::string> Id() override { return none; }
    Result<std::string> Name() override { return none; }
    Result<std::shared_ptr<mapi::Folder>> RootFolder() override { return none; }
    Result<std::shared_ptr<mapi::AddressEntry>> Owner() override { return none; }
    Result<std::shared_ptr<mapi::PropertySource>> MapiObject() override { return none; }
    Result<std::shared_ptr<mapi::Message>> MessageById(const std::string&) override { return none; }
    std::vector<std::string> TakeNotes() override { return {"The first", "The second"}; }
  } store;
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / ("vnex-notes-" + std::to_string(::getpid()));
  fs::create_directories(home / "Documents" / "Vantora");
  // The log goes to this home's documents folder; the variables are set back after.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
    const char* v = ::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  VnEx_Mod::SetLoggingFlag(true);
  automation::RaiseError(MakeError("the break"));
  scan::LogStoreNotes(store, "Scan (ann): ", "ex:\\\\X\\Inbox\\");
  EXPECT_EQ(automation::ErrorText(), "the break");
  VnEx_Mod::SetLoggingFlag(false);
  std::ifstream in(home / "Documents" / "Vantora" / "vanlog.log", std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("\tScan (ann): The first (ex:\\\\X\\Inbox\\). \r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tScan (ann): The second (ex:\\\\X\\Inbox\\). \r\n"), std::string::npos) << log;
  fs::remove_all(home);
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}
