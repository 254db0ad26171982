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


// Runs one scan of `source` through a new Folder on the server into the
// report (and the results database); the exit code.
int RunReported(const GlobalOptions& globals, const client::ScanSource& source, ScanReport& report,
                ResultsHook& results, bool tree) {
  auto conn = ConnectOrReport(globals);
  if (!conn) return results.Finish(1, nullptr);
  auto folder = conn->Create("VnExchange.Folder");
  if (!folder) return results.Finish(Report("cannot create VnExchange.Folder", folder.error()), nullptr);
  client::ScanRecords scan(*conn, **folder);
  report.Attach(scan);
  if (auto r = scan.Run(source); !r) {
    std::fprintf(stderr, "vnex: %s\n", r.error().description.c_str());
    return results.Finish(1, nullptr);
  }
  int outcome = results.Finish(ScanOutcome(**folder), &**folder);
  // A scan that failed before any folder shows only why.
  if (outcome == 0 || report.Folders() > 0) report.Finish();
  if (outcome != 0 && report.Folders() > 0 && tree && !source.pstFile.empty()) {
    // The tree's totals leave out what the file could not give: said under them too.
    std::string last = (*folder)->Get("LastError").value_or(Variant()).ToStr().value_or("");
    const std::string lost = " of the file could not be read (";
    if (last.starts_with("ScanPST: ") && last.find(lost) != std::string::npos)
      std::printf("incomplete: %s\n", last.substr(9, last.find(')') - 8).c_str());
  }
  return outcome;
}

int RunScan(const GlobalOptions& globals, const ScanOptions& o) {
  client::ScanSource source;
  source.account = o.account;
  source.server = o.server;
  source.scope = o.scope == "public" ? 1 : o.scope == "all" ? 32 : 0;
  source.abbreviated = !o.full;
  source.logging = o.logging;
  ScanReport report(FormOf(o.json, o.csv), o.json || o.csv, true);
  ResultsHook results;
  if (int rc = results.Open(o.db, MailboxRunStart(o.server, o.account, o.scope, o.full))) return rc;
  results.Attach(report);
  return RunReported(globals, source, report, results, !o.json && !o.csv);
}

int RunPst(const GlobalOptions& globals, const PstOptions& o) {
  std::error_code ec;
  client::ScanSource source;
  source.pstFile = std::filesystem::absolute(o.file, ec).string();
  source.displayPath = o.displayPath.empty() ? client::DefaultPstDisplayPath(source.pstFile) : o.displayPath;
  source.level = static_cast<int16_t>(o.level);
  source.abbreviated = !o.full;
  source.logging = o.logging;
  ScanReport report(FormOf(o.json, o.csv), o.json || o.csv, true);
  ResultsHook results;
  if (int rc = results.Open(o.db, PstRunStart(source.pstFile, source.displayPath, o.full))) return rc;
  results.Attach(report);
  return RunReported(globals, source, report, results, !o.json && !o.csv);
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
