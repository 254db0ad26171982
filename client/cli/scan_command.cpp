// vnex scan: a mailbox scan of a mail server through the server, reported
// as a folder tree, JSON lines or CSV.
// vnex pst: the same for one PST file.
#include <cstdio>
#include <filesystem>

#include "client/cli/commands.h"
#include "client/cli/results_hook.h"
#include "client/cli/scan_report.h"
#include "client/cli/server_connection.h"

namespace vnex::cli {
namespace {

using automation::Variant;

struct ScanOptions {
  std::string server, account, scope = "mailboxes", db;
  bool full = false, logging = false, json = false, csv = false;
};

struct PstOptions {
  std::string file, displayPath, db;
  int level = 1;
  bool full = false, logging = false, json = false, csv = false;
};

ReportForm FormOf(bool json, bool csv) { return json ? ReportForm::Json : csv ? ReportForm::Csv : ReportForm::Tree; }


// A Folder on the server with the report connected to its events; on failure
// the exit code (a message was printed).
struct Scanner {
  std::shared_ptr<client::Connection> conn;
  client::RemoteRef folder;
  int failed = 0;
};
Scanner StartScanner(const GlobalOptions& globals, ScanReport& report) {
  Scanner s;
  s.conn = ConnectOrReport(globals);
  if (!s.conn) {
    s.failed = 1;
    return s;
  }
  auto folder = s.conn->Create("VnExchange.Folder");
  if (!folder) {
    s.failed = Report("cannot create VnExchange.Folder", folder.error());
    return s;
  }
  s.folder = *folder;
  if (auto r = report.Attach(*s.conn, *s.folder); !r) s.failed = Report("cannot connect to the scan's events", r.error());
  return s;
}

int RunScan(const GlobalOptions& globals, const ScanOptions& o) {
  int32_t scope = o.scope == "public" ? 1 : o.scope == "all" ? 32 : 0;
  ScanReport report(FormOf(o.json, o.csv), o.json || o.csv, true);
  ResultsHook results;
  if (int rc = results.Open(o.db, MailboxRunStart(o.server, o.account, o.scope, o.full))) return rc;
  results.Attach(report);
  Scanner s = StartScanner(globals, report);
  if (s.failed) return results.Finish(s.failed, nullptr);
  auto& conn = s.conn;
  auto* folder = &s.folder;
  auto started = (*folder)->Call("ScanBackground", {Variant(o.account), Variant(o.server), Variant(!o.full),
                                                    Variant(o.logging), Variant(scope), Variant(0)});
  if (!started) return Report("cannot start the scan", started.error());
  // State changes raise no event: look at it between short pumps.
  for (;;) {
    auto s = (*folder)->Get("State");
    if (!s) return Report("the server went away", s.error());
    if (s->ToI4().value_or(0) == 0) break;
    if (auto p = conn->Pump(std::chrono::milliseconds(50)); !p) return Report("the server went away", p.error());
    report.Progress();
  }
  int outcome = results.Finish(ScanOutcome(**folder), &**folder);
  // A scan that failed before any folder shows only why.
  if (outcome == 0 || report.Folders() > 0) report.Finish();
  return outcome;
}

int RunPst(const GlobalOptions& globals, const PstOptions& o) {
  std::error_code ec;
  std::string path = std::filesystem::absolute(o.file, ec).string();
  ScanReport report(FormOf(o.json, o.csv), o.json || o.csv, true);
  std::string display = o.displayPath.empty() ? std::filesystem::path(path).filename().string() + "\\" : o.displayPath;
  ResultsHook results;
  if (int rc = results.Open(o.db, PstRunStart(path, display, o.full))) return rc;
  results.Attach(report);
  Scanner s = StartScanner(globals, report);
  if (s.failed) return results.Finish(s.failed, nullptr);
  auto* folder = &s.folder;
  (void)(*folder)->Put("Abbreviated", Variant(!o.full));
  (void)(*folder)->Put("Logging", Variant(o.logging));
  // Runs inside the call; its events are served while the client waits.
  auto r = (*folder)->Call("ScanPST", {Variant(path), Variant(display), Variant(0), Variant(static_cast<int16_t>(o.level))});
  if (!r) return results.Finish(Report("the PST scan failed", r.error()), nullptr);
  int outcome = results.Finish(ScanOutcome(**folder), &**folder);
  // A scan that failed before any folder shows only why.
  if (outcome == 0 || report.Folders() > 0) report.Finish();
  if (outcome != 0 && report.Folders() > 0 && !o.json && !o.csv) {
    // The tree's totals leave out what the file could not give: said under them too.
    std::string last = (*folder)->Get("LastError").value_or(Variant()).ToStr().value_or("");
    const std::string lost = " of the file could not be read (";
    if (last.starts_with("ScanPST: ") && last.find(lost) != std::string::npos)
      std::printf("incomplete: %s\n", last.substr(9, last.find(')') - 8).c_str());
  }
  return outcome;
}

}  // namespace

void AddScanCommand(CLI::App& app, const GlobalOptions& globals, int& exitCode) {
  auto o = std::make_shared<ScanOptions>();
  CLI::App* cmd = app.add_subcommand("scan", "Scan the mailbox of an account on a mail server");
  cmd->add_option("--server", o->server, "Mail server (a name of the mail-server table)")->required();
  cmd->add_option("--account", o->account, "Account whose mailbox to scan")->required();
  cmd->add_option("--scope", o->scope, "mailboxes, public or all")->check(CLI::IsMember({"mailboxes", "public", "all"}));
  cmd->add_flag("--full", o->full, "Report every message as a record too (not only attachments)");
  cmd->add_flag("--logging", o->logging, "Write the diagnostic log (Documents/Vantora/vanlog.log)");
  auto* json = cmd->add_flag("--json", o->json, "One JSON object per folder and per record");
  cmd->add_flag("--csv", o->csv, "CSV, one row per folder and per record")->excludes(json);
  cmd->add_option("--db", o->db, "Keep the run in a results database (an SQLite file or postgresql://...)");
  cmd->callback([&globals, &exitCode, o] { exitCode = RunScan(globals, *o); });
}

void AddPstCommand(CLI::App& app, const GlobalOptions& globals, int& exitCode) {
  auto o = std::make_shared<PstOptions>();
  CLI::App* cmd = app.add_subcommand("pst", "Scan one PST file (or check it: vnex pst check FILE)");
  // Not required() here: a required positional would take "check" as the file name.
  cmd->add_option("file", o->file, "The PST file");
  cmd->add_option("--display-path", o->displayPath, "The path under which to show the file (default: its name + \\)");
  cmd->add_option("--level", o->level, "Level of the PST root in the tree");
  cmd->add_flag("--full", o->full, "Report every message as a record too (not only attachments)");
  cmd->add_flag("--logging", o->logging, "Write the diagnostic log (Documents/Vantora/vanlog.log)");
  auto* json = cmd->add_flag("--json", o->json, "One JSON object per folder and per record");
  cmd->add_flag("--csv", o->csv, "CSV, one row per folder and per record")->excludes(json);
  cmd->add_option("--db", o->db, "Keep the run in a results database (an SQLite file or postgresql://...)");
  AddPstCheckCommand(*cmd, exitCode);
  cmd->callback([cmd, &globals, &exitCode, o] {
    if (!cmd->get_subcommands().empty()) return;  // vnex pst check ran instead
    if (o->file.empty()) throw CLI::RequiredError("file");
    exitCode = RunPst(globals, *o);
  });
}

}  // namespace vnex::cli
