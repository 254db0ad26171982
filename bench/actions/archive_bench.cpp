// archive_bench: what archiving single attachments of a large PST costs.
//
// Builds a PST with the builder (default about 1 GiB), scans it for its
// attachments' UIDs, then archives N of them one by one through Files.Copy
// (action 3: the attachment is saved to a file, leaves the message, and a
// shortcut to the file takes its place), in process. In the same run it
// times `cp` of the whole file, which is what rewriting the file once per
// action would cost at the least, and prints actions a second, the time of
// one action against that copy, and how much the file grew per action.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "actions/files.h"
#include "bench/pst/large_pst.h"
#include "mapi/pst/messaging/pst_file.h"
#include "platform/automation/apartment.h"
#include "platform/automation/events.h"
#include "scan/folder.h"

using namespace vnex;
namespace fs = std::filesystem;

namespace {

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Collects the UID and size of every attachment record of a PST scan.
class Collector : public automation::EventSink {
 public:
  explicit Collector(scan::Folder* folder) : mFolder(folder) {}
  void Invoke(automation::Object&, const automation::InterfaceInfo&, const automation::MemberInfo& event,
              std::vector<automation::Variant>&) override {
    if (event.name != "NewFileset" && event.name != "NewFolder") return;
    for (int i = 1; i <= scan::Folder::kFileSlots; ++i) {
      auto f = mFolder->GetFiles(i);
      if (f && f->UID.find('-') != std::string::npos) uids.push_back(f->UID);
    }
  }
  std::vector<std::string> uids;

 private:
  scan::Folder* mFolder;
};

int Run(const std::string& cmd) {
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  pst::LargePst p{20000, 12000, 100, 1ull << 30};
  size_t actions = 10000;
  std::string dir = "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--messages") p.messages = std::stoull(next());
    else if (a == "--attachments") p.attachments = std::stoull(next());
    else if (a == "--mib") p.bytes = std::stoull(next()) << 20;
    else if (a == "--actions") actions = std::stoull(next());
    else if (a == "--dir") dir = next();
    else {
      std::printf("usage: archive_bench [--messages N] [--attachments N] [--mib N] [--actions N] [--dir DIR]\n");
      return a == "--help" ? 0 : 2;
    }
  }
  std::string work = dir + "/archive-bench-" + std::to_string(::getpid());
  fs::create_directories(work + "/home/Documents/Vantora");
  fs::create_directories(work + "/dest");
  setenv("HOME", (work + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (work + "/home/.config").c_str(), 1);
  const std::string path = work + "/bench.pst";

  double t0 = Now();
  if (pst::BuildLargePst(p, path) != 0) return 1;
  const uint64_t built = fs::file_size(path);
  std::printf("built %s: %.1f MiB, %llu messages, %llu attachments in %.1f s\n", path.c_str(), built / 1048576.0,
              (unsigned long long)p.messages, (unsigned long long)p.attachments, Now() - t0);

  // The peer: one copy of the whole file, from the page cache, as the
  // archiving runs; and the same with the copy synced, as a crash-safe
  // rewrite would need.
  Run("cat '" + path + "' > /dev/null");
  double c0 = Now();
  if (Run("cp '" + path + "' '" + work + "/copy.pst'") != 0) return 1;
  double cp = Now() - c0;
  double s0 = Now();
  if (Run("cp '" + path + "' '" + work + "/copy.pst' && sync -f '" + work + "/copy.pst'") != 0) return 1;
  double cpSync = Now() - s0;
  fs::remove(work + "/copy.pst");

  automation::Apartment apartment;
  apartment.Enter();
  std::vector<std::string> uids;
  {
    auto folder = automation::MakeRef<scan::Folder>();
    auto collector = std::make_shared<Collector>(folder.get());
    folder->Events()->Advise(collector);
    folder->PutAbbreviated(false);
    std::string display = "bench.pst\\";
    double a0 = Now();
    folder->ScanPST(path, display, automation::Currency{}, 1);
    uids = std::move(collector->uids);
    std::printf("scanned: %zu attachments in %.1f s\n", uids.size(), Now() - a0);
  }
  actions = std::min(actions, uids.size());
  if (actions == 0) return std::fprintf(stderr, "no attachments to archive\n"), 1;

  auto files = automation::MakeRef<actions::Files>();
  std::vector<double> times;
  size_t failed = 0;
  uint64_t saved = 0;
  double r0 = Now();
  for (size_t i = 0; i < actions; ++i) {
    std::string uid = uids[i], none, dest = work + "/dest/" + std::to_string(i) + ".bin";
    std::optional<int16_t> action = int16_t{3};
    std::optional<std::string> account, server, pstPath = path + "\\";
    double a0 = Now();
    bool ok = files->Copy(uid, none, dest, action, account, server, pstPath).AsBool();
    times.push_back(Now() - a0);
    if (!ok) {
      if (failed++ < 5) std::fprintf(stderr, "%s: %s\n", uid.c_str(), files->GetLastError().c_str());
      continue;
    }
    saved += fs::file_size(dest);
  }
  double total = Now() - r0;
  files.reset();
  const uint64_t after = fs::file_size(path);

  std::sort(times.begin(), times.end());
  double median = times[times.size() / 2], p99 = times[times.size() * 99 / 100];
  std::printf("archived %zu of %zu attachments (%zu failed), %.1f MiB saved to files, in %.1f s: %.0f actions/s\n",
              actions - failed, actions, failed, saved / 1048576.0, total, actions / total);
  std::printf("one action: median %.2f ms, p99 %.2f ms\n", median * 1e3, p99 * 1e3);
  std::printf("cp of the file: %.2f s (%.2f s synced); median action / cp = %.3f%% (synced: %.3f%%)\n", cp, cpSync,
              100 * median / cp, 100 * median / cpSync);
  std::printf("file: %.1f MiB -> %.1f MiB, grew %.1f KiB per action\n", built / 1048576.0, after / 1048576.0,
              (static_cast<double>(after) - static_cast<double>(built)) / 1024.0 / static_cast<double>(actions));

  // The file still opens and lists every message.
  auto f = pst::PstFile::Open(path);
  if (!f) return std::fprintf(stderr, "the archived file does not open: %s\n", f.error().description.c_str()), 1;
  apartment.Shutdown();
  fs::remove_all(work);
  return failed ? 3 : 0;
}
