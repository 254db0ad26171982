// vnex pst and vnex scan reports, run as a user runs them: totals that add
// up to the store, figures not counted shown as such, the JSON and CSV forms,
// and the views (--top, --max-depth, --sort, --by, ages, units, names).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "mapi/pst/builder/pst_builder.h"
#include "tests/client/server_process.h"
#include "tests/client/vnex_runner.h"
#include "tests/needs.h"

namespace vnex::client {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::JsonLines;
using testing::Vnex;

// FILETIMEs of 1 June 2021 and 1 June 2023, 12:00 UTC.
constexpr uint64_t k2021 = (1622548800ull + 11644473600ull) * 10000000ull;
// Unix seconds plus the 11644473600 seconds from 1601 to 1970, times ten million for 100 ns units.
// The two dates lie on either side of 2022-01-01, the day the age views cut at, and fall in
// different years for --by year.
constexpr uint64_t k2023 = (1685620800ull + 11644473600ull) * 10000000ull;

// Creation and modification get the same time, so a view by age or year gives the same answer
// whichever of the two it reads. Each attachment is `size` bytes of 'x', which makes its expected
// size exact.
pst::BuildMessage Message(const std::string& subject, uint64_t when,
                          std::vector<std::pair<std::string, size_t>> attachments = {},
                          const std::string& cls = "IPM.Note") {
  pst::BuildMessage m;
  m.subject = subject;
  m.messageClass = cls;
  m.body = "body of " + subject;
  m.creationTime = m.modificationTime = when;
  for (const auto& [name, size] : attachments) m.attachments.push_back({name, std::string(size, 'x'), ""});
  return m;
}

// Two messages in the top folder itself (one with an attachment), Inbox
// with three and Inbox\Sub with one, and three messages in the folders the
// walk skips: Contacts, Calendar and Calendar\Holidays.
bool WriteStorePst(const fs::path& path) {
  // `w` refers into what `b` holds, so `b` has to stay alive until Finish() has run.
  auto b = pst::PstBuilder::Create(path.string());
  if (!b) return false;
  auto& w = **b;
  const pst::Nid top = w.ipmSubtree();
  auto inbox = w.AddFolder(top, "Inbox");
  if (!inbox) return false;
  auto sub = w.AddFolder(*inbox, "Sub");
  pst::BuildFolderProps contactsProps, calendarProps;
  contactsProps.containerClass = "IPF.Contact";
  calendarProps.containerClass = "IPF.Appointment";
  auto contacts = w.AddFolder(top, "Contacts", contactsProps);
  auto calendar = w.AddFolder(top, "Calendar", calendarProps);
  if (!sub || !contacts || !calendar) return false;
  auto holidays = w.AddFolder(*calendar, "Holidays", calendarProps);
  if (!holidays) return false;
  // The figures expected by the tests come from this table: four messages in Inbox and Sub, two in
  // the top folder and three in skipped folders make nine. The attachment sizes below Inbox all
  // differ (30000, 5000, 2000, 1000), so an order by size has one right answer. Changing a row
  // means changing those expectations.
  const std::vector<std::pair<pst::Nid, pst::BuildMessage>> messages{
      {top, Message("top a", k2023)},
      {top, Message("top b", k2023, {{"top.txt", 700}})},
      {*inbox, Message("m1", k2021, {{"big.pdf", 30000}})},
      {*inbox, Message("m2", k2023, {{"small.txt", 1000}, {"mid.PDF", 5000}})},
      {*inbox, Message("m3", k2023)},
      {*sub, Message("m4", k2023, {{"deep.bin", 2000}})},
      {*contacts, Message("Ann", k2023, {}, "IPM.Contact")},
      {*calendar, Message("Meeting", k2023, {}, "IPM.Appointment")},
      {*holidays, Message("Holiday", k2023, {}, "IPM.Appointment")},
  };
  for (const auto& [folder, m] : messages) {
    if (!w.AddMessage(folder, m)) return false;
  }
  return w.Finish().ok();
}

// Keeps the rows in their printed order, which the order checks rely on. The rows are const, so
// operator[] cannot add a missing key: each object row must have a "type".
std::vector<json> OfType(const std::vector<json>& rows, const std::string& type) {
  std::vector<json> out;
  for (const auto& r : rows) {
    if (r.is_object() && r["type"] == type) out.push_back(r);
  }
  return out;
}

// One CSV line into its cells (quotes as RFC 4180 has them).
std::vector<std::string> CsvCells(const std::string& line) {
  // Starting with one empty cell makes an empty line one cell and lets a trailing comma leave an
  // empty last cell, so the count always matches the header's when the line is whole.
  std::vector<std::string> cells(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      // Inside quotes a doubled quote stands for one, and the extra ++i steps over its second
      // half. So "a ""b"", c",d gives two cells: a "b", c and then d; the comma after b is kept
      // because the quotes are still open.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') cells.back() += '"', ++i;
      else if (c == '"') quoted = false;
      else cells.back() += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      cells.emplace_back();
    } else {
      cells.back() += c;
    }
  }
  return cells;
}

// Each test gets its own home, server and freshly written store, so no test sees what another one
// left behind.
class ScanReportCli : public ::testing::Test {
 protected:
  void SetUp() override {
    mServer = std::make_unique<testing::ServerProcess>(mHome.SocketPath());
    ASSERT_TRUE(mServer->Running());
    mPst = mHome.Root() / "store.pst";
    ASSERT_TRUE(WriteStorePst(mPst));
  }
  // Runs `vnex pst` on the fixture's store with --json and the extra arguments. A non-zero exit is
  // recorded with EXPECT, since ASSERT cannot be used in a function that returns a value; the
  // caller then goes on with whatever rows were printed.
  std::vector<json> PstJson(std::vector<std::string> extra) {
    std::vector<std::string> args{"pst", mPst.string(), "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto o = Vnex(args);
    EXPECT_EQ(o.rc, 0) << o.err;
    return JsonLines(o.out);
  }
  testing::PrivateHome mHome;
  // Declared after mHome and so destroyed before it: the server is stopped and waited for while
  // its socket's folder still exists.
  std::unique_ptr<testing::ServerProcess> mServer;
  fs::path mPst;
};

TEST_F(ScanReportCli, PstTotalsTakeInTheTopFolderAndTheSkippedFolders) {
  auto rows = PstJson({});
  auto summary = OfType(rows, "summary");
  ASSERT_EQ(summary.size(), 1u);
  const json& s = summary[0];
  EXPECT_TRUE(s["messages"].is_null()) << s;  // not counted without --full
  // big.pdf, small.txt, mid.PDF and deep.bin; top.txt lies in the top folder itself and is counted
  // in topFolderAttachments instead.
  EXPECT_EQ(s["attachments"], 4);
  EXPECT_EQ(s["topFolderMessages"], 2);
  EXPECT_EQ(s["topFolderAttachments"], 1);
  // Holidays counts as a skipped folder, which makes three, but skippedNames lists only the two at
  // the head of each skipped branch.
  EXPECT_EQ(s["skippedFolders"], 3);
  EXPECT_EQ(s["skippedMessages"], 3);
  EXPECT_EQ(s["skippedNames"], json::array({"Contacts", "Calendar"}));
  EXPECT_EQ(s["fileSize"], static_cast<int64_t>(fs::file_size(mPst)));
  EXPECT_GT(s["topFolderSize"].get<int64_t>(), 700);
  EXPECT_GT(s["skippedSize"].get<int64_t>(), 0);
  // The folder rows have to add up to the summary's size exactly. That size therefore leaves out
  // the top folder's own messages and the skipped folders, which have figures of their own.
  int64_t folderSum = 0;
  for (const auto& f : OfType(rows, "folder")) {
    EXPECT_TRUE(f["size"].is_number_integer()) << f;
    EXPECT_TRUE(f["messages"].is_null()) << f;
    folderSum += f["size"].get<int64_t>();
  }
  EXPECT_EQ(folderSum, s["size"].get<int64_t>());

  // With --full every message is counted: the reported ones and the ones outside the walk make all nine.
  auto full = OfType(PstJson({"--full"}), "summary");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0]["messages"], 4);
  EXPECT_EQ(full[0]["messages"].get<int>() + full[0]["topFolderMessages"].get<int>() +
                full[0]["skippedMessages"].get<int>(),
            9);

  // The tree says the same in words, names instead of paths, the dash where nothing was counted.
  auto tree = Vnex({"pst", mPst.string()});
  ASSERT_EQ(tree.rc, 0) << tree.err;
  for (const std::string& want :
       {std::string("messages were not counted (--full counts them)"),
        std::string("3 folders skipped (Contacts, Calendar and what is below them), 3 messages"),
        std::string("2 messages kept in the top folder itself"),
        std::string("sizes are the messages' sizes, not bytes of the file: the file is"),
        std::string("\u2013"), std::string("      Sub\n")}) {
    EXPECT_NE(tree.out.find(want), std::string::npos) << want << "\n" << tree.out;
  }
  EXPECT_EQ(tree.out.find("store.pst\\Inbox\\Sub\\"), std::string::npos) << tree.out;
  auto paths = Vnex({"pst", mPst.string(), "--paths"});
  EXPECT_NE(paths.out.find("  store.pst\\Inbox\\Sub\\\n"), std::string::npos) << paths.out;

  // In bytes, the summary's figures are the JSON's.
  auto bytes = Vnex({"pst", mPst.string(), "-b"});
  // The whole store is the sum of three separate parts. The line break before the number in the
  // search below makes it match from its first digit, so 1234 is not found inside 51234.
  const std::string all = std::to_string(s["size"].get<int64_t>() + s["topFolderSize"].get<int64_t>() +
                                         s["skippedSize"].get<int64_t>());
  EXPECT_NE(bytes.out.find("\n" + all + " in all messages of the store"), std::string::npos) << bytes.out;
  auto si = Vnex({"pst", mPst.string(), "--si"});
  // SI units count in thousands (kB), the binary ones in 1024s (KiB); one report must not mix
  // them.
  EXPECT_NE(si.out.find(" kB"), std::string::npos) << si.out;
  EXPECT_EQ(si.out.find("KiB"), std::string::npos) << si.out;
}

// What pffexport finds below a file's top folder: items (pffexport names an
// item's folder after its kind and number: Message00001, Contact00001, ...)
// and folders, kept apart for the folders the walk skips.
struct PeerCounts {
  int topItems = 0, folders = 0, skippedFolders = 0, skippedItems = 0;
};

// Walks an export folder by folder and adds to `c`. `skipped` tells whether `dir` already lies in
// a branch the walk leaves out. Plain files are passed over.
void CountBelow(const fs::path& dir, bool skipped, PeerCounts& c) {
  static const std::regex item("[A-Za-z]+[0-9]{5}");
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_directory()) continue;
    const std::string name = e.path().filename().string();
    if (std::regex_match(name, item)) {
      // Items are counted only in skipped branches (the bool adds 0 or 1), as PeerCounts has no
      // field for the reported ones. The walk does not go into an item, so what is stored inside
      // it is not taken for a folder.
      c.skippedItems += skipped;
      continue;
    }
    // The flag is handed down: Calendar turns it on by its name, and Holidays below it inherits
    // it, so both go to skippedFolders.
    const bool skip = skipped || name == "Contacts" || name == "Calendar" || name == "Tasks";
    (skip ? c.skippedFolders : c.folders)++;
    CountBelow(e.path(), skip, c);
  }
}

// Exports `pst` with pffexport and fills `c` from the result. Returns false when pffexport fails
// or the export has no folder whose name starts with "Top of".
bool PeerCount(const fs::path& pst, const fs::path& out, PeerCounts& c) {
  if (std::system(("pffexport -q -t '" + out.string() + "' '" + pst.string() + "' >/dev/null 2>&1").c_str()) != 0)
    return false;
  static const std::regex item("[A-Za-z]+[0-9]{5}");
  // pffexport adds ".export" to the target name it is given.
  for (const auto& e : fs::directory_iterator(fs::path(out.string() + ".export"))) {
    if (!e.path().filename().string().starts_with("Top of")) continue;
    for (const auto& f : fs::directory_iterator(e.path()))
      c.topItems += f.is_directory() && std::regex_match(f.path().filename().string(), item);
    // Called with `skipped` false, CountBelow does not count the items directly in the top folder;
    // the loop above has done that.
    CountBelow(e.path(), false, c);
    return true;
  }
  return false;
}

TEST_F(ScanReportCli, APeerFindsTheSameFoldersAndTheSameMessagesOutsideTheWalk) {
  VNEX_NEED(std::system("command -v pffexport >/dev/null 2>&1") == 0, "pffexport (libpff-tools) is not installed");
  std::vector<fs::path> files{mPst};
  const fs::path samples = VNEX_PST_SAMPLES;
  for (const char* name : {"hughbe__PstReader__backup_with_rules.pst", "emk__pstsdk__sample1.pst",
                           "simiden__pst2john__97_outlook_pass12345.pst",
                           "simiden__pst2john__2003_high-encryption_quickquick.pst"}) {
    VNEX_NEED(fs::exists(samples / name), "the sample PST files (/work/shared/samples/pst)");
    files.push_back(samples / name);
  }
  int n = 0;
  for (const fs::path& pst : files) {
    PeerCounts peer;
    // The running number gives each file an export folder of its own, so the counts of one file
    // never take in another's.
    ASSERT_TRUE(PeerCount(pst, mHome.Root() / ("export" + std::to_string(n++)), peer)) << pst;
    auto o = Vnex({"pst", pst.string(), "--json"});
    ASSERT_EQ(o.rc, 0) << pst << o.err;
    auto s = OfType(JsonLines(o.out), "summary");
    ASSERT_EQ(s.size(), 1u) << pst;
    EXPECT_EQ(s[0]["folders"], peer.folders) << pst;
    EXPECT_EQ(s[0]["topFolderMessages"], peer.topItems) << pst;
    EXPECT_EQ(s[0]["skippedFolders"], peer.skippedFolders) << pst;
    EXPECT_EQ(s[0]["skippedMessages"], peer.skippedItems) << pst;
  }
}

TEST_F(ScanReportCli, JsonDatesHaveTheirOffsetAndCsvCarriesEveryJsonField) {
  // The stores' dates are UTC, whatever zone the user is in.
  const char* zone = std::getenv("TZ");
  // A copy, because setenv may invalidate the pointer getenv returned. After that `zone` only
  // tells whether TZ was set at all, so that an unset TZ is unset again and not left empty.
  const std::string before = zone ? zone : "";
  ::setenv("TZ", "America/New_York", 1);
  auto rows = PstJson({"--full"});
  if (zone) ::setenv("TZ", before.c_str(), 1);
  else ::unsetenv("TZ");
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
  // Guards the checks in the loop: without it, a report that lacks big.pdf would pass them unseen.
  bool big = false;
  for (const auto& r : rows) {
    for (const char* k : {"created", "updated", "mostRecent", "modified", "lastAccess"}) {
      if (!r.contains(k)) continue;
      EXPECT_TRUE(r[k].is_null() || std::regex_match(r[k].get<std::string>(), iso)) << r;
    }
    if (r["type"] == "record" && r["filename"] == "big.pdf") {
      big = true;
      EXPECT_EQ(r["created"], "2021-06-01T12:00:00+00:00") << r;
      EXPECT_EQ(r["size"], 30000);
    }
  }
  EXPECT_TRUE(big);

  // The same options as the JSON run, so CSV line n and JSON row n describe the same thing. This
  // run has the user's own zone again, so equal dates also show that TZ does not change them.
  auto csv = Vnex({"pst", mPst.string(), "--csv", "--full"});
  ASSERT_EQ(csv.rc, 0) << csv.err;
  std::istringstream in(csv.out);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  const std::vector<std::string> columns = CsvCells(line);
  size_t n = 0;
  for (; std::getline(in, line); ++n) {
    // Keeps rows[n] within bounds when the CSV has more lines than the JSON; the count after the
    // loop catches the opposite case.
    ASSERT_LT(n, rows.size());
    const json& j = rows[n];
    auto cells = CsvCells(line);
    ASSERT_EQ(cells.size(), columns.size()) << line;
    std::map<std::string, std::string> byName;
    for (size_t i = 0; i < columns.size(); ++i) byName[columns[i]] = cells[i];
    for (const auto& [k, v] : j.items()) {
      ASSERT_TRUE(byName.count(k)) << "CSV has no column " << k;
      // How a JSON value looks in a cell: null is empty, a string is bare, and numbers and
      // booleans are as JSON prints them (30000).
      std::string want = v.is_null() ? "" : v.is_string() ? v.get<std::string>() : v.dump();
      if (v.is_array()) {
        // An array becomes its elements joined with semicolons, so ["Contacts","Calendar"] is
        // expected as Contacts;Calendar. The elements must be strings, or get throws.
        want.clear();
        for (const auto& e : v) want += (want.empty() ? "" : ";") + e.get<std::string>();
      }
      EXPECT_EQ(byName[k], want) << k << " of " << j;
    }
  }
  EXPECT_EQ(n, rows.size());
}

TEST_F(ScanReportCli, ViewsSelectSortAndTotal) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> folders;  // names of the folder rows, in order
    std::vector<std::string> records;  // file names of the attachment rows, in order
  };
  // Limits on folder rows do not limit records: with --max-depth 0 no folder is listed, yet all
  // four attachments are. An age limit works the other way round: --older-than leaves only big.pdf
  // from 2021 but still lists folders without a match. --top 5 shows that asking for more than
  // there is gives what there is. Deleted Items is not added by WriteStorePst; it comes with the
  // builder's store.
  const std::vector<Case> cases{
      {{"--top", "1"}, {"Inbox"}, {"big.pdf"}},
      {{"--top", "2", "--newer-than", "2022-01-01"}, {"Inbox", "Sub"}, {"mid.PDF", "deep.bin"}},
      {{"--top", "5", "--older-than", "2022-01-01"}, {"Inbox", "Sub", "Deleted Items"}, {"big.pdf"}},
      {{"--max-depth", "1", "--sort", "size"}, {"Inbox", "Deleted Items"}, {"big.pdf", "mid.PDF", "deep.bin", "small.txt"}},
      {{"--max-depth", "0"}, {}, {"mid.PDF", "small.txt", "big.pdf", "deep.bin"}},
      {{"--sort", "name"}, {"Deleted Items", "Inbox", "Sub"}, {"big.pdf", "deep.bin", "mid.PDF", "small.txt"}},
  };
  for (const Case& c : cases) {
    auto rows = PstJson(c.args);
    std::vector<std::string> folders, records;
    for (const auto& f : OfType(rows, "folder")) folders.push_back(f["name"]);
    for (const auto& r : OfType(rows, "record")) {
      if (r["fileType"] == 0) records.push_back(r["filename"]);
    }
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(folders, c.folders) << label;
    // The unsorted cases list records in scan order; compare as sets there.
    if (c.args[0] == "--max-depth" && c.args.size() == 2) {
      // Only the plain --max-depth 0 case gets here. A multiset keeps duplicates, so a record
      // listed twice still fails.
      EXPECT_EQ(std::multiset<std::string>(records.begin(), records.end()),
                std::multiset<std::string>(c.records.begin(), c.records.end()))
          << label;
    } else {
      EXPECT_EQ(records, c.records) << label;
    }
  }

  // Totals by extension: one row per extension in any case, the largest first.
  std::map<std::string, std::pair<int, int64_t>> byExt;
  // Holds the order in which the rows came; the map sorts by key (bin, pdf, txt) and would hide
  // it.
  std::vector<std::string> order;
  for (const auto& t : OfType(PstJson({"--by", "extension"}), "total")) {
    order.push_back(t["key"]);
    byExt[t["key"]] = {t["count"].get<int>(), t["size"].get<int64_t>()};
  }
  // pdf is 30000 + 5000 = 35000 with mid.PDF folded in, then bin with 2000 and txt with 1000. The
  // single txt is small.txt: top.txt, in the top folder, is not part of these totals.
  EXPECT_EQ(order, (std::vector<std::string>{"pdf", "bin", "txt"}));
  EXPECT_EQ(byExt["pdf"], std::make_pair(2, int64_t{35000}));
  EXPECT_EQ(byExt["txt"], std::make_pair(1, int64_t{1000}));
  // By year over counted messages.
  std::map<std::string, int> years;
  // m1 is the one message of 2021; m2, m3 and m4 are of 2023. The top folder's and the skipped
  // folders' messages are left out here too.
  for (const auto& t : OfType(PstJson({"--by", "year", "--full"}), "total")) years[t["key"]] = t["count"];
  EXPECT_EQ(years, (std::map<std::string, int>{{"2021", 1}, {"2023", 3}}));

  auto bad = Vnex({"pst", mPst.string(), "--older-than", "soon"});
  EXPECT_EQ(bad.rc, 1);
  EXPECT_NE(bad.err.find("--older-than: not a number of days or a date"), std::string::npos) << bad.err;

  // The text view names each large attachment's UID, the handle vnex attachment acts on.
  const auto big = OfType(PstJson({"--top", "1"}), "record");
  ASSERT_EQ(big.size(), 1u);
  auto text = Vnex({"pst", mPst.string(), "--top", "1"});
  EXPECT_NE(text.out.find("big.pdf  (" + big[0]["uid"].get<std::string>() + ")\n"), std::string::npos) << text.out;
}

// Checks a mailbox scan against the files on disk instead of against figures written into the
// test, so it holds however many messages the sample server has.
TEST(ScanReportMailbox, TheSampleServersTotalsAddUpToTheStore) {
  testing::PrivateHome home;
  testing::ServerProcess server(home.SocketPath());
  ASSERT_TRUE(server.Running());
  ASSERT_EQ(Vnex({"sample", "server", (home.Root() / "srv").string(), "--name", "T1"}).rc, 0);
  auto o = Vnex({"scan", "--server", "T1", "--account", "asmith", "--json"});
  ASSERT_EQ(o.rc, 0) << o.err;
  auto summary = OfType(JsonLines(o.out), "summary");
  ASSERT_EQ(summary.size(), 1u);
  const json& s = summary[0];
  // Compared as a set, so the order of the names in the JSON does not matter here.
  std::set<std::string> skipped(s["skippedNames"].begin(), s["skippedNames"].end());
  EXPECT_EQ(skipped, (std::set<std::string>{"Calendar", "Contacts", "Tasks"}));
  EXPECT_GT(s["skippedSize"].get<int64_t>(), 0);
  EXPECT_EQ(s["storeSize"].get<int64_t>(),
            s["size"].get<int64_t>() + s["skippedSize"].get<int64_t>() + s["topFolderSize"].get<int64_t>())
      << s;
  // The message files themselves, as du counts them: every byte and every message is in the totals.
  int64_t bytes = 0, files = 0;
  for (const auto& e : fs::recursive_directory_iterator(home.Root() / "srv" / "mailboxes" / "asmith")) {
    const std::string dir = e.path().parent_path().filename().string();
    // The mailbox is kept as a Maildir, where messages lie in `cur` and `new`; other files are not
    // messages. The comma puts both the byte sum and the count under the one condition.
    if (e.is_regular_file() && (dir == "cur" || dir == "new")) bytes += static_cast<int64_t>(e.file_size()), ++files;
  }
  EXPECT_EQ(s["storeSize"].get<int64_t>(), bytes);
  auto full = OfType(JsonLines(Vnex({"scan", "--server", "T1", "--account", "asmith", "--json", "--full"}).out),
                     "summary");
  // The exit code of this run is not looked at; a failed scan shows here, as a missing summary.
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0]["messages"].get<int64_t>() + full[0]["skippedMessages"].get<int64_t>() +
                full[0]["topFolderMessages"].get<int64_t>(),
            files);
  auto tree = Vnex({"scan", "--server", "T1", "--account", "asmith"});
  EXPECT_NE(tree.out.find("3 folders skipped (Calendar, Contacts, Tasks"), std::string::npos) << tree.out;
  EXPECT_NE(tree.out.find("  ex:\\\\T1\\Mailboxes\\asmith\\\n"), std::string::npos) << tree.out;
  EXPECT_NE(tree.out.find("    Top of Information Store\n"), std::string::npos) << tree.out;
}

}  // namespace
}  // namespace vnex::client
