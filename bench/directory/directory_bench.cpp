// ExAccounts.GetAccounts over a generated address book on a private slapd,
// against ldapsearch reading the same entries (same filter, attributes and
// page size) in the same run. Prints both wall-clock times (best of the runs)
// and their ratio, the CPU time of each side (the client's own cost, apart
// from the server's), and the peak memory of a walk over the first part of
// the book and over all of it: the difference is what the walk costs per
// entry beyond the account list.
//
// vnex_directory_bench [--entries N] [--runs K]; VNEX_BENCH_PAGE_SIZE sets
// the page size of both sides (default: the directory configuration's).
//
// The book has N entries in two parts (N/5 and the rest); 9 in 10 are
// mailboxes, spread over 49 home servers EXCH01 to EXCH49.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "directory/ex_accounts.h"
#include "mapi/ldap_ab/directory_address_book.h"
#include "mapi/profile_store.h"
#include "client/cli/tools/mail_server_table.h"
#include "client/cli/tools/maildir_writer.h"
#include "platform/ldap/directory_config.h"
#include "platform/automation/apartment.h"
#include "tests/platform/ldap/slapd_server.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `pid`; returns its exit status, peak memory (KiB) and CPU time
// (user and system, seconds).
int Wait(pid_t pid, long* maxRssKb = nullptr, double* cpuSeconds = nullptr) {
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  if (maxRssKb) *maxRssKb = ru.ru_maxrss;
  if (cpuSeconds)
    *cpuSeconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                  double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

void WriteBook(const fs::path& ldif, int entries) {
  std::ofstream out(ldif);
  out << "dn: DC=corp,DC=example,DC=com\nobjectClass: domainDNS\ndc: corp\n\n";
  out << "dn: CN=Configuration,DC=corp,DC=example,DC=com\nobjectClass: container\ncn: Configuration\n\n";
  const int first = entries / 5;
  for (const char* part : {"First", "Rest"})
    out << "dn: CN=" << part << ",DC=corp,DC=example,DC=com\nobjectClass: container\ncn: " << part << "\n\n";
  for (int i = 1; i <= entries; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "%06d", i);
    const char* part = i <= first ? "First" : "Rest";
    char server[8];
    std::snprintf(server, sizeof server, "EXCH%02d", 1 + i % 49);
    out << "dn: CN=User " << id << ",CN=" << part << ",DC=corp,DC=example,DC=com\n"
        << "objectClass: user\ncn: User " << id << "\ndisplayName: User " << id << "\nmail: user" << id
        << "@corp.example.com\nsAMAccountName: user" << id << "\n";
    if (i % 10 != 0) {  // one in ten is a plain address
      out << "legacyExchangeDN: /o=Corp/ou=AG/cn=Recipients/cn=user" << id << "\n"
          << "msExchHomeServerName: /o=Corp/ou=AG/cn=Configuration/cn=Servers/cn=" << server << "\n";
    }
    out << "\n";
  }
}

// The page size of both sides: VNEX_BENCH_PAGE_SIZE, else the directory
// configuration's.
int PageSize() {
  const char* v = std::getenv("VNEX_BENCH_PAGE_SIZE");
  return v && std::atoi(v) > 0 ? std::atoi(v) : vnex::ldap::CurrentDirectoryConfig().pageSize;
}
void UsePageSize() {
  auto c = vnex::ldap::CurrentDirectoryConfig();
  c.pageSize = PageSize();
  vnex::ldap::SetDirectoryConfig(c);
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// In a child: one GetAccounts over the book at `url`; prints the count.
int RunGetAccounts(const std::string& server) {
  UsePageSize();
  vnex::automation::Apartment apartment;
  apartment.Enter();
  int16_t count = 0;
  {
    auto accounts = vnex::automation::MakeRef<vnex::directory::ExAccounts>();
    std::string account = "user000001", s = server;
    accounts->PutAccount(account);
    accounts->PutServer(s);
    std::optional<int16_t> none;
    accounts->GetAccounts(none);
    count = accounts->GetCount();
  }
  apartment.Shutdown();
  apartment.Leave();
  std::printf("%d\n", count);
  return 0;
}

// In a child: the address book alone, opened (one search that reads every
// entry and gives the count) and walked in order.
int RunAddressBook(const std::string& url) {
  UsePageSize();
  auto a = Clock::now();
  auto list = vnex::mapi::ldap_ab::OpenDirectoryAddressList(url);
  if (!list) return 1;
  auto b = Clock::now();
  auto entries = (*list)->Entries();
  long mailboxes = 0;
  for (auto e : *entries)
    if (e && *(*e)->AddressType() == "EX") ++mailboxes;
  std::printf("%.3f %.3f %ld\n", Seconds(a, b), Seconds(b, Clock::now()), mailboxes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int entries = 50000, runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--entries")) entries = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--child")) return RunGetAccounts(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--book")) return RunAddressBook(argv[i + 1]);
  }
  char tmpl[] = "/tmp/vnex-directory-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  // The tests' slapd, without their size limit and with room for the book.
  auto conf = vnex::testing::WriteSlapdConf(root.string(), {.rootDse = "rootdse.ldif", .sizeLimit = "unlimited",
                                                            .maxSize = "1073741824"});
  if (!conf) {
    std::fprintf(stderr, "%s\n", conf.error().description.c_str());
    return 1;
  }

  auto t0 = Clock::now();
  WriteBook(root / "book.ldif", entries);
  pid_t add = vnex::testing::SpawnLogged({"/usr/sbin/slapadd", "-q", "-f", (root / "slapd.conf").string(), "-l", (root / "book.ldif").string()},
                    (root / "slapadd.log").string());
  if (add < 0 || Wait(add) != 0) {
    std::fprintf(stderr, "slapadd failed; see %s\n", (root / "slapadd.log").c_str());
    return 1;
  }
  const int port = vnex::testing::FreeLoopbackPort();
  const std::string uri = "ldap://127.0.0.1:" + std::to_string(port) + "/";
  pid_t slapd = vnex::testing::SpawnLogged({"/usr/sbin/slapd", "-f", (root / "slapd.conf").string(), "-h", uri, "-d", "0"},
                      (root / "slapd.log").string());
  for (int i = 0; i < 500 && !vnex::testing::LoopbackPortAnswers(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::printf("directory: %d entries loaded in %.1f s at %s\n", entries, Seconds(t0, Clock::now()), uri.c_str());

  // A private profile store and local mail server; the table names the slapd.
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("LDAPNOINIT", "1", 1);
  fs::create_directories(root / "config");
  (void)vnex::cli::tools::MakeMaildir(root / "srv" / "mailboxes" / "user000001");
  auto store = vnex::mapi::ProfileStore::Default();
  const std::string base = "DC=corp,DC=example,DC=com";
  (void)vnex::cli::tools::AddMailServer(*store, "EXCH01", "maildir:" + (root / "srv").string() + ";directory=" + uri);

  double best[2] = {1e9, 1e9}, cpu[2] = {1e9, 1e9};
  long rss[2] = {0, 0};
  std::string found;
  for (int r = 0; r < runs; ++r) {
    // ldapsearch: the same filter, attributes and page size, output discarded.
    auto a = Clock::now();
    pid_t ls = vnex::testing::SpawnLogged({"/usr/bin/ldapsearch", "-LLL", "-x", "-H", uri, "-b", base, "-E", "pr=" + std::to_string(PageSize()) + "/noprompt",
                      vnex::mapi::ldap_ab::kAddressBookFilter, "displayName", "legacyExchangeDN",
                      "msExchHomeServerName", "mail"},
                     "/dev/null");
    double used = 0;
    if (Wait(ls, nullptr, &used) != 0) std::fprintf(stderr, "ldapsearch failed\n");
    best[0] = std::min(best[0], Seconds(a, Clock::now()));
    cpu[0] = std::min(cpu[0], used);

    a = Clock::now();
    const std::string out = (root / "child.out").string();
    pid_t child = vnex::testing::SpawnLogged({"/proc/self/exe", "--child", "EXCH01"}, out);
    (void)child;
    long peak = 0;
    if (Wait(child, &peak, &used) != 0) std::fprintf(stderr, "GetAccounts child failed\n");
    best[1] = std::min(best[1], Seconds(a, Clock::now()));
    cpu[1] = std::min(cpu[1], used);
    rss[1] = peak;
    std::ifstream in(out);
    std::getline(in, found);
  }
  // Where the time goes: the one search, then the walk over the rows.
  {
    pid_t child = vnex::testing::SpawnLogged({"/proc/self/exe", "--book", uri}, (root / "book.out").string());
    Wait(child);
    std::ifstream in(root / "book.out");
    double read = 0, walk = 0;
    long mailboxes = 0;
    in >> read >> walk >> mailboxes;
    std::printf("address book alone: search %.3f s, walk %.3f s (%ld mailboxes)\n", read, walk, mailboxes);
  }
  // Peak memory over the first part only, for the per-entry cost.
  {
    (void)vnex::cli::tools::RemoveMailServer(*store, "EXCH01");
    (void)vnex::cli::tools::AddMailServer(
        *store, "EXCH01", "maildir:" + (root / "srv").string() + ";directory=" + uri + "CN=First," + base);
    pid_t child = vnex::testing::SpawnLogged({"/proc/self/exe", "--child", "EXCH01"}, (root / "first.out").string());
    Wait(child, &rss[0]);
  }
  std::ifstream firstIn(root / "first.out");
  std::string foundFirst;
  std::getline(firstIn, foundFirst);

  std::printf("ldapsearch (paged, %d):    %8.3f s, CPU %.3f s\n", PageSize(), best[0], cpu[0]);
  std::printf("GetAccounts (EXCH01):       %8.3f s, CPU %.3f s, %s accounts\n", best[1], cpu[1], found.c_str());
  std::printf("ratio GetAccounts/ldapsearch: %.2f (goal: at most 1.3); CPU %.2f\n", best[1] / best[0],
              cpu[1] / cpu[0]);
  std::printf("peak memory of the walk: %ld KiB over %d entries (%s accounts), %ld KiB over %d (%s accounts): "
              "%.1f bytes per entry\n",
              rss[0], entries / 5, foundFirst.c_str(), rss[1], entries, found.c_str(),
              1024.0 * double(rss[1] - rss[0]) / double(entries - entries / 5));

  kill(slapd, SIGTERM);
  Wait(slapd);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
