// The message files of one Maildir folder (its cur/ and new/), in the order
// Dovecot gives them: by the UIDs of dovecot-uidlist, then the files it does
// not list yet by name (names begin with the delivery time).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace vnex::mapi::maildir {

struct MessageFile {
  std::string base;      // identity of the message
  std::string fileName;  // the current name, with its flags
  bool inCur = false;    // cur/ (else new/)
  bool regular = false;  // the listing said a regular file (not every file system says)
};

// Lists the folder directory `dir`. Fails when the directory no longer
// exists or cur/ or new/ cannot be read; a folder without cur/ and new/ is
// empty.
Result<std::vector<MessageFile>> ListMessageFiles(const std::filesystem::path& dir);

// Finds the current file of the message `base` in `dir` (its flags, and its
// size fields, may have changed since it was listed; see MessageIdentity);
// an error when it is gone.
Result<MessageFile> FindMessageFile(const std::filesystem::path& dir, const std::string& base);

}  // namespace vnex::mapi::maildir
