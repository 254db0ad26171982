// What a scan's walk leaves out of a store, read in this process through the
// session library: the messages kept in the root folder itself (the walk
// reports only the folders below it), and the folders it skips by name
// ("Contacts", "Calendar", "Tasks", with everything below them, and what lies
// below a "NON_IPM_SUBTREE"). With these a report's totals add up to the
// store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace vnex::mapi {
class Store;
}

namespace vnex::cli {

struct OutsideWalk {
  std::string rootName;  // the store's root folder
  int64_t rootMessages = 0, rootAttachments = 0;
  double rootSize = 0;  // message sizes
  int64_t skippedFolders = 0, skippedMessages = 0;
  double skippedSize = 0;
  std::vector<std::string> skippedNames;  // the skipped folders' own names, in walk order, once each
};

// What the walk leaves out of `store`.
Result<OutsideWalk> ReadOutside(mapi::Store& store);
// The same for the PST file at `path`.
Result<OutsideWalk> ReadOutsidePst(const std::string& path);
// The same summed over the stores a mailbox scan of `account` on `server`
// reports for `scope` (0 mailboxes, 1 public folders, 32 both).
Result<OutsideWalk> ReadOutsideMailbox(const std::string& account, const std::string& server, int32_t scope);

}  // namespace vnex::cli
