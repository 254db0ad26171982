// The per-mailbox table of `vnex scan --all-accounts`: what each mailbox
// holds (size, messages, attachments, its largest folder, its newest item),
// gathered from the NewFolder events of its scan, sorted, and printed as
// text, JSON lines or CSV.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/automation/variant.h"

namespace vnex::cli {

struct MailboxRow {
  std::string mailbox;  // the account, or "Public Folders"
  double size = 0;      // the sizes of its folders' messages
  int64_t folders = 0, messages = 0, attachments = 0;
  bool messagesCounted = false;   // the scan counted messages (not abbreviated)
  std::string largestFolder;      // below the store root, without the trailing "\"
  double largestSize = 0;         // that folder's own size
  std::optional<double> newest;   // OLE date of the newest item; none without one
  std::string error;              // why the scan failed ("" when it did not)
  double seconds = 0;             // how long its scan took
  std::string started;            // when its scan started (UTC, ISO 8601 with milliseconds)
  double loggedOnAfter = 0;       // seconds from the start to its first folder: the logon and its wait
};

// Adds one folder (the values of its NewFolder event) to `row`. The first
// folder of a scan is its store root: it gives the prefix of the folder
// names and counts nothing itself.
class MailboxTally {
 public:
  explicit MailboxTally(MailboxRow& row) : mRow(row) {}
  void AddFolder(const std::string& path, double size, int64_t attachments, int64_t messages,
                 std::optional<double> mostRecent);

 private:
  MailboxRow& mRow;
  std::string mRoot;
};

enum class MailboxSort { Size, Name, Count };
// "size", "name" or "count"; nullopt for anything else.
std::optional<MailboxSort> MailboxSortOf(const std::string& text);
// Largest first for size and count (ties by name), by name otherwise.
void SortMailboxes(std::vector<MailboxRow>& rows, MailboxSort by);

enum class TableForm { Text, Json, Csv };
// Text: aligned columns and a total line; "–" where messages were not
// counted. JSON: one object per mailbox per line, integers as integers,
// null where a figure is missing. CSV: a header and one record per mailbox
// with the same fields.
std::string FormatMailboxes(const std::vector<MailboxRow>& rows, TableForm form, const std::string& server);

}  // namespace vnex::cli
