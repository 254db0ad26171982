#include "client/cli/all_accounts_scan.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "client/cli/exit_codes.h"
#include "client/cli/interrupt.h"
#include "client/cli/mailbox_table.h"
#include "client/cli/progress_line.h"
#include "client/cli/results_hook.h"
#include "client/cli/scan_report.h"
#include "client/cli/server_connection.h"
#include "client/results/time_text.h"
#include "client/cli/tools/directory_listing.h"
#include "client/scan_records.h"
#include "mapi/profile_store.h"
#include "client/cli/tools/mail_server_table.h"
#include "platform/base/ascii.h"

namespace vnex::cli {
namespace {

namespace fs = std::filesystem;
using automation::Variant;
using Clock = std::chrono::steady_clock;

constexpr const char* kPublic = "Public Folders";

struct Job {
  std::string account;  // empty for the public folders
  int32_t scope = 0;
};

// The accounts of a local mail server without a logon: its mailboxes/ folder.
Result<std::vector<std::string>> LocalAccounts(const std::string& server) {
  auto store = mapi::ProfileStore::Default();
  if (!store) return store.error();
  auto table = tools::ListMailServers(*store);
  if (!table) return table.error();
  for (const auto& s : *table) {
    if (!AsciiEqualsNoCase(s.name, server)) continue;
    if (!s.address.starts_with("maildir:")) {
      return MakeError(server + " is not a local mail server: give --account A, whose logon reads its address book");
    }
    fs::path dir = fs::path(s.address.substr(8)) / "mailboxes";
    std::error_code ec;
    std::vector<std::string> out;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) out.push_back(it->path().filename().string());
      else if (it->is_symlink(ec) && fs::is_directory(it->path(), ec)) out.push_back(it->path().filename().string());
    }
    if (ec) return MakeError("cannot read " + dir.string() + ": " + ec.message());
    std::sort(out.begin(), out.end());
    return out;
  }
  return MakeError("no mail server " + server + " is registered (vnex mapi-server list)");
}

Result<std::vector<std::string>> AccountsOf(const GlobalOptions& globals, const AllAccountsOptions& o) {
  if (o.account.empty()) return LocalAccounts(o.server);
  auto conn = ConnectOrReport(globals);
  if (!conn) return MakeError("");
  auto accounts = conn->Create("VnExchange.ExAccounts");
  if (!accounts) return accounts.error();
  auto rows = tools::ListAccounts(**accounts, o.account, o.server);
  if (!rows) return rows.error();
  std::vector<std::string> out;
  for (const auto& r : *rows) out.push_back(r.account);
  return out;
}

// What the progress line shows, shared by the scanning threads.
struct Progress {
  std::mutex mutex;
  size_t total = 0, done = 0;
  int64_t folders = 0, items = 0;
  double bytes = 0;
  std::map<int, std::pair<std::string, std::string>> current;  // slot -> mailbox, folder

  std::string Text(Clock::time_point start) {
    std::lock_guard<std::mutex> lock(mutex);
    char head[160];
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::snprintf(head, sizeof head, "%zu/%zu mailboxes %s  folders %lld  items %lld  %s  %.0f s", done, total,
                  Percent(static_cast<double>(done), static_cast<double>(total), done == total).c_str(),
                  static_cast<long long>(folders), static_cast<long long>(items), HumanSize(bytes).c_str(), secs);
    std::string line = head;
    for (const auto& [slot, c] : current) line += "  " + c.first + (c.second.empty() ? "" : ": " + PathTail(c.second, 30));
    return line;
  }
};

// Scans one mailbox on `conn` into `row`; whether Ctrl-C cancelled it.
bool ScanMailbox(client::Connection& conn, const AllAccountsOptions& o, const Job& job, const std::string& logon,
                 MailboxRow& row, Progress& progress, int slot) {
  auto t0 = Clock::now();
  row.started = results::NowIsoText();
  ResultsHook results;
  const std::string scopeText = job.scope == 1 ? "public" : "mailboxes";
  if (!o.db.empty() && results.Open(o.db, MailboxRunStart(o.server, logon, scopeText, o.full)) != 0) {
    row.error = "cannot write the run to " + o.db;
    return false;
  }
  auto folder = conn.Create("VnExchange.Folder");
  if (!folder) {
    row.error = folder.error().description;
    results.Finish(kExitFailed, nullptr);
    return false;
  }
  CancelOnInterrupt(conn, *folder);
  MailboxTally tally(row);
  bool first = true;
  client::ScanRecords scan(conn, **folder);
  scan.OnFolder(
      [&](const client::ScanFolder& f, const client::RecordSpool& records) {
        if (first) row.loggedOnAfter = std::chrono::duration<double>(Clock::now() - t0).count();
        first = false;
        std::optional<double> recent;
        if (f.mostRecent) recent = f.mostRecent->days;
        tally.AddFolder(f.path, f.size, f.attachments, f.messages, recent);
        results.Add(f, records);
        std::lock_guard<std::mutex> lock(progress.mutex);
        progress.folders += 1;
        progress.items += f.attachments + f.messages;
        progress.bytes += f.size;
        progress.current[slot].second = f.path;
      },
      results.Active());
  client::ScanSource source;
  source.account = logon;
  source.server = o.server;
  source.scope = job.scope;
  source.abbreviated = !o.full;
  auto ran = scan.Run(source);
  conn.SetWaitHook({});
  row.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  row.messagesCounted = o.full;
  if (!ran) {
    row.error = ran.error().description;
    results.Finish(kExitFailed, nullptr);
    return Interrupted();
  }
  auto last = (*folder)->Get("LastError");
  row.error = last && last->type() == automation::VT::Str ? last->AsStr() : "";
  if (Interrupted() && row.error.empty()) row.error = "cancelled";
  // The run's outcome is the scan's; a failure of the database itself shows on stderr.
  results.Finish(row.error.empty() ? 0 : kExitFailed, &**folder);
  return Interrupted();
}

}  // namespace

int RunAllAccounts(const GlobalOptions& globals, const AllAccountsOptions& o) {
  auto sort = MailboxSortOf(o.sort);
  if (!sort) {
    std::fprintf(stderr, "vnex: --sort takes size, name or count, not %s\n", o.sort.c_str());
    return kExitUsage;
  }
  auto accounts = AccountsOf(globals, o);
  if (!accounts) {
    if (!accounts.error().description.empty())
      std::fprintf(stderr, "vnex: cannot list the mailboxes of %s: %s\n", o.server.c_str(),
                   accounts.error().description.c_str());
    return kExitFailed;
  }
  std::vector<Job> jobs;
  if (o.scope != "public")
    for (const auto& a : *accounts) jobs.push_back({a, 0});
  // The public folders are the same from every mailbox: scanned once.
  if (o.scope != "mailboxes" && !accounts->empty()) jobs.push_back({"", 1});
  if (jobs.empty()) {
    std::fprintf(stderr, "vnex: %s has no mailboxes to scan\n", o.server.c_str());
    return kExitFailed;
  }
  std::string publicLogon = o.account.empty() ? accounts->front() : o.account;

  CatchInterrupt();
  std::vector<MailboxRow> rows(jobs.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> interrupted{false};
  Progress progress;
  progress.total = jobs.size();
  auto work = [&](int slot) {
    client::ConnectOptions options;
    options.socketPath = globals.socketPath;
    options.startServer = !globals.noStart;
    auto opened = client::Connection::Open(options);
    std::shared_ptr<client::Connection> conn = opened ? *opened : nullptr;
    std::string connError = opened ? "" : "cannot reach the server: " + opened.error().description;
    for (;;) {
      if (Interrupted()) return;
      size_t i = next++;
      if (i >= jobs.size()) return;
      MailboxRow& row = rows[i];
      row.mailbox = jobs[i].account.empty() ? kPublic : jobs[i].account;
      if (!conn) {
        row.error = connError;
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(progress.mutex);
        progress.current[slot] = {row.mailbox, ""};
      }
      if (ScanMailbox(*conn, o, jobs[i], jobs[i].account.empty() ? publicLogon : jobs[i].account, row, progress,
                      slot))
        interrupted = true;
      {
        std::lock_guard<std::mutex> lock(progress.mutex);
        progress.current.erase(slot);
        progress.done += 1;
      }
      if (!conn->IsOpen()) {
        conn.reset();
        connError = "the server closed the connection";
      }
    }
  };
  auto start = Clock::now();
  ProgressLine line;
  std::vector<std::thread> threads;
  int n = std::max(1, std::min<int>(o.jobs, static_cast<int>(jobs.size())));
  std::atomic<int> running{n};
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] {
    work(i);
    --running;
  });
  while (running > 0) {
    line.Show(progress.Text(start));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (auto& t : threads) t.join();
  line.Clear();

  if (interrupted || Interrupted()) {
    std::fprintf(stderr, "vnex: interrupted; the server stopped the running scans\n");
    return kExitInterrupted;
  }
  SortMailboxes(rows, *sort);
  TableForm form = o.json ? TableForm::Json : o.csv ? TableForm::Csv : TableForm::Text;
  std::fputs(FormatMailboxes(rows, form, o.server).c_str(), stdout);
  size_t failed = 0;
  for (const auto& r : rows) {
    if (r.error.empty()) continue;
    ++failed;
    std::fprintf(stderr, "vnex: %s: %s\n", r.mailbox.c_str(), r.error.c_str());
  }
  if (failed == 0) return kExitOk;
  return failed == rows.size() ? kExitFailed : kExitPartly;
}

}  // namespace vnex::cli
