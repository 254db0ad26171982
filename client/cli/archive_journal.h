// The journal of `vnex archive --apply` and the names it gives archived files.
//
// The journal is DIR/.vnex-archive-journal: one JSON object per line,
// appended and synced before the run goes on, so that a run killed at any
// point leaves a record of every action it may have started. An "intent"
// line is written (and synced) before an attachment is archived, a "done" or
// "failed" line with the same sequence number after it. An intent without an
// outcome is an action that may or may not have happened; the next run finds
// out which before it does anything else.
//
// A run holds an exclusive lock on the journal for as long as it is open, so
// two runs never share one archive folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace vnex::cli {

inline constexpr const char* kJournalName = ".vnex-archive-journal";

struct JournalEntry {
  enum class State { Pending, Done, Failed };
  int64_t seq = 0;
  std::string source;   // what was scanned: "pst:/abs/file.pst" or "server:S/account:A"
  std::string uid;      // the record's UID, "<message id>-<attachment key>"
  std::string message;  // the message id (the UID up to its first '-')
  std::string filename, folder;
  std::string dest;     // absolute path of the archived file
  int64_t size = 0;     // bytes the attachment had (its file must have as many)
  State state = State::Pending;
  std::string error;    // why it failed, or how an interrupted one was resolved
};

class ArchiveJournal {
 public:
  // Opens DIR's journal for a run: creates it when absent, takes the lock
  // (failing at once when another run holds it) and reads it. A last line
  // without its newline is a write that was cut short: it is dropped (its
  // action never started, or its outcome is found again). Any other line
  // that cannot be read fails the open and leaves the file as it is. A
  // journal that is a symbolic link, not a regular file, or another user's
  // is refused (never followed, written or truncated).
  static Result<std::unique_ptr<ArchiveJournal>> Open(const std::filesystem::path& dir);
  // Reads DIR's journal without locking or changing it (for a dry run); no
  // journal reads as empty; one that Open() would refuse is an error.
  static Result<std::vector<JournalEntry>> Read(const std::filesystem::path& dir);

  ~ArchiveJournal();
  ArchiveJournal(const ArchiveJournal&) = delete;
  ArchiveJournal& operator=(const ArchiveJournal&) = delete;

  const std::vector<JournalEntry>& Entries() const { return mEntries; }
  const std::filesystem::path& Path() const { return mPath; }

  // Appends the intent for `e` (its seq is assigned) and syncs it; returns
  // the sequence number.
  Result<int64_t> Intent(JournalEntry e);
  // Appends the outcome of intent `seq` and syncs it.
  Result<void> Done(int64_t seq, const std::string& note = {});
  Result<void> Failed(int64_t seq, const std::string& error);

 private:
  ArchiveJournal() = default;
  Result<void> Append(const std::string& line);
  JournalEntry* Find(int64_t seq);

  std::filesystem::path mPath;
  int mFd = -1;
  int64_t mNextSeq = 1;
  std::vector<JournalEntry> mEntries;
};

// The archive folders this user's runs have used, so that a run into one
// folder still knows the shortcuts that runs into the others left:
// $XDG_DATA_HOME/vnexchange/archive-folders (else ~/.local/share/...), one
// absolute path a line. Remember adds `dir` when it is not listed.
std::filesystem::path ArchiveFolderListPath();
std::vector<std::filesystem::path> KnownArchiveFolders();
Result<void> RememberArchiveFolder(const std::filesystem::path& dir);

// Parses journal text; `dropPartialTail` drops a last line that lacks its
// newline (else it is an error). `validLength` is set to the length of the
// text up to the end of its last complete line.
Result<std::vector<JournalEntry>> ParseJournal(const std::string& text, bool dropPartialTail, size_t* validLength);

// One path component made safe to create under the archive folder: no "/",
// no NUL or control character, none of \ : * ? " < > |, no leading "." or
// "-" (so neither "." nor ".." nor a hidden or option-like name), no
// trailing space or dot, valid UTF-8 (other bytes become "_"), at most
// `maxBytes` bytes; never empty.
std::string SafeComponent(const std::string& text, size_t maxBytes = 200);

// The folders under the archive folder for a scan's folder path
// ("ex:\\S1\Mailboxes\ann\Inbox\" gives S1/Mailboxes/ann/Inbox, "a.pst\Inbox\"
// gives a.pst/Inbox): the path split at "\", empty parts and a leading
// "ex:" left out, every part made safe.
std::filesystem::path SafeFolderPath(const std::string& scanPath);

// `name` with " (n)" before its extension for n >= 2 ("a.pdf", "a (2).pdf").
std::string NumberedName(const std::string& name, int n);

}  // namespace vnex::cli
