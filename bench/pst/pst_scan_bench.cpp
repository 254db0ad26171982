// pst_scan_bench: how fast the engine lists a large PST next to its peers.
//
// Builds a PST with the builder (folders, messages with bodies, attachments
// by value), then, in the same run and each in its own child process so that
// peak memory is measured per reader:
//   engine    the walk a PST scan makes: folders from hierarchy tables,
//             messages from contents tables (size, subject, dates, flags),
//             each message's security descriptor from its property context,
//             attachment tables for the messages that have attachments
//   scanpst   Folder.ScanPST in process (Abbreviated false: every message a
//             record too), a sink that reads every record of each fileset;
//             the whole process, then (" the call") the ScanPST call alone
//   vnex      `vnex pst FILE --full --json` to /dev/null against a server
//             this run starts (so the server's start is not counted)
//   lspst     (pst-utils) lists the items
//   pffexport (pff-tools) exports the items
//   readpst   (pst-utils) converts the items to mbox files, as it does by
//             default (in parallel)
//   readpst1  the same with -j 0 (one process)
//   cat       reads every byte of the file once
// and prints items a second, time ratios against the engine and against
// cat, and peak RSS. --file PATH scans (and first builds, when it is not
// there) a file that is kept, so that several runs share one.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bench/pst/large_pst.h"
#include "platform/base/property_tags.h"
#include "mapi/pst/messaging/pst_file.h"
#include "platform/automation/apartment.h"
#include "platform/automation/events.h"
#include "scan/folder.h"

using namespace vnex::pst;
namespace fs = std::filesystem;

namespace {

struct Params {
  uint64_t messages = 10000;
  uint64_t attachments = 3000;
  uint64_t folders = 50;
  uint64_t bytes = 100ull << 20;  // about this large
  std::string dir = "/tmp";
  std::string peers = "scanpst,vnex,lspst,pffexport,readpst,cat";
  std::string file;  // kept; built when missing
  bool keep = false;  // leave the file for a profiler
  bool cold = false;  // each reader starts with the file out of the page cache
  size_t cacheMib = 8;  // the engine's block cache
  int workers = -1;     // read-ahead workers of the engine (-1: its default)
};

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int Build(const Params& p, const std::string& path) {
  return BuildLargePst({p.messages, p.attachments, p.folders, p.bytes}, path);
}

volatile uint64_t gSink = 0;

// The engine's scan; returns the number of items seen (messages + attachments), or -1.
long long Scan(const std::string& path, size_t cacheMib) {
  NdbOptions options;
  options.cacheBytes = cacheMib << 20;
  auto f = PstFile::Open(path, options);
  if (!f) return std::fprintf(stderr, "%s\n", f.error().description.c_str()), -1;
  long long items = 0;
  uint64_t bytes = 0, sdBytes = 0;
  bool failed = false;
  std::function<void(Nid)> walk = [&](Nid folder) {
    std::vector<Nid> children;
    auto r = (*f)->ForEachSubfolder(folder, [&](const FolderInfo& fi) {
      children.push_back(fi.nid);
      return true;
    });
    if (!r) failed = true;
    // The rows first (a folder's table is small), then the messages, read
    // ahead in batches.
    std::vector<MessageRow> rows;
    auto m = (*f)->ForEachMessage(folder, [&](const MessageRow& row) {
      rows.push_back(row);
      return true;
    });
    constexpr size_t kBatch = 512;
    for (size_t at = 0; at < rows.size(); ++at) {
      if (at % kBatch == 0) {
        std::vector<Nid> batch;
        for (size_t k = at; k < std::min(rows.size(), at + kBatch); ++k) batch.push_back(rows[k].nid);
        (*f)->PrefetchMessages(batch);
      }
      const MessageRow& row = rows[at];
      ++items;
      bytes += row.size.value_or(0) + row.subject.size();
      auto msg = (*f)->OpenMessage(row.nid);
      if (!msg) {
        failed = true;
        break;
      }
      auto sd = msg->Get(vnex::tags::PR_NT_SECURITY_DESCRIPTOR);
      if (sd && *sd) sdBytes += (*sd)->bytes.size();
      if (row.hasAttachments()) {
        auto a = msg->ForEachAttachment([&](const AttachmentRow& ar) {
          ++items;
          bytes += ar.size.value_or(0) + ar.filename.size();
          return true;
        });
        if (!a) failed = true;
      }
    }
    if (!m) failed = true;
    for (Nid c : children) walk(c);
  };
  walk((*f)->store().ipmSubtree);
  if (failed) return std::fprintf(stderr, "engine: a read failed\n"), -1;
  gSink = bytes + sdBytes;  // keep the reads
  return items;
}

// Reads every record of the file list at each event, as a client would.
class TouchSink : public vnex::automation::EventSink {
 public:
  vnex::scan::Folder* folder = nullptr;
  long long records = 0;
  uint64_t bytes = 0;
  void Invoke(vnex::automation::Object&, const vnex::automation::InterfaceInfo&, const vnex::automation::MemberInfo& ev,
              std::vector<vnex::automation::Variant>&) override {
    (void)ev;  // a folder's last records come with its NewFolder
    for (int i = 1; i <= 100; ++i) {
      auto r = folder->GetFiles(i);
      if (!r) break;
      ++records;
      bytes += r->Filename.size() + r->UID.size() + r->Owner.size() + static_cast<uint64_t>(r->Size.scaled);
    }
  }
};

// Folder.ScanPST in process; returns the records its filesets held, or -1.
long long ScanPstInProcess(const std::string& path, const std::string& home) {
  fs::create_directories(home + "/.config");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  vnex::automation::Apartment apt;
  apt.Enter();
  long long records = -1;
  {
    auto folder = vnex::automation::MakeRef<vnex::scan::Folder>();
    auto sink = std::make_shared<TouchSink>();
    sink->folder = folder.get();
    folder->Events()->Advise(sink);
    folder->PutAbbreviated(false);
    std::string shown = "PST:\\bench\\";
    double t0 = Now();
    folder->ScanPST(path, shown, vnex::automation::Currency{}, 1);
    // The call alone, without the process's start (it loads some thirty
    // shared libraries) and end: what a server spends on the scan.
    std::printf("in the call: %.4f\n", Now() - t0);
    if (!folder->GetLastError().empty()) std::fprintf(stderr, "scanpst: %s\n", folder->GetLastError().c_str());
    else records = sink->records;
    gSink = sink->bytes;
  }
  apt.Shutdown();
  apt.Leave();
  return records;
}

struct Outcome {
  double seconds = 0;
  long maxRssKb = 0;
  int status = -1;
  long long items = -1;
  bool timedOut = false;
};

double gTimeout = 0;  // seconds a reader may take (0: no limit)
std::string gColdFile;  // when set, dropped from the page cache before each reader

// Drops path's pages (and only its pages) from the page cache.
void DropFromCache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

int gRepeat = 1;  // runs per reader; the fastest counts

Outcome Child(const std::function<int()>& fn);

// Runs fn gRepeat times (prepare, untimed, before each); the fastest run,
// with the largest peak memory of all.
Outcome Best(const std::function<int()>& fn, const std::function<void()>& prepare = {},
             const std::function<void()>& after = {}) {
  Outcome best;
  for (int i = 0; i < gRepeat; ++i) {
    if (prepare) prepare();
    Outcome o = Child(fn);
    if (after) after();
    long rss = std::max(best.maxRssKb, o.maxRssKb);
    if (i == 0 || o.status != 0 || o.timedOut || o.seconds < best.seconds) best = o;
    best.maxRssKb = rss;
    if (o.status != 0 || o.timedOut) break;
  }
  return best;
}

// Runs fn in a child process; measures its wall time and peak RSS.
Outcome Child(const std::function<int()>& fn) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  std::fflush(stdout);
  if (!gColdFile.empty()) DropFromCache(gColdFile);
  double t0 = Now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    int rc = fn();
    ::_exit(rc);
  }
  ::close(pipefd[1]);
  ::close(pipefd[0]);
  int status = 0;
  struct rusage ru {};
  bool killed = false;
  while (::wait4(pid, &status, WNOHANG, &ru) == 0) {
    if (gTimeout > 0 && Now() - t0 > gTimeout && !killed) {
      ::kill(pid, SIGKILL);  // our own child, by its id
      killed = true;
    }
    ::usleep(2000);
  }
  Outcome o;
  o.seconds = Now() - t0;
  o.timedOut = killed;
  o.maxRssKb = ru.ru_maxrss;
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

int Exec(std::vector<std::string> argv, const std::string& out) {
  FILE* f = std::freopen(out.c_str(), "w", stdout);
  if (!f) return 126;
  ::dup2(::fileno(stdout), 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  // The engine runs as its own process image, so that its peak memory is
  // its own and not what the builder left behind in this one.
  if (argc == 6 && (std::string(argv[1]) == "--scan" || std::string(argv[1]) == "--scanpst"))
    SetDefaultReadAheadWorkers(std::stoi(argv[5]));
  if (argc == 6 && std::string(argv[1]) == "--scan") return Scan(argv[2], std::stoul(argv[4])) == std::stoll(argv[3]) ? 0 : 3;
  if (argc == 6 && std::string(argv[1]) == "--scanpst") {
    long long records = ScanPstInProcess(argv[2], argv[4]);
    if (records == std::stoll(argv[3])) return 0;
    std::fprintf(stderr, "scanpst: %lld records, expected %s\n", records, argv[3]);
    return 3;
  }
  Params p;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--messages") p.messages = std::stoull(next());
    else if (a == "--attachments") p.attachments = std::stoull(next());
    else if (a == "--folders") p.folders = std::stoull(next());
    else if (a == "--mib") p.bytes = std::stoull(next()) << 20;
    else if (a == "--dir") p.dir = next();
    else if (a == "--file") p.file = next();
    else if (a == "--peers") p.peers = next();
    else if (a == "--keep") p.keep = true;
    else if (a == "--timeout") gTimeout = std::stod(next());
    else if (a == "--cold") p.cold = true;
    else if (a == "--repeat") gRepeat = std::max(1, std::stoi(next()));
    else if (a == "--cache-mib") p.cacheMib = std::stoul(next());
    else if (a == "--workers") p.workers = std::stoi(next());
    else {
      std::printf("usage: pst_scan_bench [--messages N] [--attachments N] [--folders N] [--mib N] [--dir DIR] [--keep]\n"
                  "                      [--file PATH: scan this file, built there first when missing; kept]\n"
                  "                      [--timeout SECONDS per reader] [--cold]\n"
                  "                      [--repeat N: runs per reader, the fastest counts] [--cache-mib N]\n"
                  "                      [--workers N: the engine's read-ahead threads (engine, scanpst); default: its own]\n"
                  "                      [--peers scanpst,vnex,lspst,pffexport,readpst,readpst1,cat]\n");
      return a == "--help" ? 0 : 2;
    }
  }
  std::string work = p.dir + "/pst-bench-" + std::to_string(::getpid());
  fs::create_directories(work);
  std::string path = p.file.empty() ? work + "/bench.pst" : p.file;
  double t0 = Now();
  // The builder runs in a child, so that this process stays small: children
  // forked for the readers would otherwise start with its memory counted.
  // A file given with --file and already there was built by an earlier run
  // with the same counts (the engine's scan checks the items).
  bool built = !fs::exists(path);
  if (built && Child([&] { return Build(p, path); }).status != 0) return 1;
  uint64_t size = fs::file_size(path);
  std::printf("%s %s: %.1f MiB, %llu folders, %llu messages, %llu attachments (%.1f s)\n", built ? "built" : "reused",
              path.c_str(), size / 1048576.0, (unsigned long long)p.folders, (unsigned long long)p.messages,
              (unsigned long long)p.attachments, Now() - t0);
  // Every reader starts alike: with the file in the page cache, or (--cold) without it.
  if (p.cold) gColdFile = path;
  else Child([&] { return Exec({"cat", path}, "/dev/null"); });
  std::printf("page cache: %s; best of %d run(s) per reader; engine read-ahead workers: %d\n",
              p.cold ? "cold (the file is dropped from it before each reader)" : "warm", gRepeat,
              p.workers < 0 ? DefaultReadAheadWorkers() : std::min(p.workers, ReadAhead::kMaxWorkers));

  long long items = static_cast<long long>(p.messages + p.attachments);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  Outcome engine =
      Best([&] { return Exec({self, "--scan", path, std::to_string(items), std::to_string(p.cacheMib), std::to_string(p.workers)},
                          work + "/engine.txt"); });
  auto want = [&](const char* peer) { return ("," + p.peers + ",").find("," + std::string(peer) + ",") != std::string::npos; };
  // cat first: the other ratios are against it too.
  Outcome cat;
  if (want("cat")) cat = Best([&] { return Exec({"cat", path}, "/dev/null"); });
  std::printf("%-10s %9s %12s %9s %9s %10s\n", "reader", "seconds", "items/s", "/engine", "/cat", "peak MiB");
  auto row = [&](const char* name, const Outcome& o) {
    if (o.timedOut) {
      std::printf("%-10s stopped after %.0f s: %.0f items/s at most, ratio above %.0fx\n", name, o.seconds,
                  items / o.seconds, o.seconds / engine.seconds);
      return;
    }
    if (o.status != 0) {
      std::printf("%-10s failed (status %d)\n", name, o.status);
      return;
    }
    char vsCat[32] = "-";
    if (cat.status == 0 && cat.seconds > 0) std::snprintf(vsCat, sizeof vsCat, "%.2fx", o.seconds / cat.seconds);
    std::printf("%-10s %9.3f %12.0f %8.2fx %9s %10.1f\n", name, o.seconds, items / o.seconds, o.seconds / engine.seconds,
                vsCat, o.maxRssKb / 1024.0);
  };
  row("engine", engine);
  // ScanPST counts a record for each message and each attachment.
  if (want("scanpst")) {
    double inCall = 0;  // the fastest
    auto readInCall = [&] {
      FILE* f = std::fopen((work + "/scanpst.txt").c_str(), "r");
      if (!f) return;
      double t = 0;
      char line[256];
      while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "in the call: %lf", &t) == 1 && (inCall == 0 || t < inCall)) inCall = t;
      std::fclose(f);
    };
    Outcome o = Best([&] { return Exec({self, "--scanpst", path, std::to_string(items), work + "/home", std::to_string(p.workers)},
                                       work + "/scanpst.txt"); },
                     {}, readInCall);
    row("scanpst", o);
    if (o.status == 0 && inCall > 0) {
      Outcome call = o;
      call.seconds = inCall;
      row(" the call", call);
    }
  }
  if (want("vnex")) {
    std::string socket = work + "/vnex.sock";
    std::fflush(stdout);
    pid_t server = ::fork();
    if (server == 0) {
      fs::create_directories(work + "/srvhome/.config");
      ::setenv("HOME", (work + "/srvhome").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (work + "/srvhome/.config").c_str(), 1);
      Exec({VNEX_SERVER_BINARY, "--socket", socket}, work + "/server.txt");
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !fs::exists(socket); ++i) ::usleep(10000);
    row("vnex", Best([&] {
          return Exec({VNEX_CLI_BINARY, "--socket", socket, "--no-start", "pst", path, "--full", "--json"}, "/dev/null");
        }));
    ::kill(server, SIGTERM);  // our own child, by its id
    ::waitpid(server, nullptr, 0);
  }
  if (want("lspst")) row("lspst", Best([&] { return Exec({"lspst", path}, work + "/lspst.txt"); }));
  auto fresh = [&](const std::string& dir) {
    return [dir] {
      std::error_code ec;
      fs::remove_all(dir, ec);
      fs::create_directories(dir, ec);
    };
  };
  if (want("pffexport"))
    row("pffexport", Best([&] { return Exec({"pffexport", "-q", "-t", work + "/pff/x", path}, work + "/pff.txt"); },
                          fresh(work + "/pff")));
  if (want("readpst"))
    row("readpst", Best([&] { return Exec({"readpst", "-q", "-o", work + "/readpst", path}, work + "/readpst.txt"); },
                        fresh(work + "/readpst")));
  if (want("readpst1"))
    row("readpst1", Best([&] { return Exec({"readpst", "-q", "-j", "0", "-o", work + "/readpst", path}, work + "/readpst.txt"); },
                         fresh(work + "/readpst")));
  if (want("cat")) row("cat", cat);
  std::printf("(/engine, /cat: the reader's time over the engine's and over cat's; items: messages + attachments)\n");
  std::error_code ec;
  if (!p.keep) fs::remove_all(work, ec);
  return engine.status == 0 ? 0 : 1;
}
