// The work of `vnex archive --apply`: the intents an interrupted run left
// are settled, then every selected attachment is archived, each one
// journaled before and after its Files.Copy call.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "client/cli/archive_journal.h"
#include "client/cli/archive_plan.h"
#include "client/cli/attachment_action.h"

namespace vnex::cli::archive {

// Creates the folders of `dir` that are missing and syncs the folder each
// new one was made in, so that the archived files' folders survive a crash.
Result<void> MakeFolders(const std::filesystem::path& dir);

struct Totals {
  size_t archived = 0, resumed = 0, failed = 0;
  double bytes = 0;
};

class Run {
 public:
  Run(bool print, const AttachmentSource& src, client::RemoteObject& files, ArchiveJournal& journal,
      Plan& plan, std::filesystem::path dir)
      : mPrint(print), mSrc(src), mFiles(files), mJournal(journal), mPlan(plan), mDir(std::move(dir)) {}

  // Settles every intent of this source that has no outcome; the
  // attachments still in their messages are archived again first.
  // Returns 0, or 1 when the server or the journal fails.
  int Resolve(std::vector<size_t>& retry);

  // Archives one attachment; 0, or 1 when the server or the journal fails
  // (the intent then stays open for the next run to settle).
  int Archive(const Record& r);

  const Totals& Sum() const { return mTotals; }
  nlohmann::ordered_json& Items() { return mItems; }

 private:
  // Whether an earlier intent of the journal named `dest`: a file there is ours.
  bool OwnedEarlier(const std::string& dest) const;
  int Fail(int64_t seq, const Record& r, const std::string& dest, const std::string& why);
  void Item(const JournalEntry& e, const char* status, const std::string& note);

  bool mPrint;  // a line for every archived attachment
  const AttachmentSource& mSrc;
  client::RemoteObject& mFiles;
  ArchiveJournal& mJournal;
  Plan& mPlan;
  std::filesystem::path mDir;
  Totals mTotals;
  std::set<std::string> mInterrupted;
  nlohmann::ordered_json mItems = nlohmann::ordered_json::array();
};

}  // namespace vnex::cli::archive
