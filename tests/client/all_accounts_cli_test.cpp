// vnex scan --all-accounts: every mailbox of a local mail server, several at
// once, one row each.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "client/cli/tools/sample_server.h"
#include "tests/client/server_process.h"
#include "tests/client/vnex_runner.h"

namespace vnex::client {
namespace {

using testing::Vnex;

// Seconds of a "2027-01-04T15:07:18.045Z" text since midnight (the runs stay
// within one day's neighbourhood: a run over midnight only loses the check).
double SecondsOf(const std::string& iso) {
  int h = 0, m = 0;
  double s = 0;
  if (iso.size() < 20 || std::sscanf(iso.c_str() + 11, "%d:%d:%lf", &h, &m, &s) != 3) return -1;
  return h * 3600 + m * 60 + s;
}

struct Interval {
  double from, to;  // the scan's start and its first folder: the logon and the wait after it
};

// The largest number of intervals that share one moment.
int MostAtOnce(const std::vector<Interval>& all) {
  int most = 0;
  for (const Interval& a : all) {
    int n = 0;
    for (const Interval& b : all) n += b.from <= a.from && a.from < b.to;
    most = std::max(most, n);
  }
  return most;
}

class AllAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Running());
    auto s = cli::tools::WriteSampleServer(home.Root() / "srv", "CORP");
    ASSERT_TRUE(s.ok()) << s.error().description;
    for (const auto& e : std::filesystem::directory_iterator(home.Root() / "srv" / "mailboxes"))
      accounts.push_back(e.path().filename().string());
    std::sort(accounts.begin(), accounts.end());
    ASSERT_GE(accounts.size(), 4u);
  }

  // The rows of a --json run, and the intervals of their logons.
  std::vector<nlohmann::json> Rows(const testing::Outcome& o, std::vector<Interval>* waits = nullptr) {
    std::vector<nlohmann::json> rows;
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      EXPECT_TRUE(j.is_object()) << line;
      if (!j.is_object()) continue;
      rows.push_back(j);
      double from = SecondsOf(j.value("started", ""));
      if (waits) waits->push_back({from, from + j.value("loggedOnAfter", 0.0)});
    }
    return rows;
  }

  testing::PrivateHome home;
  testing::ServerProcess server{home.SocketPath()};
  std::vector<std::string> accounts;
};

TEST_F(AllAccounts, EveryMailboxOnceWithTheFiguresOfItsOwnScan) {
  std::vector<Interval> waits;
  auto o = Vnex({"scan", "--server", "CORP", "--all-accounts", "--jobs", "8", "--json"});
  ASSERT_EQ(o.rc, 0) << o.err;
  auto rows = Rows(o, &waits);
  std::vector<std::string> names;
  std::map<std::string, nlohmann::json> byName;
  for (const auto& r : rows) {
    names.push_back(r["mailbox"]);
    byName[r["mailbox"]] = r;
    EXPECT_TRUE(r["error"].is_null()) << r.dump();
    EXPECT_TRUE(r["messages"].is_null()) << "not counted without --full: " << r.dump();
    EXPECT_TRUE(r["size"].is_number_integer()) << r.dump();
  }
  // Largest first.
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_GE(rows[i - 1]["size"], rows[i]["size"]);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, accounts);
  // All logons waited side by side: one moment lies within every wait.
  EXPECT_EQ(MostAtOnce(waits), static_cast<int>(accounts.size())) << o.out;

  // The row of one mailbox holds what the scan of that mailbox alone reports.
  const std::string one = accounts[1];
  auto single = Vnex({"scan", "--server", "CORP", "--account", one, "--json"});
  ASSERT_EQ(single.rc, 0) << single.err;
  int64_t size = 0, attachments = 0, largest = -1;
  std::string largestPath;
  std::istringstream in(single.out);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || j["type"] != "folder" || j["level"] <= 2) continue;
    size += static_cast<int64_t>(j["size"].get<double>());
    attachments += j["attachments"].get<int64_t>();
    if (static_cast<int64_t>(j["size"].get<double>()) > largest) {
      largest = static_cast<int64_t>(j["size"].get<double>());
      largestPath = j["path"];
    }
  }
  const auto& row = byName[one];
  EXPECT_EQ(row["size"].get<int64_t>(), size);
  EXPECT_EQ(row["attachments"].get<int64_t>(), attachments);
  EXPECT_EQ(row["largestFolderSize"].get<int64_t>(), largest);
  EXPECT_EQ("ex:\\\\CORP\\Mailboxes\\" + one + "\\" + row["largestFolder"].get<std::string>() + "\\", largestPath);
  EXPECT_GT(row["attachments"].get<int64_t>(), 0);
}

TEST_F(AllAccounts, JobsBoundTheScansAtOnceAndFullCountsMessages) {
  std::vector<Interval> waits;
  auto o = Vnex({"scan", "--server", "CORP", "--all-accounts", "--jobs", "2", "--json", "--full", "--sort", "name"});
  ASSERT_EQ(o.rc, 0) << o.err;
  auto rows = Rows(o, &waits);
  ASSERT_EQ(rows.size(), accounts.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["mailbox"], accounts[i]);
    EXPECT_TRUE(rows[i]["messages"].is_number_integer()) << rows[i].dump();
    EXPECT_GT(rows[i]["messages"].get<int64_t>(), 0);
  }
  EXPECT_EQ(MostAtOnce(waits), 2) << o.out;

  // The text table: one line per mailbox and a total.
  auto text = Vnex({"scan", "--server", "CORP", "--all-accounts", "--scope", "public", "--csv"});
  ASSERT_EQ(text.rc, 0) << text.err;
  EXPECT_EQ(text.out.rfind("server,mailbox,size,", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("\nCORP,Public Folders,"), std::string::npos) << text.out;
}

TEST_F(AllAccounts, FailuresSayWhyWithTheirExitCode) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string says;
  } cases[] = {
      {{"scan", "--server", "NOSUCH", "--all-accounts"}, 2, "no mail server NOSUCH is registered"},
      {{"scan", "--server", "CORP", "--all-accounts", "--account", "nobody"}, 2, "cannot list the mailboxes of CORP"},
      {{"scan", "--server", "CORP", "--all-accounts", "--jobs", "0"}, 1, "--jobs"},
      {{"scan", "--server", "CORP", "--all-accounts", "--sort", "colour"}, 1, "--sort"},
      {{"scan", "--server", "CORP"}, 1, "--account"},
  };
  for (const auto& c : cases) {
    auto o = Vnex(c.args);
    EXPECT_EQ(o.rc, c.rc) << c.args[2] << " " << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

}  // namespace
}  // namespace vnex::client
