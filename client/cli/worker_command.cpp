// vnex worker: takes the jobs of a plan (vnex plan) from a PostgreSQL
// results database, scans each mailbox or PST file through the server and
// writes its run, until no job is left. Any number of workers may run, on
// any number of machines; each runs --jobs scans at once.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "client/cli/commands.h"
#include "client/cli/exit_codes.h"
#include "client/cli/results_hook.h"
#include "client/cli/scan_report.h"
#include "client/cli/server_connection.h"
#include "client/results/job_queue.h"

namespace vnex::cli {
namespace {

using automation::Variant;

struct WorkerOptions {
  std::string db, name;
  int jobs = 1;
  int64_t plan = 0;
  bool full = false;
};

// The jobs this process holds, whose leases the renewer extends.
class Held {
 public:
  void Add(int slot, const results::Job& j) {
    std::lock_guard<std::mutex> lock(mMutex);
    mJobs[slot] = j;
  }
  void Remove(int slot) {
    std::lock_guard<std::mutex> lock(mMutex);
    mJobs.erase(slot);
  }
  std::vector<results::Job> All() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<results::Job> out;
    for (auto& [slot, j] : mJobs) out.push_back(j);
    return out;
  }

 private:
  std::mutex mMutex;
  std::map<int, results::Job> mJobs;
};

std::string SourceOf(const results::JobSpec& s) {
  return s.kind == "pst" ? s.pstPath : "server " + s.server + " account " + s.account;
}

// Scans the job's source into a new run of the job; returns the scan's
// exit code and the run's id.
int ScanJob(client::Connection& conn, const WorkerOptions& o, results::JobQueue& queue, const results::Job& job,
            int64_t& run) {
  const results::JobSpec& s = job.spec;
  ScanReport report(ScanView{}, false);
  std::string display = client::DefaultPstDisplayPath(s.pstPath);
  results::RunStart start = s.kind == "pst" ? PstRunStart(s.pstPath, display, o.full)
                                            : MailboxRunStart(s.server, s.account, s.scope, o.full);
  start.jobId = job.id;
  ResultsHook results;
  if (int rc = results.Open(o.db, start, queue.Guard(job))) return rc;
  run = results.RunId();
  results.Attach(report);
  auto folder = conn.Create("VnExchange.Folder");
  if (!folder) return results.Finish(Report("cannot create VnExchange.Folder", folder.error()), nullptr);
  client::ScanSource source;
  if (s.kind == "pst") {
    source.pstFile = s.pstPath;
    source.displayPath = display;
  } else {
    source.account = s.account;
    source.server = s.server;
    source.scope = client::StartPathTypeOf(s.scope);
  }
  source.abbreviated = !o.full;
  client::ScanRecords scan(conn, **folder);
  report.Attach(scan);
  if (auto r = scan.Run(source); !r) {
    std::fprintf(stderr, "vnex: %s\n", r.error().description.c_str());
    return results.Finish(1, nullptr);
  }
  return results.Finish(ScanOutcome(**folder), &**folder);
}

int RunWorker(const GlobalOptions& globals, const WorkerOptions& o) {
  if (!results::IsPostgresTarget(o.db)) {
    std::fprintf(stderr, "vnex: workers need a PostgreSQL results database (--db postgresql://...)\n");
    return 1;
  }
  int64_t plan = o.plan;
  {
    auto store = results::ResultsStore::Open(o.db);
    if (!store) {
      std::fprintf(stderr, "vnex: cannot use the results database: %s\n", store.error().description.c_str());
      return kExitFailed;
    }
    auto which = results::JobQueue(**store).PlanOrLatest(plan);
    if (!which) {
      std::fprintf(stderr, "vnex: %s\n", which.error().description.c_str());
      return kExitFailed;
    }
    plan = *which;
  }
  std::string name = o.name;
  if (name.empty()) {
    char host[256] = {};
    (void)::gethostname(host, sizeof host - 1);
    name = std::string(host) + ":" + std::to_string(::getpid());
  }

  Held held;
  std::atomic<bool> stop{false};
  std::atomic<int> failedScans{0}, troubles{0}, done{0};
  std::mutex printing;
  // The renewer: every few seconds, every lease this process holds.
  std::thread renewer([&] {
    auto store = results::ResultsStore::Open(o.db);
    if (!store) return;
    results::JobQueue queue(**store);
    while (!stop) {
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (const auto& j : held.All()) (void)queue.Renew(j);
    }
  });
  auto work = [&](int slot) {
    auto store = results::ResultsStore::Open(o.db);
    auto conn = store ? ConnectOrReport(globals) : nullptr;
    if (!store || !conn) {
      ++troubles;
      return;
    }
    results::JobQueue queue(**store);
    const std::string me = name + "/" + std::to_string(slot + 1);
    for (;;) {
      auto job = queue.Claim(plan, me);
      if (!job) {
        std::lock_guard<std::mutex> lock(printing);
        std::fprintf(stderr, "vnex: cannot take a job: %s\n", job.error().description.c_str());
        ++troubles;
        return;
      }
      if (!*job) {
        // Nothing to take now; another worker's job may still come free.
        auto open = queue.Unfinished(plan);
        if (!open || !*open) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        continue;
      }
      held.Add(slot, **job);
      int64_t run = 0;
      int rc = ScanJob(*conn, o, queue, **job, run);
      held.Remove(slot);
      auto fin = queue.Finish(**job, run, rc == 0, rc == 0 ? "" : "the scan ended with exit code " + std::to_string(rc));
      std::lock_guard<std::mutex> lock(printing);
      if (!fin) {
        std::fprintf(stderr, "vnex: job %lld: %s\n", static_cast<long long>((*job)->id), fin.error().description.c_str());
        ++troubles;
      } else {
        ++done;
        if (rc) ++failedScans;
        std::printf("job %lld %s: %s (run %lld)\n", static_cast<long long>((*job)->id), rc ? "failed" : "done",
                    SourceOf((*job)->spec).c_str(), static_cast<long long>(run));
        std::fflush(stdout);
      }
      if (!conn->IsOpen()) {
        ++troubles;
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < std::max(1, o.jobs); ++i) threads.emplace_back(work, i);
  for (auto& t : threads) t.join();
  stop = true;
  renewer.join();
  std::printf("%d jobs done by this worker\n", done.load());
  // Scans that failed while others were done: partly failed.
  if (troubles) return kExitFailed;
  return failedScans == 0 ? kExitOk : failedScans < done ? kExitPartly : kExitFailed;
}

}  // namespace

void AddWorkerCommand(CLI::App& app, const GlobalOptions& globals, int& exitCode) {
  auto o = std::make_shared<WorkerOptions>();
  CLI::App* cmd = app.add_subcommand("worker", "Take the jobs of a plan and scan them until none is left");
  cmd->add_option("--db", o->db, "The results database (postgresql://...)")->required();
  cmd->add_option("--jobs", o->jobs, "Scans at once (default 1)")->check(CLI::Range(1, 64));
  cmd->add_option("--plan", o->plan, "The plan (default: the latest)");
  cmd->add_option("--name", o->name, "This worker's name in the plan (default: host:pid)");
  cmd->add_flag("--full", o->full, "Report every message as a record too");
  cmd->callback([&globals, &exitCode, o] { exitCode = RunWorker(globals, *o); });
}

}  // namespace vnex::cli
