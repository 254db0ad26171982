// Writers of whole local mail servers: the realistic sample of
// `vnex sample server DIR [--name NAME]`, and the large generated server of
// the benchmark. Both are deterministic: the same arguments write the same
// messages (file times aside).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "mapi/profile_store.h"
#include "platform/base/result.h"

namespace vnex::cli::tools {

inline constexpr const char* kDefaultSampleServerName = "EXCH1";

struct ServerSummary {
  std::filesystem::path root;  // absolute
  std::string address;         // "maildir:" + root
  int64_t accounts = 0, folders = 0, messages = 0, attachments = 0;
  uint64_t bytes = 0;  // total size of the message files
};

// Writes the sample server into `dir` (which must not exist or be empty):
// several mailboxes with nested folders (Contacts, Calendar and Tasks among
// them, names with non-ASCII characters and "&"), a folder of several hundred
// messages, messages of many sizes and dates, attachments of many types and
// names, and public folders with a "NON_IPM_SUBTREE" folder. Then registers
// it as `name` in the mail-server table of `store`. The name is checked
// before anything is written: a name registered for another address fails.
Result<ServerSummary> WriteSampleServer(const std::filesystem::path& dir, const std::string& name,
                                        mapi::ProfileStore& store);
// The same with the user's profile store.
Result<ServerSummary> WriteSampleServer(const std::filesystem::path& dir, const std::string& name);

// One line for the command line: what was written and where it is registered.
std::string SummaryText(const ServerSummary& summary, const std::string& name);

struct LargeServerOptions {
  int accounts = 10;
  int foldersPerAccount = 10;
  int64_t messages = 100000;
  int64_t attachments = 20000;  // one per message, on evenly spread messages
  uint32_t seed = 1;
};

// Writes a large server for measurements into `dir` (must not exist or be
// empty); it is not registered anywhere.
Result<ServerSummary> WriteLargeServer(const std::filesystem::path& dir, const LargeServerOptions& options);

}  // namespace vnex::cli::tools
