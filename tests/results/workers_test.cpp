// vnex plan and vnex worker over a private PostgreSQL server (one for this
// program): four workers over a few hundred jobs (mailboxes of a sample
// server and copies of PST files), one of them killed with SIGKILL while it
// holds a job; every job is done once, and each job's totals equal a
// single-process scan of the same source.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "client/results/job_queue.h"
#include "client/results/results_store.h"
#include "tests/client/server_process.h"
#include "tests/client/vnex_runner.h"
#include "tests/needs.h"
#include "tests/results/private_postgres.h"

namespace vnex::results {
namespace {

namespace fs = std::filesystem;
using client::testing::PrivateHome;
using client::testing::RunCommand;
using client::testing::ServerProcess;

testing::PrivatePostgres* gPostgres = nullptr;

using client::testing::Vnex;

pid_t StartWorker(const std::string& db, const std::string& name, const fs::path& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl(VNEX_PATH, VNEX_PATH, "--no-start", "worker", "--db", db.c_str(), "--jobs", "4", "--name", name.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

struct Totals {
  int64_t folders = 0, records = 0, size = 0;
  bool operator==(const Totals&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Totals& t) {
  return o << "{folders " << t.folders << ", records " << t.records << ", size " << t.size << "}";
}

fs::path SamplePst() {
  fs::path p = fs::path(VNEX_PST_SAMPLES) / "emk__pstsdk__sample1.pst";
  return p;
}

TEST(Workers, FourWorkersOneKilledEveryJobDoneOnceWithTheTotalsOfOneProcess) {
  ASSERT_TRUE(gPostgres && gPostgres->Running()) << (gPostgres ? gPostgres->Failure() : "");
  VNEX_NEED(fs::exists(SamplePst()), "no sample PST files beside the repository at " << SamplePst());
  PrivateHome home;
  ServerProcess server(home.SocketPath());
  ASSERT_TRUE(server.Running());
  ASSERT_EQ(Vnex({"sample", "server", (home.Root() / "srv").string(), "--name", "T1"}).rc, 0);
  // The same mailboxes under more names: more mailbox jobs of known content.
  constexpr int kNames = 8;
  for (int n = 2; n <= kNames; ++n) {
    ASSERT_EQ(Vnex({"mapi-server", "add", "T" + std::to_string(n), "maildir:" + (home.Root() / "srv").string()}).rc, 0);
  }
  // Copies of a real PST file, one under a name that does not say so, and
  // a file named like one that is not.
  fs::path files = home.Root() / "files";
  constexpr int kCopies = 200;
  for (int i = 0; i < kCopies; ++i) {
    fs::path dir = files / ("share" + std::to_string(i % 10));
    fs::create_directories(dir);
    fs::copy_file(SamplePst(), dir / (i == 7 ? "backup.dat" : "mail" + std::to_string(i) + ".pst"));
  }
  { std::ofstream(files / "share0" / "fake.pst") << std::string(4096, 'x'); }

  const std::string db = gPostgres->CreateDatabase("workers");
  ASSERT_FALSE(db.empty());
  std::vector<std::string> plan{"plan", "--db", db, "--all-accounts", "--account", "jdoe", "--lease", "3",
                                "--pst-under", files.string()};
  for (int n = 1; n <= kNames; ++n) plan.insert(plan.end(), {"--server", "T" + std::to_string(n)});
  auto p = Vnex(plan);
  ASSERT_EQ(p.rc, 0) << p.err;
  EXPECT_NE(p.out.find("backup.dat"), std::string::npos) << p.out;
  EXPECT_EQ(p.out.find("fake.pst"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find(std::to_string(kCopies) + " PST files"), std::string::npos) << p.out;

  auto store = ResultsStore::Open(db);
  ASSERT_TRUE(store);
  Database& sql = (*store)->db();
  auto count = sql.Query("SELECT COUNT(*), SUM(CASE WHEN kind = 'mailbox' THEN 1 ELSE 0 END) FROM job");
  ASSERT_TRUE(count);
  const int64_t jobs = AsInt((*count)[0][0]);
  EXPECT_EQ(jobs, kCopies + 4 * kNames);
  EXPECT_EQ(AsInt((*count)[0][1]), 4 * kNames);

  std::vector<pid_t> workers;
  for (int w = 0; w < 4; ++w) {
    workers.push_back(StartWorker(db, "w" + std::to_string(w), home.Root() / ("w" + std::to_string(w) + ".log")));
  }
  // Kill the first worker while it holds a mailbox job (those take seconds).
  bool killed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!killed && std::chrono::steady_clock::now() < deadline) {
    auto held = sql.Query("SELECT COUNT(*) FROM job WHERE state = 'running' AND kind = 'mailbox' AND worker LIKE 'w0/%'");
    if (held && AsInt((*held)[0][0]) > 0) {
      ::kill(workers[0], SIGKILL);
      killed = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_TRUE(killed);
  int status = 0;
  ::waitpid(workers[0], &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  for (size_t w = 1; w < workers.size(); ++w) {
    ::waitpid(workers[w], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // Every job done, by one run each; the killed worker's jobs were taken again.
  auto states = sql.Query("SELECT state, COUNT(*) FROM job GROUP BY state");
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ(AsText((*states)[0][0]), "done");
  EXPECT_EQ(AsInt((*states)[0][1]), jobs);
  auto retried = sql.Query("SELECT COUNT(*) FROM job WHERE attempts > 1");
  EXPECT_GE(AsInt((*retried)[0][0]), 1);
  auto runs = sql.Query("SELECT COUNT(*), COUNT(DISTINCT job_id), SUM(CASE WHEN status = 'complete' THEN 1 ELSE 0 END) FROM run");
  ASSERT_TRUE(runs);
  EXPECT_EQ(AsInt((*runs)[0][0]), jobs);
  EXPECT_EQ(AsInt((*runs)[0][1]), jobs);
  EXPECT_EQ(AsInt((*runs)[0][2]), jobs);
  auto linked = sql.Query("SELECT COUNT(*) FROM job j JOIN run r ON r.id = j.run_id AND r.job_id = j.id");
  EXPECT_EQ(AsInt((*linked)[0][0]), jobs);
  // No folder or record of a replaced attempt is left.
  auto orphans = sql.Query(
      "SELECT (SELECT COUNT(*) FROM folder WHERE run_id NOT IN (SELECT id FROM run)) + "
      "(SELECT COUNT(*) FROM record WHERE run_id NOT IN (SELECT id FROM run))");
  EXPECT_EQ(AsInt((*orphans)[0][0]), 0);

  // A single process scans each distinct source once into its own database.
  const std::string ref = (home.Root() / "ref.sqlite").string();
  std::map<std::string, Totals> reference;
  for (const char* account : {"asmith", "bwong", "jdoe", "mgarcia"}) {
    ASSERT_EQ(Vnex({"scan", "--server", "T1", "--account", account, "--db", ref}).rc, 0);
  }
  ASSERT_EQ(Vnex({"pst", SamplePst().string(), "--db", ref}).rc, 0);
  auto refStore = ResultsStore::Open(ref);
  ASSERT_TRUE(refStore);
  for (const auto& r : *(*refStore)->Runs()) {
    reference[r.kind == "pst" ? "pst" : r.account] = {r.folders, r.records, r.size};
  }
  ASSERT_EQ(reference.size(), 5u);
  Totals want, got;
  auto perJob = sql.Query("SELECT j.kind, j.account, r.folders, r.records, r.size FROM job j JOIN run r ON r.id = j.run_id");
  ASSERT_TRUE(perJob);
  for (const Row& row : *perJob) {
    Totals t{AsInt(row[2]), AsInt(row[3]), AsInt(row[4])};
    const Totals& w = reference[AsText(row[0]) == "pst" ? "pst" : AsText(row[1])];
    EXPECT_EQ(t, w) << AsText(row[0]) << " " << AsText(row[1]);
    got.folders += t.folders, got.records += t.records, got.size += t.size;
    want.folders += w.folders, want.records += w.records, want.size += w.size;
  }
  EXPECT_EQ(got, want);
  // And the folder rows agree with the runs' totals.
  auto sums = sql.Query("SELECT COUNT(*), COALESCE(SUM(size), 0) FROM folder");
  EXPECT_EQ(AsInt((*sums)[0][0]), want.folders);
  EXPECT_EQ(AsInt((*sums)[0][1]), want.size);

  auto st = Vnex({"plan", "--db", db, "--status"});
  EXPECT_EQ(st.rc, 0) << st.err;
  EXPECT_NE(st.out.find(std::to_string(jobs) + " jobs: " + std::to_string(jobs) + " done"), std::string::npos) << st.out;
}

TEST(Workers, PlansNeedPostgres) {
  PrivateHome home;
  auto p = Vnex({"plan", "--db", (home.Root() / "x.sqlite").string(), "--pst-under", home.Root().string()});
  EXPECT_EQ(p.rc, 1);
  EXPECT_NE(p.err.find("PostgreSQL"), std::string::npos) << p.err;
  auto w = Vnex({"worker", "--db", (home.Root() / "x.sqlite").string()});
  EXPECT_EQ(w.rc, 1);
}

}  // namespace
}  // namespace vnex::results

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vnex::results::testing::PrivatePostgres pg;
  if (!pg.Running()) std::fprintf(stderr, "private PostgreSQL: %s\n", pg.Failure().c_str());
  vnex::results::gPostgres = &pg;
  return RUN_ALL_TESTS();
}
