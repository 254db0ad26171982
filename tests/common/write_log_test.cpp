#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/find_system_folders.h"
#include "common/write_log.h"
#include "platform/automation/apartment.h"
#include "common/mod/vnex_mod.h"

using namespace vnex;
namespace fs = std::filesystem;

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mHome = fs::temp_directory_path() / ("vnex-log-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(mHome);
    fs::create_directories(mHome / ".config");
    setenv("HOME", mHome.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (mHome / ".config").c_str(), 1);
    VnEx_Mod::SetLoggingFlag(false);
  }
  void TearDown() override { fs::remove_all(mHome); }
  std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path mHome;
};

}  // namespace

TEST(LogLine, Format) {
  EXPECT_EQ(FormatLogLine("Scan (ann): Logon", 14, 5, 9), "VnEx 14:05:09\tScan (ann): Logon\r\n");
  EXPECT_EQ(FormatLogLine("", 0, 0, 0), "VnEx 00:00:00\t\r\n");
  // A message with its own line breaks is written unchanged.
  EXPECT_EQ(FormatLogLine("a\r\nb", 23, 59, 59), "VnEx 23:59:59\ta\r\nb\r\n");
}

TEST_F(LogTest, LinesAreAppendedInCallOrderWhileTheFlagIsOn) {
  fs::create_directories(mHome / "Documents" / "Vantora");
  fs::path log = mHome / "Documents" / "Vantora" / "vanlog.log";
  EXPECT_EQ(LogFilePath(), log.string());
  WriteLog("off");  // flag off: nothing
  EXPECT_FALSE(fs::exists(log));
  VnEx_Mod::SetLoggingFlag(true);
  WriteLog("first");
  WriteLog("");
  WriteLog("multi\r\nline");
  std::string text = Read(log);
  std::istringstream lines(text);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 4u) << text;
  EXPECT_TRUE(got[0].ends_with("\tfirst\r"));
  EXPECT_TRUE(got[1].ends_with("\t\r"));
  EXPECT_TRUE(got[2].ends_with("\tmulti\r"));
  EXPECT_EQ(got[3], "line\r");
  EXPECT_EQ(got[0].substr(0, 5), "VnEx ");
  EXPECT_EQ(got[0][13], '\t');
  // The file is private and no descriptor stays open between lines.
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  int before = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++before;
  WriteLog("again");
  int after = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++after;
  EXPECT_EQ(before, after);
}

TEST_F(LogTest, MissingFolderLosesTheLineAndCreatesNothing) {
  VnEx_Mod::SetLoggingFlag(true);
  WriteLog("lost");
  EXPECT_FALSE(fs::exists(mHome / "Documents"));
}

TEST_F(LogTest, ClearsThePendingErrorWhateverTheFlag) {
  for (bool flag : {false, true}) {
    VnEx_Mod::SetLoggingFlag(flag);
    automation::RaiseError(MakeError("pending"));
    WriteLog("x");
    EXPECT_EQ(automation::ErrorText(), "") << flag;
    EXPECT_EQ(automation::PendingError().number, 0);
  }
}

TEST_F(LogTest, FlagIsPerApartment) {
  automation::Apartment a, b;
  a.Enter();
  VnEx_Mod::SetLoggingFlag(true);
  a.Leave();
  b.Enter();
  EXPECT_FALSE(VnEx_Mod::LoggingFlag());
  b.Leave();
  a.Enter();
  EXPECT_TRUE(VnEx_Mod::LoggingFlag());
  a.Leave();
}

TEST_F(LogTest, SpecialFolders) {
  std::ofstream(mHome / ".config" / "user-dirs.dirs")
      << "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Docs Here\"\nXDG_MUSIC_DIR=\"/srv/music\"\nXDG_VIDEOS_DIR=relative\n";
  std::string h = mHome.string();
  struct Case {
    int32_t id;
    std::string path;
  } cases[] = {{5, h + "/Docs Here"}, {0x0D, "/srv/music"}, {0x0E, h + "/Videos"}, {0x10, h + "/Desktop"},
               {0x1A, h + "/.config"}, {0x28, h}, {9999, ""}, {-1, ""}};
  for (const Case& c : cases) {
    auto r = modFindSystemFolders::FindSystemFolder(c.id);
    ASSERT_TRUE(r.ok()) << c.id;
    EXPECT_EQ(*r, c.path) << c.id;
  }
  // Without user-dirs.dirs the documents folder is $HOME/Documents.
  fs::remove(mHome / ".config" / "user-dirs.dirs");
  EXPECT_EQ(*modFindSystemFolders::FindSystemFolder(5), h + "/Documents");
}
