// Two servers of one user share one temporary PST profile: server A deletes
// the attachments of one PST file while server B scans another one in a
// loop. Each must reach its own file only, whatever the other does to the
// profile (points it elsewhere, removes it when a Folder goes).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "tests/client/server_process.h"
#include "tests/client/vnex_runner.h"
#include "tests/client/small_pst.h"

namespace vnex::client {
namespace {

namespace fs = std::filesystem;

using testing::Outcome;
using testing::ReadFile;

Outcome Vnex(const fs::path& socket, std::vector<std::string> args) {
  args.insert(args.begin(), {"--socket", socket.string()});
  return testing::Vnex(std::move(args));
}

// The UIDs of the attachment records a `vnex pst --json` printed.
std::set<std::string> AttachmentUids(const std::string& out) {
  std::set<std::string> uids;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j["type"] == "record" && j["fileType"] == 0) uids.insert(j["uid"].get<std::string>());
  }
  return uids;
}

TEST(PstProfileAcrossServers, EachServerReachesOnlyItsOwnFile) {
  testing::PrivateHome home;
  const fs::path aSock = home.Root() / "a.sock", bSock = home.Root() / "b.sock";
  testing::ServerProcess a(aSock), b(bSock);
  ASSERT_TRUE(a.Running());
  ASSERT_TRUE(b.Running());

  // y.pst is a copy of x.pst: the same UIDs, so a delete sent to the wrong
  // file would succeed there; only the lock keeps it on x.pst.
  const fs::path x = home.Root() / "x.pst", y = home.Root() / "y.pst";
  ASSERT_TRUE(testing::WriteSmallPst(x, 30));
  fs::copy_file(x, y);
  const std::string yBytes = ReadFile(y);

  auto first = Vnex(aSock, {"pst", x.string(), "--json"});
  ASSERT_EQ(first.rc, 0) << first.err;
  const std::set<std::string> uids = AttachmentUids(first.out);
  ASSERT_EQ(uids.size(), 60u);

  std::atomic<bool> stop{false};
  std::vector<Outcome> scans;
  std::thread scanner([&] {
    while (!stop) scans.push_back(Vnex(bSock, {"pst", y.string(), "--json"}));
  });
  std::vector<std::pair<std::string, Outcome>> deletes;
  for (const auto& uid : uids) deletes.emplace_back(uid, Vnex(aSock, {"attachment", "delete", uid, "--pst", x.string()}));
  stop = true;
  scanner.join();

  for (const auto& [uid, o] : deletes) EXPECT_EQ(o.rc, 0) << "delete " << uid << ": " << o.out << o.err;
  ASSERT_GE(scans.size(), 3u);
  for (const auto& o : scans) {
    EXPECT_EQ(o.rc, 0) << o.err;
    // x.pst loses attachments as the deletes go: a scan that reached it shows fewer.
    EXPECT_EQ(AttachmentUids(o.out), uids) << o.err;
  }
  EXPECT_TRUE(ReadFile(y) == yBytes) << "y.pst was changed";
  auto after = Vnex(aSock, {"pst", x.string(), "--json"});
  ASSERT_EQ(after.rc, 0) << after.err;
  EXPECT_TRUE(AttachmentUids(after.out).empty()) << after.out;
}

}  // namespace
}  // namespace vnex::client
