#include "client/cli/archive_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/base_name.h"

namespace vnex::cli::archive {

namespace fs = std::filesystem;

bool IsOriginal(const Record& r, const JournalEntry& e) {
  return r.uid == e.uid && r.filename == e.filename && r.size == e.size;
}

void Plan::SetJournal(std::vector<JournalEntry> journal) {
  mJournal = std::move(journal);
  mJournalByMessage.clear();
  for (size_t i = 0; i < mJournal.size(); ++i) {
    mOwned.insert(mJournal[i].dest);
    if (mJournal[i].source == mSource) mJournalByMessage[mJournal[i].message].push_back(i);
  }
}

Findings Plan::Find(const JournalEntry& e) const {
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

bool Plan::IsShortcut(const Record& r) const {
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

void Plan::AddOthers(const std::vector<JournalEntry>& entries) {
  for (const auto& e : entries) {
    if (e.source == mSource) mOthers[e.message].push_back(e);
  }
}

const JournalEntry* Plan::Unresolved(const Record& r) const {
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

Result<std::string> Plan::Destination(const fs::path& dir, const Record& r) {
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

Selection Select(Plan& plan, const ArchiveRule& rule) {
  Selection s;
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

}  // namespace vnex::cli::archive
