// vnex attachment and vnex archive against a real server and a sample local
// mail server, run as a user runs them.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "platform/base/ascii.h"
#include "platform/base/base_name.h"
#include "tests/client/server_process.h"
#include "tests/client/vnex_runner.h"

namespace vnex::client {
namespace {

namespace fs = std::filesystem;

using testing::Outcome;
using testing::ReadFile;
using testing::Vnex;

// Every file below `root` with its content: equal maps, nothing changed.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = ReadFile(e.path());
  }
  return out;
}

using Rec = testing::AttachmentRecord;

std::string MessageOf(const std::string& uid) { return uid.substr(0, uid.find('-')); }
class ArchiveCli : public ::testing::Test {
 protected:
  void SetUp() override {
    mServer = std::make_unique<testing::ServerProcess>(mHome.SocketPath());
    ASSERT_TRUE(mServer->Running());
    auto o = Vnex({"sample", "server", Store().string(), "--name", "T1"});
    ASSERT_EQ(o.rc, 0) << o.err;
  }
  fs::path Store() const { return mHome.Root() / "srv"; }
  fs::path Arch() const { return mHome.Root() / "arch"; }
  std::vector<std::string> Source() const { return {"--server", "T1", "--account", "bwong"}; }

  // The attachment records of a scan of bwong's mailbox, or of a PST file.
  std::vector<Rec> Scan(const std::string& pst = {}) {
    auto o = pst.empty() ? Vnex({"scan", "--server", "T1", "--account", "bwong", "--json"})
                         : Vnex({"pst", pst, "--json"});
    EXPECT_EQ(o.rc, 0) << o.err;
    return testing::AttachmentRecords(o.out);
  }

  // `vnex archive` with `extra` and --json (on bwong's mailbox unless
  // `extra` names a PST file); the parsed object.
  nlohmann::json Archive(std::vector<std::string> extra, int wantRc = 0) {
    std::vector<std::string> args{"archive"};
    if (std::find(extra.begin(), extra.end(), "--pst") == extra.end()) {
      for (auto& s : Source()) args.push_back(s);
    }
    for (auto& s : extra) args.push_back(s);
    args.push_back("--json");
    auto o = Vnex(args);
    EXPECT_EQ(o.rc, wantRc) << o.err;
    auto j = nlohmann::json::parse(o.out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << o.out << o.err;
    return j;
  }

  static const Rec* Find(const std::vector<Rec>& recs, const std::function<bool(const Rec&)>& pred) {
    for (const auto& r : recs) {
      if (pred(r)) return &r;
    }
    return nullptr;
  }
  static int Count(const std::vector<Rec>& recs, const std::function<bool(const Rec&)>& pred) {
    int n = 0;
    for (const auto& r : recs) n += pred(r);
    return n;
  }

  // After the runs of `plan`: each item archived once by the journal, gone
  // from the scan `after` and replaced there by one shortcut named like its
  // file, which is complete (and, where `refs` has its UID, holds those
  // bytes); one file per item in the archive folder and nothing beside them.
  static void ExpectEachArchivedOnce(const nlohmann::json& plan, const std::vector<Rec>& after,
                                     const fs::path& journal, const std::map<std::string, std::string>& refs);

  testing::PrivateHome mHome;
  std::unique_ptr<testing::ServerProcess> mServer;
};

TEST_F(ArchiveCli, AttachmentActionsDoWhatTheySayAndKeepTheContent) {
  auto before = Scan();
  // Four attachments of four messages.
  std::vector<Rec> picked;
  std::set<std::string> messages;
  for (const auto& r : before) {
    if (r.size > 1000 && messages.insert(r.message).second) picked.push_back(r);
    if (picked.size() == 4) break;
  }
  ASSERT_EQ(picked.size(), 4u);
  struct Row {
    const char* action;
    const char* verb;
    bool staysInMessage;
  };
  const Row rows[] = {{"copy", "copied", true}, {"move", "moved", false}, {"delete", "deleted", false},
                      {"archive", "archived", false}};
  fs::create_directories(Arch());
  std::vector<std::string> dests;
  for (size_t i = 0; i < 4; ++i) {
    const Rec& r = picked[i];
    // What the attachment holds, taken first by a copy.
    fs::path ref = Arch() / ("ref-" + std::to_string(i));
    auto c = Vnex({"attachment", "copy", r.uid, "--dest", ref.string(), "--server", "T1", "--account", "bwong"});
    ASSERT_EQ(c.rc, 0) << c.err;
    ASSERT_EQ(static_cast<int64_t>(fs::file_size(ref)), r.size);

    fs::path dest = Arch() / ("out-" + std::to_string(i) + "." + r.ext);
    dests.push_back(dest.string());
    std::vector<std::string> args{"attachment", rows[i].action, r.uid, "--server", "T1", "--account", "bwong"};
    if (std::string(rows[i].action) != "delete") {
      args.push_back("--dest");
      args.push_back(dest.string());
    }
    auto o = Vnex(args);
    ASSERT_EQ(o.rc, 0) << rows[i].action << ": " << o.err;
    if (std::string(rows[i].action) == "delete") {
      EXPECT_EQ(o.out, std::string(rows[i].verb) + " " + r.uid + "\n");
      EXPECT_FALSE(fs::exists(dest));
    } else {
      EXPECT_EQ(o.out, std::string(rows[i].verb) + " " + r.uid + " to " + dest.string() + "\n");
      EXPECT_EQ(ReadFile(dest), ReadFile(ref)) << rows[i].action;
    }
  }
  auto after = Scan();
  for (size_t i = 0; i < 4; ++i) {
    const Rec& r = picked[i];
    bool present = Find(after, [&](const Rec& a) { return a.uid == r.uid; }) != nullptr;
    EXPECT_EQ(present, rows[i].staysInMessage) << rows[i].action;
  }
  // The archived one left a shortcut named like its file, small, in its message.
  const Rec* shortcut = Find(after, [&](const Rec& a) { return a.message == picked[3].message && a.filename == BaseName(dests[3]); });
  ASSERT_NE(shortcut, nullptr);
  EXPECT_LT(shortcut->size, picked[3].size);
  // The message that lost one attachment to a delete kept the others.
  EXPECT_EQ(Count(after, [&](const Rec& a) { return a.message == picked[2].message; }),
            Count(before, [&](const Rec& a) { return a.message == picked[2].message; }) - 1);
}

TEST_F(ArchiveCli, AttachmentFailuresSayWhyAndChangeNothing) {
  auto recs = Scan();
  ASSERT_FALSE(recs.empty());
  const Rec& r = recs.front();
  fs::create_directories(Arch() / "a-folder");
  fs::path existing = Arch() / "existing.bin";
  { std::ofstream(existing) << "keep me"; }
  auto store = Tree(Store());

  struct Row {
    std::vector<std::string> args;
    int rc;
    std::string err;
  };
  const std::string fresh = (Arch() / "fresh.bin").string();
  const std::vector<Row> rows = {
      {{"attachment", "copy", "0-0", "--dest", fresh, "--server", "T1", "--account", "bwong"},
       2, "vnex: attachment copy failed: Failed to retrieve message."},
      {{"attachment", "archive", r.message + "-4D44FFFF", "--dest", fresh, "--server", "T1", "--account", "bwong"},
       2, "vnex: attachment archive failed: File attachment not found in message."},
      {{"attachment", "delete", r.message + "-4D44FFFF", "--server", "T1", "--account", "bwong"},
       2, "vnex: attachment delete failed: File attachment not found in message."},
      {{"attachment", "move", r.uid, "--dest", existing.string(), "--server", "T1", "--account", "bwong"},
       1, "exists; give --overwrite to replace it"},
      {{"attachment", "archive", r.uid, "--dest", (Arch() / "a-folder").string(), "--server", "T1", "--account",
        "bwong"},
       1, "is a folder"},
      {{"--socket", (mHome.Root() / "none.sock").string(), "attachment", "copy", r.uid, "--dest", fresh}, 2,
       "vnex: cannot reach the server"},
  };
  for (const auto& row : rows) {
    auto o = Vnex(row.args);
    EXPECT_EQ(o.rc, row.rc) << row.args[1] << " " << o.err;
    EXPECT_NE(o.err.find(row.err), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(Tree(Store()), store);
  EXPECT_EQ(ReadFile(existing), "keep me");
  EXPECT_FALSE(fs::exists(fresh));

  // With --overwrite the file is replaced, by a copy.
  auto o = Vnex({"attachment", "copy", r.uid, "--dest", existing.string(), "--overwrite", "--server", "T1",
                 "--account", "bwong"});
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(existing)), r.size);

}

TEST_F(ArchiveCli, AttachmentCopyFromAPstFile) {
  fs::create_directories(Arch());
  fs::path pst = mHome.Root() / "s.pst";
  ASSERT_EQ(Vnex({"sample", "pst", pst.string()}).rc, 0);
  auto pstScan = Vnex({"pst", pst.string(), "--json"});
  ASSERT_EQ(pstScan.rc, 0);
  std::string pstUid;
  int64_t pstSize = 0;
  std::istringstream in(pstScan.out);
  for (std::string line; std::getline(in, line) && pstUid.empty();) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j["type"] == "record") {
      pstUid = j["uid"];
      pstSize = static_cast<int64_t>(j["size"].get<double>());
    }
  }
  ASSERT_FALSE(pstUid.empty());
  const std::string pstBytes = ReadFile(pst);
  fs::path fromPst = Arch() / "from-pst.bin";
  auto a = Vnex({"attachment", "copy", pstUid, "--dest", fromPst.string(), "--pst", pst.string()});
  EXPECT_EQ(a.rc, 0) << a.err;
  EXPECT_EQ(a.out, "copied " + pstUid + " to " + fromPst.string() + "\n");
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(fromPst)), pstSize);
  EXPECT_EQ(ReadFile(pst), pstBytes);
  auto wrong = Vnex({"attachment", "copy", pstUid, "--dest", (Arch() / "x.bin").string(), "--pst",
                     (mHome.Root() / "absent.pst").string()});
  EXPECT_EQ(wrong.rc, 2);
  EXPECT_NE(wrong.err.find("vnex: attachment copy failed: "), std::string::npos) << wrong.err;
}

// Local time of an ISO date text, as the records give it.
std::time_t LocalTime(const std::string& iso) {
  std::tm tm{};
  if (std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec) != 6) {
    return 0;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST_F(ArchiveCli, DryRunSelectsWhatTheOptionsSayAndChangesNothing) {
  auto recs = Scan();
  auto store = Tree(Store());
  const std::time_t now = std::time(nullptr);
  struct Case {
    std::vector<std::string> args;
    std::function<bool(const Rec&)> selected;
  };
  auto ext = [](const Rec& r) { return AsciiLower(r.ext); };
  const std::vector<Case> cases = {
      {{"--min-size", "20k"}, [](const Rec& r) { return r.size >= 20 * 1024; }},
      {{"--min-size", "1k", "--ext", "JPG,.zip"},
       [&](const Rec& r) { return r.size >= 1024 && (ext(r) == "jpg" || ext(r) == "zip"); }},
      {{"--min-size", "0", "--exclude-ext", "jpg, PDF"},
       [&](const Rec& r) { return r.size > 0 && ext(r) != "jpg" && ext(r) != "pdf"; }},
      {{"--min-size", "1", "--older-than", "200"},
       [&](const Rec& r) {
         std::time_t t = LocalTime(r.created);
         return r.size >= 1 && t > LocalTime("1900-01-01T00:00:00") && t < now - 200 * 86400;
       }},
  };
  for (const auto& c : cases) {
    std::set<std::string> want;
    double bytes = 0;
    for (const auto& r : recs) {
      if (c.selected(r)) {
        want.insert(r.uid);
        bytes += static_cast<double>(r.size);
      }
    }
    ASSERT_FALSE(want.empty()) << c.args[1];
    ASSERT_LT(want.size(), recs.size()) << c.args[1];
    auto args = c.args;
    args.insert(args.end(), {"--dest", Arch().string()});
    auto plan = Archive(args);
    std::set<std::string> got;
    for (const auto& item : plan["items"]) got.insert(item["uid"].get<std::string>());
    EXPECT_EQ(got, want) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(plan["selected"], want.size());
    EXPECT_EQ(plan["bytes"].get<double>(), bytes);
    EXPECT_EQ(plan["mode"], "dry-run");
  }
  auto text = Vnex({"archive", "--server", "T1", "--account", "bwong", "--min-size", "20k"});
  EXPECT_EQ(text.rc, 0) << text.err;
  EXPECT_EQ(text.out.rfind("Would archive ", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("extension"), std::string::npos) << text.out;

  EXPECT_EQ(Tree(Store()), store);
  EXPECT_FALSE(fs::exists(Arch()));

  auto bad = Vnex({"archive", "--server", "T1", "--account", "bwong", "--min-size", "12X"});
  EXPECT_EQ(bad.rc, 1);
  EXPECT_NE(bad.err.find("--min-size takes a number of bytes"), std::string::npos) << bad.err;
  auto noDest = Vnex({"archive", "--server", "T1", "--account", "bwong", "--apply"});
  EXPECT_EQ(noDest.rc, 1);
  EXPECT_NE(noDest.err.find("--apply needs --dest DIR"), std::string::npos) << noDest.err;
  EXPECT_EQ(Tree(Store()), store);
}

// The folder under the archive for a plain scan path (no character to replace).
fs::path PlainFolder(const fs::path& arch, const std::string& scanPath) {
  fs::path out = arch;
  std::istringstream in(scanPath);
  for (std::string part; std::getline(in, part, '\\');) {
    if (!part.empty() && part != "ex:") out /= part;
  }
  return out;
}

TEST_F(ArchiveCli, ApplyArchivesEachOnceAndTheNextRunNothing) {
  auto plan = Archive({"--min-size", "20k", "--dest", Arch().string()});
  ASSERT_GE(plan["items"].size(), 3u);
  // A file that is not the journal's where an attachment would go.
  auto plain = [](const std::string& s) {
    return !s.empty() && s[0] != '.' && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 ._-\\") == std::string::npos;
  };
  nlohmann::json first;
  for (const auto& item : plan["items"]) {
    std::string folder = item["folder"];
    if (plain(item["filename"]) && plain(folder.substr(3))) {
      first = item;
      break;
    }
  }
  ASSERT_TRUE(first.is_object());
  fs::path foreign = PlainFolder(Arch(), first["folder"]) / first["filename"].get<std::string>();
  fs::create_directories(foreign.parent_path());
  { std::ofstream(foreign) << "not an attachment"; }

  auto result = Archive({"--min-size", "20k", "--dest", Arch().string(), "--apply"});
  EXPECT_EQ(result["archived"], plan["selected"]);
  EXPECT_EQ(result["failed"], 0);
  EXPECT_EQ(result["bytesFreed"].get<double>(), plan["bytes"].get<double>());
  EXPECT_EQ(ReadFile(foreign), "not an attachment");

  auto after = Scan();
  std::set<std::string> dests;
  for (const auto& item : result["items"]) {
    const std::string uid = item["uid"], dest = item["dest"];
    EXPECT_EQ(item["status"], "done") << uid;
    EXPECT_TRUE(dests.insert(dest).second) << dest;
    EXPECT_EQ(dest.rfind(Arch().string() + "/", 0), 0u) << dest;
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(dest)), item["size"].get<int64_t>()) << dest;
    EXPECT_EQ(Find(after, [&](const Rec& r) { return r.uid == uid; }), nullptr) << uid;
    EXPECT_EQ(Count(after, [&](const Rec& r) { return r.message == MessageOf(uid) && r.filename == BaseName(dest); }), 1)
        << dest;
  }
  EXPECT_NE(dests.count(foreign.string()), 1u);

  auto store = Tree(Store());
  auto archive = Tree(Arch());
  auto again = Archive({"--min-size", "20k", "--dest", Arch().string(), "--apply"});
  EXPECT_EQ(again["archived"], 0);
  EXPECT_EQ(again["failed"], 0);
  EXPECT_EQ(again["shortcuts"], plan["selected"]);
  EXPECT_EQ(Tree(Store()), store);
  // Only the journal's header was read again, nothing written.
  EXPECT_EQ(Tree(Arch()), archive);

  // Even the smallest size never takes a shortcut for an attachment: not
  // with the journal, nor into another folder, nor without one.
  const std::vector<std::vector<std::string>> wheres = {
      {"--dest", Arch().string()}, {"--dest", (mHome.Root() / "other").string()}, {}};
  for (const auto& where : wheres) {
    std::vector<std::string> args{"--min-size", "1"};
    args.insert(args.end(), where.begin(), where.end());
    auto all = Archive(args);
    EXPECT_EQ(all["shortcuts"], plan["selected"]) << (where.empty() ? std::string() : where[1]);
    for (const auto& item : all["items"]) {
      for (const auto& done : result["items"]) {
        EXPECT_FALSE(MessageOf(item["uid"]) == MessageOf(done["uid"]) && item["filename"] == BaseName(done["dest"].get<std::string>()))
            << item["filename"];
      }
    }
  }
}

std::string IntentLine(int seq, const std::string& uid, const std::string& filename, const std::string& folder,
                       const std::string& dest, int64_t size) {
  nlohmann::ordered_json j{{"op", "intent"},   {"seq", seq},       {"source", "server:T1/account:bwong"},
                           {"uid", uid},       {"message", MessageOf(uid)}, {"filename", filename},
                           {"folder", folder}, {"dest", dest},     {"size", size}};
  return j.dump() + "\n";
}

// The journal's records: for each UID how many intents ended "done".
std::map<std::string, int> DoneCounts(const fs::path& journal) {
  std::map<int64_t, std::string> uidOf;
  std::map<std::string, int> done;
  std::istringstream in(ReadFile(journal));
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    if (j["op"] == "intent") uidOf[j["seq"].get<int64_t>()] = j["uid"];
    if (j["op"] == "done") done[uidOf[j["seq"].get<int64_t>()]]++;
  }
  return done;
}

// For each UID the destination of its intent that ended "done".
std::map<std::string, std::string> DoneDests(const fs::path& journal) {
  std::map<int64_t, std::pair<std::string, std::string>> intents;
  std::map<std::string, std::string> out;
  std::istringstream in(ReadFile(journal));
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    if (j["op"] == "intent") intents[j["seq"].get<int64_t>()] = {j["uid"], j["dest"]};
    if (j["op"] == "done") out[intents[j["seq"].get<int64_t>()].first] = intents[j["seq"].get<int64_t>()].second;
  }
  return out;
}

TEST_F(ArchiveCli, ARunSettlesTheIntentsAnInterruptedRunLeft) {
  auto plan = Archive({"--min-size", "20k", "--dest", Arch().string()});
  ASSERT_GE(plan["items"].size(), 3u);
  const auto x = plan["items"][0];
  nlohmann::json y;
  for (const auto& item : plan["items"]) {
    if (MessageOf(item["uid"]) != MessageOf(x["uid"])) {
      y = item;
      break;
    }
  }
  ASSERT_TRUE(y.is_object());
  fs::create_directories(Arch() / "earlier");
  // X: the intent was written, then the run died before its call.
  const std::string dx = (Arch() / "earlier" / ("x-" + x["filename"].get<std::string>())).string();
  // Y: the call was made and finished, the run died before writing so.
  const std::string dy = (Arch() / "earlier" / ("y-" + y["filename"].get<std::string>())).string();
  auto manual = Vnex({"attachment", "archive", y["uid"], "--dest", dy, "--server", "T1", "--account", "bwong"});
  ASSERT_EQ(manual.rc, 0) << manual.err;
  const std::string yBytes = ReadFile(dy);
  {
    std::ofstream j(Arch() / ".vnex-archive-journal");
    j << "{\"op\":\"journal\",\"version\":1}\n"
      << IntentLine(1, x["uid"], x["filename"], x["folder"], dx, x["size"])
      << IntentLine(2, y["uid"], y["filename"], y["folder"], dy, y["size"]) << "{\"op\":\"done\",\"se";
  }

  auto dry = Archive({"--min-size", "20k", "--dest", Arch().string()});
  EXPECT_EQ(dry["interrupted"], 2);

  auto result = Archive({"--min-size", "20k", "--dest", Arch().string(), "--apply"});
  EXPECT_EQ(result["resumed"], 1);
  EXPECT_EQ(result["failed"], 0);
  EXPECT_EQ(result["archived"], plan["selected"].get<int>() - 1);
  EXPECT_EQ(ReadFile(dy), yBytes);
  bool xArchived = false;
  for (const auto& item : result["items"]) {
    if (item["uid"] == x["uid"] && item["status"] == "done") {
      EXPECT_EQ(item["dest"], dx);  // the name the journal held for it
      xArchived = true;
    }
  }
  EXPECT_TRUE(xArchived);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(dx)), x["size"].get<int64_t>());

  auto after = Scan();
  EXPECT_EQ(Count(after, [&](const Rec& r) { return r.message == MessageOf(y["uid"]) && r.filename == BaseName(dy); }), 1);
  EXPECT_EQ(Count(after, [&](const Rec& r) { return r.message == MessageOf(x["uid"]) && r.filename == BaseName(dx); }), 1);
  auto done = DoneCounts(Arch() / ".vnex-archive-journal");
  for (const auto& item : plan["items"]) EXPECT_EQ(done[item["uid"]], 1) << item["uid"];
}

TEST_F(ArchiveCli, IntentsThatCannotBeSettledAreReportedAndLeftAlone) {
  auto plan = Archive({"--min-size", "20k", "--dest", Arch().string()});
  ASSERT_GE(plan["items"].size(), 2u);
  const auto w = plan["items"][0];
  fs::create_directories(Arch() / "earlier");
  // W: archived, but its file no longer has all its bytes.
  const std::string dw = (Arch() / "earlier" / ("w-" + w["filename"].get<std::string>())).string();
  ASSERT_EQ(Vnex({"attachment", "archive", w["uid"], "--dest", dw, "--server", "T1", "--account", "bwong"}).rc, 0);
  fs::resize_file(dw, w["size"].get<uint64_t>() / 2);
  const std::string wBytes = ReadFile(dw);
  // Z: an attachment that is not in its message, nor a shortcut to its file.
  const std::string zUid = MessageOf(plan["items"][1]["uid"]) + "-4D44DEAD";
  const std::string dz = (Arch() / "earlier" / "gone.pdf").string();
  {
    std::ofstream j(Arch() / ".vnex-archive-journal");
    j << "{\"op\":\"journal\",\"version\":1}\n"
      << IntentLine(1, w["uid"], w["filename"], w["folder"], dw, w["size"])
      << IntentLine(2, zUid, "gone.pdf", w["folder"], dz, 30000);
  }
  auto o = Vnex({"archive", "--server", "T1", "--account", "bwong", "--min-size", "20k", "--dest", Arch().string(),
                 "--apply", "--json"});
  EXPECT_EQ(o.rc, 3) << "partly failed: " << o.err;
  auto result = nlohmann::json::parse(o.out, nullptr, false);
  ASSERT_TRUE(result.is_object()) << o.out;
  EXPECT_EQ(result["failed"], 2);
  EXPECT_EQ(result["resumed"], 0);
  EXPECT_EQ(result["archived"], plan["selected"].get<int>() - 1);
  EXPECT_NE(o.err.find("which has " + std::to_string(w["size"].get<int64_t>() / 2) + " of " +
                       std::to_string(w["size"].get<int64_t>()) + " bytes; both are left as they are"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("the attachment is no longer in the message and no shortcut to " + dz), std::string::npos)
      << o.err;
  EXPECT_EQ(ReadFile(dw), wBytes);
  EXPECT_FALSE(fs::exists(dz));
  auto after = Scan();
  EXPECT_EQ(Count(after, [&](const Rec& r) { return r.message == MessageOf(w["uid"]) && r.filename == BaseName(dw); }), 1);

  // Reported once: the next run has nothing left to settle and takes W's shortcut for one.
  auto again = Archive({"--min-size", "1", "--dest", Arch().string(), "--apply"});
  EXPECT_EQ(again["failed"], 0);
  EXPECT_GE(again["archived"], 1);
  for (const auto& item : again["items"]) {
    EXPECT_FALSE(MessageOf(item["uid"]) == MessageOf(w["uid"]) && item["filename"] == BaseName(dw)) << item["uid"];
  }
  EXPECT_EQ(ReadFile(dw), wBytes);
  auto last = Scan();
  EXPECT_EQ(Count(last, [&](const Rec& r) { return r.message == MessageOf(w["uid"]) && r.filename == BaseName(dw); }), 1);
}

// Starts vnex with `args`, output thrown away; the process id.
pid_t Spawn(std::vector<std::string> args) {
  args.insert(args.begin(), {VNEX_PATH, "--no-start"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

int Intents(const fs::path& journal) {
  std::string text = ReadFile(journal);
  int n = 0;
  for (size_t at = text.find("\"op\":\"intent\""); at != std::string::npos; at = text.find("\"op\":\"intent\"", at + 1)) ++n;
  return n;
}

void ArchiveCli::ExpectEachArchivedOnce(const nlohmann::json& plan, const std::vector<Rec>& after,
                                        const fs::path& journal, const std::map<std::string, std::string>& refs) {
  auto done = DoneCounts(journal);
  auto destOf = DoneDests(journal);
  for (const auto& item : plan["items"]) {
    const std::string uid = item["uid"];
    EXPECT_EQ(done[uid], 1) << uid;
    EXPECT_EQ(Find(after, [&](const Rec& r) { return r.uid == uid; }), nullptr) << uid;
    const std::string dest = destOf[uid];
    ASSERT_FALSE(dest.empty()) << uid;
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(dest)), item["size"].get<int64_t>()) << dest;
    EXPECT_EQ(Count(after, [&](const Rec& r) { return r.message == MessageOf(uid) && r.filename == BaseName(dest); }), 1)
        << dest;
    if (auto ref = refs.find(uid); ref != refs.end()) {
      EXPECT_EQ(ReadFile(dest), ref->second) << uid;
    }
  }
  auto files = Tree(journal.parent_path());
  files.erase(".vnex-archive-journal");
  EXPECT_EQ(files.size(), plan["items"].size());
  EXPECT_EQ(done.size(), plan["items"].size());
}

TEST_F(ArchiveCli, RunsKilledMidwayEndWithEveryAttachmentArchivedOnce) {
  auto plan = Archive({"--min-size", "1", "--dest", Arch().string()});
  const size_t total = plan["items"].size();
  ASSERT_GE(total, 30u);
  const fs::path journal = Arch() / ".vnex-archive-journal";
  std::vector<std::string> apply{"archive", "--server", "T1", "--account", "bwong", "--min-size", "1",
                                 "--dest", Arch().string(), "--apply"};
  // Killed once a few intents are written, then again further on.
  for (int killAt : {3, 20}) {
    pid_t pid = Spawn(apply);
    ASSERT_GT(pid, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Intents(journal) < killAt && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed at " << killAt;
  }
  auto result = Archive({"--min-size", "1", "--dest", Arch().string(), "--apply"});
  EXPECT_EQ(result["failed"], 0);

  ExpectEachArchivedOnce(plan, Scan(), journal, {});
}

TEST_F(ArchiveCli, APstFileIsArchivedOnceThroughAKill) {
  const fs::path pst = mHome.Root() / "s.pst";
  ASSERT_EQ(Vnex({"sample", "pst", pst.string()}).rc, 0);
  const std::vector<std::string> select{"--pst", pst.string(), "--min-size", "100k", "--dest", Arch().string()};
  auto plan = Archive(select);
  const size_t total = plan["items"].size();
  ASSERT_GE(total, 10u);
  // What two of them hold, copied before.
  fs::create_directories(mHome.Root() / "refs");
  std::map<std::string, std::string> refs;
  for (size_t i : {size_t{0}, total - 1}) {
    const std::string uid = plan["items"][i]["uid"];
    fs::path ref = mHome.Root() / "refs" / std::to_string(i);
    auto copied = Vnex({"attachment", "copy", uid, "--dest", ref.string(), "--pst", pst.string()});
    ASSERT_EQ(copied.rc, 0) << copied.err;
    refs[uid] = ReadFile(ref);
  }

  std::vector<std::string> apply{"archive"};
  apply.insert(apply.end(), select.begin(), select.end());
  apply.push_back("--apply");
  pid_t pid = Spawn(apply);
  ASSERT_GT(pid, 0);
  const fs::path journal = Arch() / ".vnex-archive-journal";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Intents(journal) < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto args = select;
  args.push_back("--apply");
  auto result = Archive(args);
  EXPECT_EQ(result["failed"], 0);
  ExpectEachArchivedOnce(plan, Scan(pst.string()), journal, refs);

  const std::string pstBytes = ReadFile(pst);
  auto again = Archive(args);
  EXPECT_EQ(again["archived"], 0);
  EXPECT_EQ(again["shortcuts"], total);
  EXPECT_EQ(ReadFile(pst), pstBytes);
  // What the runs left is a sound file.
  auto check = Vnex({"pst", "check", pst.string()});
  EXPECT_EQ(check.rc, 0) << check.out << check.err;
}

}  // namespace
}  // namespace vnex::client
