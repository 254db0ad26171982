// vnex plan: one job per mailbox of a server or per PST file found under
// folders, in a PostgreSQL results database, for `vnex worker` to take;
// vnex plan --status: how far the workers are.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "client/cli/commands.h"
#include "client/cli/exit_codes.h"
#include "client/cli/scan_report.h"
#include "client/cli/server_connection.h"
#include "client/results/job_queue.h"
#include "client/results/time_text.h"
#include "client/cli/tools/directory_listing.h"

namespace vnex::cli {
namespace {

namespace fs = std::filesystem;

struct PlanOptions {
  std::string db, account, scope = "mailboxes";
  std::vector<std::string> servers, pstUnder;
  bool allAccounts = false, status = false;
  int lease = 60;
  int64_t plan = 0;
};

// Whether the file starts with the signature of a PST (or OST) file.
bool HasPstSignature(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  char magic[4] = {};
  bool yes = ::read(fd, magic, 4) == 4 && std::memcmp(magic, "!BDN", 4) == 0;
  ::close(fd);
  return yes;
}

std::string OwnerName(uid_t uid) {
  if (const passwd* pw = ::getpwuid(uid)) return pw->pw_name;
  return std::to_string(uid);
}

// Every PST file below `dir`, by content, symbolic links not followed.
void FindPstFiles(const fs::path& dir, std::vector<results::JobSpec>& out, int& unreadable) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) {
    std::fprintf(stderr, "vnex: cannot read %s: %s\n", dir.c_str(), ec.message().c_str());
    ++unreadable;
    return;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      ++unreadable;
      ec.clear();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 512) continue;
    if (!HasPstSignature(it->path())) continue;
    results::JobSpec j;
    j.kind = "pst";
    j.pstPath = fs::absolute(it->path()).lexically_normal().string();
    j.fileSize = static_cast<int64_t>(st.st_size);
    j.fileOwner = OwnerName(st.st_uid);
    j.fileMtime = results::IsoText(st.st_mtim.tv_sec, st.st_mtim.tv_nsec / 1000000);
    out.push_back(std::move(j));
  }
}

Result<std::unique_ptr<results::ResultsStore>> OpenPostgres(const std::string& db) {
  if (!results::IsPostgresTarget(db)) {
    return MakeError("plans and workers need a PostgreSQL results database (--db postgresql://...)");
  }
  return results::ResultsStore::Open(db);
}

int ShowStatus(results::JobQueue& queue, int64_t plan) {
  auto which = queue.PlanOrLatest(plan);
  auto s = which ? queue.Status(*which) : Result<results::PlanStatus>(which.error());
  if (!s) {
    std::fprintf(stderr, "vnex: %s\n", s.error().description.c_str());
    return kExitFailed;
  }
  int64_t all = s->pending + s->running + s->expired + s->done + s->failed;
  std::printf("plan %lld of %s: %s\n", static_cast<long long>(s->planId), s->created.c_str(), s->description.c_str());
  std::printf("%lld jobs: %lld done, %lld failed, %lld running, %lld waiting for a new worker (lease ran out), "
              "%lld pending; %lld taken more than once\n",
              static_cast<long long>(all), static_cast<long long>(s->done), static_cast<long long>(s->failed),
              static_cast<long long>(s->running), static_cast<long long>(s->expired),
              static_cast<long long>(s->pending), static_cast<long long>(s->retried));
  for (const auto& f : s->failures) std::printf("  %s\n", f.c_str());
  return 0;
}

int RunPlan(const GlobalOptions& globals, const PlanOptions& o) {
  auto store = OpenPostgres(o.db);
  if (!store) {
    std::fprintf(stderr, "vnex: %s\n", store.error().description.c_str());
    return 1;
  }
  results::JobQueue queue(**store);
  if (o.status) return ShowStatus(queue, o.plan);

  std::vector<results::JobSpec> jobs;
  std::string description;
  if (o.allAccounts) {
    auto conn = ConnectOrReport(globals);
    if (!conn) return kExitFailed;
    for (const auto& server : o.servers) {
      auto accounts = conn->Create("VnExchange.ExAccounts");
      if (!accounts) return Report("cannot create VnExchange.ExAccounts", accounts.error());
      auto rows = tools::ListAccounts(**accounts, o.account, server);
      if (!rows) return Report("cannot list the accounts of " + server, rows.error());
      for (const auto& a : *rows) {
        results::JobSpec j;
        j.kind = "mailbox";
        j.server = server;
        j.account = a.account;
        j.scope = o.scope;
        jobs.push_back(std::move(j));
      }
      std::printf("%zu mailboxes on %s\n", rows->size(), server.c_str());
      description += (description.empty() ? "the mailboxes of " : ", ") + server;
    }
  }
  if (!o.pstUnder.empty()) {
    std::vector<results::JobSpec> files;
    int unreadable = 0;
    for (const auto& dir : o.pstUnder) FindPstFiles(dir, files, unreadable);
    description += description.empty() ? "PST files under" : "; PST files under";
    for (const auto& dir : o.pstUnder) description += " " + dir;
    std::printf("%12s  %-12s  %-24s  %s\n", "size", "owner", "last change", "PST file");
    double total = 0;
    for (const auto& j : files) {
      std::printf("%12s  %-12s  %-24s  %s\n", HumanSize(static_cast<double>(j.fileSize)).c_str(), j.fileOwner.c_str(),
                  j.fileMtime.c_str(), j.pstPath.c_str());
      total += static_cast<double>(j.fileSize);
    }
    std::printf("%zu PST files, %s\n", files.size(), HumanSize(total).c_str());
    if (unreadable) std::fprintf(stderr, "vnex: %d folders or files could not be read\n", unreadable);
    jobs.insert(jobs.end(), files.begin(), files.end());
  }
  if (jobs.empty()) {
    std::fprintf(stderr, "vnex: nothing to plan: no mailbox or PST file was found\n");
    return kExitFailed;
  }
  auto plan = queue.CreatePlan(description, o.lease, jobs);
  if (!plan) {
    std::fprintf(stderr, "vnex: cannot write the plan: %s\n", plan.error().description.c_str());
    return kExitFailed;
  }
  std::printf("plan %lld: %zu jobs (%s)\n", static_cast<long long>(*plan), jobs.size(), description.c_str());
  return 0;
}

}  // namespace

void AddPlanCommand(CLI::App& app, const GlobalOptions& globals, int& exitCode) {
  auto o = std::make_shared<PlanOptions>();
  CLI::App* cmd = app.add_subcommand("plan", "Write one job per mailbox or PST file for vnex worker to take");
  cmd->add_option("--db", o->db, "The results database (postgresql://...)")->required();
  auto* server = cmd->add_option("--server", o->servers, "Mail server whose mailboxes to plan (repeatable)");
  auto* all = cmd->add_flag("--all-accounts", o->allAccounts, "Every mailbox of the server's address book");
  auto* account = cmd->add_option("--account", o->account, "Account to log on with to read the address book");
  cmd->add_option("--scope", o->scope, "mailboxes, public or all")->check(CLI::IsMember({"mailboxes", "public", "all"}));
  auto* under = cmd->add_option("--pst-under", o->pstUnder, "Folders to look for PST files in (by content)");
  cmd->add_option("--lease", o->lease, "Seconds a worker holds a job without renewing (default 60)")
      ->check(CLI::Range(2, 86400));
  auto* status = cmd->add_flag("--status", o->status, "Show how far the workers are");
  cmd->add_option("--plan", o->plan, "The plan --status shows (default: the latest)");
  all->needs(server)->needs(account);
  server->needs(all);
  status->excludes(server)->excludes(under);
  cmd->callback([&globals, &exitCode, o, cmd] {
    if (!o->status && !o->allAccounts && o->pstUnder.empty()) {
      std::fprintf(stderr, "vnex: plan needs --server S --all-accounts --account A, --pst-under DIR or --status\n%s",
                   cmd->help().c_str());
      exitCode = 1;
      return;
    }
    exitCode = RunPlan(globals, *o);
  });
}

}  // namespace vnex::cli
