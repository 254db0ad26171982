// What server and clients trust on the local machine: the registration and
// the program it names, the folder of the socket. The cases of another user
// run as `nobody` where the test runs as root (as CI does).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/connection.h"
#include "client/server_locator.h"
#include "platform/os/user_paths.h"
#include "tests/client/server_process.h"
#include "tests/client/vnex_runner.h"

namespace vnex::client {
namespace {

namespace fs = std::filesystem;
using testing::CanActAsAnotherUser;
using testing::kNobody;
using testing::ReadFile;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Registration, IsTheUsersAloneAndNeverInASharedFolder) {
  testing::PrivateHome home;
  std::string out, err;
  ASSERT_EQ(testing::RunCommand({VNEXCHANGED_PATH, "--regserver"}, &out, &err), 0) << err;
  const fs::path reg = home.Root() / "data" / "vnexchange" / "registration.json";
  EXPECT_EQ(ModeOf(reg), 0600u);
  EXPECT_EQ(ModeOf(reg.parent_path()), 0700u);

  // Neither XDG_DATA_HOME nor HOME: the passwd entry's home, never /tmp.
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  const std::string fallback = os::RegistrationPath();
  ::setenv("HOME", home.Root().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.Root() / "data").c_str(), 1);
  ASSERT_FALSE(os::PasswdHome().empty());
  EXPECT_EQ(fallback, os::PasswdHome() + "/.local/share/vnexchange/registration.json");

  if (!CanActAsAnotherUser()) return;
  // A user whose home does not exist (nobody's is /nonexistent) gets a clear
  // error and nothing in a shared folder. The program is copied where that
  // user may run it.
  const fs::path bin = home.Root() / "nobody-bin";
  fs::create_directories(bin);
  fs::copy_file(VNEXCHANGED_PATH, bin / "vnexchanged");
  fs::permissions(home.Root(), fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(bin, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path shared = "/tmp/vnexchange/registration.json";
  struct stat before {};
  const bool existed = ::stat(shared.c_str(), &before) == 0;
  const bool folderExisted = fs::exists(shared.parent_path());
  int rc = testing::RunCommand({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env",
                                "-u", "HOME", "-u", "XDG_DATA_HOME", (bin / "vnexchanged").string(), "--regserver"},
                               &out, &err);
  struct stat after {};
  const bool written = ::stat(shared.c_str(), &after) == 0 && after.st_uid == kNobody &&
                       (!existed || after.st_ino != before.st_ino || after.st_mtime != before.st_mtime);
  if (written) ::unlink(shared.c_str());
  if (!folderExisted) ::rmdir(shared.parent_path().c_str());
  EXPECT_FALSE(written) << "the registration went to the shared " << shared;
  EXPECT_NE(rc, 0) << out;
  EXPECT_NE(err.find("Cannot create the registration folder"), std::string::npos) << err;
}

// A registered program that records its pid and then is the real server.
class RegisteredProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Bin());
    fs::permissions(Bin(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(Program()) << "#!/bin/sh\necho $$ >> '" << Marker().string() << "'\nexec '" << VNEXCHANGED_PATH
                             << "' \"$@\"\n";
    fs::permissions(Program(), fs::perms(0755));
    // Clients read only the program from the registration.
    fs::create_directories(Reg().parent_path());
    fs::permissions(Reg().parent_path(), fs::perms::owner_all);
    std::ofstream(Reg()) << "{\"server\": \"" << Program().string() << "\"}\n";
    fs::permissions(Reg(), fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::path Bin() const { return mHome.Root() / "bin"; }
  fs::path Program() const { return Bin() / "vnexchanged"; }
  fs::path Marker() const { return mHome.Root() / "started"; }
  fs::path Reg() const { return mHome.Root() / "data" / "vnexchange" / "registration.json"; }

  testing::PrivateHome mHome;
};

TEST_F(RegisteredProgram, NothingIsRunThatAnotherUserMayChange) {
  struct Case {
    const char* what;
    fs::path path;
    uid_t owner;   // -1: unchanged
    mode_t mode;   // 0: unchanged
    std::string expected;
  } cases[] = {
      {"registration of another user", Reg(), kNobody, 0, "belongs to another user (uid 65534)"},
      {"registration others may write", Reg(), static_cast<uid_t>(-1), 0666, "may be changed by other users"},
      {"registration folder others may write", Reg().parent_path(), static_cast<uid_t>(-1), 0777,
       "the folder " + Reg().parent_path().string() + " may be changed by other users"},
      {"program of another user", Program(), kNobody, 0, "belongs to another user (uid 65534)"},
      {"program its group may write", Program(), static_cast<uid_t>(-1), 0775, "may be changed by other users"},
      {"program folder others may write", Bin(), static_cast<uid_t>(-1), 0777,
       "the folder " + Bin().string() + " may be changed by other users"},
      {"program folder of another user", Bin(), kNobody, 0, "the folder " + Bin().string() + " belongs to another user"},
  };
  const bool other = CanActAsAnotherUser();
  for (const Case& c : cases) {
    if (c.owner != static_cast<uid_t>(-1) && !other) continue;
    struct stat saved {};
    ASSERT_EQ(::stat(c.path.c_str(), &saved), 0);
    if (c.owner != static_cast<uid_t>(-1)) {
      ASSERT_EQ(::chown(c.path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    if (c.mode) {
      ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    }

    auto found = FindServerExecutable();
    EXPECT_FALSE(found) << c.what << ": " << (found ? *found : "");
    if (!found) {
      EXPECT_NE(found.error().description.find(c.expected), std::string::npos)
          << c.what << ": " << found.error().description;
    }
    auto conn = Connection::Open({"", true, "", std::chrono::milliseconds(2000)});
    EXPECT_FALSE(conn) << c.what;
    EXPECT_FALSE(fs::exists(Marker())) << c.what << ": the program was run";
    fs::remove(Marker());

    ASSERT_EQ(::chown(c.path.c_str(), saved.st_uid, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(c.path.c_str(), saved.st_mode & 07777), 0);
  }
  // Everything the user's own: the program runs, and is the server.
  auto found = FindServerExecutable();
  ASSERT_TRUE(found) << found.error().description;
  EXPECT_EQ(*found, fs::canonical(Program()).string());
  auto conn = Connection::Open({"", true, "", std::chrono::milliseconds(5000)});
  ASSERT_TRUE(conn) << conn.error().description;
  const int pid = (*conn)->ServerPid();
  EXPECT_EQ(std::to_string(pid) + "\n", ReadFile(Marker()));
  (*conn).reset();
  EXPECT_TRUE(testing::StopProcess(pid));
}

TEST(SocketFolder, OnlyAFolderTheServerMadeGetsItsModeSet) {
  testing::PrivateHome home;
  struct Case {
    const char* name;
    mode_t mode;      // 0: the folder does not exist
    bool starts;
    mode_t after;
  } cases[] = {
      {"shared", 01777, true, 01777},  // as /tmp: kept, not turned into 0700
      {"mine", 0755, true, 0755},
      {"open", 0777, false, 0777},     // others could replace the socket
      {"new", 0, true, 0700},
  };
  for (const Case& c : cases) {
    const fs::path dir = home.Root() / c.name;
    if (c.mode) {
      fs::create_directories(dir);
      ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    }
    const fs::path sock = dir / "s.sock";
    if (c.starts) {
      testing::ServerProcess server(sock);
      EXPECT_TRUE(server.Running()) << c.name;
      EXPECT_EQ(ModeOf(dir), c.after) << c.name;
    } else {
      {
        testing::ServerProcess server(sock);
        EXPECT_FALSE(server.Running()) << c.name;
      }
      std::string out, err;
      if (ModeOf(dir) == c.mode) {  // else a server ran there (and is stopped)
        EXPECT_EQ(testing::RunCommand({VNEXCHANGED_PATH, "--socket", sock.string()}, &out, &err), 1) << c.name;
        EXPECT_NE(err.find("may be changed by other users"), std::string::npos) << err;
      }
      EXPECT_EQ(ModeOf(dir), c.after) << c.name;
    }
  }
}

TEST(SocketFolder, TheClientSendsNothingIntoAFolderOfAnotherUser) {
  testing::PrivateHome home;
  const fs::path open = home.Root() / "open";
  fs::create_directories(open);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  auto conn = Connection::Open({(open / "s.sock").string(), false, "", std::chrono::milliseconds(100)});
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().description.find("may be changed by other users"), std::string::npos)
      << conn.error().description;
  if (!CanActAsAnotherUser()) return;
  const fs::path theirs = home.Root() / "theirs";
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  conn = Connection::Open({(theirs / "s.sock").string(), true, "", std::chrono::milliseconds(100)});
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().description.find("belongs to another user (uid 65534)"), std::string::npos)
      << conn.error().description;
}

}  // namespace
}  // namespace vnex::client
