// bench_automation: what a client pays for the automation layer.
//
//  - a property get round trip (Folder.Version, never cached) on one
//    connection, from the C++ client and from the Python client, side by side;
//  - an event with a by-reference argument written back, raised inside a
//    call, the client's side against a scripted peer (no server component
//    raises events yet);
//  - an idle DoEvents() (nothing pending) against a yield that asks the
//    kernel (poll with a zero timeout).
//
// Beside them, on the same machine in the same turns: a socket echo (the
// floor any request and reply pays here) and the client against a scripted peer.
// It starts its own vnexchanged on a socket in a private temporary home and
// stops it by its process id at the end.
//
//   bench_automation [--count N] [--no-python]
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/connection.h"
#include "platform/automation/apartment.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using vnex::automation::Variant;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The user and system CPU time of process `pid` so far.
double ProcessCpuSeconds(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');  // the command name may hold spaces
  unsigned long utime = 0, stime = 0;
  if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

pid_t Spawn(std::vector<std::string> args, int stdoutFd) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

double ThreadCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Rates of many short batches, taken in turns with the other measurements
// so that every figure sees the same machine: this one's load changes by
// the second. The best batch is the least disturbed, the median the typical.
struct Rates {
  std::vector<double> batches;
  void Add(int ops, Clock::duration d) { batches.push_back(ops / Seconds(d)); }
  double Best() const { return batches.empty() ? 0 : *std::max_element(batches.begin(), batches.end()); }
  double Median() const {
    if (batches.empty()) return 0;
    std::vector<double> v = batches;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  }
};

template <class F>
void TimeBatch(Rates& rates, int ops, F&& body) {
  auto t0 = Clock::now();
  body();
  rates.Add(ops, Clock::now() - t0);
}

void Die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

void GetBatch(vnex::client::RemoteObject& folder, int n) {
  for (int i = 0; i < n; ++i) {
    auto v = folder.Get("Version");
    if (!v || v->type() != vnex::automation::VT::Str) Die("get failed: " + (v ? "wrong type" : v.error().description));
  }
}

// The floor: a line sent to a thread that echoes it back over a socket
// pair, the same channel code on both ends and no work done on the line.
class EchoPeer {
 public:
  EchoPeer() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Die("socketpair");
    mClient = vnex::client::LineChannel(fds[0]);
    mThread = std::thread([fd = fds[1]] {
      vnex::client::LineChannel ch(fd);
      for (;;) {
        auto line = ch.ReadLine(std::chrono::milliseconds(-1));
        if (!line || !*line || !ch.Send(**line)) return;
      }
    });
  }
  ~EchoPeer() {
    mClient.Close();
    mThread.join();
  }
  void Batch(int n) {
    const std::string msg = R"({"jsonrpc":"2.0","id":1,"method":"invoke","params":{"object":1,"dispid":1}})";
    for (int i = 0; i < n; ++i)
      if (!mClient.Send(msg) || !mClient.ReadLine(std::chrono::milliseconds(-1))) Die("echo failed");
  }

 private:
  vnex::client::LineChannel mClient{-1};
  std::thread mThread;
};

// A peer thread that plays the server without doing anything: it answers
// every get at once, and answers {"method":"fire","params":{"count":n}} by
// raising n events with a by-reference argument, one after the other, each
// waiting for its reply (as the server does), before it replies.
class ScriptedPeer {
 public:
  ScriptedPeer() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Die("socketpair");
    mThread = std::thread([this, fd = fds[1]] { Serve(fd); });
    auto conn = vnex::client::Connection::Adopt(vnex::client::LineChannel(fds[0]), "peer");
    if (!conn) Die("peer: " + conn.error().description);
    mConn = *conn;
    auto folder = mConn->Create("VnExchange.Folder");
    if (!folder) Die("peer: " + folder.error().description);
    mFolder = *folder;
    auto cookie = mConn->Advise(*mFolder, [this](vnex::client::Event& e) -> vnex::Result<void> {
      e.args[0] = vnex::automation::Variant(e.args[0].AsStr() + " (seen)");
      ++mHandled;
      return vnex::Ok();
    });
    if (!cookie) Die("peer: " + cookie.error().description);
  }
  ~ScriptedPeer() {
    mFolder = vnex::client::RemoteRef();
    mConn->Close();
    mThread.join();
  }
  vnex::client::RemoteObject& Folder() { return *mFolder; }
  void Events(int n) {
    int before = mHandled;
    auto r = mConn->Request("fire", {{"count", n}});
    if (!r || mHandled - before != n || !mAllChanged) Die("events against the peer failed");
  }

 private:
  void Serve(int fd) {
    using nlohmann::json;
    vnex::client::LineChannel ch(fd);
    const json typelib = json::parse(R"({"name":"Peer","classes":[{"name":"Folder","progid":"VnExchange.Folder",
      "creatable":true,"interface":{"name":"_Folder","members":[{"name":"Version","dispid":1,"kinds":["get"],
        "type":{"vt":"String"},"params":[]}]},
      "events":{"name":"__Folder","members":[{"name":"NewFolder","dispid":1,"kinds":["call"],
        "type":{"vt":"Empty"},"params":[{"name":"Path","type":{"vt":"String"},"byref":true},
        {"name":"Size","type":{"vt":"Currency"},"byref":false}]}]}}],"enums":[]})");
    const json args = json::array({"\\\\Mailbox - Alice\\Inbox", json{{"$t", "cy"}, {"v", "1024"}}});
    int64_t nextEvent = 1;
    for (;;) {
      auto line = ch.ReadLine(std::chrono::milliseconds(-1));
      if (!line || !*line) return;
      auto req = json::parse(**line, nullptr, false);
      if (!req.is_object() || !req.contains("id")) continue;  // release notifications
      std::string method = req.value("method", "");
      json result = json::object();
      if (method == "hello") result = {{"protocol", vnex::client::kProtocolVersion}, {"version", "peer"}};
      else if (method == "typelib") result = typelib;
      else if (method == "create") result = {{"$t", "obj"}, {"id", 1}, {"class", "Folder"}};
      else if (method == "advise") result = {{"cookie", 1}};
      else if (method == "fire") {
        int n = req["params"].value("count", 0);
        for (int i = 0; i < n; ++i) {
          json params{{"cookie", 1}, {"event", "NewFolder"}, {"dispid", 1}, {"args", args}};
          if (!ch.Send(json{{"jsonrpc", "2.0"}, {"id", nextEvent++}, {"method", "event"}, {"params", params}}.dump()))
            return;
          auto reply = ch.ReadLine(std::chrono::milliseconds(-1));
          if (!reply || !*reply) return;
          auto r = json::parse(**reply, nullptr, false);
          if (!r.is_object() || !r["result"].is_object() || !r["result"]["args"].contains("0")) mAllChanged = false;
        }
      } else result = {{"value", "6.0.203"}};
      if (!ch.Send(json{{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", result}}.dump())) return;
    }
  }

  std::thread mThread;
  std::shared_ptr<vnex::client::Connection> mConn;
  vnex::client::RemoteRef mFolder;
  int mHandled = 0;
  std::atomic<bool> mAllChanged{true};
};

// Runs the Python client's benchmark; its best and median batch rates, or
// nothing when it could not run.
std::optional<std::pair<double, double>> PythonGets(const std::string& socket, int count, int batch) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  std::string path = PYTHON_CLIENT_DIR;
  if (const char* old = std::getenv("PYTHONPATH"); old && *old) path += std::string(":") + old;
  ::setenv("PYTHONPATH", path.c_str(), 1);
  pid_t pid = Spawn({"python3", PYTHON_BENCH, "--socket", socket, "--count", std::to_string(count), "--batch",
                     std::to_string(batch)},
                    out[1]);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (pid <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !j.is_object()) return std::nullopt;
  return std::make_pair(j.value("best_gets_per_second", 0.0), j.value("median_gets_per_second", 0.0));
}

// Nanoseconds per idle DoEvents() on an apartment with nothing pending.
double IdleYieldNs(long count) {
  vnex::automation::Apartment apartment;
  apartment.Enter();
  auto t0 = Clock::now();
  for (long i = 0; i < count; ++i) {
    vnex::automation::DoEvents();
    asm volatile("" ::: "memory");  // one real call per iteration
  }
  double ns = Seconds(Clock::now() - t0) * 1e9 / static_cast<double>(count);
  apartment.Leave();
  return ns;
}

double PollYieldNs(long count) {
  auto t0 = Clock::now();
  for (long i = 0; i < count; ++i) ::poll(nullptr, 0, 0);
  return Seconds(Clock::now() - t0) * 1e9 / static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
  int count = 20000;
  bool python = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--count") && i + 1 < argc) count = std::max(1000, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--no-python")) python = false;
    else {
      std::fprintf(stderr, "usage: %s [--count N] [--no-python]\n", argv[0]);
      return 2;
    }
  }
  const int batch = 1000, rounds = count / batch;

  // A private home: the server's Folder teardown edits the profile store of
  // whoever runs it, and the benchmark must not touch the user's.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vnex-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  std::filesystem::path home(tmpl);
  for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"})
    ::setenv(var, home.c_str(), 1);
  std::string socket = (home / "vnexchanged.sock").string();
  pid_t server = Spawn({VNEXCHANGED_PATH, "--socket", socket}, -1);
  std::shared_ptr<vnex::client::Connection> conn;
  for (int i = 0; i < 500 && server > 0 && !conn; ++i) {
    vnex::client::ConnectOptions options;
    options.socketPath = socket;
    options.startServer = false;
    if (auto c = vnex::client::Connection::Open(options)) conn = *c;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!conn) {
    if (server > 0) ::kill(server, SIGTERM), ::waitpid(server, nullptr, 0);
    Die("the server did not start");
  }
  auto folder = conn->Create("VnExchange.Folder");
  if (!folder) Die("create: " + folder.error().description);

  Rates echo, peerGets, serverGets, peerEvents;
  double serverCpu = 0;
  {
    EchoPeer echoPeer;
    ScriptedPeer peer;
    GetBatch(**folder, batch);  // warm up
    GetBatch(peer.Folder(), batch);
    for (int r = 0; r < rounds; ++r) {
      TimeBatch(echo, batch, [&] { echoPeer.Batch(batch); });
      TimeBatch(peerGets, batch, [&] { GetBatch(peer.Folder(), batch); });
      double cpu0 = ThreadCpuSeconds();
      TimeBatch(serverGets, batch, [&] { GetBatch(**folder, batch); });
      serverCpu += ThreadCpuSeconds() - cpu0;
      TimeBatch(peerEvents, batch, [&] { peer.Events(batch); });
    }
  }
  auto py = python ? PythonGets(socket, std::min(count, 20000), batch) : std::nullopt;
  const long yields = 200'000'000, polls = 2'000'000;
  double idle = IdleYieldNs(yields);
  double pollNs = PollYieldNs(polls);

  auto row = [](const char* what, const Rates& r, const char* unit, const char* note) {
    std::printf("  %-24s best %8.0f %s (%6.2f us)  median %8.0f %s (%6.2f us)  %s\n", what, r.Best(), unit,
                1e6 / r.Best(), r.Median(), unit, 1e6 / r.Median(), note);
  };
  std::printf("property get round trip, Folder.Version, one connection: %d batches of %d, in turns\n", rounds, batch);
  row("socket echo", echo, "trips/s", "the floor: one line there and back, no work");
  row("C++ client vs. peer", peerGets, "gets/s ", "the client's cost on top of that floor");
  row("C++ client vs. server", serverGets, "gets/s ", "");
  std::printf("  C++ client CPU per get against the server: %.2f us; echo/server (median) %.2fx\n",
              serverCpu * 1e6 / (rounds * batch), echo.Median() / serverGets.Median());
  if (py) {
    const auto [pyBest, pyMedian] = *py;
    std::printf("  %-24s best %8.0f gets/s  (%6.2f us)  median %8.0f gets/s  (%6.2f us)  C++/Python (median) %.2fx\n",
                "Python client vs. server", pyBest, 1e6 / pyBest, pyMedian, 1e6 / pyMedian,
                serverGets.Median() / pyMedian);
  } else
    std::printf("  Python client: not run%s\n", python ? " (python3 or the client failed)" : "");
  std::printf("  goal >= 50000 gets/s from C++: best batch %s, median %s\n", serverGets.Best() >= 50000 ? "met" : "NOT met",
              serverGets.Median() >= 50000 ? "met" : "NOT met");
  {
    // The server polls briefly for a client's next request before it sleeps:
    // none of that may go on while its client is connected and idle.
    const double before = ProcessCpuSeconds(server);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double used = ProcessCpuSeconds(server) - before;
    std::printf("  server CPU while its client is connected and idle: %.3f s in %.1f s (%.2f%%)\n", used,
                Seconds(Clock::now() - t0), 100 * used / Seconds(Clock::now() - t0));
  }
  std::printf("event with a by-reference argument written back (raised inside a call)\n");
  row("C++ client vs. peer", peerEvents, "events/s", "client side only, no server");
  std::printf("  through the server: not yet measurable (no component raises events outside a scan)\n");
  std::printf("idle yield, nothing pending\n");
  std::printf("  DoEvents()     %7.2f ns (%ld calls)\n", idle, yields);
  std::printf("  poll(0) peer   %7.2f ns (%ld calls)   poll/DoEvents %.0fx\n", pollNs, polls, pollNs / idle);
  std::printf("  goal < 20 ns: %s\n", idle < 20 ? "met" : "NOT met");

  folder = vnex::client::RemoteRef();
  conn->Close();
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
