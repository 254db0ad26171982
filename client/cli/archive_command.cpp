// vnex archive: the attachments of a mailbox or a PST file that a selection
// names (size, age, extension) are saved under an archive folder and replaced
// by shortcuts to their files, one by one through Files.Copy (action 3).
//
// Without --apply nothing changes: the run shows what it would archive. With
// --apply every action is journaled (archive_journal.h) so that a run killed
// at any point can be run again and ends with every selected attachment
// archived once.
//
// A shortcut shows in a scan as an attachment named like its file and
// nothing in the record tells it apart; the journal does. Destination names
// are chosen so that within a message no other attachment has the name of
// a destination, so a record of that message bearing it is either the
// original (same UID, name and size) or the shortcut.
#include <cstdio>
#include <filesystem>
#include <set>

#include "client/cli/archive_journal.h"
#include "client/cli/archive_plan.h"
#include "client/cli/archive_report.h"
#include "client/cli/archive_run.h"
#include "client/cli/archive_selection.h"
#include "client/cli/attachment_action.h"
#include "client/cli/commands.h"
#include "client/cli/exit_codes.h"
#include "client/cli/interrupt.h"
#include "client/cli/server_connection.h"
#include "client/scan_records.h"

namespace vnex::cli {
namespace {

using namespace archive;  // NOLINT: the pieces of this one command
namespace fs = std::filesystem;

struct ArchiveOptions {
  std::string pst, server, account, dest, minSize = "1M", ext, excludeExt;
  double olderThan = -1;  // days; negative: no limit
  bool apply = false, json = false;
};

// Scans the source with every record (Abbreviated false) and keeps its
// attachment records; 0 or an exit code.
int ScanSource(client::Connection& conn, const AttachmentSource& src, std::vector<Record>& records) {
  auto folder = conn.Create("VnExchange.Folder");
  if (!folder) return Report("cannot create VnExchange.Folder", folder.error());
  CancelOnInterrupt(conn, *folder);
  client::ScanRecords scan(conn, **folder);
  scan.OnFolder([&records](const client::ScanFolder&, const client::RecordSpool& rows) {
    rows.ForEach([&records](const client::ScanRecord& row) {
      if (row.fileType != 0) return;  // a message
      auto dash = row.uid.find('-');
      if (dash == std::string::npos || dash == 0) return;  // no attachment key: not one attachment
      Record r;
      r.folder = row.folder;
      r.message = row.uid.substr(0, dash);
      r.uid = row.uid;
      r.filename = row.filename;
      r.ext = row.ext;
      r.size = static_cast<int64_t>(row.size);
      r.created = row.created.value_or(automation::OleDate{});
      r.order = records.size();
      records.push_back(std::move(r));
    });
  });
  client::ScanSource source;
  source.pstFile = src.pstFile;
  source.account = src.account;
  source.server = src.server;
  source.abbreviated = false;
  auto ran = scan.Run(source);
  if (Interrupted()) {
    std::fprintf(stderr, "vnex: interrupted; the server stopped the scan, nothing was archived\n");
    return kExitInterrupted;
  }
  if (!ran) {
    std::fprintf(stderr, "vnex: %s\n", ran.error().description.c_str());
    return kExitFailed;
  }
  return ScanOutcome(**folder);
}

int RunArchive(const GlobalOptions& globals, const ArchiveOptions& o) {
  auto minSize = ParseSize(o.minSize);
  if (!minSize) {
    std::fprintf(stderr, "vnex: %s\n", minSize.error().description.c_str());
    return kExitUsage;
  }
  if (o.apply && o.dest.empty()) {
    std::fprintf(stderr, "vnex: archive --apply needs --dest DIR\n");
    return kExitUsage;
  }
  std::error_code ec;
  AttachmentSource src;
  std::string source;
  if (!o.pst.empty()) {
    src.pstFile = fs::absolute(o.pst, ec).lexically_normal().string();
    source = "pst:" + src.pstFile;
  } else {
    src.account = o.account;
    src.server = o.server;
    source = "server:" + o.server + "/account:" + o.account;
  }
  fs::path dir;
  if (!o.dest.empty()) dir = fs::absolute(o.dest, ec).lexically_normal();
  if (!dir.empty() && dir.filename().empty()) dir = dir.parent_path();  // "/a/b/" -> "/a/b"

  // The journal first: a run that cannot have it must not scan for nothing.
  std::unique_ptr<ArchiveJournal> journal;
  std::vector<JournalEntry> entries;
  if (o.apply) {
    if (auto made = MakeFolders(dir); !made) {
      std::fprintf(stderr, "vnex: %s\n", made.error().description.c_str());
      return kExitFailed;
    }
    auto j = ArchiveJournal::Open(dir);
    if (!j) {
      std::fprintf(stderr, "vnex: %s\n", j.error().description.c_str());
      return kExitFailed;
    }
    journal = std::move(*j);
    entries = journal->Entries();
    // Without it a run into another folder would not know this folder's shortcuts.
    if (auto r = RememberArchiveFolder(dir); !r) {
      std::fprintf(stderr, "vnex: warning: %s\n", r.error().description.c_str());
    }
  } else if (!dir.empty()) {
    auto read = ArchiveJournal::Read(dir);
    if (!read) {
      std::fprintf(stderr, "vnex: %s\n", read.error().description.c_str());
      return kExitFailed;
    }
    entries = std::move(*read);
  }

  const ArchiveRule rule{*minSize, o.olderThan, ExtensionSet(o.ext), ExtensionSet(o.excludeExt)};
  auto conn = ConnectOrReport(globals);
  if (!conn) return kExitFailed;
  std::vector<Record> records;
  if (int rc = ScanSource(*conn, src, records); rc != 0) return rc;

  Plan plan(std::move(records), entries, source);
  for (const auto& other : KnownArchiveFolders()) {
    if (other == dir) continue;
    auto read = ArchiveJournal::Read(other);
    if (read) plan.AddOthers(*read);
    else std::fprintf(stderr, "vnex: warning: %s\n", read.error().description.c_str());
  }
  size_t pending = 0;
  for (const auto& e : entries) pending += e.state == JournalEntry::State::Pending && e.source == source;

  if (!o.apply) {
    Selection s = Select(plan, rule);
    PrintPlan(plan, s, pending, o.json);
    return 0;
  }

  size_t elsewhere = 0;
  for (const auto& e : entries) elsewhere += e.state == JournalEntry::State::Pending && e.source != source;
  if (elsewhere) {
    std::fprintf(stderr,
                 "vnex: %zu interrupted actions in %s belong to another mailbox or PST file; a run on that one "
                 "settles them\n",
                 elsewhere, journal->Path().c_str());
  }
  auto files = conn->Create("VnExchange.Files");
  if (!files) return Report("cannot create VnExchange.Files", files.error());
  Run run(!o.json, src, **files, *journal, plan, dir);
  std::vector<size_t> retry;
  if (int rc = run.Resolve(retry); rc != 0) return rc;
  // The journal now holds the outcomes of the settled intents.
  plan.SetJournal(journal->Entries());
  Selection s = Select(plan, rule);
  // The interrupted ones first, whatever the selection says now: the run
  // that started them selected them.
  std::vector<size_t> work;
  std::set<size_t> queued;
  for (size_t i : retry) {
    if (queued.insert(i).second) work.push_back(i);
  }
  for (size_t i : s.items) {
    if (queued.insert(i).second) work.push_back(i);
  }
  for (size_t i : work) {
    // Between two attachments: the journal holds the outcome of each one done.
    if (Interrupted()) {
      std::fprintf(stderr, "vnex: interrupted; the attachments archived so far are in the journal, running the "
                           "command again goes on\n");
      return kExitInterrupted;
    }
    if (int rc = run.Archive(plan.Records()[i]); rc != 0) return rc;
  }
  const Totals& t = run.Sum();
  PrintResult(source, dir.string(), s, t, run.Items(), o.json);
  if (!t.failed) return kExitOk;
  return t.archived + t.resumed > 0 ? kExitPartly : kExitFailed;
}

}  // namespace

void AddArchiveCommand(CLI::App& app, const GlobalOptions& globals, int& exitCode) {
  auto o = std::make_shared<ArchiveOptions>();
  CLI::App* cmd = app.add_subcommand(
      "archive", "Replace the large attachments of a mailbox or PST file by shortcuts to archived files");
  auto* pst = cmd->add_option("--pst", o->pst, "The PST file to archive from");
  auto* server = cmd->add_option("--server", o->server, "Mail server (a name of the mail-server table)");
  auto* account = cmd->add_option("--account", o->account, "Account whose mailbox to archive from");
  server->needs(account);
  account->needs(server);
  pst->excludes(server)->excludes(account);
  cmd->add_option("--dest", o->dest, "Archive folder (holds the files and the journal)");
  cmd->add_option("--min-size", o->minSize, "Smallest attachment to archive: bytes, or with k, M, G (default 1M)");
  cmd->add_option("--older-than", o->olderThan, "Only attachments of messages older than DAYS")
      ->check(CLI::NonNegativeNumber);
  cmd->add_option("--ext", o->ext, "Only these extensions (comma list, any case)");
  cmd->add_option("--exclude-ext", o->excludeExt, "Never these extensions (comma list, any case)");
  cmd->add_flag("--apply", o->apply, "Archive (without it: show what would be archived)");
  cmd->add_flag("--json", o->json, "One JSON object: the plan, or the result");
  cmd->callback([&globals, &exitCode, o, cmd] {
    if (o->pst.empty() && o->server.empty()) {
      std::fprintf(stderr, "vnex: archive needs --pst FILE or --server S --account A\n%s", cmd->help().c_str());
      exitCode = 1;
      return;
    }
    exitCode = RunArchive(globals, *o);
  });
}

}  // namespace vnex::cli
