// Lists every message of a large generated local mail server as the scan
// reads it (size, dates, flags, owner descriptor, sender, subject, and every
// attachment's name, size and record key), and compares time and peak memory
// with reading every byte of the same files once:
//   find R -type f -exec cat {} + > /dev/null
// Each side runs in a child process, so that its peak memory is its own.
//
// vnex_maildir_bench [--dir D] [--messages N] [--attachments M] [--runs K]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/child_run.h"
#include "mapi/maildir/maildir_provider.h"
#include "mapi/mapi_utils.h"
#include "mapi/property_tags.h"
#include "client/cli/tools/sample_server.h"

using namespace vnex::mapi;

namespace {

struct Counts {
  long messages = 0, attachments = 0, errors = 0;
};

void Walk(const std::shared_ptr<Folder>& folder, MAPIUtils& utils, Counts& c) {
  if (auto list = folder->Messages(); list) {
    for (auto m : *list) {
      if (!m) { ++c.errors; continue; }
      auto& msg = *m;
      c.errors += !msg->Size().ok() + !msg->TimeCreated().ok() + !msg->TimeLastModified().ok() +
                  !msg->AccessFlag().ok() + !msg->Subject().ok() + !msg->SecondOwner().ok();
      auto props = msg->MapiObject();
      c.errors += !utils.HrGetOneProp(*props, PR_NT_SECURITY_DESCRIPTOR).ok();
      ++c.messages;
      auto atts = msg->Attachments();
      if (!atts) { ++c.errors; continue; }
      for (auto a : *atts) {
        if (!a) { ++c.errors; continue; }
        ++c.attachments;
        c.errors += !(*a)->FileName().ok() + !(*a)->Size().ok() +
                    !utils.HrGetOneProp(*(*a)->MapiObject(), PR_RECORD_KEY).ok();
      }
    }
  } else {
    ++c.errors;
  }
  if (auto subs = folder->Folders(); subs) {
    for (auto s : *subs) if (s) Walk(*s, utils, c);
  }
}

Counts ListServer(const std::string& root) {
  Counts c;
  MAPIUtils utils;
  auto accounts = maildir::ListAccounts(root);
  if (!accounts) return c;
  for (const auto& a : *accounts) {
    auto stores = maildir::OpenMailbox(root, a, "BENCH");
    if (!stores) { ++c.errors; continue; }
    for (auto& s : *stores) {
      if (*s->AttributeCode() == kStorePublicFolders && a != accounts->front()) continue;
      Walk(*s->RootFolder(), utils, c);
    }
  }
  return c;
}

using Run = vnex::bench::ChildRun<Counts>;
using vnex::bench::InChild;

// The peer: the shell pipeline, whose processes' peak is reported by wait4.
Run CatAll(const std::string& root) {
  return InChild([&] {
    std::string cmd = "find '" + root + "' -type f -exec cat {} + > /dev/null";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return Counts{};
  });
}

long ChildrenMaxRss() {
  struct rusage ru {};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_maxrss;
}

Run Best(Run (*once)(const std::string&), const std::string& root, int runs) {
  Run best;
  for (int i = 0; i < runs; ++i) {
    Run r = once(root);
    if (i == 0 || r.seconds < best.seconds) best = r;
  }
  return best;
}

Run ListOnce(const std::string& root) { return InChild([&] { return ListServer(root); }); }

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/tmp/vnex-maildir-bench";
  long messages = 100000, attachments = 20000;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--dir")) dir = argv[i + 1];
    else if (!strcmp(argv[i], "--messages")) messages = std::stol(argv[i + 1]);
    else if (!strcmp(argv[i], "--attachments")) attachments = std::stol(argv[i + 1]);
    else if (!strcmp(argv[i], "--runs")) runs = std::stoi(argv[i + 1]);
  }
  // Two servers, one a quarter of the other, show whether memory grows with
  // the number of messages.
  struct Scale {
    long messages, attachments;
    std::string root;
  } scales[] = {{messages / 4, attachments / 4, dir + "/quarter"}, {messages, attachments, dir + "/full"}};
  for (auto& s : scales) {
    std::string marker = s.root + "/.complete-" + std::to_string(s.messages) + "-" + std::to_string(s.attachments);
    if (::access(marker.c_str(), F_OK) == 0) continue;
    std::string rm = "rm -rf '" + s.root + "'";
    if (std::system(rm.c_str()) != 0) return 1;
    vnex::cli::tools::LargeServerOptions o;
    o.messages = s.messages;
    o.attachments = s.attachments;
    auto start = std::chrono::steady_clock::now();
    auto summary = vnex::cli::tools::WriteLargeServer(s.root, o);
    if (!summary) {
      std::fprintf(stderr, "cannot write the server: %s\n", summary.error().description.c_str());
      return 1;
    }
    std::printf("generated %s: %ld messages, %ld attachments, %.1f MB in %.1f s\n", s.root.c_str(),
                static_cast<long>(summary->messages), static_cast<long>(summary->attachments),
                summary->bytes / 1e6,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    FILE* f = std::fopen(marker.c_str(), "w");
    if (f) std::fclose(f);
  }
  (void)ChildrenMaxRss;
  std::printf("%-8s %10s %10s %12s %10s %10s %8s %8s\n", "server", "messages", "attachm.", "list msg/s",
              "list s", "cat s", "ratio", "peak MB");
  for (auto& s : scales) {
    CatAll(s.root);  // warm the page cache for both sides
    Run cat = Best(&CatAll, s.root, runs);
    Run list = Best(&ListOnce, s.root, runs);
    std::printf("%-8s %10ld %10ld %12.0f %10.3f %10.3f %7.2fx %8.1f  (cat peak %.1f MB, errors %ld)\n",
                s.root.substr(s.root.rfind('/') + 1).c_str(), list.counts.messages, list.counts.attachments,
                list.counts.messages / list.seconds, list.seconds, cat.seconds, list.seconds / cat.seconds,
                list.maxRssKb / 1024.0, cat.maxRssKb / 1024.0, list.counts.errors);
  }
  return 0;
}
