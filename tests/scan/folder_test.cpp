// The Folder component in process: its teardown's profile removal against a
// real profile store, and its state rows.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "mapi/profile_admin.h"
#include "platform/automation/apartment.h"
#include "platform/automation/dispatch.h"
#include "scan/folder.h"
#include "common/mod/vnex_mod.h"

using namespace vnex;
using automation::Ref;

namespace {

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
  f->mAccount = "acc";
  f->mHomeserver = "srv";
  f->mOwner = "own";
  f->mSize = automation::Currency::FromInt(5);
  f->mAvgSize = automation::Currency::FromInt(2);
  f->mDirLevel = 3;
  f->mFileCount = automation::Currency::FromInt(7);
  f->mStoreAttributes = 3;
  f->mAbbreviated = false;
  f->mPainLevel = 9;
  f->mCancel = true;
  f->mState = scan::fState::Scanning;
  f->mFileList.emplace();
  (*f->mFileList)[1] = automation::MakeRef<scan::File>();
  (*f->mFolderPaths)["id"] = "path";
  VnEx_Mod::SetLoggingFlag(true);
  f->Clear();
  EXPECT_EQ(f->mAccount, "acc");
  EXPECT_EQ(f->mHomeserver, "srv");
  EXPECT_EQ(f->mOwner, "own");
  EXPECT_EQ(f->mSize, automation::Currency::FromInt(5));
  EXPECT_EQ(f->mDirLevel, 3);
  EXPECT_EQ(f->GetFileCount(), 7);
  EXPECT_EQ(f->mStoreAttributes, 3);
  EXPECT_TRUE(f->mAbbreviated);
  EXPECT_EQ(f->mPainLevel, 0);
  EXPECT_FALSE(f->mCancel);
  EXPECT_EQ(f->mState, scan::fState::Closed);
  EXPECT_FALSE(VnEx_Mod::LoggingFlag());
  EXPECT_FALSE(f->GetFiles(1));
  ASSERT_TRUE(f->mFolderPaths);
  EXPECT_TRUE(f->mFolderPaths->empty());
  EXPECT_TRUE(f->mSession != nullptr);
  EXPECT_EQ(f->mLastError, "");
}

TEST_F(FolderTest, FilesGivesTheRecordsOfTheCurrentFileset) {
  Ref<scan::Folder> f = automation::MakeRef<scan::Folder>();
  f->mFileList.emplace();
  Ref<scan::File> r = automation::MakeRef<scan::File>();
  (*f->mFileList)[100] = r;
  (*f->mFileList)[0] = automation::MakeRef<scan::File>();  // slot 0 is never handed out
  struct Case {
    int32_t index;
    bool record;
  } cases[] = {{100, true}, {99, false}, {0, false}, {-1, false}, {101, false}, {INT32_MIN, false}};
  for (const Case& c : cases) EXPECT_EQ(static_cast<bool>(f->GetFiles(c.index)), c.record) << c.index;
  EXPECT_EQ(f->GetFiles(100).get(), r.get());
}

TEST_F(FolderTest, CountersReadAsRoundedIntegers) {
  Ref<scan::Folder> f = automation::MakeRef<scan::Folder>();
  f->mMessageCount = automation::Currency{25000};  // 2.5
  f->mAttachmentCount = automation::Currency{35000};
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
