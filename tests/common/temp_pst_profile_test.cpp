// The temporary PST profile against a real profile store, with its log rows.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/temp_pst_profile.h"
#include "mapi/profile_admin.h"
#include "mapi/property_tags.h"
#include "mapi/pst/builder/pst_builder.h"
#include "platform/automation/apartment.h"
#include "common/mod/vnex_mod.h"

using namespace vnex;
namespace fs = std::filesystem;

namespace {

class PstProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mRoot = fs::temp_directory_path() / ("vnex-pstprof-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(mRoot);
    fs::create_directories(mRoot / "config");
    fs::create_directories(mRoot / "Documents" / "Vantora");
    setenv("HOME", mRoot.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (mRoot / "config").c_str(), 1);
    mApartment.Enter();
    VnEx_Mod::SetLoggingFlag(true);
    mSession = *mapi::CreateSession();
  }
  void TearDown() override {
    mSession.reset();
    mApartment.Shutdown();
    mApartment.Leave();
    fs::remove_all(mRoot);
  }
  std::vector<std::string> LogMessages() {
    std::ifstream in(mRoot / "Documents" / "Vantora" / "vanlog.log", std::ios::binary);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(14, l.size() - 15));
    return out;
  }
  mapi::ProfileData Data() { return *mapi::ProfileStore::Default()->Load(); }
  void MakeProfile(const std::string& name, const std::string& service = "", const std::string& path = "") {
    auto admin = std::move(mapi::CreateProfileAdmin()).value();
    auto p = admin->CreateProfile(name, 0, 0, 0);
    ASSERT_TRUE(p.ok());
    if (service.empty()) return;
    auto s = p->Services()->Add(service, "x", 0, 0);
    ASSERT_TRUE(s.ok());
    auto props = std::move(mapi::CreatePropertyList()).value();
    ASSERT_TRUE(props->Add(mapi::PR_PST_PATH, automation::Variant(path)).ok());
    ASSERT_TRUE(s->Configure(0, 0, *props).ok());
  }
  static std::string PathOf(const mapi::ProfileData& d, const std::string& profile) {
    for (auto& p : d.profiles)
      if (p.name == profile)
        for (auto& s : p.services)
          if (s.name == "MSPST MS")
            if (auto* v = s.FindProperty(mapi::PR_PST_PATH)) return v->AsStr();
    return "<none>";
  }

  fs::path mRoot;
  automation::Apartment mApartment;
  std::shared_ptr<mapi::Session> mSession;
};

}  // namespace

TEST_F(PstProfileTest, CreatesTheProfileAndItsServiceWhenMissing) {
  MakeProfile("vantora");  // differs in letter case only: not reused
  std::string lastError;
  auto prep = PreparePstProfile(PstCaller::Scan, "/data/a.pst", mSession.get(), lastError);
  EXPECT_FALSE(prep.configurationFailed);
  EXPECT_TRUE(prep.logonAttempted);
  EXPECT_EQ(lastError, "");
  mapi::ProfileData d = Data();
  ASSERT_EQ(d.profiles.size(), 2u);
  EXPECT_EQ(d.profiles[1].name, "Vantora");
  ASSERT_EQ(d.profiles[1].services.size(), 1u);
  EXPECT_EQ(d.profiles[1].services[0].name, "MSPST MS");
  EXPECT_EQ(d.profiles[1].services[0].displayName, "PSTFILE");
  EXPECT_EQ(PathOf(d, "Vantora"), "/data/a.pst");
  auto log = LogMessages();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "ScanPST: Create MAPI Profile Vantora ");
  EXPECT_EQ(log[1], "ScanPST: Added service for PST files. ");
}

TEST_F(PstProfileTest, ReusesTheProfileAndRepointsItsService) {
  MakeProfile("Vantora", "MSPST MS", "/old/file.pst");
  std::string lastError;
  PreparePstProfile(PstCaller::Copy, "/new/file.pst", mSession.get(), lastError);
  EXPECT_EQ(PathOf(Data(), "Vantora"), "/new/file.pst");
  EXPECT_EQ(Data().profiles.size(), 1u);
  auto log = LogMessages();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "Files.Copy: Found existing profile (Vantora) ");
  EXPECT_EQ(log[1], "Files.Copy: Using existing service for PST files. ");
}

TEST_F(PstProfileTest, OneTrailingSeparatorIsRemoved) {
  struct Case {
    const char* in;
    const char* configured;
  } cases[] = {{"C:\\m\\a.pst\\", "C:\\m\\a.pst"}, {"C:\\m\\a.pst\\\\", "C:\\m\\a.pst\\"},
               {"/m/a.pst", "/m/a.pst"}, {"/m/a.pst/", "/m/a.pst"}};
  for (const Case& c : cases) {
    std::string lastError;
    PreparePstProfile(PstCaller::Scan, c.in, mSession.get(), lastError);
    EXPECT_EQ(PathOf(Data(), "Vantora"), c.configured) << c.in;
  }
}

TEST_F(PstProfileTest, ADamagedProfileStoreFailsTheConfiguration) {
  fs::create_directories(mRoot / "config" / "vnexchange");
  std::ofstream(mRoot / "config" / "vnexchange" / "profiles.json") << "{ not json";
  for (auto caller : {PstCaller::Scan, PstCaller::Copy}) {
    std::string lastError;
    auto prep = PreparePstProfile(caller, "/m/a.pst", mSession.get(), lastError);
    EXPECT_TRUE(prep.configurationFailed);
    if (caller == PstCaller::Scan) {
      EXPECT_TRUE(lastError.starts_with("Failed to create profile. ")) << lastError;
      EXPECT_TRUE(prep.logonAttempted);
    } else {
      EXPECT_TRUE(lastError.starts_with("Files.Copy: Failed to create profile. ")) << lastError;
      EXPECT_FALSE(prep.logonAttempted);
    }
  }
  auto log = LogMessages();
  ASSERT_FALSE(log.empty());
  // The store cannot be read: no profile is found, creating one fails with the damage named.
  EXPECT_TRUE(log[0].starts_with("ScanPST: Create MAPI Profile Vantora The profile store ")) << log[0];
  EXPECT_NE(log[0].find("damaged"), std::string::npos);
  bool rowG = false;
  for (auto& l : log)
    if (l.starts_with("ScanPST: Create temporary MAPI Profile error /m/a.pst ")) rowG = true;
  EXPECT_TRUE(rowG);
  // The damaged file is left as it was: nothing saved over it.
  std::ifstream in(mRoot / "config" / "vnexchange" / "profiles.json");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "{ not json");
}

namespace {

// A PST provider that opens `other` whatever file the service names: what a
// logon gives when another process re-pointed the profile after this one
// configured it.
class RepointedProvider : public mapi::Provider {
 public:
  RepointedProvider(std::shared_ptr<mapi::Provider> inner, std::string other)
      : mInner(std::move(inner)), mOther(std::move(other)) {}
  std::string_view Scheme() const override { return mInner->Scheme(); }
  Result<std::vector<std::shared_ptr<mapi::Store>>> OpenMailbox(std::string_view location, const std::string& account,
                                                                const std::string& server) override {
    return mInner->OpenMailbox(location, account, server);
  }
  bool HandlesService(std::string_view name) const override { return mInner->HandlesService(name); }
  Result<std::vector<std::shared_ptr<mapi::Store>>> OpenService(const mapi::ServiceRecord& service) override {
    mapi::ServiceRecord elsewhere = service;
    for (auto& p : elsewhere.properties)
      if (p.tag == mapi::PR_PST_PATH) p.value = automation::Variant(mOther);
    return mInner->OpenService(elsewhere);
  }
  Result<std::shared_ptr<mapi::AddressList>> OpenAddressList(std::string_view location,
                                                             const std::string& server) override {
    return mInner->OpenAddressList(location, server);
  }

 private:
  std::shared_ptr<mapi::Provider> mInner;
  std::string mOther;
};

void WriteEmptyPst(const fs::path& path) {
  auto b = std::move(pst::PstBuilder::Create(path.string())).value();
  ASSERT_TRUE(b->AddFolder(b->ipmSubtree(), "Inbox").ok());
  ASSERT_TRUE(b->Finish().ok());
}

}  // namespace

TEST_F(PstProfileTest, ALogonThatOpenedAnotherFileIsAFailedLogon) {
  const fs::path mine = mRoot / "mine.pst", other = mRoot / "other.pst";
  WriteEmptyPst(mine);
  WriteEmptyPst(other);
  mapi::ProviderList providers;
  for (auto& p : mapi::BuiltinProviders())
    providers.push_back(p->HandlesService(kPstServiceName)
                            ? std::make_shared<RepointedProvider>(p, other.string())
                            : p);
  for (auto caller : {PstCaller::Scan, PstCaller::Copy}) {
    mapi::Session session(mapi::SessionOptions{providers, std::nullopt});
    std::string lastError;
    auto prep = PreparePstProfile(caller, mine.string(), &session, lastError);
    EXPECT_FALSE(prep.configurationFailed);
    EXPECT_FALSE(session.LoggedOn()) << "a logon to the wrong file must not stay";
    EXPECT_EQ(prep.logonError.description, "The profile Vantora opened " + other.string() + " instead of " +
                                               mine.string() + " (another program pointed it elsewhere meanwhile); nothing was changed");
  }
  auto log = LogMessages();
  int rows = 0;
  for (auto& l : log) rows += l.starts_with("ScanPST: Logon The profile Vantora opened ") ||
                              l.starts_with("Files.Copy: Logon The profile Vantora opened ");
  EXPECT_EQ(rows, 2);
  // The right file, through the real provider, logs on.
  std::string lastError;
  PreparePstProfile(PstCaller::Scan, mine.string(), mSession.get(), lastError);
  EXPECT_TRUE(mSession->LoggedOn());
}

TEST_F(PstProfileTest, ThePreparationWaitsForAnotherProcessHoldingTheProfile) {
  const fs::path mine = mRoot / "mine.pst";
  WriteEmptyPst(mine);
  // Another open file description excludes this one as another process would.
  auto held = mapi::ProfileStore::Default()->LockBeside("pst-profile");
  ASSERT_TRUE(held.ok());
  std::atomic<bool> done{false};
  std::thread other([&] {
    automation::Apartment apartment;
    apartment.Enter();
    auto session = *mapi::CreateSession();
    std::string lastError;
    PreparePstProfile(PstCaller::Scan, mine.string(), session.get(), lastError);
    done = session->LoggedOn();
    session.reset();
    apartment.Shutdown();
    apartment.Leave();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done) << "the preparation ran while another process held the profile";
  EXPECT_TRUE(Data().profiles.empty()) << "the profile was changed under another process's lock";
  *held = mapi::StoreFileLock();
  other.join();
  EXPECT_TRUE(done);
  // A thread that holds the guard may prepare again (an action's logon inside its own lock).
  auto guard = PstProfileLock();
  EXPECT_EQ(guard.CrossProcessError().number, 0);
  std::string lastError;
  PreparePstProfile(PstCaller::Copy, mine.string(), mSession.get(), lastError);
  EXPECT_TRUE(mSession->LoggedOn());
}

TEST_F(PstProfileTest, WithoutTheLockAcrossProcessesTheProfileIsLeftAlone) {
  MakeProfile("Vantora", "MSPST MS", "/old/file.pst");
  fs::create_directories(mRoot / "config" / "vnexchange" / "profiles.json.pst-profile.lock");  // cannot be locked
  for (auto caller : {PstCaller::Scan, PstCaller::Copy}) {
    std::string lastError;
    auto prep = PreparePstProfile(caller, "/new/file.pst", mSession.get(), lastError);
    EXPECT_TRUE(prep.configurationFailed);
    const std::string head = caller == PstCaller::Scan ? "Failed to create profile. Cannot lock "
                                                                : "Files.Copy: Failed to create profile. Cannot lock ";
    EXPECT_TRUE(lastError.starts_with(head)) << lastError;
    EXPECT_FALSE(mSession->LoggedOn());
  }
  EXPECT_EQ(PathOf(Data(), "Vantora"), "/old/file.pst");
}

TEST_F(PstProfileTest, WithoutAProfileStoreTheFirstStepFailsAsBefore) {
  unsetenv("HOME");
  unsetenv("XDG_CONFIG_HOME");
  const std::string notSet = automation::ObjectNotSet("VnExchange").description;
  for (auto caller : {PstCaller::Scan, PstCaller::Copy}) {
    std::string lastError;
    auto prep = PreparePstProfile(caller, "/m/a.pst", mSession.get(), lastError);
    EXPECT_TRUE(prep.configurationFailed);
    EXPECT_EQ(lastError, std::string(caller == PstCaller::Scan ? "" : "Files.Copy: ") +
                             "Failed to create profile. " + notSet);
    EXPECT_EQ(prep.logonAttempted, caller == PstCaller::Scan);
  }
}
