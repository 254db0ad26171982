/*
 * Does the archive work in an order that lets a later run sort out an interruption. Archive
 * chooses a destination, makes its folders, journals an intent, claims the file name, has the
 * server do the work and then journals the outcome. Resolve takes the intents without an outcome
 * and judges them by the scan and the disk. It has to run before Archive, which consults the set
 * of interrupted attachments that Resolve fills. A failure of one attachment is counted and the
 * run goes on; a journal or server failure ends the call with Report's code.
 */
#include "client/cli/archive_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/cli/archive_report.h"
#include "client/cli/server_connection.h"
#include "client/cli/value_text.h"
#include "platform/base/base_name.h"

namespace vnex::cli::archive {

namespace fs = std::filesystem;

namespace {

// Creates the folders of `sub` (relative) below the archive folder `dir`
// one at a time, each opened below the one before without following a
// symbolic link: a link planted there (to a folder outside) would have the
// archived files written where it points, so one is refused, as is
// anything that is not a folder. `dir` itself, named by the user, may be a
// link. Syncs the folder each new one was made in.
Result<void> MakeFoldersBelow(const fs::path& dir, const fs::path& sub) {
  // From here on cur is the deepest folder reached so far, and each way out of the function has to
  // close it.
  int cur = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) return MakeError("Cannot open " + dir.string() + ": " + std::strerror(errno));
  fs::path at = dir;
  for (const auto& part : sub) {
    const std::string name = part.string();
    at /= part;
    // Parts are checked one by one, so "a/../b" is refused at its second part even though it would
    // end up below the folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      ::close(cur);
      return MakeError(at.string() + " is not below the archive folder " + dir.string());
    }
    const bool made = ::mkdirat(cur, name.c_str(), 0755) == 0;
    if (!made && errno != EEXIST) {
      // Saved because close may overwrite errno before the message is built.
      int err = errno;
      ::close(cur);
      return MakeError("Cannot create " + at.string() + ": " + std::strerror(err));
    }
    int next = ::openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int err = errno;
      // The link test comes before the ENOTDIR test: opening a link with both O_NOFOLLOW and
      // O_DIRECTORY can also give ENOTDIR, and the user would then read the wrong reason.
      struct stat st {};
      const bool link = ::fstatat(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      ::close(cur);
      if (link) return MakeError(at.string() + " is a symbolic link: nothing is archived through it");
      if (err == ENOTDIR) return MakeError(at.string() + " is not a folder");
      return MakeError("Cannot open " + at.string() + ": " + std::strerror(err));
    }
    // cur is still the parent here, and the parent holds the new folder's entry, so it is synced
    // before it is closed.
    if (made) (void)::fsync(cur);
    ::close(cur);
    cur = next;
  }
  ::close(cur);
  return Ok();
}

// The error key is present only when there is an error text.
nlohmann::ordered_json ItemResult(const Record& r, const std::string& dest, const char* status,
                                   const std::string& error) {
  auto j = ItemJson(r);
  j["dest"] = dest;
  j["status"] = status;
  if (!error.empty()) j["error"] = error;
  return j;
}

}  // namespace

// Walks up to the nearest folder that exists, then creates downwards. With only /a present, /a/b/c
// collects c and then b, and the reverse pass makes b before c.
Result<void> MakeFolders(const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // The parent of the root is the root itself, so without this the walk would not end.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted, as another process may have made the folder since the walk.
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

// Sorts each open intent by what Find reports. Attachment gone, shortcut there and file complete:
// the work had finished, and it is recorded as done. Attachment there and no shortcut: nothing was
// changed in the message, so it goes to retry. Any other mix is recorded as failed, with the
// reason, and left alone.
int Run::Resolve(std::vector<size_t>& retry) {
  // Copied out first, because the loop below records outcomes in the same journal.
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
      // The old intent is closed without counting a failure, since the attachment is tried again
      // under a new intent. Its UID is remembered for the second look in Archive.
      w = mJournal.Failed(e.seq, "interrupted; the attachment was still in the message");
      mInterrupted.insert(e.uid);
      for (size_t i = 0; i < mPlan.Records().size(); ++i) {
        if (IsOriginal(mPlan.Records()[i], e)) retry.push_back(i);
      }
    } else {
      // A destSize below 0 means no size was found and reads as missing; otherwise the text
      // compares, for example "has 4096 of 10000 bytes".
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
    // One check for all three branches: with an unwritable journal no further intent is settled.
    if (!w) return Report("cannot write the journal", w.error());
  }
  return 0;
}

int Run::Archive(const Record& r) {
  auto dest = mPlan.Destination(mDir, r);
  // No intent has been written yet, so there is nothing to close in the journal, and returning 0
  // lets the run go on.
  if (!dest) {
    ++mTotals.failed;
    std::fprintf(stderr, "vnex: %s%s: %s\n", r.folder.c_str(), r.filename.c_str(), dest.error().description.c_str());
    mItems.push_back(ItemResult(r, "", "failed", dest.error().description));
    return 0;
  }
  // The folders below the archive folder are checked afresh for every
  // file: a journal's destination too must lie below it.
  const fs::path sub = fs::path(*dest).parent_path().lexically_relative(mDir);
  // The relative path is worked out from the text alone. With the archive folder /a, /a/f.pdf
  // gives "." and needs no folder, /a/x/f.pdf gives "x", and /b/f.pdf gives "../b" and is refused.
  // It is empty when one path is absolute and the other relative.
  Result<void> made = sub.empty() || *sub.begin() == ".."
                          ? Result<void>(MakeError(*dest + " is not below the archive folder " + mDir.string()))
                      : sub == "." ? Ok()
                                   : MakeFoldersBelow(mDir, sub);
  if (!made) {
    ++mTotals.failed;
    std::fprintf(stderr, "vnex: %s\n", made.error().description.c_str());
    mItems.push_back(ItemResult(r, *dest, "failed", made.error().description));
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
  // Journaled before the file or the message is touched, so a crash from here on leaves a pending
  // entry for Resolve to find.
  auto seq = mJournal.Intent(e);
  if (!seq) return Report("cannot write the journal", seq.error());
  // Claims the name: a file that appeared there since it was chosen is not ours to replace.
  const bool reused = OwnedEarlier(*dest);
  // O_EXCL makes checking and creating one step, and also fails on a symbolic link of that name.
  // An existing file is accepted only if a settled entry of the journal named it.
  int fd = ::open(dest->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (!(errno == EEXIST && reused)) {
    std::string why = "Cannot claim " + *dest + ": " + std::strerror(errno);
    return Fail(*seq, r, *dest, why);
  }
  auto outcome = CallFilesCopy(mFiles, r.uid, r.filename, *dest, FilesAction::Archive, mSrc);
  // No outcome is journaled here: the server may have finished the work or not, and the next
  // Resolve has to find out.
  if (!outcome) return Report("the server went away", outcome.error());
  if (!outcome->done && mInterrupted.count(r.uid) &&
      outcome->lastError.find("File attachment not found") != std::string::npos) {
    // The interrupted run's call may have finished on the server since the scan.
    auto look = CallFilesCopy(mFiles, r.message, BaseName(*dest), *dest, FilesAction::LookUp, mSrc);
    if (!look) return Report("the server went away", look.error());
    struct stat st {};
    // The shortcut alone is not enough: the destination must be a regular file of exactly the
    // attachment's size, so the empty file claimed above does not pass for an attachment with
    // content.
    if (look->done && ::lstat(dest->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == r.size) {
      outcome->done = true;
    }
  }
  if (!outcome->done) return Fail(*seq, r, *dest, outcome->lastError);
  // The journal comes before the totals, so nothing is reported as archived that the journal does
  // not record.
  if (auto w = mJournal.Done(*seq); !w) return Report("cannot write the journal", w.error());
  ++mTotals.archived;
  mTotals.bytes += static_cast<double>(r.size);
  mItems.push_back(ItemResult(r, *dest, "done", ""));
  if (mPrint) {
    std::printf("archived %10s  %s%s -> %s\n", HumanSize(static_cast<double>(r.size)).c_str(), r.folder.c_str(),
                r.filename.c_str(), dest->c_str());
    // Flushed per line so that progress shows at once when the output goes to a pipe or a file.
    std::fflush(stdout);
  }
  return 0;
}

// Pending entries are passed over, so the intent Archive has just written for this destination
// cannot vouch for itself.
bool Run::OwnedEarlier(const std::string& dest) const {
  for (const auto& e : mJournal.Entries()) {
    if (e.dest == dest && e.state != JournalEntry::State::Pending) return true;
  }
  return false;
}

// For failures after the intent was written: it closes that intent first, then counts and reports.
// Returning 0 keeps the run going.
int Run::Fail(int64_t seq, const Record& r, const std::string& dest, const std::string& why) {
  if (auto w = mJournal.Failed(seq, why); !w) return Report("cannot write the journal", w.error());
  ++mTotals.failed;
  mItems.push_back(ItemResult(r, dest, "failed", why));
  std::fprintf(stderr, "vnex: %s%s: %s\n", r.folder.c_str(), r.filename.c_str(), why.c_str());
  return 0;
}

// Built from the journal entry because the attachment may no longer be in the scan; it carries a
// note where ItemResult has an error.
void Run::Item(const JournalEntry& e, const char* status, const std::string& note) {
  mItems.push_back({{"uid", e.uid}, {"folder", e.folder}, {"filename", e.filename}, {"size", e.size},
                    {"dest", e.dest}, {"status", status}, {"note", note}});
}

}  // namespace vnex::cli::archive
