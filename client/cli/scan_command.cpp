// vnex scan: a mailbox scan of a mail server through the server, reported
// as a folder tree, JSON lines or CSV.
// vnex pst: the same for one PST file.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "client/cli/all_accounts_scan.h"
#include "client/cli/commands.h"
#include "client/cli/exit_codes.h"
#include "client/cli/interrupt.h"
#include "client/cli/log_folder.h"
#include "client/cli/results_hook.h"
#include "client/cli/scan_report.h"
#include "client/cli/server_connection.h"
#include "platform/base/ascii.h"

namespace vnex::cli {
namespace {

using automation::Variant;

// The report options both commands take.
struct ViewOptions {
  // Plain copies of the flags as typed; ScanViewOf turns them into the report's enums and settles
  // which one wins.
  bool full = false, logging = false, json = false, csv = false, si = false, bytes = false, paths = false;
  std::string sort, by, olderThan, newerThan;
  // maxDepth starts at -1 since 0 can be asked for, while top can use 0 as its start because the
  // parser accepts only positive numbers there.
  int top = 0, maxDepth = -1;
};

struct ScanOptions {
  std::string server, account, scope = "mailboxes", db;
  bool allAccounts = false;
  int jobs = 8;
  ViewOptions view;
};

struct PstOptions {
  std::string file, displayPath, db;
  int level = 1;
  ViewOptions view;
};

// The options are bound to v by reference and filled in during parsing, so v has to live until
// then; both callers keep it in a shared object.
void AddViewOptions(CLI::App& cmd, ViewOptions& v) {
  cmd.add_flag("--full", v.full, "Count messages and report every message as a record too (not only attachments)");
  cmd.add_flag("--logging", v.logging, "Write the diagnostic log (Documents/Vantora/vanlog.log)");
  // The returned option is kept only so that --csv can exclude it; --si and --bytes are paired the
  // same way.
  auto* json = cmd.add_flag("--json", v.json, "One JSON object per folder and per record, then a summary");
  cmd.add_flag("--csv", v.csv, "CSV, one row per folder and per record, then a summary (the fields of --json)")
      ->excludes(json);
  auto* si = cmd.add_flag("--si", v.si, "Sizes in powers of 1000 (kB, MB) instead of 1024 (KiB, MiB)");
  cmd.add_flag("-b,--bytes", v.bytes, "Sizes in bytes")->excludes(si);
  cmd.add_option("--sort", v.sort, "Order of the folders among their siblings: size, name or count")
      ->check(CLI::IsMember({"size", "name", "count"}));
  cmd.add_option("--top", v.top, "Only the N largest folders and the N largest attachments")
      ->check(CLI::PositiveNumber);
  cmd.add_option("--max-depth", v.maxDepth, "No folders deeper than N below the top (their sizes still count)")
      ->check(CLI::NonNegativeNumber);
  cmd.add_option("--older-than", v.olderThan, "Only records created more than DAYS ago (or before YYYY-MM-DD)");
  cmd.add_option("--newer-than", v.newerThan, "Only records created less than DAYS ago (or since YYYY-MM-DD)");
  cmd.add_option("--by", v.by, "Totals by owner, extension or year instead of the tree")
      ->check(CLI::IsMember({"owner", "extension", "year"}));
  cmd.add_flag("--paths", v.paths, "The tree shows every folder's full path, not its name");
}

// Days before now, from "30" or "2024-01-31".
Result<double> Age(const std::string& text) {
  char* end = nullptr;
  double days = std::strtod(text.c_str(), &end);
  // The whole text has to be a number. "2024-01-31" stops strtod after 2024, so it goes on to be
  // read as a date, and so does a negative number, which then fails unless it reads as one.
  if (end && *end == '\0' && end != text.c_str() && days >= 0) return days;
  auto date = automation::OleDateFromIso(text);
  if (!date) return MakeError("not a number of days or a date (YYYY-MM-DD): " + text);
  // An age in days with its fraction, so a date and a number of days end up in the same unit for
  // the report's filters.
  return NowUtc().days - date->days;
}

Result<ScanView> ScanViewOf(const ViewOptions& v) {
  ScanView o;
  o.form = v.json ? ReportForm::Json : v.csv ? ReportForm::Csv : ReportForm::Tree;
  // Records are listed in the JSON and CSV forms only; the tree leaves them out.
  o.records = v.json || v.csv;
  o.counted = v.full;
  o.units = v.bytes ? SizeUnits::Bytes : v.si ? SizeUnits::Si : SizeUnits::Iec;
  // An empty text, meaning the option was not given, falls through to None. The parser lets no
  // other unknown word get this far.
  o.sort = v.sort == "size" ? SortKey::Size : v.sort == "name" ? SortKey::Name : v.sort == "count" ? SortKey::Count
                                                                                                  : SortKey::None;
  o.by = v.by == "owner" ? TotalsBy::Owner : v.by == "extension" ? TotalsBy::Extension
                                           : v.by == "year"      ? TotalsBy::Year
                                                                 : TotalsBy::None;
  o.top = v.top;
  o.maxDepth = v.maxDepth;
  o.paths = v.paths;
  if (!v.olderThan.empty()) {
    auto a = Age(v.olderThan);
    // Age does not know which option it reads, so the option's name is added here.
    if (!a) return MakeError("--older-than: " + a.error().description);
    o.olderThan = *a;
  }
  if (!v.newerThan.empty()) {
    auto a = Age(v.newerThan);
    if (!a) return MakeError("--newer-than: " + a.error().description);
    o.newerThan = *a;
  }
  return o;
}

// Runs one scan of `source` (as `view` says; `start` is the run a results
// database `db` keeps) through a new Folder on the server; the exit code.
int RunReported(const GlobalOptions& globals, client::ScanSource source, const ViewOptions& view,
                const std::string& db, const results::RunStart& start, StoreFacts facts) {
  // Checked before the database and the server are touched, so a mistyped age leaves no run
  // behind.
  auto options = ScanViewOf(view);
  if (!options) {
    std::fprintf(stderr, "vnex: %s\n", options.error().description.c_str());
    return 1;
  }
  const bool tree = options->form == ReportForm::Tree;
  // The source asks the opposite question: abbreviated is what a scan is without --full.
  source.abbreviated = !view.full;
  source.logging = view.logging;
  ScanReport report(*options, true);
  // A PST's message sizes against its file's size: an estimate, all a walk can know ahead.
  report.SetProgressTotal(static_cast<double>(facts.fileSize.value_or(0)));
  ResultsHook results;
  // No run has begun if this fails, so it returns directly. From here on the exits pass through
  // results.Finish, which gives the run its end and its exit code.
  if (int rc = results.Open(db, start)) return rc;
  results.Attach(report);
  auto conn = ConnectOrReport(globals);
  // There is no Folder yet to read a LastError from, hence the null.
  if (!conn) return results.Finish(kExitFailed, nullptr);
  auto folder = conn->Create("VnExchange.Folder");
  if (!folder) return results.Finish(Report("cannot create VnExchange.Folder", folder.error()), nullptr);
  // The progress line moves on inside a long ScanPST call too.
  CancelOnInterrupt(*conn, *folder, [&report] { report.Progress(); });
  client::ScanRecords scan(*conn, **folder);
  // The report has to be attached before Run, which is when the records come in.
  report.Attach(scan);
  auto ran = scan.Run(source);
  // Looked at before the result of Run, because a stopped scan may come back as an error and
  // should still be reported as interrupted.
  if (Interrupted()) {
    report.Progress(true);
    std::fprintf(stderr, "vnex: interrupted; the server stopped the scan\n");
    // The Folder is asked for its LastError only if Run itself succeeded.
    return results.Finish(kExitInterrupted, ran ? &**folder : nullptr);
  }
  if (auto& r = ran; !r) {
    std::fprintf(stderr, "vnex: %s\n", r.error().description.c_str());
    return results.Finish(kExitFailed, nullptr);
  }
  // The run in the database ends here, before the figures from outside the walk are read, so those
  // reach the report only. If the database could not be written, a good outcome becomes a failure.
  int outcome = results.Finish(ScanOutcome(**folder, report.ReadSome()), &**folder);
  // A scan that failed before any folder shows only why.
  if (outcome != 0 && report.Folders() == 0) return outcome;
  // What the walk leaves out of the store, read here.
  auto outside = source.pstFile.empty() ? ReadOutsideMailbox(source.account, source.server, source.scope)
                                        : ReadOutsidePst(source.pstFile);
  if (outside) {
    facts.outside = *outside;
    if (!source.pstFile.empty()) {
      const std::string& name = outside->rootName;
      // A root with the usual name adds nothing to the path. With the display path "mail.pst\", a
      // root named "Archive" gives "mail.pst\Archive\".
      facts.rootPath = AsciiLower(name) == "top of personal folders" ? source.displayPath
                                                                     : source.displayPath + name + "\\";
    }
  } else {
    // Failing to read this does not fail the scan; the reason goes to the report with the other
    // facts.
    facts.outsideError = outside.error().description;
  }
  // The report is finished even after a partly failed scan, and an earlier failure code is kept
  // over this one.
  if (!report.Finish(facts) && outcome == 0) outcome = kExitFailed;
  // For the tree only: an extra line of plain text would break the JSON or CSV output.
  if (outcome != 0 && tree) {
    // The tree's totals leave out what the file or the server could not give: said under them too.
    std::string last = (*folder)->Get("LastError").value_or(Variant()).ToStr().value_or("");
    if (std::string counts; NamesReadLosses(last, &counts)) std::printf("incomplete: %s\n", counts.c_str());
  }
  return outcome;
}

int RunScan(const GlobalOptions& globals, const ScanOptions& o) {
  client::ScanSource source;
  source.account = o.account;
  source.server = o.server;
  source.scope = client::StartPathTypeOf(o.scope);
  // Done before anything connects, so a missing log folder stops the scan before a run is started.
  if (o.view.logging && EnsureLogFolder() != 0) return kExitFailed;
  // The empty pstFile marks this source as a mailbox, and without a file size the progress total
  // is 0.
  return RunReported(globals, source, o.view, o.db, MailboxRunStart(o.server, o.account, o.scope, o.view.full), {});
}

int RunPst(const GlobalOptions& globals, const PstOptions& o) {
  std::error_code ec;
  client::ScanSource source;
  // Made absolute because the same text goes to the scan and into the run's record, where a path
  // relative to the current folder would lose its meaning.
  source.pstFile = std::filesystem::absolute(o.file, ec).string();
  source.displayPath = o.displayPath.empty() ? client::DefaultPstDisplayPath(source.pstFile) : o.displayPath;
  source.level = static_cast<int16_t>(o.level);
  if (o.view.logging && EnsureLogFolder() != 0) return kExitFailed;
  StoreFacts facts;
  // The call resets ec when it succeeds, so an error left by absolute() does not count. Without a
  // size the scan goes on, with a progress total of 0.
  if (auto size = std::filesystem::file_size(source.pstFile, ec); !ec) facts.fileSize = static_cast<int64_t>(size);
  return RunReported(globals, source, o.view, o.db, PstRunStart(source.pstFile, source.displayPath, o.view.full),
                     facts);
}

}  // namespace

void AddScanCommand(CLI::App& app, const GlobalOptions& globals, int& exitCode) {
  auto o = std::make_shared<ScanOptions>();
  CLI::App* cmd = app.add_subcommand("scan", "Scan the mailbox of an account on a mail server");
  cmd->add_option("--server", o->server, "Mail server (a name of the mail-server table)")->required();
  cmd->add_option("--account", o->account,
                  "Account whose mailbox to scan (with --all-accounts: the logon that reads the address book)");
  cmd->add_flag("--all-accounts", o->allAccounts, "Every mailbox of the server, one row each");
  cmd->add_option("--jobs", o->jobs, "With --all-accounts: mailboxes scanned at once (default 8)")
      ->check(CLI::Range(1, 64));
  cmd->add_option("--scope", o->scope, "mailboxes, public or all")->check(CLI::IsMember({"mailboxes", "public", "all"}));
  AddViewOptions(*cmd, o->view);
  cmd->add_option("--db", o->db, "Keep the run in a results database (an SQLite file or postgresql://...)");
  cmd->callback([&globals, &exitCode, o] {
    if (o->allAccounts) {
      AllAccountsOptions a;
      // Only these options are carried over to the scan of all accounts; others, such as --top or
      // the age filters, are not passed on.
      a.server = o->server, a.account = o->account, a.scope = o->scope, a.db = o->db;
      a.sort = o->view.sort.empty() ? "size" : o->view.sort;  // the mailboxes' order
      a.jobs = o->jobs, a.full = o->view.full, a.json = o->view.json, a.csv = o->view.csv;
      exitCode = RunAllAccounts(globals, a);
      return;
    }
    // The account is needed only without --all-accounts, so it cannot be marked as required above.
    // Throwing the parser's own error makes this look like any other missing option.
    if (o->account.empty()) throw CLI::RequiredError("--account (or --all-accounts)");
    exitCode = RunScan(globals, *o);
  });
}

void AddPstCommand(CLI::App& app, const GlobalOptions& globals, int& exitCode) {
  auto o = std::make_shared<PstOptions>();
  CLI::App* cmd = app.add_subcommand("pst", "Scan one PST file (or check it: vnex pst check FILE)");
  // Not required() here: a required positional would take "check" as the file name.
  cmd->add_option("file", o->file, "The PST file");
  cmd->add_option("--display-path", o->displayPath, "The path under which to show the file (default: its name + \\)");
  cmd->add_option("--level", o->level, "Level of the PST root in the tree");
  AddViewOptions(*cmd, o->view);
  cmd->add_option("--db", o->db, "Keep the run in a results database (an SQLite file or postgresql://...)");
  // Added as a subcommand of pst, which is why the callback below has to tell the two uses apart.
  AddPstCheckCommand(*cmd, exitCode);
  cmd->callback([cmd, &globals, &exitCode, o] {
    // The parser calls the parent's callback after a subcommand as well; without this return, a
    // check would go on to complain about a missing file.
    if (!cmd->get_subcommands().empty()) return;  // vnex pst check ran instead
    // Takes the place of required(), now that it is known that no subcommand was given.
    if (o->file.empty()) throw CLI::RequiredError("file");
    exitCode = RunPst(globals, *o);
  });
}

}  // namespace vnex::cli
