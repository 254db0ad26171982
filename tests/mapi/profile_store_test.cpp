#include "mapi/profile_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "mapi/property_tags.h"
#include "tests/mapi/temp_dir.h"
#include "tests/file_bytes.h"

namespace vnex::mapi {
namespace {

using automation::Variant;

Result<void> AddServer(ProfileStore& store, const std::string& name) {
  return store.Update([&](ProfileData& d) -> Result<void> {
    d.mailServers.push_back({name, "maildir:/srv/" + name});
    return Ok();
  });
}

TEST(MapiProfileStore, MissingFileIsAnEmptyStoreAndChangesRoundTrip) {
  test::TempDir dir;
  ProfileStore store(dir / "cfg/vnexchange/profiles.json");
  auto empty = store.Load();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->profiles.empty());

  ProfileRecord p{NewRecordUid(), "Vantora", {}};
  ServiceRecord s{NewRecordUid(), "MSPST MS", "PSTFILE", {}};
  s.properties.push_back({PR_PST_PATH, Variant("/home/u/a.pst")});
  s.properties.push_back({0x66000003, Variant(int32_t{-5})});
  s.properties.push_back({0x66010102, Variant(automation::Bytes{0, 255})});
  p.services.push_back(s);
  ASSERT_TRUE(store.Update([&](ProfileData& d) -> Result<void> {
    d.profiles.push_back(p);
    d.mailServers.push_back({"Exch1", "maildir:/srv/mail"});
    return Ok();
  }).ok());

  auto back = ProfileStore(store.path()).Load();
  ASSERT_TRUE(back.ok()) << back.error().description;
  ASSERT_EQ(back->profiles.size(), 1u);
  const auto& svc = back->profiles[0].services.at(0);
  EXPECT_EQ(svc.displayName, "PSTFILE");
  EXPECT_EQ(*svc.FindProperty(PR_PST_PATH), Variant("/home/u/a.pst"));
  EXPECT_EQ(*svc.FindProperty(0x66000003), Variant(int32_t{-5}));
  EXPECT_EQ(*svc.FindProperty(0x66010102), Variant(automation::Bytes{0, 255}));
  ASSERT_NE(back->FindMailServer("EXCH1"), nullptr);
  EXPECT_EQ(back->FindMailServer("exch1")->address, "maildir:/srv/mail");

  struct stat st {};
  ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(MapiProfileStore, DefaultFollowsXdgThenHome) {
  std::string savedXdg = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
  std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
  setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  EXPECT_EQ(ProfileStore::Default()->path(), "/x/cfg/vnexchange/profiles.json");
  setenv("XDG_CONFIG_HOME", "relative", 1);  // ignored, as XDG says
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(ProfileStore::Default()->path(), "/home/someone/.config/vnexchange/profiles.json");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  EXPECT_FALSE(ProfileStore::Default().ok());
  if (!savedXdg.empty()) setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  if (!savedHome.empty()) setenv("HOME", savedHome.c_str(), 1);
}

// A damaged file is never taken for an empty store: reads and changes fail
// and the file keeps every byte.
TEST(MapiProfileStore, DamagedFileGivesAnErrorAndIsNotOverwritten) {
  const std::string cases[] = {
      "",                                             // truncated to nothing
      "{\"format\":\"vnexchange-profiles\",\"versi",  // cut in the middle
      std::string("\x00\xff\xfe garbage", 12),
      "[1,2,3]",
      "{\"format\":\"other\",\"version\":1}",
      "{\"format\":\"vnexchange-profiles\",\"version\":1,\"profiles\":[{\"name\":\"x\"}]}",
      "{\"format\":\"vnexchange-profiles\",\"version\":1,\"profiles\":[{\"uid\":\"1\",\"name\":\"x\",\"services\":"
      "[{\"uid\":\"2\",\"name\":\"s\",\"display_name\":\"d\",\"properties\":[{\"tag\":\"6700001E\",\"type\":\"blob\","
      "\"value\":1}]}]}]}",
  };
  for (const auto& text : cases) {
    test::TempDir dir;
    auto path = dir / "profiles.json";
    { std::ofstream(path, std::ios::binary) << text; }
    ProfileStore store(path);
    auto loaded = store.Load();
    ASSERT_FALSE(loaded.ok()) << text;
    EXPECT_NE(loaded.error().description.find("damaged"), std::string::npos) << loaded.error().description;
    EXPECT_NE(loaded.error().description.find(path.string()), std::string::npos);
    auto changed = AddServer(store, "X");
    EXPECT_FALSE(changed.ok());
    EXPECT_EQ(vnex::testing::FileBytes(path), text);
  }
}

TEST(MapiProfileStore, FailedChangeWritesNothing) {
  test::TempDir dir;
  ProfileStore store(dir / "profiles.json");
  ASSERT_TRUE(AddServer(store, "A").ok());
  std::string before = vnex::testing::FileBytes(store.path());
  auto r = store.Update([](ProfileData& d) -> Result<void> {
    d.mailServers.clear();
    return MakeError("refused");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().description, "refused");
  EXPECT_EQ(vnex::testing::FileBytes(store.path()), before);
}

// A change that leaves the contents as they were does not rewrite the file
// (the same inode stays); one that changes them does.
TEST(MapiProfileStore, ChangeThatChangesNothingWritesNothing) {
  test::TempDir dir;
  ProfileStore store(dir / "profiles.json");
  ASSERT_TRUE(AddServer(store, "A").ok());
  struct stat first {};
  ASSERT_EQ(::stat(store.path().c_str(), &first), 0);
  ASSERT_TRUE(store.Update([](ProfileData& d) -> Result<void> {
    auto servers = d.mailServers;
    d.mailServers = servers;
    return Ok();
  }).ok());
  struct stat same {};
  ASSERT_EQ(::stat(store.path().c_str(), &same), 0);
  EXPECT_EQ(same.st_ino, first.st_ino);
  ASSERT_TRUE(AddServer(store, "B").ok());
  struct stat changed {};
  ASSERT_EQ(::stat(store.path().c_str(), &changed), 0);
  EXPECT_NE(changed.st_ino, first.st_ino);
}

// Writers in separate processes, each with its own handle, lose nothing.
TEST(MapiProfileStore, ConcurrentProcessesLoseNoChange) {
  test::TempDir dir;
  const auto path = dir / "profiles.json";
  constexpr int kProcesses = 6, kEach = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ProfileStore store(path);
      for (int i = 0; i < kEach; ++i) {
        if (!AddServer(store, "P" + std::to_string(p) + "-" + std::to_string(i)).ok()) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // Meanwhile every read sees a whole file.
  ProfileStore reader(path);
  int reads = 0;
  for (;;) {
    auto d = reader.Load();
    ASSERT_TRUE(d.ok()) << d.error().description;
    ++reads;
    if (d->mailServers.size() == kProcesses * kEach) break;
    bool anyAlive = false;
    for (pid_t c : children) anyAlive |= ::waitpid(c, nullptr, WNOHANG) == 0;
    if (!anyAlive && reads > 1) break;
  }
  for (pid_t c : children) {
    int status = 0;
    ::waitpid(c, &status, 0);
  }
  auto d = reader.Load();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->mailServers.size(), static_cast<size_t>(kProcesses * kEach));
  // No temporary file is left behind.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2);  // profiles.json and its lock file
}

// A writer killed at any moment leaves the old file or the new one.
TEST(MapiProfileStore, KilledWriterLeavesAWholeFile) {
  test::TempDir dir;
  const auto path = dir / "profiles.json";
  for (int round = 0; round < 5; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ProfileStore store(path);
      for (int i = 0;; ++i) AddServer(store, "K" + std::to_string(round) + "-" + std::to_string(i)).ok();
    }
    ::usleep(20000 + round * 7000);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    auto d = ProfileStore(path).Load();
    ASSERT_TRUE(d.ok()) << d.error().description;
    // The lock died with the writer: the next change goes through.
    ProfileStore store(path);
    ASSERT_TRUE(AddServer(store, "after" + std::to_string(round)).ok());
  }
}

TEST(MapiProfileStore, ConcurrentThreadsWithSeparateHandlesLoseNoChange) {
  test::TempDir dir;
  const auto path = dir / "profiles.json";
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ProfileStore store(path);
      for (int i = 0; i < kEach; ++i) {
        if (!AddServer(store, "T" + std::to_string(t) + "-" + std::to_string(i)).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ProfileStore(path).Load()->mailServers.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace vnex::mapi
