// The plan of `vnex archive`: the attachment records of a fresh scan set
// against the archive journal(s), what each journal entry's attachment looks
// like now, the destination file of each attachment, and the selection of
// the attachments a run archives, in the order of the work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/cli/archive_journal.h"
#include "client/cli/archive_selection.h"
#include "platform/automation/oledate.h"

namespace vnex::cli::archive {

// One attachment record of the scan.
struct Record {
  std::string uid, message, folder, filename, ext;
  int64_t size = 0;
  automation::OleDate created;
  size_t order = 0;  // position in the scan
};

// Whether `r` is the attachment that journal entry `e` acted on.
bool IsOriginal(const Record& r, const JournalEntry& e);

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
  void SetJournal(std::vector<JournalEntry> journal);
  const std::string& Source() const { return mSource; }

  Findings Find(const JournalEntry& e) const;

  // A record named like the destination of a journal entry of its message
  // that is not that entry's original: a shortcut an earlier run left.
  bool IsShortcut(const Record& r) const;

  // The entries of this source in the journals of other archive folders:
  // only to know their shortcuts.
  void AddOthers(const std::vector<JournalEntry>& entries);

  // An entry of the record's attachment whose outcome was unclear: it is
  // left alone until someone looks.
  const JournalEntry* Unresolved(const Record& r) const;

  // The destination a journal entry already owns for this attachment (an
  // attempt that did not finish), else a new one: the folder path and the
  // file name made safe, numbered where the name is taken on disk, by the
  // journal, by this run, or by another attachment of the same message.
  Result<std::string> Destination(const std::filesystem::path& dir, const Record& r);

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

// The attachments `rule` selects that are neither shortcuts of an earlier
// archive nor left unclear by an interrupted run, per message from its last
// attachment to its first.
Selection Select(Plan& plan, const ArchiveRule& rule);

}  // namespace vnex::cli::archive
