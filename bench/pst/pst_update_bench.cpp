// pst_update_bench: what one message action costs on a large PST, next to
// copying the whole file.
//
// Builds a PST with the builder (or takes --file, which it changes), then
// runs --actions archive actions in place, one transaction each: a message's
// first attachment is deleted, a reference to where it was saved is added
// and a note is appended to its text (what Files.Copy does to archive). It
// prints the time of an action (the engine's whole transaction, syncs
// included, and apart the time it waited for them), the bytes it wrote and
// the bytes the file grew, and the time of `cp` of the whole file (from the
// page cache, as the actions run), without and with a sync of the copy, and
// what the checks of the new state before the header cost an action.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/pst/large_pst.h"
#include "mapi/pst/messaging/pst_file.h"
#include "platform/base/property_tags.h"
#include "mapi/pst/update/message_update.h"

using namespace vnex::pst;
namespace fs = std::filesystem;

namespace {

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

int Run(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Messages with attachments, folder by folder.
void Collect(PstFile& f, Nid folder, std::vector<Nid>& out, int depth = 0) {
  std::vector<Nid> children;
  (void)f.ForEachSubfolder(folder, [&](const FolderInfo& fi) { children.push_back(fi.nid); return true; });
  (void)f.ForEachMessage(folder, [&](const MessageRow& r) {
    if (r.hasAttachments()) out.push_back(r.nid);
    return true;
  });
  if (depth < 16)
    for (Nid c : children) Collect(f, c, out, depth + 1);
}

}  // namespace

int main(int argc, char** argv) {
  LargePst p;
  p.bytes = 1ull << 30;
  p.messages = 20000;
  p.attachments = 8000;
  std::string dir = "/tmp", file;
  size_t actions = 200;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--mib") p.bytes = std::stoull(next()) << 20;
    else if (a == "--messages") p.messages = std::stoull(next());
    else if (a == "--attachments") p.attachments = std::stoull(next());
    else if (a == "--actions") actions = std::stoul(next());
    else if (a == "--dir") dir = next();
    else if (a == "--file") file = next();
    else if (a == "--keep") keep = true;
    else {
      std::printf("usage: pst_update_bench [--mib N] [--messages N] [--attachments N] [--actions N]\n"
                  "                        [--dir DIR] [--file PST (changed in place)] [--keep]\n");
      return a == "--help" ? 0 : 2;
    }
  }
  bool built = file.empty();
  if (built) {
    file = dir + "/pst_update_bench.pst";
    double t = Now();
    if (BuildLargePst(p, file) != 0) return 1;
    std::printf("built %s: %.0f MiB in %.1f s\n", file.c_str(), static_cast<double>(fs::file_size(file)) / (1 << 20),
                Now() - t);
  }
  uint64_t startSize = fs::file_size(file);
  // cp of the whole file, warm, three times; the fastest counts.
  std::string copy = file + ".cp";
  double cpBest = 1e9, cpSyncBest = 1e9;
  for (int i = 0; i < 3; ++i) {
    double t = Now();
    if (Run({"cp", file, copy}) != 0) return std::fprintf(stderr, "cp failed\n"), 1;
    cpBest = std::min(cpBest, Now() - t);
    if (Run({"sync", copy}) != 0) return std::fprintf(stderr, "sync failed\n"), 1;
    cpSyncBest = std::min(cpSyncBest, Now() - t);
    fs::remove(copy);
  }
  auto f = PstFile::Open(file);
  if (!f) return std::fprintf(stderr, "%s\n", f.error().description.c_str()), 1;
  std::vector<Nid> targets;
  Collect(**f, (*f)->store().ipmSubtree, targets);
  if (targets.empty()) return std::fprintf(stderr, "no message has attachments\n"), 1;
  std::vector<double> times, unsynced, checks;
  uint64_t written = 0;
  for (size_t i = 0; i < actions && i < targets.size(); ++i) {
    Nid nid = targets[i * targets.size() / std::min(actions, targets.size())];
    auto m = (*f)->OpenMessage(nid);
    if (!m) return std::fprintf(stderr, "%s\n", m.error().description.c_str()), 1;
    std::vector<AttachmentRow> rows;
    (void)m->ForEachAttachment([&](const AttachmentRow& a) { rows.push_back(a); return true; });
    auto body = m->Get(vnex::tags::PR_BODY);
    std::string text = body && *body ? (*body)->bytes : std::string();
    MessageChanges c{{rows.at(0).nid}, text + " [attachment archived]", {"/srv/archive/" + rows[0].filename}};
    double t = Now();
    auto r = UpdateMessage(**f, nid, c);
    times.push_back(Now() - t);
    if (!r) return std::fprintf(stderr, "action %zu: %s\n", i, r.error().description.c_str()), 1;
    unsynced.push_back(times.back() - r->stats.syncSeconds);
    checks.push_back(r->stats.checkSeconds);
    written += r->stats.bytesWritten;
  }
  std::sort(times.begin(), times.end());
  std::sort(unsynced.begin(), unsynced.end());
  std::sort(checks.begin(), checks.end());
  double sum = 0;
  for (double t : times) sum += t;
  uint64_t grown = fs::file_size(file) - startSize;
  size_t n = times.size();
  std::printf("file %.0f MiB; cp %.3f s, cp and sync of the copy %.3f s\n", static_cast<double>(startSize) / (1 << 20),
              cpBest, cpSyncBest);
  std::printf("%zu actions: median %.2f ms, mean %.2f ms, max %.2f ms (median %.3f%% of cp, %.3f%% of cp and sync)\n", n,
              times[n / 2] * 1e3, sum / n * 1e3, times.back() * 1e3, times[n / 2] / cpBest * 100,
              times[n / 2] / cpSyncBest * 100);
  std::printf("  without the waits for its 3 syncs: median %.2f ms (%.3f%% of cp)\n", unsynced[n / 2] * 1e3,
              unsynced[n / 2] / cpBest * 100);
  std::printf("  of which the checks before the header: median %.3f ms, max %.3f ms (median %.3f%%, max %.3f%% of cp)\n",
              checks[n / 2] * 1e3, checks.back() * 1e3, checks[n / 2] / cpBest * 100, checks.back() / cpBest * 100);
  std::printf("written %.1f KiB an action; the file grew %llu bytes in all (%.1f KiB an action)\n",
              static_cast<double>(written) / n / 1024, static_cast<unsigned long long>(grown),
              static_cast<double>(grown) / n / 1024);
  if (built && !keep) fs::remove(file);
  return 0;
}
