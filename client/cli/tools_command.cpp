// vnex sample server|pst and vnex mapi-server: the local tools, run in this
// process against the user's profile store.
#include <cstdio>
#include <filesystem>

#include "client/cli/commands.h"
#include "client/cli/exit_codes.h"
#include "client/cli/server_connection.h"
#include "mapi/profile_store.h"
#include "mapi/pst/builder/sample_pst.h"
#include "client/cli/tools/mail_server_table.h"
#include "client/cli/tools/sample_server.h"

namespace vnex::cli {

void AddSampleCommand(CLI::App& app, const GlobalOptions&, int& exitCode) {
  CLI::App* sample = app.add_subcommand("sample", "Write sample data to try the scans on");
  sample->require_subcommand(1);
  auto dir = std::make_shared<std::string>();
  auto name = std::make_shared<std::string>(tools::kDefaultSampleServerName);
  CLI::App* server = sample->add_subcommand("server", "Write a local mail server and register it");
  server->add_option("dir", *dir, "Folder to write it into (new or empty)")->required();
  server->add_option("--name", *name, "Name to register it under");
  server->callback([&exitCode, dir, name] {
    std::error_code ec;
    auto summary = tools::WriteSampleServer(std::filesystem::absolute(*dir, ec), *name);
    if (!summary) {
      exitCode = Report("cannot write the sample server", summary.error());
      return;
    }
    std::printf("%s\n", tools::SummaryText(*summary, *name).c_str());
  });
  auto file = std::make_shared<std::string>();
  auto overwrite = std::make_shared<bool>(false);
  CLI::App* pst = sample->add_subcommand("pst", "Write a sample PST file");
  pst->add_option("file", *file, "The file to write")->required();
  pst->add_flag("--overwrite", *overwrite, "Replace FILE when it exists");
  pst->callback([&exitCode, file, overwrite] {
    std::error_code ec;
    // A mistyped name must not cost a real PST file.
    if (!*overwrite && std::filesystem::symlink_status(*file, ec).type() != std::filesystem::file_type::not_found) {
      std::fprintf(stderr, "vnex: %s exists; give --overwrite to replace it\n", file->c_str());
      exitCode = kExitFailed;
      return;
    }
    if (auto r = pst::WriteSamplePst(*file); !r) {
      exitCode = Report("cannot write the sample PST", r.error());
      return;
    }
    std::printf("wrote %s\n", file->c_str());
  });
}

// What keeps `root` from being a local mail server ("" when nothing does):
// mailboxes/<account>/ (each a Maildir++ folder) and public/.
static std::string MaildirLayoutProblem(const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string layout = " (a local mail server holds mailboxes/<account>/, each a Maildir with cur/, new/ "
                             "and tmp/, and public/)";
  if (!fs::path(root).is_absolute()) return "the path " + root + " is not absolute";
  if (!fs::is_directory(root, ec)) return root + " is not a folder" + layout;
  if (!fs::is_directory(fs::path(root) / "mailboxes", ec)) return root + " has no mailboxes/ folder" + layout;
  if (!fs::is_directory(fs::path(root) / "public", ec)) return root + " has no public/ folder" + layout;
  for (fs::directory_iterator it(fs::path(root) / "mailboxes", ec), end; !ec && it != end; it.increment(ec)) {
    if (!fs::is_directory(it->path(), ec)) return it->path().string() + " is not a folder" + layout;
    for (const char* sub : {"cur", "new", "tmp"}) {
      if (!fs::is_directory(it->path() / sub, ec))
        return "the mailbox " + it->path().filename().string() + " has no " + sub + "/ folder" + layout;
    }
  }
  if (ec) return "cannot read " + root + "/mailboxes: " + ec.message();
  return "";
}

void AddMapiServerCommand(CLI::App& app, const GlobalOptions&, int& exitCode) {
  CLI::App* cmd = app.add_subcommand("mapi-server", "The mail-server table: server names and their addresses");
  cmd->require_subcommand(1);
  auto name = std::make_shared<std::string>();
  auto address = std::make_shared<std::string>();
  auto withStore = [&exitCode](auto&& work) {
    auto store = mapi::ProfileStore::Default();
    if (!store) {
      exitCode = Report("cannot open the profile store", store.error());
      return;
    }
    work(*store);
  };
  CLI::App* add = cmd->add_subcommand(
      "add",
      "Register NAME for ADDRESS: maildir:/absolute/path, or imap://HOST[:PORT] (STARTTLS) or imaps://HOST[:PORT]\n"
      "with ;admin=USER ;cafile=PATH ;auth=xoauth2 ;timeout=SECONDS ;connections=1..8 (;tls=off for loopback only) and\n"
      ";directory=ldap://... . Secrets never go into ADDRESS: they are read from\n"
      "$XDG_CONFIG_HOME/vnexchange/credentials (mode 0600, owned by you), one line per secret:\n"
      "HOST[:PORT] USER SECRET, where SECRET may be env:VARIABLE");
  add->add_option("name", *name)->required();
  add->add_option("address", *address)->required();
  add->callback([&exitCode, name, address, withStore] {
    if (address->starts_with("maildir:")) {
      if (std::string problem = MaildirLayoutProblem(address->substr(8)); !problem.empty()) {
        std::fprintf(stderr, "vnex: cannot add %s: %s\n", name->c_str(), problem.c_str());
        exitCode = kExitFailed;
        return;
      }
    }
    withStore([&](mapi::ProfileStore& s) {
      if (auto r = tools::AddMailServer(s, *name, *address); !r) exitCode = Report("cannot add " + *name, r.error());
    });
  });
  CLI::App* remove = cmd->add_subcommand("remove", "Remove NAME");
  remove->add_option("name", *name)->required();
  remove->callback([&exitCode, name, withStore] {
    withStore([&](mapi::ProfileStore& s) {
      if (auto r = tools::RemoveMailServer(s, *name); !r) exitCode = Report("cannot remove " + *name, r.error());
    });
  });
  CLI::App* list = cmd->add_subcommand("list", "List the table");
  list->callback([&exitCode, withStore] {
    withStore([&](mapi::ProfileStore& s) {
      auto text = tools::MailServerListText(s);
      if (!text) exitCode = Report("cannot read the table", text.error());
      else std::fputs(text->c_str(), stdout);
    });
  });
}

}  // namespace vnex::cli
