// vnex archive: the attachments of a mailbox or a PST file that a selection
// names (size, age, extension) are saved under an archive folder and replaced
// by shortcuts to their files, one by one through Files.Copy (action 3).
//
// Without --apply nothing changes: the run shows what it would archive. With
// --apply every action is journaled (archive_journal.h) so that a run killed
// at any point can be run again and ends with every selected attachment
// archived once.
//
// A shortcut shows in a scan as an attachment named like its file and
// nothing in the record tells it apart; the journal does. Destination names
// are chosen so that within a message no other attachment has the name of
// a destination, so a record of that message bearing it is either the
// original (same UID, name and size) or the shortcut.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "client/cli/archive_journal.h"
#include "client/cli/archive_selection.h"
#include "client/cli/attachment_action.h"
#include "client/cli/commands.h"
#include "client/cli/scan_report.h"
#include "client/cli/server_connection.h"

namespace vnex::cli {
namespace {

using automation::Variant;
namespace fs = std::filesystem;

struct ArchiveOptions {
  std::string pst, server, account, dest, minSize = "1M", ext, excludeExt;
  double olderThan = -1;  // days; negative: no limit
  bool apply = false, json = false;
};

struct Record {
  std::string uid, message, folder, filename, ext;
  int64_t size = 0;
  automation::OleDate created;
  size_t order = 0;  // position in the scan
};

std::string Text(const Variant& v) { return v.type() == automation::VT::Str ? v.AsStr() : v.ToStr().value_or(""); }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Whole(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", d);
  return buf;
}

// The attachment records of one scan, gathered from the Folder's events.
class Collector {
 public:
  Result<void> Attach(client::Connection& conn, client::RemoteObject& folder) {
    auto cookie = conn.Advise(folder, [this, &folder](client::Event& e) -> Result<void> {
      if (e.name == "NewFileset" && e.args.size() == 2) Read(folder, Text(e.args[1]));
      else if (e.name == "NewFolder" && e.args.size() == 15) Read(folder, Text(e.args[0]));
      return Ok();
    });
    if (!cookie) return cookie.error();
    mCookie = *cookie;
    return Ok();
  }
  uint32_t Cookie() const { return mCookie; }
  std::vector<Record>& Records() { return mRecords; }

 private:
  void Read(client::RemoteObject& folder, const std::string& path) {
    for (int32_t i = 1; i <= 100; ++i) {
      auto v = folder.Get("Files", {Variant(i)});
      if (!v || v->type() != automation::VT::Object || !v->AsObject()) break;
      auto& rec = static_cast<client::RemoteObject&>(*v->AsObject());
      if (rec.Get("FileType").value_or(Variant()).ToI4().value_or(-1) != 0) continue;  // a message
      Record r;
      r.folder = path;
      r.uid = Text(rec.Get("UID").value_or(Variant()));
      auto dash = r.uid.find('-');
      if (dash == std::string::npos || dash == 0) continue;  // no attachment key: not one attachment
      r.message = r.uid.substr(0, dash);
      r.filename = Text(rec.Get("Filename").value_or(Variant()));
      r.ext = Text(rec.Get("Ext").value_or(Variant()));
      r.size = static_cast<int64_t>(rec.Get("Size").value_or(Variant()).ToR8().value_or(0.0));
      auto created = rec.Get("Created").value_or(Variant());
      if (created.type() == automation::VT::Date) r.created = created.AsDate();
      r.order = mRecords.size();
      mRecords.push_back(std::move(r));
    }
  }
  std::vector<Record> mRecords;
  uint32_t mCookie = 0;
};


// Scans the source with every record (Abbreviated false); 0 or an exit code.
int ScanSource(client::Connection& conn, const AttachmentSource& src, std::vector<Record>& records) {
  auto folder = conn.Create("VnExchange.Folder");
  if (!folder) return Report("cannot create VnExchange.Folder", folder.error());
  Collector collector;
  if (auto r = collector.Attach(conn, **folder); !r) return Report("cannot connect to the scan's events", r.error());
  if (!src.pstFile.empty()) {
    (void)(*folder)->Put("Abbreviated", Variant(false));
    std::string display = fs::path(src.pstFile).filename().string() + "\\";
    auto r = (*folder)->Call("ScanPST", {Variant(src.pstFile), Variant(display), Variant(0), Variant(int16_t{1})});
    if (!r) return Report("the PST scan failed", r.error());
  } else {
    auto started = (*folder)->Call("ScanBackground", {Variant(src.account), Variant(src.server), Variant(false),
                                                      Variant(false), Variant(int32_t{0}), Variant(0)});
    if (!started) return Report("cannot start the scan", started.error());
    for (;;) {
      auto s = (*folder)->Get("State");
      if (!s) return Report("the server went away", s.error());
      if (s->ToI4().value_or(0) == 0) break;
      if (auto p = conn.Pump(std::chrono::milliseconds(50)); !p) return Report("the server went away", p.error());
    }
  }
  int outcome = ScanOutcome(**folder);
  (void)conn.Unadvise(collector.Cookie());
  records = std::move(collector.Records());
  return outcome;
}

bool IsOriginal(const Record& r, const JournalEntry& e) {
  return r.uid == e.uid && r.filename == e.filename && r.size == e.size;
}

// What a fresh scan and the file tell about journal entry `e`.
struct Findings {
  bool present = false;   // the attachment is still in the message
  bool shortcut = false;  // a record of the message bears the destination's name
  bool complete = false;  // the destination is a file of the attachment's size
  int64_t destSize = -1;
};

class Plan {
 public:
  Plan(std::vector<Record> records, std::vector<JournalEntry> journal, std::string source)
      : mRecords(std::move(records)), mSource(std::move(source)) {
    for (size_t i = 0; i < mRecords.size(); ++i) mByMessage[mRecords[i].message].push_back(i);
    SetJournal(std::move(journal));
  }

  std::vector<Record>& Records() { return mRecords; }
  void SetJournal(std::vector<JournalEntry> journal) {
    mJournal = std::move(journal);
    mJournalByMessage.clear();
    for (size_t i = 0; i < mJournal.size(); ++i) {
      mOwned.insert(mJournal[i].dest);
      if (mJournal[i].source == mSource) mJournalByMessage[mJournal[i].message].push_back(i);
    }
  }
  const std::string& Source() const { return mSource; }

  Findings Find(const JournalEntry& e) const {
    Findings f;
    auto it = mByMessage.find(e.message);
    if (it != mByMessage.end()) {
      const std::string name = BaseName(e.dest);
      for (size_t i : it->second) {
        const Record& r = mRecords[i];
        if (IsOriginal(r, e)) f.present = true;
        else if (r.filename == name) f.shortcut = true;
      }
    }
    struct stat st {};
    if (::lstat(e.dest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      f.destSize = st.st_size;
      f.complete = st.st_size == e.size;
    }
    return f;
  }

  // A record named like the destination of a journal entry of its message
  // that is not that entry's original: a shortcut an earlier run left.
  bool IsShortcut(const Record& r) const {
    if (auto it = mJournalByMessage.find(r.message); it != mJournalByMessage.end()) {
      for (size_t k : it->second) {
        const JournalEntry& e = mJournal[k];
        if (BaseName(e.dest) == r.filename && !IsOriginal(r, e)) return true;
      }
    }
    if (auto it = mOthers.find(r.message); it != mOthers.end()) {
      for (const JournalEntry& e : it->second) {
        if (BaseName(e.dest) == r.filename && !IsOriginal(r, e)) return true;
      }
    }
    return false;
  }

  // The entries of this source in the journals of other archive folders:
  // only to know their shortcuts.
  void AddOthers(const std::vector<JournalEntry>& entries) {
    for (const auto& e : entries) {
      if (e.source == mSource) mOthers[e.message].push_back(e);
    }
  }

  // An entry of the record's attachment whose outcome was unclear: it is
  // left alone until someone looks.
  const JournalEntry* Unresolved(const Record& r) const {
    auto it = mJournalByMessage.find(r.message);
    if (it == mJournalByMessage.end()) return nullptr;
    for (size_t k : it->second) {
      const JournalEntry& e = mJournal[k];
      if (IsOriginal(r, e) && e.state != JournalEntry::State::Done) {
        Findings f = Find(e);
        if (f.present && f.shortcut) return &e;
      }
    }
    return nullptr;
  }

  // The destination a journal entry already owns for this attachment (an
  // attempt that did not finish), else a new one: the folder path and the
  // file name made safe, numbered where the name is taken on disk, by the
  // journal, by this run, or by another attachment of the same message.
  Result<std::string> Destination(const fs::path& dir, const Record& r) {
    if (auto it = mJournalByMessage.find(r.message); it != mJournalByMessage.end()) {
      for (auto k = it->second.rbegin(); k != it->second.rend(); ++k) {
        const JournalEntry& e = mJournal[*k];
        if (IsOriginal(r, e) && e.state != JournalEntry::State::Done) return e.dest;
      }
    }
    fs::path folder = dir / SafeFolderPath(r.folder);
    std::set<std::string> others;
    for (size_t i : mByMessage[r.message]) {
      if (mRecords[i].uid != r.uid) others.insert(mRecords[i].filename);
    }
    const std::string base = SafeComponent(r.filename);
    for (int n = 1; n < 100000; ++n) {
      std::string name = NumberedName(base, n);
      std::string path = (folder / name).string();
      struct stat st {};
      if (others.count(name) || mOwned.count(path) || ::lstat(path.c_str(), &st) == 0 || errno != ENOENT) continue;
      mOwned.insert(path);
      return path;
    }
    return MakeError("No free file name for " + r.filename + " in " + folder.string());
  }

 private:
  std::vector<Record> mRecords;
  std::vector<JournalEntry> mJournal;
  std::string mSource;
  std::map<std::string, std::vector<size_t>> mByMessage;
  std::map<std::string, std::vector<size_t>> mJournalByMessage;  // entries of this source
  std::map<std::string, std::vector<JournalEntry>> mOthers;      // by message, from other folders
  std::set<std::string> mOwned;
};

struct Selection {
  std::vector<size_t> items;  // indexes into the records, in the order of the work
  size_t shortcuts = 0, unresolved = 0, scanned = 0;
  double bytes = 0;
};

Selection Select(Plan& plan, const ArchiveOptions& o, int64_t minSize) {
  Selection s;
  ArchiveRule rule{minSize, o.olderThan, ExtensionSet(o.ext), ExtensionSet(o.excludeExt)};
  const automation::OleDate now = automation::OleDateNowLocal();
  auto& records = plan.Records();
  s.scanned = records.size();
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (plan.IsShortcut(r)) {
      ++s.shortcuts;
      continue;
    }
    if (plan.Unresolved(r)) {
      ++s.unresolved;
      continue;
    }
    if (!Selects(rule, r.size, r.created, r.ext, now)) continue;
    s.items.push_back(i);
    s.bytes += static_cast<double>(r.size);
  }
  // Per message from its last attachment to its first: where a key follows
  // the part number, what an action shifts are only the parts after it.
  std::map<std::string, size_t> firstOrder;
  for (size_t i : s.items) firstOrder.emplace(records[i].message, records[i].order);
  std::stable_sort(s.items.begin(), s.items.end(), [&](size_t a, size_t b) {
    const Record& x = records[a];
    const Record& y = records[b];
    size_t fx = firstOrder[x.message], fy = firstOrder[y.message];
    if (fx != fy) return fx < fy;
    return x.order > y.order;
  });
  return s;
}

nlohmann::ordered_json ItemJson(const Record& r) {
  return {{"uid", r.uid},   {"folder", r.folder},
          {"filename", r.filename}, {"ext", r.ext},
          {"size", r.size}, {"created", r.created.days == 0 ? std::string() : automation::OleDateToIso(r.created)}};
}

std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void PrintPlan(Plan& plan, const Selection& s, size_t pending, bool json) {
  std::map<std::string, std::pair<int64_t, double>> byFolder, byExt;
  for (size_t i : s.items) {
    const Record& r = plan.Records()[i];
    auto& f = byFolder[r.folder];
    f.first++;
    f.second += static_cast<double>(r.size);
    auto& e = byExt[Lower(r.ext)];
    e.first++;
    e.second += static_cast<double>(r.size);
  }
  if (json) {
    nlohmann::ordered_json j{{"mode", "dry-run"},          {"source", plan.Source()},
                             {"scanned", s.scanned},       {"shortcuts", s.shortcuts},
                             {"unresolved", s.unresolved}, {"interrupted", pending},
                             {"selected", s.items.size()}, {"bytes", s.bytes}};
    auto rows = [](const std::map<std::string, std::pair<int64_t, double>>& m, const char* key) {
      nlohmann::ordered_json a = nlohmann::ordered_json::array();
      for (const auto& [k, v] : m) a.push_back({{key, k}, {"count", v.first}, {"bytes", v.second}});
      return a;
    };
    j["byFolder"] = rows(byFolder, "folder");
    j["byExt"] = rows(byExt, "ext");
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (size_t i : s.items) items.push_back(ItemJson(plan.Records()[i]));
    j["items"] = std::move(items);
    std::printf("%s\n", Dump(j).c_str());
    return;
  }
  std::printf("Would archive %zu attachments, %s (%s bytes), of %zu scanned", s.items.size(),
              HumanSize(s.bytes).c_str(), Whole(s.bytes).c_str(), s.scanned);
  if (s.shortcuts) std::printf("; %zu shortcuts of earlier archives left out", s.shortcuts);
  std::printf(".\n");
  if (s.unresolved) std::printf("%zu attachments are left out: an interrupted run left them unclear.\n", s.unresolved);
  if (pending) std::printf("%zu interrupted actions will be resolved first.\n", pending);
  if (s.items.empty()) return;
  std::printf("\n%8s %10s  %s\n", "count", "size", "folder");
  for (const auto& [k, v] : byFolder) {
    std::printf("%8lld %10s  %s\n", static_cast<long long>(v.first), HumanSize(v.second).c_str(), k.c_str());
  }
  std::printf("\n%8s %10s  %s\n", "count", "size", "extension");
  for (const auto& [k, v] : byExt) {
    std::printf("%8lld %10s  %s\n", static_cast<long long>(v.first), HumanSize(v.second).c_str(),
                k.empty() ? "(none)" : k.c_str());
  }
}

// Creates the folders of `dir` that are missing and syncs the folder each
// new one was made in, so that the archived files' folders survive a crash.
Result<void> MakeFolders(const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) {
      return MakeError("Cannot create " + it->string() + ": " + std::strerror(errno));
    }
    int fd = ::open(it->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      (void)::fsync(fd);
      ::close(fd);
    }
  }
  return Ok();
}

// Creates the folders of `sub` (relative) below the archive folder `dir`
// one at a time, each opened below the one before without following a
// symbolic link: a link planted there (to a folder outside) would have the
// archived files written where it points, so one is refused, as is
// anything that is not a folder. `dir` itself, named by the user, may be a
// link. Syncs the folder each new one was made in.
Result<void> MakeFoldersBelow(const fs::path& dir, const fs::path& sub) {
  int cur = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) return MakeError("Cannot open " + dir.string() + ": " + std::strerror(errno));
  fs::path at = dir;
  for (const auto& part : sub) {
    const std::string name = part.string();
    at /= part;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      ::close(cur);
      return MakeError(at.string() + " is not below the archive folder " + dir.string());
    }
    const bool made = ::mkdirat(cur, name.c_str(), 0755) == 0;
    if (!made && errno != EEXIST) {
      int err = errno;
      ::close(cur);
      return MakeError("Cannot create " + at.string() + ": " + std::strerror(err));
    }
    int next = ::openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int err = errno;
      struct stat st {};
      const bool link = ::fstatat(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      ::close(cur);
      if (link) return MakeError(at.string() + " is a symbolic link: nothing is archived through it");
      if (err == ENOTDIR) return MakeError(at.string() + " is not a folder");
      return MakeError("Cannot open " + at.string() + ": " + std::strerror(err));
    }
    if (made) (void)::fsync(cur);
    ::close(cur);
    cur = next;
  }
  ::close(cur);
  return Ok();
}

struct Totals {
  size_t archived = 0, resumed = 0, failed = 0;
  double bytes = 0;
};

class Run {
 public:
  Run(const ArchiveOptions& o, const AttachmentSource& src, client::RemoteObject& files, ArchiveJournal& journal,
      Plan& plan, fs::path dir)
      : mO(o), mSrc(src), mFiles(files), mJournal(journal), mPlan(plan), mDir(std::move(dir)) {}

  // Settles every intent of this source that has no outcome; the
  // attachments still in their messages are archived again first.
  // Returns 0, or 1 when the server or the journal fails.
  int Resolve(std::vector<size_t>& retry) {
    std::vector<JournalEntry> pending;
    for (const auto& e : mJournal.Entries()) {
      if (e.state == JournalEntry::State::Pending && e.source == mPlan.Source()) pending.push_back(e);
    }
    for (const auto& e : pending) {
      Findings f = mPlan.Find(e);
      Result<void> w;
      if (!f.present && f.shortcut && f.complete) {
        w = mJournal.Done(e.seq, "found archived after an interruption");
        ++mTotals.resumed;
        mTotals.bytes += static_cast<double>(e.size);
        Item(e, "done", "found archived after an interruption");
      } else if (f.present && !f.shortcut) {
        w = mJournal.Failed(e.seq, "interrupted; the attachment was still in the message");
        mInterrupted.insert(e.uid);
        for (size_t i = 0; i < mPlan.Records().size(); ++i) {
          if (IsOriginal(mPlan.Records()[i], e)) retry.push_back(i);
        }
      } else {
        std::string why =
            f.present ? "cannot tell whether it was archived: the message holds the attachment and a file named like "
                        "its shortcut; both are left as they are"
            : f.shortcut ? "the message refers to " + e.dest + ", which " +
                               (f.destSize < 0 ? std::string("is missing")
                                               : "has " + std::to_string(f.destSize) + " of " +
                                                     std::to_string(e.size) + " bytes") +
                               "; both are left as they are"
                         : "the attachment is no longer in the message and no shortcut to " + e.dest +
                               " is there; the file is left as it is";
        w = mJournal.Failed(e.seq, why);
        ++mTotals.failed;
        Item(e, "failed", why);
        std::fprintf(stderr, "vnex: %s%s: %s\n", e.folder.c_str(), e.filename.c_str(), why.c_str());
      }
      if (!w) return Report("cannot write the journal", w.error());
    }
    return 0;
  }

  // Archives one attachment; 0, or 1 when the server or the journal fails
  // (the intent then stays open for the next run to settle).
  int Archive(const Record& r) {
    auto dest = mPlan.Destination(mDir, r);
    if (!dest) {
      ++mTotals.failed;
      std::fprintf(stderr, "vnex: %s%s: %s\n", r.folder.c_str(), r.filename.c_str(), dest.error().description.c_str());
      mItems.push_back(Json(r, "", "failed", dest.error().description));
      return 0;
    }
    // The folders below the archive folder are checked afresh for every
    // file: a journal's destination too must lie below it.
    const fs::path sub = fs::path(*dest).parent_path().lexically_relative(mDir);
    Result<void> made = sub.empty() || *sub.begin() == ".."
                            ? Result<void>(MakeError(*dest + " is not below the archive folder " + mDir.string()))
                        : sub == "." ? Ok()
                                     : MakeFoldersBelow(mDir, sub);
    if (!made) {
      ++mTotals.failed;
      std::fprintf(stderr, "vnex: %s\n", made.error().description.c_str());
      mItems.push_back(Json(r, *dest, "failed", made.error().description));
      return 0;
    }
    JournalEntry e;
    e.source = mPlan.Source();
    e.uid = r.uid;
    e.message = r.message;
    e.filename = r.filename;
    e.folder = r.folder;
    e.dest = *dest;
    e.size = r.size;
    auto seq = mJournal.Intent(e);
    if (!seq) return Report("cannot write the journal", seq.error());
    // Claims the name: a file that appeared there since it was chosen is not ours to replace.
    const bool reused = OwnedEarlier(*dest);
    int fd = ::open(dest->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
    } else if (!(errno == EEXIST && reused)) {
      std::string why = "Cannot claim " + *dest + ": " + std::strerror(errno);
      return Fail(*seq, r, *dest, why);
    }
    auto outcome = CallFilesCopy(mFiles, r.uid, r.filename, *dest, FilesAction::Archive, mSrc);
    if (!outcome) return Report("the server went away", outcome.error());
    if (!outcome->done && mInterrupted.count(r.uid) &&
        outcome->lastError.find("File attachment not found") != std::string::npos) {
      // The interrupted run's call may have finished on the server since the scan.
      auto look = CallFilesCopy(mFiles, r.message, BaseName(*dest), *dest, FilesAction::LookUp, mSrc);
      if (!look) return Report("the server went away", look.error());
      struct stat st {};
      if (look->done && ::lstat(dest->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == r.size) {
        outcome->done = true;
      }
    }
    if (!outcome->done) return Fail(*seq, r, *dest, outcome->lastError);
    if (auto w = mJournal.Done(*seq); !w) return Report("cannot write the journal", w.error());
    ++mTotals.archived;
    mTotals.bytes += static_cast<double>(r.size);
    mItems.push_back(Json(r, *dest, "done", ""));
    if (!mO.json) {
      std::printf("archived %10s  %s%s -> %s\n", HumanSize(static_cast<double>(r.size)).c_str(), r.folder.c_str(),
                  r.filename.c_str(), dest->c_str());
      std::fflush(stdout);
    }
    return 0;
  }

  const Totals& Sum() const { return mTotals; }
  nlohmann::ordered_json& Items() { return mItems; }

 private:
  // Whether an earlier intent of the journal named `dest`: a file there is ours.
  bool OwnedEarlier(const std::string& dest) const {
    for (const auto& e : mJournal.Entries()) {
      if (e.dest == dest && e.state != JournalEntry::State::Pending) return true;
    }
    return false;
  }
  int Fail(int64_t seq, const Record& r, const std::string& dest, const std::string& why) {
    if (auto w = mJournal.Failed(seq, why); !w) return Report("cannot write the journal", w.error());
    ++mTotals.failed;
    mItems.push_back(Json(r, dest, "failed", why));
    std::fprintf(stderr, "vnex: %s%s: %s\n", r.folder.c_str(), r.filename.c_str(), why.c_str());
    return 0;
  }
  void Item(const JournalEntry& e, const char* status, const std::string& note) {
    mItems.push_back({{"uid", e.uid}, {"folder", e.folder}, {"filename", e.filename}, {"size", e.size},
                      {"dest", e.dest}, {"status", status}, {"note", note}});
  }
  static nlohmann::ordered_json Json(const Record& r, const std::string& dest, const char* status,
                                     const std::string& error) {
    auto j = ItemJson(r);
    j["dest"] = dest;
    j["status"] = status;
    if (!error.empty()) j["error"] = error;
    return j;
  }

  const ArchiveOptions& mO;
  const AttachmentSource& mSrc;
  client::RemoteObject& mFiles;
  ArchiveJournal& mJournal;
  Plan& mPlan;
  fs::path mDir;
  Totals mTotals;
  std::set<std::string> mInterrupted;
  nlohmann::ordered_json mItems = nlohmann::ordered_json::array();
};

int RunArchive(const GlobalOptions& globals, const ArchiveOptions& o) {
  auto minSize = ParseSize(o.minSize);
  if (!minSize) {
    std::fprintf(stderr, "vnex: %s\n", minSize.error().description.c_str());
    return 1;
  }
  if (o.apply && o.dest.empty()) {
    std::fprintf(stderr, "vnex: archive --apply needs --dest DIR\n");
    return 1;
  }
  std::error_code ec;
  AttachmentSource src;
  std::string source;
  if (!o.pst.empty()) {
    src.pstFile = fs::absolute(o.pst, ec).lexically_normal().string();
    source = "pst:" + src.pstFile;
  } else {
    src.account = o.account;
    src.server = o.server;
    source = "server:" + o.server + "/account:" + o.account;
  }
  fs::path dir;
  if (!o.dest.empty()) dir = fs::absolute(o.dest, ec).lexically_normal();
  if (!dir.empty() && dir.filename().empty()) dir = dir.parent_path();  // "/a/b/" -> "/a/b"

  // The journal first: a run that cannot have it must not scan for nothing.
  std::unique_ptr<ArchiveJournal> journal;
  std::vector<JournalEntry> entries;
  if (o.apply) {
    if (auto made = MakeFolders(dir); !made) {
      std::fprintf(stderr, "vnex: %s\n", made.error().description.c_str());
      return 1;
    }
    auto j = ArchiveJournal::Open(dir);
    if (!j) {
      std::fprintf(stderr, "vnex: %s\n", j.error().description.c_str());
      return 1;
    }
    journal = std::move(*j);
    entries = journal->Entries();
    // Without it a run into another folder would not know this folder's shortcuts.
    if (auto r = RememberArchiveFolder(dir); !r) {
      std::fprintf(stderr, "vnex: warning: %s\n", r.error().description.c_str());
    }
  } else if (!dir.empty()) {
    auto read = ArchiveJournal::Read(dir);
    if (!read) {
      std::fprintf(stderr, "vnex: %s\n", read.error().description.c_str());
      return 1;
    }
    entries = std::move(*read);
  }

  auto conn = ConnectOrReport(globals);
  if (!conn) return 1;
  std::vector<Record> records;
  if (int rc = ScanSource(*conn, src, records); rc != 0) return rc;

  Plan plan(std::move(records), entries, source);
  for (const auto& other : KnownArchiveFolders()) {
    if (other == dir) continue;
    auto read = ArchiveJournal::Read(other);
    if (read) plan.AddOthers(*read);
    else std::fprintf(stderr, "vnex: warning: %s\n", read.error().description.c_str());
  }
  size_t pending = 0;
  for (const auto& e : entries) pending += e.state == JournalEntry::State::Pending && e.source == source;

  if (!o.apply) {
    Selection s = Select(plan, o, *minSize);
    PrintPlan(plan, s, pending, o.json);
    return 0;
  }

  size_t elsewhere = 0;
  for (const auto& e : entries) elsewhere += e.state == JournalEntry::State::Pending && e.source != source;
  if (elsewhere) {
    std::fprintf(stderr,
                 "vnex: %zu interrupted actions in %s belong to another mailbox or PST file; a run on that one "
                 "settles them\n",
                 elsewhere, journal->Path().c_str());
  }
  auto files = conn->Create("VnExchange.Files");
  if (!files) return Report("cannot create VnExchange.Files", files.error());
  Run run(o, src, **files, *journal, plan, dir);
  std::vector<size_t> retry;
  if (int rc = run.Resolve(retry); rc != 0) return rc;
  // The journal now holds the outcomes of the settled intents.
  plan.SetJournal(journal->Entries());
  Selection s = Select(plan, o, *minSize);
  // The interrupted ones first, whatever the selection says now: the run
  // that started them selected them.
  std::vector<size_t> work;
  std::set<size_t> queued;
  for (size_t i : retry) {
    if (queued.insert(i).second) work.push_back(i);
  }
  for (size_t i : s.items) {
    if (queued.insert(i).second) work.push_back(i);
  }
  for (size_t i : work) {
    if (int rc = run.Archive(plan.Records()[i]); rc != 0) return rc;
  }
  const Totals& t = run.Sum();
  if (o.json) {
    nlohmann::ordered_json j{{"mode", "apply"},          {"source", source},
                             {"dest", dir.string()},     {"scanned", s.scanned},
                             {"shortcuts", s.shortcuts}, {"unresolved", s.unresolved},
                             {"archived", t.archived},   {"resumed", t.resumed},
                             {"failed", t.failed},       {"bytesFreed", t.bytes}};
    j["items"] = run.Items();
    std::printf("%s\n", Dump(j).c_str());
  } else {
    std::printf("archived %zu, found archived after an interruption %zu, skipped %zu shortcuts", t.archived,
                t.resumed, s.shortcuts);
    if (s.unresolved) std::printf(" and %zu unclear", s.unresolved);
    std::printf(", failed %zu; %s (%s bytes) freed\n", t.failed, HumanSize(t.bytes).c_str(), Whole(t.bytes).c_str());
  }
  return t.failed ? 2 : 0;
}

}  // namespace

void AddArchiveCommand(CLI::App& app, const GlobalOptions& globals, int& exitCode) {
  auto o = std::make_shared<ArchiveOptions>();
  CLI::App* cmd = app.add_subcommand(
      "archive", "Replace the large attachments of a mailbox or PST file by shortcuts to archived files");
  auto* pst = cmd->add_option("--pst", o->pst, "The PST file to archive from");
  auto* server = cmd->add_option("--server", o->server, "Mail server (a name of the mail-server table)");
  auto* account = cmd->add_option("--account", o->account, "Account whose mailbox to archive from");
  server->needs(account);
  account->needs(server);
  pst->excludes(server)->excludes(account);
  cmd->add_option("--dest", o->dest, "Archive folder (holds the files and the journal)");
  cmd->add_option("--min-size", o->minSize, "Smallest attachment to archive: bytes, or with k, M, G (default 1M)");
  cmd->add_option("--older-than", o->olderThan, "Only attachments of messages older than DAYS")
      ->check(CLI::NonNegativeNumber);
  cmd->add_option("--ext", o->ext, "Only these extensions (comma list, any case)");
  cmd->add_option("--exclude-ext", o->excludeExt, "Never these extensions (comma list, any case)");
  cmd->add_flag("--apply", o->apply, "Archive (without it: show what would be archived)");
  cmd->add_flag("--json", o->json, "One JSON object: the plan, or the result");
  cmd->callback([&globals, &exitCode, o, cmd] {
    if (o->pst.empty() && o->server.empty()) {
      std::fprintf(stderr, "vnex: archive needs --pst FILE or --server S --account A\n%s", cmd->help().c_str());
      exitCode = 1;
      return;
    }
    exitCode = RunArchive(globals, *o);
  });
}

}  // namespace vnex::cli
