// results_bench: what keeping a run in a results database costs a scan.
//
// Builds a PST of about 100,000 records (messages and attachments), then runs
// `vnex pst FILE --full` through one vnexchanged, in the same run:
//   plain      without --db (the baseline)
//   sqlite     with --db FILE.sqlite (a new file each time)
//   postgres   with --db postgresql://... (a new database each time, on a
//              private server on loopback with fsync on)
// each `--rounds` times, interleaved, and prints the median wall times and
// their ratios to the baseline (goal: at most 1.2).
//
// results_bench [--dir D] [--messages N] [--attachments M] [--rounds R]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/pst/large_pst.h"
#include "tests/client/server_process.h"
#include "tests/results/private_postgres.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs vnex with `args`; returns the wall time, or -1 when it failed.
double Timed(const std::vector<std::string>& args) {
  std::string out, err;
  auto t0 = Clock::now();
  int rc = vnex::client::testing::RunCommand(args, &out, &err);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (rc != 0) {
    std::fprintf(stderr, "failed (%d): %s\n", rc, err.c_str());
    return -1;
  }
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  vnex::pst::LargePst spec;
  spec.messages = 90000;
  spec.attachments = 10000;
  spec.folders = 50;
  spec.bytes = 150ull << 20;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--dir") dir = argv[i + 1];
    else if (a == "--messages") spec.messages = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--attachments") spec.attachments = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: results_bench [--dir D] [--messages N] [--attachments M] [--rounds R]\n");
      return 2;
    }
  }
  vnex::client::testing::PrivateHome home;  // HOME and XDG folders of this run
  if (dir.empty()) dir = home.Root();
  fs::create_directories(dir);
  const std::string pst = (dir / "bench.pst").string();
  std::printf("building %s: %llu messages, %llu attachments, %llu folders\n", pst.c_str(),
              static_cast<unsigned long long>(spec.messages), static_cast<unsigned long long>(spec.attachments),
              static_cast<unsigned long long>(spec.folders));
  std::fflush(stdout);
  if (vnex::pst::BuildLargePst(spec, pst) != 0) return 1;

  vnex::client::testing::ServerProcess server(home.SocketPath());
  vnex::results::testing::PrivatePostgres pg(/*durable=*/true);
  if (!server.Running() || !pg.Running()) {
    std::fprintf(stderr, "cannot start the servers: %s\n", pg.Failure().c_str());
    return 1;
  }
  const std::vector<std::string> base{VNEX_PATH, "--socket", home.SocketPath().string(), "--no-start", "pst", pst,
                                      "--full"};
  // A first scan warms the page cache and the server.
  if (Timed(base) < 0) return 1;
  std::vector<double> plain, sqlite, postgres;
  for (int r = 0; r < rounds; ++r) {
    double t = Timed(base);
    auto withDb = [&](const std::string& db) {
      auto a = base;
      a.push_back("--db");
      a.push_back(db);
      return Timed(a);
    };
    double s = withDb((dir / ("r" + std::to_string(r) + ".sqlite")).string());
    std::string uri = pg.CreateDatabase("bench" + std::to_string(r));
    double p = uri.empty() ? -1 : withDb(uri);
    if (t < 0 || s < 0 || p < 0) return 1;
    plain.push_back(t);
    sqlite.push_back(s);
    postgres.push_back(p);
    std::printf("round %d: plain %.3f s, sqlite %.3f s, postgres %.3f s\n", r + 1, t, s, p);
    std::fflush(stdout);
  }
  double mp = Median(plain), ms = Median(sqlite), mg = Median(postgres);
  uint64_t records = spec.messages + spec.attachments;
  std::printf("\n%-10s %10s %12s %8s\n", "side", "median s", "records/s", "ratio");
  std::printf("%-10s %10.3f %12.0f %8.2f\n", "plain", mp, records / mp, 1.0);
  std::printf("%-10s %10.3f %12.0f %8.2f\n", "sqlite", ms, records / ms, ms / mp);
  std::printf("%-10s %10.3f %12.0f %8.2f\n", "postgres", mg, records / mg, mg / mp);
  return 0;
}
