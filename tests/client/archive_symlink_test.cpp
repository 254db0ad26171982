// vnex archive and Files.Copy where someone planted symbolic links (or a
// journal of their own) in the archive folder: nothing is written through a
// link, and nothing outside the folder changes. What is planted belongs to
// `nobody` where the test runs as root (as CI does).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/client/server_process.h"
#include "tests/client/vnex_runner.h"
#include "tests/client/small_pst.h"

namespace vnex::client {
namespace {

namespace fs = std::filesystem;
using testing::CanActAsAnotherUser;
using testing::kNobody;
using testing::Outcome;
using testing::ReadFile;
using testing::Vnex;

// Gives `p` (not what it points to) to nobody where we can.
void GiveAway(const fs::path& p) {
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0) << p;
  }
}

class ArchiveLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    mServer = std::make_unique<testing::ServerProcess>(mHome.SocketPath());
    ASSERT_TRUE(mServer->Running());
    ASSERT_TRUE(testing::WriteSmallPst(Pst(), 2));
    mPstBytes = ReadFile(Pst());
    fs::create_directories(Dest());
  }
  fs::path Pst() const { return mHome.Root() / "x.pst"; }
  fs::path Dest() const { return mHome.Root() / "arch"; }
  Outcome Apply() {
    return Vnex({"archive", "--pst", Pst().string(), "--min-size", "1", "--dest", Dest().string(), "--apply"});
  }

  testing::PrivateHome mHome;
  std::unique_ptr<testing::ServerProcess> mServer;
  std::string mPstBytes;
};

TEST_F(ArchiveLinks, AJournalThatIsALinkOrAnotherUsersIsNotUsed) {
  const fs::path secret = mHome.Root() / "secret";
  std::ofstream(secret) << "my secret\n";
  const fs::path journal = Dest() / ".vnex-archive-journal";
  struct Case {
    const char* what;
    bool link;
    const char* expected;
  } cases[] = {
      {"a link to another file", true, "is a symbolic link; it is not used"},
      {"a journal of another user", false, "belongs to another user (uid 65534); it is not used"},
  };
  for (const Case& c : cases) {
    if (!c.link && !CanActAsAnotherUser()) continue;
    if (c.link) {
      fs::create_symlink(secret, journal);
    } else {
      std::ofstream(journal) << "{\"op\":\"journal\",\"version\":1}\n";
    }
    GiveAway(journal);
    for (bool apply : {true, false}) {
      auto o = apply ? Apply()
                     : Vnex({"archive", "--pst", Pst().string(), "--min-size", "1", "--dest", Dest().string()});
      EXPECT_EQ(o.rc, 2) << c.what << (apply ? " (apply)" : " (dry run)") << ": " << o.out;
      EXPECT_NE(o.err.find(c.expected), std::string::npos) << c.what << ": " << o.err;
    }
    EXPECT_EQ(ReadFile(secret), "my secret\n") << c.what;
    EXPECT_TRUE(ReadFile(Pst()) == mPstBytes) << c.what << ": the PST file was changed";
    fs::remove(journal);
  }
}

TEST_F(ArchiveLinks, ASubfolderThatIsALinkIsNotWrittenThrough) {
  const fs::path outside = mHome.Root() / "outside";
  fs::create_directories(outside);
  if (CanActAsAnotherUser()) {
    ASSERT_EQ(::chown(outside.c_str(), kNobody, kNobody), 0);
  }
  // The PST file's folders go to arch/x.pst/Inbox/.
  fs::create_symlink(outside, Dest() / "x.pst");
  GiveAway(Dest() / "x.pst");
  auto o = Apply();
  EXPECT_EQ(o.rc, 2) << o.out << o.err;
  EXPECT_NE(o.err.find((Dest() / "x.pst").string() + " is a symbolic link: nothing is archived through it"),
            std::string::npos)
      << o.err;
  EXPECT_TRUE(fs::is_empty(outside)) << "files were written outside the archive folder";
  EXPECT_TRUE(ReadFile(Pst()) == mPstBytes) << "the PST file was changed";
  // A link deeper down is refused as well.
  fs::remove(Dest() / "x.pst");
  fs::create_directories(Dest() / "x.pst");
  fs::create_symlink(outside, Dest() / "x.pst" / "Inbox");
  GiveAway(Dest() / "x.pst" / "Inbox");
  o = Apply();
  EXPECT_EQ(o.rc, 2) << o.out << o.err;
  EXPECT_NE(o.err.find("Inbox is a symbolic link"), std::string::npos) << o.err;
  EXPECT_TRUE(fs::is_empty(outside)) << "files were written outside the archive folder";
  // Without the links the same run archives everything below the folder.
  fs::remove(Dest() / "x.pst" / "Inbox");
  o = Apply();
  EXPECT_EQ(o.rc, 0) << o.out << o.err;
  EXPECT_TRUE(fs::is_regular_file(Dest() / "x.pst" / "Inbox" / "first 0.txt")) << o.out;
}

TEST_F(ArchiveLinks, ASaveOverALinkReplacesTheLinkNotItsTarget) {
  auto scan = Vnex({"pst", Pst().string(), "--json"});
  ASSERT_EQ(scan.rc, 0) << scan.err;
  std::string uid;
  std::istringstream in(scan.out);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j["type"] == "record" && j["fileType"] == 0 && j["filename"] == "first 0.txt") uid = j["uid"];
  }
  ASSERT_FALSE(uid.empty()) << scan.out;
  const fs::path target = mHome.Root() / "target";
  std::ofstream(target) << "keep\n";
  const fs::path link = Dest() / "a.txt";
  fs::create_symlink(target, link);
  GiveAway(link);
  auto o = Vnex({"attachment", "copy", uid, "--dest", link.string(), "--pst", Pst().string(), "--overwrite"});
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(link), std::string(1500, 'a'));
  EXPECT_EQ(ReadFile(target), "keep\n");
}

}  // namespace
}  // namespace vnex::client
