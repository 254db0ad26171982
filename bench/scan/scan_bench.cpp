// The mailbox scan on a large generated local server, side by side in one run:
//   list     the session library's walk of every message and attachment, with
//            the reads the scan makes (the floor for any scan of this tree)
//   inproc   Folder.ScanBackground in process, Abbreviated false, a sink that
//            touches every record
//   cpp      the same through vnexchanged to the C++ client, reading every
//            property of every record
//   python   the same to the Python client
// Times are walk times: from the first NewFolder of an account to its last
// event (its handler done), so the fixed wait after each logon and the
// clients' polling for the end are left out. PainLevel 0,
// logging off. Each side runs in a child; peak memory is its own (for the
// server sides, the server's and the client's).
//
// vnex_scan_bench [--dir D] [--messages N] [--attachments M] [--folders F]
//                 [--sides list,inproc,cpp,python]
// --sides runs only the sides named (all four by default), for example
// "--sides inproc" under a profiler.
//
// With --pst N: one synchronous ScanPST of a built PST of N messages (and
// N/10 attachments) through vnexchanged to each client, every record read;
// prints records, time and the peak memory of client and server, which stay
// flat in N when the clients give their records back as the scan goes.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/pst/large_pst.h"
#include "client/connection.h"
#include "mapi/maildir/maildir_provider.h"
#include "mapi/mapi_utils.h"
#include "mapi/profile_store.h"
#include "mapi/property_tags.h"
#include "mapi/session.h"
#include "client/cli/tools/mail_server_table.h"
#include "client/cli/tools/sample_server.h"
#include "platform/automation/apartment.h"
#include "scan/folder.h"

using namespace vnex;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  long folders = 0, records = 0, messages = 0, errors = 0;
  double walkSeconds = 0;
};

struct Measured {
  Figures f;
  long peakKb = 0, serverPeakKb = 0;
};

template <class F>
Measured InChild(F work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Figures f = work();
    if (::write(fds[1], &f, sizeof f) != sizeof f) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  Measured m;
  if (::read(fds[0], &m.f, sizeof m.f) != sizeof m.f) m.f.errors = -1;
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  m.peakKb = ru.ru_maxrss;
  return m;
}

// The floor: every read the scan makes, without events or records.
void ListFolder(const std::shared_ptr<mapi::Folder>& folder, mapi::MAPIUtils& utils, Figures& f) {
  f.folders++;
  if (auto obj = folder->MapiObject()) {
    (void)utils.HrGetOneProp(*obj, mapi::PR_CREATION_TIME);
    (void)utils.HrGetOneProp(*obj, mapi::PR_LAST_MODIFICATION_TIME);
    (void)utils.HrGetOneProp(*obj, mapi::PR_NT_SECURITY_DESCRIPTOR);
  }
  if (auto list = folder->Messages()) {
    for (int32_t i = 1; i <= list->Count(); ++i) {
      auto m = list->Item(i);
      if (!m) { f.errors++; continue; }
      auto& msg = **m;
      f.errors += !msg.Size().ok() + !msg.TimeCreated().ok() + !msg.TimeLastModified().ok() +
                  !msg.AccessFlag().ok() + !msg.Subject().ok() + !msg.SecondOwner().ok() + !msg.Id().ok();
      if (auto o = msg.MapiObject()) (void)utils.HrGetOneProp(*o, mapi::PR_NT_SECURITY_DESCRIPTOR);
      f.messages++;
      f.records++;
      if (auto atts = msg.Attachments()) {
        for (int32_t a = 1; a <= atts->Count(); ++a) {
          auto at = atts->Item(a);
          if (!at) { f.errors++; continue; }
          f.records++;
          f.errors += !(*at)->FileName().ok() + !(*at)->Size().ok();
          if (auto o = (*at)->MapiObject()) (void)utils.HrGetOneProp(*o, mapi::PR_RECORD_KEY);
        }
      }
    }
  }
  if (auto subs = folder->Folders())
    for (int32_t i = 1; i <= subs->Count(); ++i)
      if (auto s = subs->Item(i)) ListFolder(*s, utils, f);
}

Figures List(const std::vector<std::string>& accounts) {
  Figures f;
  auto start = Clock::now();
  for (const auto& a : accounts) {
    auto session = mapi::CreateSession();
    if (!session || !(*session)->LogonMailbox(a, "BENCH")) { f.errors++; continue; }
    mapi::MAPIUtils utils;
    auto stores = (*session)->Stores();
    if (!stores) continue;
    for (int32_t i = 1; i <= stores->Count(); ++i) {
      auto s = stores->Item(i);
      if (!s || *(*s)->AttributeCode() != mapi::kStorePrimaryMailbox) continue;
      if (auto root = (*s)->RootFolder()) ListFolder(*root, utils, f);
    }
  }
  f.walkSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

class TouchSink : public automation::EventSink {
 public:
  Figures* f;
  scan::Folder* folder;
  std::optional<Clock::time_point> first, last;
  void Invoke(automation::Object&, const automation::InterfaceInfo&, const automation::MemberInfo& ev,
              std::vector<automation::Variant>&) override {
    if (ev.name == "NewFolder") {
      if (!first) first = Clock::now();
      f->folders++;
    }
    for (int i = 1; i <= 100; ++i) {
      auto r = folder->GetFiles(i);
      if (!r) break;
      f->records++;
      f->messages += r->FileType == 30;
    }
    last = Clock::now();
  }
};

Figures InProcess(const std::vector<std::string>& accounts) {
  Figures f;
  automation::Apartment apt;
  apt.Enter();
  for (const auto& a : accounts) {
    auto folder = automation::MakeRef<scan::Folder>();
    auto sink = std::make_shared<TouchSink>();
    sink->f = &f;
    sink->folder = folder.get();
    folder->Events()->Advise(sink);
    folder->ScanBackground(a, "BENCH", false, false, scan::STARTPATH_TYPE::sptMailboxes, {});
    apt.RunFor(std::chrono::hours(1), [&] { return folder->GetState() == scan::fState::Closed; });
    if (sink->first) f.walkSeconds += std::chrono::duration<double>(*sink->last - *sink->first).count();
  }
  apt.Shutdown();
  apt.Leave();
  return f;
}

// A connection to the server at `socket`, which must already listen.
Result<std::shared_ptr<client::Connection>> ConnectTo(const std::string& socket) {
  client::ConnectOptions o;
  o.socketPath = socket;
  o.startServer = false;
  return client::Connection::Open(o);
}

// Reads every property of every record of the folder's current fileset, as
// a client that reports them would.
void ReadFileset(client::RemoteObject& folder, Figures& f) {
  static const char* props[] = {"UID", "Owner", "Owner2", "Ext", "Filename", "Modified", "Created",
                                "LastAccess", "Size", "FileType"};
  for (int i = 1; i <= 100; ++i) {
    auto r = folder.Get("Files", {automation::Variant(i)});
    if (!r || r->type() != automation::VT::Object || !r->AsObject()) break;
    auto* rec = static_cast<client::RemoteObject*>(r->AsObject().get());
    for (const char* p : props) f.errors += !rec->Get(p).ok();
    f.records++;
  }
}

// With VNEX_SCAN_ANSWER=early both clients answer each event first, as a
// report that changes nothing may: the C++ side on arrival, the Python side
// with answer_event(). The server then goes on while the client reads.
client::AdviseOptions Answering() {
  client::AdviseOptions o;
  const char* a = std::getenv("VNEX_SCAN_ANSWER");
  if (a && std::string(a) == "early") o.answerOnArrival = {"NewFileset", "NewFolder"};
  return o;
}

Figures CppClient(const std::string& socket, const std::vector<std::string>& accounts) {
  Figures f;
  auto conn = ConnectTo(socket);
  if (!conn) { f.errors = 1; return f; }
  for (const auto& a : accounts) {
    auto folder = (*conn)->Create("VnExchange.Folder");
    if (!folder) { f.errors++; continue; }
    std::optional<Clock::time_point> first, last;
    auto read = [&] { ReadFileset(**folder, f); };
    auto cookie = (*conn)->Advise(**folder, [&](client::Event& e) -> Result<void> {
      if (e.name == "NewFolder") {
        if (!first) first = Clock::now();
        f.folders++;
      }
      read();
      last = Clock::now();
      return Ok();
    }, Answering());
    if (!cookie) { f.errors++; continue; }
    auto started = (*folder)->Call("ScanBackground", {automation::Variant(a), automation::Variant("BENCH"), automation::Variant(false),
                                       automation::Variant(false), automation::Variant(0), automation::Variant(0)});
    if (!started) { f.errors++; continue; }
    // State changes raise no event: look at it between short pumps.
    for (;;) {
      auto s = (*folder)->Get("State");
      if (!s || (s->type() == automation::VT::I4 && s->AsI4() == 0)) break;
      if (!(*conn)->Pump(std::chrono::milliseconds(20))) break;
    }
    if (first) f.walkSeconds += std::chrono::duration<double>(*last - *first).count();
  }
  return f;
}

// Runs the Python side with `args` after the socket; it prints its figures as one JSON line.
Figures RunPython(const std::string& socket, const std::string& args) {
  Figures f;
  std::string cmd = "PYTHONPATH='" VNEX_PYTHON_CLIENT_DIR "' python3 '" VNEX_SCAN_CLIENT_SCRIPT "' '" + socket + "'" + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) { f.errors = 1; return f; }
  char line[4096] = {0};
  if (std::fgets(line, sizeof line, p)) {
    auto j = automation::Json::parse(line, nullptr, false);
    if (j.is_object()) {
      f.folders = j.value("folders", 0L);
      f.records = j.value("records", 0L);
      f.walkSeconds = j.value("walk", 0.0);
    }
  }
  if (::pclose(p) != 0) f.errors++;
  return f;
}

Figures Python(const std::string& socket, const std::vector<std::string>& accounts) {
  std::string args;
  for (const auto& a : accounts) args += " '" + a + "'";
  return RunPython(socket, args);
}

Figures CppPst(const std::string& socket, const std::string& pst) {
  Figures f;
  auto conn = ConnectTo(socket);
  if (!conn) { f.errors = 1; return f; }
  auto folder = (*conn)->Create("VnExchange.Folder");
  if (!folder || !(*folder)->Put("Abbreviated", automation::Variant(false))) { f.errors++; return f; }
  auto cookie = (*conn)->Advise(**folder, [&](client::Event& e) -> Result<void> {
    f.folders += e.name == "NewFolder";
    ReadFileset(**folder, f);
    return Ok();
  }, Answering());
  if (!cookie) { f.errors++; return f; }
  auto start = Clock::now();
  auto r = (*folder)->Call("ScanPST", {automation::Variant(pst), automation::Variant("PST:\\bench\\"),
                                       automation::Variant(0), automation::Variant(int16_t{1})});
  f.walkSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!r) f.errors++;
  return f;
}

// Runs `work` against a server of our own, whose peak memory is measured too.
template <class F>
Measured ThroughServer(const std::string& socket, F work) {
  pid_t server = ::fork();
  if (server == 0) {
    ::execl(VNEX_SERVER_BINARY, "vnexchanged", "--socket", socket.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) ::usleep(10000);
  Measured m = InChild(work);
  ::kill(server, SIGTERM);
  int status = 0;
  struct rusage ru {};
  ::wait4(server, &status, 0, &ru);
  m.serverPeakKb = ru.ru_maxrss;
  return m;
}

void Print(const char* name, const Measured& m, double floor) {
  double rps = m.f.walkSeconds > 0 ? m.f.records / m.f.walkSeconds : 0;
  char ratio[32] = "-";
  if (floor > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", m.f.walkSeconds / floor);
  std::printf("%-7s %8ld %9ld %9.3f %11.0f %9s %9.1f %9.1f %6ld\n", name, m.f.folders, m.f.records,
              m.f.walkSeconds, rps, ratio, m.peakKb / 1024.0, m.serverPeakKb / 1024.0, m.f.errors);
}

}  // namespace

int PstMode(const std::string& dir, long messages) {
  std::filesystem::create_directories(dir + "/home/run");
  const std::string pst = dir + "/bench-" + std::to_string(messages) + ".pst";
  if (!std::filesystem::exists(pst)) {
    pst::LargePst p;
    p.messages = messages;
    p.attachments = messages / 10;
    p.folders = 20;
    p.bytes = messages * 4096ull;
    // In a child: the builder's memory would count in the peaks of every
    // process forked from this one (exec keeps the high-water mark).
    pid_t child = ::fork();
    if (child == 0) ::_exit(pst::BuildLargePst(p, pst));
    int status = 1;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  std::system(("cat '" + pst + "' > /dev/null").c_str());  // warm the page cache
  const std::string socket = dir + "/home/run/bench.sock";
  std::fprintf(stderr, "running cpp...\n");
  Measured cpp = ThroughServer(socket, [&] { return CppPst(socket, pst); });
  std::fprintf(stderr, "running python...\n");
  Measured py = ThroughServer(socket, [&] { return RunPython(socket, " --pst '" + pst + "'"); });
  std::printf("ScanPST of %ld messages (%ld attachments), every record read; peak MB: the client's, the server's\n",
              messages, messages / 10);
  std::printf("%-7s %8s %9s %9s %11s %9s %9s %9s %6s\n", "side", "folders", "records", "call s", "records/s", "",
              "peak MB", "server MB", "errors");
  Print("cpp", cpp, 0);
  Print("python", py, 0);
  return 0;
}

int main(int argc, char** argv) {
  std::string dir = "/tmp/vnex-scan-bench";
  long messages = 100000, attachments = 20000;
  long pstMessages = 0;
  int folders = 100;
  std::string sides = "list,inproc,cpp,python";
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      std::printf(
          "vnex_scan_bench [--dir D] [--messages N] [--attachments M] [--folders F] [--sides list,inproc,cpp,python]\n"
          "vnex_scan_bench [--dir D] --pst N\n"
          "The mailbox scan of a generated local server (N messages, M attachments, F folders; made once\n"
          "under D and kept), side by side: the session library's walk (list), the scan in process\n"
          "(inproc), through vnexchanged to the C++ client (cpp) and to the Python client (python).\n"
          "--pst N: a synchronous ScanPST of a built PST of N messages to both clients instead.\n"
          "VNEX_SCAN_ANSWER=early in the environment: both clients answer each event before reading it.\n");
      return 0;
    }
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--dir")) dir = argv[i + 1];
    else if (!strcmp(argv[i], "--sides")) sides = argv[i + 1];
    else if (!strcmp(argv[i], "--pst")) pstMessages = std::stol(argv[i + 1]);
    else if (!strcmp(argv[i], "--messages")) messages = std::stol(argv[i + 1]);
    else if (!strcmp(argv[i], "--attachments")) attachments = std::stol(argv[i + 1]);
    else if (!strcmp(argv[i], "--folders")) folders = std::stoi(argv[i + 1]);
  }
  if (pstMessages > 0) return PstMode(dir, pstMessages);
  std::string root = dir + "/server";
  std::string marker = root + "/.complete-" + std::to_string(messages) + "-" + std::to_string(attachments) + "-" +
                       std::to_string(folders);
  if (!std::filesystem::exists(marker)) {
    std::filesystem::remove_all(root);
    cli::tools::LargeServerOptions o;
    o.messages = messages;
    o.attachments = attachments;
    o.foldersPerAccount = std::max(1, folders / o.accounts);
    auto s = cli::tools::WriteLargeServer(root, o);
    if (!s) {
      std::fprintf(stderr, "cannot write the server: %s\n", s.error().description.c_str());
      return 1;
    }
    std::FILE* m = std::fopen(marker.c_str(), "w");
    if (m) std::fclose(m);
  }
  // A private world: profile store, socket and documents folder of our own.
  std::string home = dir + "/home";
  std::filesystem::create_directories(home + "/.config");
  std::filesystem::create_directories(home + "/run");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
  auto store = mapi::ProfileStore::Default();
  (void)cli::tools::RemoveMailServer(*store, "BENCH");
  if (auto r = cli::tools::AddMailServer(*store, "BENCH", "maildir:" + std::filesystem::absolute(root).string()); !r) {
    std::fprintf(stderr, "%s\n", r.error().description.c_str());
    return 1;
  }
  auto accounts = mapi::maildir::ListAccounts(root);
  if (!accounts) return 1;
  std::string socket = home + "/run/bench.sock";

  std::system(("find '" + root + "' -type f -exec cat {} + > /dev/null").c_str());  // warm the page cache
  auto phase = [](const char* name) { std::fprintf(stderr, "running %s...\n", name); };
  auto wanted = [&](const char* side) { return ("," + sides + ",").find("," + std::string(side) + ",") != std::string::npos; };
  Measured list, inproc, cpp, py;
  if (wanted("list")) {
    phase("list");
    list = InChild([&] { return List(*accounts); });
  }
  if (wanted("inproc")) {
    phase("inproc");
    inproc = InChild([&] { return InProcess(*accounts); });
  }
  if (wanted("cpp")) {
    phase("cpp");
    cpp = ThroughServer(socket, [&] { return CppClient(socket, *accounts); });
  }
  if (wanted("python")) {
    phase("python");
    py = ThroughServer(socket, [&] { return Python(socket, *accounts); });
  }
  std::printf("%ld messages, %ld attachments, %zu accounts; PainLevel 0, logging off, Abbreviated false\n",
              messages, attachments, accounts->size());
  std::printf("%-7s %8s %9s %9s %11s %9s %9s %9s %6s\n", "side", "folders", "records", "walk s", "records/s",
              "vs list", "peak MB", "server MB", "errors");
  if (wanted("list")) Print("list", list, list.f.walkSeconds);
  if (wanted("inproc")) Print("inproc", inproc, list.f.walkSeconds);
  if (wanted("cpp")) Print("cpp", cpp, list.f.walkSeconds);
  if (wanted("python")) Print("python", py, list.f.walkSeconds);
  if (inproc.f.walkSeconds > 0 && cpp.f.walkSeconds > 0)
    std::printf("cpp / inproc: %.2fx\n", cpp.f.walkSeconds / inproc.f.walkSeconds);
  return 0;
}
