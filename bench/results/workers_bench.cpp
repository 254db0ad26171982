// workers_bench: mailboxes a second with 1, 2, 4 and 8 `vnex worker`
// processes (one scan at a time each) over the same mailbox jobs of a local
// server, on one machine, each count in a new database of one private
// PostgreSQL server; and how long a job whose worker was killed waits
// before another worker takes it (the lease, 3 s here, plus the poll).
//
// workers_bench [--mailboxes N] (default 200; each scan waits ~3 s after its logon)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client/results/results_store.h"
#include "client/cli/tools/sample_server.h"
#include "tests/client/server_process.h"
#include "tests/results/private_postgres.h"

using Clock = std::chrono::steady_clock;
using vnex::client::testing::RunCommand;

namespace {

pid_t Spawn(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (!freopen("/dev/null", "w", stdout)) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  int mailboxes = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--mailboxes") mailboxes = std::atoi(argv[i + 1]);
  }
  vnex::client::testing::PrivateHome home;
  vnex::client::testing::ServerProcess server(home.SocketPath());
  vnex::results::testing::PrivatePostgres pg;
  if (!server.Running() || !pg.Running()) {
    std::fprintf(stderr, "cannot start the servers: %s\n", pg.Failure().c_str());
    return 1;
  }
  vnex::cli::tools::LargeServerOptions big;
  big.accounts = mailboxes;
  big.foldersPerAccount = 3;
  big.messages = 20L * mailboxes;
  big.attachments = 2L * mailboxes;
  auto written = vnex::cli::tools::WriteLargeServer(home.Root() / "srv", big);
  if (!written) return 1;
  const std::string vnex = VNEX_PATH, socket = home.SocketPath().string();
  std::string out, err;
  if (RunCommand({vnex, "--socket", socket, "--no-start", "mapi-server", "add", "BIG", written->address}, &out, &err)) {
    std::fprintf(stderr, "%s", err.c_str());
    return 1;
  }
  std::printf("%d mailbox jobs of a local server, %d messages each\n\n%8s %10s %14s %8s\n", mailboxes,
              static_cast<int>(big.messages / mailboxes), "workers", "seconds", "mailboxes/s", "speedup");
  std::fflush(stdout);  // before the children copy the buffer
  double one = 0;
  for (int workers : {1, 2, 4, 8}) {
    std::string db = pg.CreateDatabase("w" + std::to_string(workers));
    if (RunCommand({vnex, "--socket", socket, "--no-start", "plan", "--db", db, "--server", "BIG", "--all-accounts",
                    "--account", "user1", "--lease", "3"},
                   &out, &err)) {
      std::fprintf(stderr, "%s", err.c_str());
      return 1;
    }
    auto t0 = Clock::now();
    std::vector<pid_t> pids;
    for (int w = 0; w < workers; ++w) pids.push_back(Spawn({vnex, "--socket", socket, "--no-start", "worker", "--db", db}));
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (workers == 1) one = secs;
    std::printf("%8d %10.2f %14.2f %8.2f\n", workers, secs, mailboxes / secs, one / secs);
    std::fflush(stdout);
  }

  // A dead worker's job: kill the only worker while it holds a job, start
  // another, and time from the kill until the job is taken again.
  std::string db = pg.CreateDatabase("dead");
  (void)RunCommand({vnex, "--socket", socket, "--no-start", "plan", "--db", db, "--server", "BIG", "--all-accounts",
                    "--account", "user1", "--lease", "3"},
                   &out, &err);
  auto store = vnex::results::ResultsStore::Open(db);
  if (!store) return 1;
  pid_t first = Spawn({vnex, "--socket", socket, "--no-start", "worker", "--db", db, "--name", "first"});
  for (;;) {
    auto rows = (*store)->db().Query("SELECT COUNT(*) FROM job WHERE state = 'running'");
    if (rows && vnex::results::AsInt((*rows)[0][0]) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  auto killed = Clock::now();
  pid_t second = Spawn({vnex, "--socket", socket, "--no-start", "worker", "--db", db, "--name", "second"});
  for (;;) {
    auto rows = (*store)->db().Query("SELECT COUNT(*) FROM job WHERE attempts > 1");
    if (rows && vnex::results::AsInt((*rows)[0][0]) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  double wait = std::chrono::duration<double>(Clock::now() - killed).count();
  ::kill(second, SIGTERM);
  ::waitpid(second, nullptr, 0);
  std::printf("\nthe killed worker's job was taken again %.2f s after the kill (lease 3 s)\n", wait);
  return 0;
}
