// Shared pieces of the PST engine tests: a full walk of a store with our
// reader, the same view as Debian's pffexport reports it (from its log, run
// at test time), and builder fixtures.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "mapi/pst/builder/pst_builder.h"
#include "mapi/pst/messaging/pst_file.h"

namespace vnex::pst::testing {

struct WalkedFolder {
  Nid nid = 0;
  Nid parent = 0;
  std::string name;
  uint32_t contentCount = 0;
};

struct WalkedMessage {
  Nid nid = 0;
  Nid folder = 0;
  std::string subject;
  uint32_t attachments = 0;
};

// Everything below the root folder, as our reader sees it.
struct StoreView {
  std::vector<WalkedFolder> folders;
  std::vector<WalkedMessage> messages;
  uint64_t attachments = 0;       // at any depth, embedded messages included
  uint64_t embeddedMessages = 0;  // messages held by attachments
  uint64_t attachmentBytes = 0;   // streamed data bytes
  std::vector<std::string> errors;  // one per part that could not be read
};

// Walks folders, contents tables, every message's attachments and their data.
StoreView Walk(PstFile& file);

// What pffexport reports for a file.
struct OracleView {
  bool opened = false;
  std::map<Nid, std::string> folders;  // every folder below the root, by node id
  std::set<Nid> items;                 // items it exported from folders
  uint64_t skippedItems = 0;           // items of kinds it does not export
  uint64_t embeddedItems = 0;          // items it exported from attachments
  uint64_t attachments = 0;            // attachments saved, at any depth
  std::string output;                  // its messages, for failures
};

// Runs pffexport on path into a scratch directory and parses its log.
OracleView RunPffexport(const std::string& path);
// One item pffexport exported from a folder, by its node id.
struct ExportedItem {
  std::string body;                        // its Message.txt
  std::multiset<std::string> attachments;  // names of the attachments it saved
  int unexported = 0;                      // attachments it listed but could not save
};
// Runs pffexport on path and reads what it exported for each item; opened
// tells whether it ran to the end. Its log does not say whose an attachment
// is: those listed after an embedded message are counted for neither.
std::map<Nid, ExportedItem> RunPffexportItems(const std::string& path, bool& opened, std::string* output = nullptr);
// Checks, as test expectations, that our reader walks path without errors
// and that pffexport opens it and exports the same messages, each with as
// many attachments (saved, or only listed, as it does with references).
void ExpectPffexportAgrees(const std::string& path);
// Runs lspst on path; returns how many "Email" lines it printed (-1: failed).
int LspstEmailCount(const std::string& path);
// Runs readpst (one process: -j 0) on path into a scratch directory; returns the number of
// messages it wrote as .eml/.msg files in -S (separate) mode (-1: failed).
int ReadpstMessageCount(const std::string& path);

// A scratch directory removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return mPath; }

 private:
  std::string mPath;
};

std::string ReadFileBytes(const std::string& path);
// Runs argv with stdout and stderr to outFile; returns the exit status (127
// when it cannot be started).
int RunTool(const std::vector<std::string>& argv, const std::string& outFile);
bool ToolAvailable(const char* name);

// A test name for a sample file: its name before the first dot, with every
// character that is not a letter or a digit made "_".
std::string SampleTestName(const std::string& file);

// A FILETIME of a fixed day plus seconds.
uint64_t Filetime(uint32_t seconds);

}  // namespace vnex::pst::testing
