/*
 * Sums the folders of a mailbox scan into one row, then sorts the rows and renders them as text,
 * JSON lines or CSV. A tally writes straight into the row it was given, so that row must stay in
 * place while folders are being added. The formatter returns one string and prints nothing. JSON
 * and CSV return early with raw figures; the text form goes on to align columns, shorten sizes and
 * add totals.
 */
#include "client/cli/mailbox_table.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "client/cli/scan_report.h"
#include "client/cli/tools/directory_output.h"
#include "platform/automation/oledate.h"

namespace vnex::cli {
namespace {

// Removes one trailing backslash at most.
std::string Trimmed(std::string name) {
  if (!name.empty() && name.back() == '\\') name.pop_back();
  return name;
}

std::string DateText(const std::optional<double>& d) {
  if (!d) return "";
  return automation::OleDateToIso(automation::OleDate{*d});
}

// The sort key for "count". Messages are left out where the scan did not count them, so such a row
// is ranked by its attachments alone.
int64_t Items(const MailboxRow& r) { return r.attachments + (r.messagesCounted ? r.messages : 0); }

// Display width in code points, which is what a terminal mostly shows.
size_t Width(const std::string& s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the bit pattern 10xxxxxx and are not counted: "–" is three bytes
  // but one column.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}
// Text wider than `w` is returned whole, never cut; the subtraction is guarded because size_t
// cannot go below zero.
std::string Pad(const std::string& s, size_t w, bool right = false) {
  size_t have = Width(s);
  std::string fill(have < w ? w - have : 0, ' ');
  return right ? fill + s : s + fill;
}

}  // namespace

void MailboxTally::AddFolder(const std::string& path, double size, int64_t attachments, int64_t messages,
                             std::optional<double> mostRecent) {
  if (mRoot.empty()) {
    mRoot = path;
    return;
  }
  ++mRow.folders;
  mRow.size += size;
  mRow.attachments += attachments;
  mRow.messages += messages;
  // The empty test lets the first folder in even at size 0. After that only a strictly larger one
  // replaces it, so the earliest of equals stays.
  if (mRow.largestFolder.empty() || size > mRow.largestSize) {
    mRow.largestSize = size;
    // With the root "Store\", the path "Store\Inbox\" becomes "Inbox". A path that does not start
    // with the root is kept whole.
    mRow.largestFolder = Trimmed(path.starts_with(mRoot) ? path.substr(mRoot.size()) : path);
  }
  // Day 0 is the component's "no date" (a folder without messages).
  if (mostRecent && *mostRecent > 0 && (!mRow.newest || *mostRecent > *mRow.newest)) mRow.newest = mostRecent;
}

std::optional<MailboxSort> MailboxSortOf(const std::string& text) {
  if (text == "size") return MailboxSort::Size;
  if (text == "name") return MailboxSort::Name;
  if (text == "count") return MailboxSort::Count;
  return std::nullopt;
}

void SortMailboxes(std::vector<MailboxRow>& rows, MailboxSort by) {
  std::stable_sort(rows.begin(), rows.end(), [by](const MailboxRow& a, const MailboxRow& b) {
    // Equal keys fall through to the name. Unequal ones must be decided here, or the order would
    // not be consistent for the sort.
    if (by == MailboxSort::Size && a.size != b.size) return a.size > b.size;
    if (by == MailboxSort::Count && Items(a) != Items(b)) return Items(a) > Items(b);
    return a.mailbox < b.mailbox;
  });
}

std::string FormatMailboxes(const std::vector<MailboxRow>& rows, TableForm form, const std::string& server) {
  std::string out;
  if (form == TableForm::Json) {
    for (const MailboxRow& r : rows) {
      nlohmann::ordered_json j{{"type", "mailbox"}, {"server", server}, {"mailbox", r.mailbox}};
      j["size"] = static_cast<int64_t>(r.size);
      j["folders"] = r.folders;
      // Null, not 0, so that a reader can tell "not counted" from "no messages".
      j["messages"] = r.messagesCounted ? nlohmann::ordered_json(r.messages) : nlohmann::ordered_json();
      j["attachments"] = r.attachments;
      j["largestFolder"] = r.largestFolder.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(r.largestFolder);
      j["largestFolderSize"] = static_cast<int64_t>(r.largestSize);
      j["newest"] = r.newest ? nlohmann::ordered_json(DateText(r.newest)) : nlohmann::ordered_json();
      j["started"] = r.started.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(r.started);
      j["loggedOnAfter"] = r.loggedOnAfter;
      j["seconds"] = r.seconds;
      j["error"] = r.error.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(r.error);
      // One line per object. Bytes that are not valid UTF-8 are replaced; the default handler
      // would throw on them and lose the whole report.
      out += j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    }
    return out;
  }
  using tools::CsvField;
  if (form == TableForm::Csv) {
    out = "server,mailbox,size,folders,messages,attachments,largestFolder,largestFolderSize,newest,started,loggedOnAfter,seconds,error\n";
    for (const MailboxRow& r : rows) {
      char secs[64];
      // Two fields in one string, in the order of the last columns before `error` in the header.
      std::snprintf(secs, sizeof secs, "%.3f,%.3f", r.loggedOnAfter, r.seconds);
      out += CsvField(server) + "," + CsvField(r.mailbox) + "," + std::to_string(static_cast<int64_t>(r.size)) + "," +
             std::to_string(r.folders) + "," + (r.messagesCounted ? std::to_string(r.messages) : "") + "," +
             std::to_string(r.attachments) + "," + CsvField(r.largestFolder) + "," +
             std::to_string(static_cast<int64_t>(r.largestSize)) + "," + DateText(r.newest) + "," + r.started + "," + secs + "," +
             CsvField(r.error) + "\n";
    }
    return out;
  }
  // The length of the heading "mailbox", the least width of the column.
  size_t nameWidth = 7;
  for (const MailboxRow& r : rows) nameWidth = std::max(nameWidth, Width(r.mailbox));
  out += Pad("mailbox", nameWidth) + "  " + Pad("size", 10, true) + "  " + Pad("messages", 8, true) + "  " +
         Pad("attach.", 8, true) + "  " + Pad("newest item", 19) + "  largest folder\n";
  double all = 0;
  int64_t messages = 0, attachments = 0, failed = 0;
  bool counted = true;
  for (const MailboxRow& r : rows) {
    std::string line = Pad(r.mailbox, nameWidth) + "  ";
    // A failed mailbox shows its error in place of figures and adds nothing to the totals.
    if (!r.error.empty()) {
      out += line + "failed: " + r.error + "\n";
      ++failed;
      continue;
    }
    all += r.size;
    messages += r.messages;
    attachments += r.attachments;
    // One mailbox without a message count is enough to drop the message total, which would
    // otherwise be too low.
    counted = counted && r.messagesCounted;
    std::string newest = DateText(r.newest);
    if (newest.empty()) newest = "–";
    std::replace(newest.begin(), newest.end(), 'T', ' ');
    line += Pad(HumanSize(r.size), 10, true) + "  " + Pad(r.messagesCounted ? std::to_string(r.messages) : "–", 8, true) +
            "  " + Pad(std::to_string(r.attachments), 8, true) + "  " + Pad(newest, 19) + "  ";
    line += r.largestFolder.empty() ? "–" : r.largestFolder + " (" + HumanSize(r.largestSize) + ")";
    out += line + "\n";
  }
  // With five rows of which two failed, the line starts "3 mailboxes" and ends "; 2 failed".
  out += std::to_string(rows.size() - failed) + " mailboxes, " + HumanSize(all) + ", " +
         (counted ? std::to_string(messages) + " messages, " : std::string()) + std::to_string(attachments) +
         " attachments";
  if (failed) out += "; " + std::to_string(failed) + " failed";
  out += "\n";
  if (!counted && rows.size() > static_cast<size_t>(failed)) out += "messages are counted with --full\n";
  return out;
}

}  // namespace vnex::cli
