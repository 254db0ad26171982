// vnex attachment copy|move|delete|archive: one action of Files on one
// attachment that a scan reported, by its UID.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "client/cli/attachment_action.h"
#include "client/cli/commands.h"
#include "client/cli/exit_codes.h"
#include "client/cli/server_connection.h"

namespace vnex::cli {

using automation::Variant;

Result<CopyOutcome> CallFilesCopy(client::RemoteObject& files, const std::string& uid, const std::string& filename,
                                  const std::string& dest, FilesAction action, const AttachmentSource& source) {
  std::string pstPath = source.pstFile.empty() ? std::string() : source.pstFile + "/";
  std::vector<Variant> args{Variant(uid),          Variant(filename),       Variant(dest),
                            Variant(static_cast<int16_t>(action)), Variant(source.account), Variant(source.server),
                            Variant(pstPath)};
  auto r = files.Call("Copy", args);
  if (!r) return r.error();
  CopyOutcome out;
  out.done = r->type() == automation::VT::Bool && r->AsBool();
  if (!out.done) {
    auto last = files.Get("LastError");
    if (!last) return last.error();
    out.lastError = last->type() == automation::VT::Str ? last->AsStr() : std::string();
    if (out.lastError.empty()) out.lastError = "Files.Copy returned false without a reason";
  }
  return out;
}

namespace {

struct AttachmentOptions {
  std::string uid, dest, filename, pst, account, server;
  bool overwrite = false;
};

struct ActionText {
  const char* name;  // the sub-command
  FilesAction action;
  const char* done;  // what the outcome line says was done
  const char* help;
};
constexpr ActionText kActions[] = {
    {"copy", FilesAction::Copy, "copied", "Copy the attachment to a file; the message keeps it"},
    {"move", FilesAction::Move, "moved", "Save the attachment to a file, then remove it from the message"},
    {"delete", FilesAction::Delete, "deleted", "Remove the attachment from the message"},
    {"archive", FilesAction::Archive, "archived",
     "Save the attachment to a file and leave a shortcut to that file in the message"},
};

int RunAttachment(const GlobalOptions& globals, const ActionText& what, const AttachmentOptions& o) {
  std::error_code ec;
  AttachmentSource source;
  source.account = o.account;
  source.server = o.server;
  if (!o.pst.empty()) source.pstFile = std::filesystem::absolute(o.pst, ec).string();
  // The server resolves a relative path against its own folder, not ours.
  std::string dest;
  if (what.action == FilesAction::Delete) {
    // Files.Copy wants a destination even for a deletion, which never uses it.
    dest = o.dest.empty() ? std::string("/dev/null") : std::filesystem::absolute(o.dest, ec).string();
  } else {
    if (o.dest.empty()) {
      std::fprintf(stderr, "vnex: attachment %s needs --dest PATH\n", what.name);
      return 1;
    }
    dest = std::filesystem::absolute(o.dest, ec).lexically_normal().string();
    struct stat st {};
    // The file at the destination is replaced: it may be what an earlier
    // archive's shortcut refers to, so that takes a word from the user.
    if (::lstat(dest.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "vnex: %s is a folder; --dest names the file to write\n", dest.c_str());
        return 1;
      }
      if (!o.overwrite) {
        std::fprintf(stderr, "vnex: %s exists; give --overwrite to replace it\n", dest.c_str());
        return 1;
      }
    }
  }
  auto conn = ConnectOrReport(globals);
  if (!conn) return kExitFailed;
  auto files = conn->Create("VnExchange.Files");
  if (!files) return Report("cannot create VnExchange.Files", files.error());
  auto outcome = CallFilesCopy(**files, o.uid, o.filename, dest, what.action, source);
  if (!outcome) return Report("the server went away", outcome.error());
  if (!outcome->done) {
    std::fprintf(stderr, "vnex: attachment %s failed: %s\n", what.name, outcome->lastError.c_str());
    return 2;
  }
  if (what.action == FilesAction::Delete) {
    std::printf("%s %s\n", what.done, o.uid.c_str());
  } else {
    std::printf("%s %s to %s\n", what.done, o.uid.c_str(), dest.c_str());
  }
  return 0;
}

}  // namespace

void AddAttachmentCommand(CLI::App& app, const GlobalOptions& globals, int& exitCode) {
  CLI::App* cmd = app.add_subcommand("attachment", "Copy, move, delete or archive one attachment by its UID");
  cmd->require_subcommand(1);
  for (const ActionText& what : kActions) {
    auto o = std::make_shared<AttachmentOptions>();
    CLI::App* sub = cmd->add_subcommand(what.name, what.help);
    sub->add_option("uid", o->uid, "The attachment's UID, as a scan reports it")->required();
    auto* dest = sub->add_option("--dest", o->dest, "The file to write the attachment to");
    if (what.action != FilesAction::Delete) {
      dest->required();
      sub->add_flag("--overwrite", o->overwrite, "Replace the destination when it exists");
    }
    sub->add_option("--filename", o->filename, "The attachment's file name (finds it when the UID has no key)");
    auto* pst = sub->add_option("--pst", o->pst, "The PST file that holds the message");
    auto* account = sub->add_option("--account", o->account, "The account whose mailbox holds the message");
    auto* server = sub->add_option("--server", o->server, "The account's mail server");
    account->needs(server);
    server->needs(account);
    pst->excludes(account)->excludes(server);
    const ActionText* w = &what;
    sub->callback([&globals, &exitCode, o, w] { exitCode = RunAttachment(globals, *w, *o); });
  }
}

}  // namespace vnex::cli
