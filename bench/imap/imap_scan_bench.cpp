// The scan through the IMAP provider against a private Dovecot, in one run
// with its floor and its sibling:
//   raw    a minimal client that sends the scan's one UID FETCH per folder
//          (UID FLAGS RFC822.SIZE INTERNALDATE ENVELOPE BODYSTRUCTURE) on one
//          connection and reads the answer without parsing it;
//   raw+s  the same with SAVEDATE, which the scan also asks for where the
//          server has it (RFC 8514);
//   imap   the provider, in process, reading what the scan reads of every
//          folder (dates and owner, before its messages), message and
//          attachment (names, sizes, record keys);
//   local  the local provider over the same files.
// Each runs in a child process (its peak memory is its own). First one
// unmeasured raw+s pass and one IMAP scan, so that Dovecot has built its
// indexes and caches for every item either asks for; then K rounds of all
// four in turn, and the medians (the machine is shared). Then the IMAP
// scan's peak memory with 10k and 100k messages in one folder.
//
// vnex_imap_bench [--messages N] [--attachments M] [--folders F] [--single N1,N2] [--runs K]
//                 [--connections C] [--only raw|imap|local] [--dump FILE]   (see --help)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/child_run.h"
#include "mapi/imap/client.h"
#include "mapi/imap/imap_provider.h"
#include "mapi/maildir/maildir_provider.h"
#include "mapi/mapi_utils.h"
#include "mapi/property_tags.h"
#include "client/cli/tools/sample_server.h"
#include "tests/mapi/imap/dovecot_server.h"

using namespace vnex;
using namespace vnex::mapi;
namespace fs = std::filesystem;

namespace {

struct Counts {
  long messages = 0, attachments = 0, errors = 0;
  long long bytes = 0;
};

// Where --dump writes what the IMAP scan read of every message and attachment.
FILE* gDump = nullptr;

std::string Text(const Result<std::string>& r) { return r ? *r : "error: " + r.error().description; }
template <class T>
std::string Number(const Result<T>& r) {
  if (!r) return "error: " + r.error().description;
  if constexpr (std::is_same_v<T, automation::OleDate>) return std::to_string(r->days);
  else return std::to_string(*r);
}
std::string Key(const Result<automation::Variant>& v) {
  auto bytes = v ? v->ToBytes() : Result<automation::Bytes>(v.error());
  if (!bytes) return "error";
  std::string hex;
  for (uint8_t b : *bytes) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  return hex;
}

void Walk(const std::shared_ptr<Folder>& folder, MAPIUtils& utils, Counts& c) {
  std::string dates;
  // A folder's dates and owner, read before its messages as the scan reads them.
  if (auto obj = folder->MapiObject(); obj) {
    for (uint32_t tag : {PR_LAST_MODIFICATION_TIME, PR_CREATION_TIME, PR_NT_SECURITY_DESCRIPTOR}) {
      auto v = utils.HrGetOneProp(*obj, tag);
      c.errors += !v.ok();
      if (tag != PR_NT_SECURITY_DESCRIPTOR) dates += "|" + (v ? Number(v->ToDate()) : std::string("error"));
    }
  } else {
    ++c.errors;
  }
  if (gDump) std::fprintf(gDump, "folder %s%s\n", Text(folder->Name()).c_str(), dates.c_str());
  if (auto list = folder->Messages(); list) {
    for (auto m : *list) {
      if (!m) {
        ++c.errors;
        continue;
      }
      auto& msg = *m;
      c.errors += !msg->Size().ok() + !msg->TimeCreated().ok() + !msg->TimeLastModified().ok() + !msg->AccessFlag().ok() +
                  !msg->Subject().ok() + !msg->SecondOwner().ok();
      (void)utils.HrGetOneProp(*msg->MapiObject(), PR_NT_SECURITY_DESCRIPTOR);
      ++c.messages;
      if (gDump) {
        std::fprintf(gDump, "message %s|%s|%s|%s|%s|%s\n", Text(msg->Subject()).c_str(), Number(msg->Size()).c_str(),
                     Number(msg->TimeCreated()).c_str(), Number(msg->TimeLastModified()).c_str(),
                     Number(msg->AccessFlag()).c_str(), Text(msg->SecondOwner()).c_str());
      }
      auto atts = msg->Attachments();
      if (!atts) {
        ++c.errors;
        continue;
      }
      for (auto a : *atts) {
        if (!a) {
          ++c.errors;
          continue;
        }
        ++c.attachments;
        c.errors += !(*a)->FileName().ok() + !(*a)->Size().ok() + !utils.HrGetOneProp(*(*a)->MapiObject(), PR_RECORD_KEY).ok();
        if (gDump) {
          auto key = utils.HrGetOneProp(*(*a)->MapiObject(), PR_RECORD_KEY);
          std::fprintf(gDump, "attachment %s|%s|%s\n", Text((*a)->FileName()).c_str(), Number((*a)->Size()).c_str(),
                       Key(key).c_str());
        }
      }
    }
  } else {
    ++c.errors;
  }
  if (auto subs = folder->Folders(); subs) {
    for (auto s : *subs) {
      if (s) Walk(*s, utils, c);
    }
  }
}

Counts ScanWith(const std::shared_ptr<Provider>* imap, const fs::path& tree, const std::string& location) {
  Counts c;
  MAPIUtils utils;
  auto accounts = maildir::ListAccounts(tree);
  if (!accounts) return c;
  for (const auto& a : *accounts) {
    auto stores = imap ? (*imap)->OpenMailbox(location, a, "BENCH") : maildir::OpenMailbox(tree, a, "BENCH");
    if (!stores) {
      std::fprintf(stderr, "%s\n", stores.error().description.c_str());
      ++c.errors;
      continue;
    }
    for (auto& s : *stores) {
      if (*s->AttributeCode() == kStorePublicFolders && a != accounts->front()) continue;
      Walk(*s->RootFolder(), utils, c);
    }
  }
  return c;
}

// The floor: the scan's FETCH of every folder, its answer read and dropped.
Counts RawFetch(int port, const fs::path& tree, bool saveDate) {
  Counts c;
  auto accounts = maildir::ListAccounts(tree);
  if (!accounts) return c;
  for (const auto& account : *accounts) {
    auto address = imap::ParseAddress("imap", "//127.0.0.1:" + std::to_string(port) + ";tls=off");
    auto client = imap::ImapClient::Connect(*address, std::chrono::seconds(60));
    if (!client || !(*client)->Logon(account, {"admin", "masterpw"})) {
      ++c.errors;
      continue;
    }
    std::vector<std::string> mailboxes;
    (void)(*client)->Run("LIST \"\" \"*\"", [&](imap::Response& r) -> Result<void> {
      if (r.name == "LIST" && r.data.size() >= 3) mailboxes.push_back(r.data[2].Text());
      return Ok();
    });
    // From here on a plain socket's worth of work: write, read to the tag.
    imap::Connection& conn = (*client)->connection();
    std::string pending;
    char buf[256 * 1024];
    int tag = 0;
    for (const auto& mb : mailboxes) {
      for (const std::string& cmd : {"EXAMINE \"" + mb + "\"",
                                    std::string("UID FETCH 1:* (UID FLAGS RFC822.SIZE INTERNALDATE ENVELOPE BODYSTRUCTURE") +
                                        (saveDate ? " SAVEDATE)" : ")")}) {
        std::string t = "R" + std::to_string(++tag);
        if (!conn.Write(t + " " + cmd + "\r\n")) {
          ++c.errors;
          break;
        }
        std::string done = "\r\n" + t + " ";
        std::string tail;
        for (;;) {
          auto n = conn.Read(buf, sizeof buf);
          if (!n || *n == 0) {
            ++c.errors;
            break;
          }
          c.bytes += static_cast<long long>(*n);
          tail += std::string_view(buf, *n);
          size_t at = tail.find(done);
          if (at != std::string::npos && tail.find("\r\n", at + 2) != std::string::npos) break;
          if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
        }
      }
    }
  }
  return c;
}

using Run = vnex::bench::ChildRun<Counts>;
using vnex::bench::InChild;

// The run of median time of `runs`.
Run Median(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  return runs[runs.size() / 2];
}

void Print(const char* name, const Run& r, double floor) {
  std::printf("%-6s %8.2f s (cpu %.2f s)  %6.2fx raw  peak %7.1f MiB  %ld messages, %ld attachments, %ld errors\n",
              name, r.seconds, r.cpuSeconds, r.seconds / floor, r.maxRssKb / 1024.0, r.counts.messages,
              r.counts.attachments, r.counts.errors);
}

struct Served {
  fs::path tree;
  std::unique_ptr<vnex::testing::DovecotServer> dovecot;
};

Served Serve(const fs::path& dir, const cli::tools::LargeServerOptions& options) {
  Served s;
  s.tree = dir;
  fs::remove_all(dir);
  auto written = cli::tools::WriteLargeServer(dir, options);
  if (!written) {
    std::fprintf(stderr, "cannot write the server: %s\n", written.error().description.c_str());
    std::exit(1);
  }
  vnex::testing::DovecotOptions d;
  d.tree = dir;
  d.accounts = *maildir::ListAccounts(dir);
  auto started = vnex::testing::DovecotServer::Start(d);
  if (!started) {
    std::fprintf(stderr, "cannot start dovecot: %s\n", started.error().description.c_str());
    std::exit(1);
  }
  s.dovecot = std::move(*started);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // lines as they come, also into a file
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help") {
      std::printf(
          "vnex_imap_bench [--messages N] [--attachments M] [--folders F] [--runs K] [--single N1,N2]\n"
          "                [--connections C] [--only raw|imap|local] [--dump FILE]\n"
          "A private Dovecot serving N messages (default 100000, M = 20000 with an attachment) in F\n"
          "folders (100) of 10 accounts; K rounds (3) of: raw UID FETCH of the scan's listing items on\n"
          "one connection, the same with SAVEDATE, the IMAP scan in process (address option\n"
          "connections=C; default: the provider's), the local provider over the same files; medians\n"
          "and ratios. Then the IMAP scan's peak memory with N1, N2 messages in one folder\n"
          "(default 10000,100000; \"\" for none). --only runs one side in the rounds (for a profiler).\n"
          "--dump writes what one IMAP scan read of every message and attachment to FILE first.\n");
      return 0;
    }
  }
  cli::tools::LargeServerOptions options;
  options.accounts = 10;
  options.foldersPerAccount = 10;
  std::vector<int64_t> single = {10000, 100000};
  int runs = 1;
  std::string connections;  // the address option; empty: the default
  std::string only;         // one side alone (raw, imap, local), e.g. under a profiler
  std::string dump;         // a file for what the IMAP scan read (to compare two builds)
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--messages") options.messages = std::stoll(v);
    else if (a == "--attachments") options.attachments = std::stoll(v);
    else if (a == "--folders") options.foldersPerAccount = std::max(1, std::stoi(v) / options.accounts);
    else if (a == "--runs") runs = std::max(1, std::stoi(v));
    else if (a == "--connections") connections = ";connections=" + v;
    else if (a == "--only") only = v;
    else if (a == "--dump") dump = v;
    else if (a == "--single") {
      single.clear();
      for (size_t at = 0; at < v.size();) {
        size_t comma = v.find(',', at);
        single.push_back(std::stoll(v.substr(at, comma - at)));
        at = comma == std::string::npos ? v.size() : comma + 1;
      }
    }
  }
  char tmpl[] = "/tmp/vnex-imap-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path dir = tmpl;
  ::chmod(dir.c_str(), 0755);
  ::setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  fs::create_directories(dir / "cfg/vnexchange");
  std::ofstream(dir / "cfg/vnexchange/credentials") << "127.0.0.1 admin masterpw\n";
  ::chmod((dir / "cfg/vnexchange/credentials").c_str(), 0600);
  auto imapProvider = imap::CreateImapProvider();

  {
    std::printf("server: %lld messages, %lld attachments in %d folders\n", static_cast<long long>(options.messages),
                static_cast<long long>(options.attachments), options.accounts * options.foldersPerAccount);
    Served s = Serve(dir / "srv", options);
    const int port = s.dovecot->port();
    const std::string location = "//127.0.0.1:" + std::to_string(port) + ";tls=off;admin=admin;timeout=120" + connections;
    // Dovecot builds its indexes and caches the items each asks for.
    InChild([&] { return RawFetch(port, s.tree, true); });
    InChild([&] { return ScanWith(&imapProvider, s.tree, location); });
    if (!dump.empty()) {
      gDump = std::fopen(dump.c_str(), "w");
      if (!gDump) return 1;
      ScanWith(&imapProvider, s.tree, location);
      std::fclose(gDump);
      gDump = nullptr;
    }
    std::vector<Run> raws, raws2, scans, locals;
    auto side = [&](const char* name) { return only.empty() || only == name; };
    for (int i = 0; i < runs; ++i) {
      raws.push_back(side("raw") ? InChild([&] { return RawFetch(port, s.tree, false); }) : Run{});
      raws2.push_back(side("raw") ? InChild([&] { return RawFetch(port, s.tree, true); }) : Run{});
      scans.push_back(side("imap") ? InChild([&] { return ScanWith(&imapProvider, s.tree, location); }) : Run{});
      locals.push_back(side("local") ? InChild([&] { return ScanWith(nullptr, s.tree, ""); }) : Run{});
      std::printf("round %d: raw %.2f s, raw+s %.2f s, imap %.2f s, local %.2f s\n", i + 1, raws.back().seconds,
                  raws2.back().seconds, scans.back().seconds, locals.back().seconds);
    }
    Run raw = Median(raws), raw2 = Median(raws2), scan = Median(scans), local = Median(locals);
    std::printf("medians of %d:\n", runs);
    std::printf("raw    %8.2f s (cpu %.2f s)  (%.1f MiB of FETCH answers)  peak %7.1f MiB\n", raw.seconds,
                raw.cpuSeconds, raw.counts.bytes / 1048576.0, raw.maxRssKb / 1024.0);
    std::printf("raw+s  %8.2f s (cpu %.2f s)  (%.1f MiB of FETCH answers)\n", raw2.seconds, raw2.cpuSeconds,
                raw2.counts.bytes / 1048576.0);
    Print("imap", scan, raw.seconds);
    Print("local", local, raw.seconds);
    std::printf("imap/raw %.2f (goal <= 1.3), imap/raw+s %.2f, imap/local %.2f (goal <= 1.0)\n", scan.seconds / raw.seconds,
                scan.seconds / raw2.seconds, scan.seconds / local.seconds);
  }
  for (int64_t n : single) {
    cli::tools::LargeServerOptions one;
    one.accounts = 1;
    one.foldersPerAccount = 1;
    one.messages = n;
    one.attachments = n / 5;
    Served s = Serve(dir / ("one-" + std::to_string(n)), one);
    const std::string location = "//127.0.0.1:" + std::to_string(s.dovecot->port()) + ";tls=off;admin=admin;timeout=120" + connections;
    InChild([&] { return RawFetch(s.dovecot->port(), s.tree, true); });
    Run raw = InChild([&] { return RawFetch(s.dovecot->port(), s.tree, false); });
    Run scan = InChild([&] { return ScanWith(&imapProvider, s.tree, location); });
    std::printf("one folder of %lld messages: raw %.2f s, imap scan %.2f s (cpu %.2f s), peak %.1f MiB, %ld errors\n",
                static_cast<long long>(n), raw.seconds, scan.seconds, scan.cpuSeconds, scan.maxRssKb / 1024.0,
                scan.counts.errors);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
