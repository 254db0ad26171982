// One call of Files.Copy, as `vnex attachment` and `vnex archive` make it.
#pragma once

#include <cstdint>
#include <string>

#include "client/connection.h"

namespace vnex::cli {

// Where the attachment's message lives: a PST file (absolute path), else a
// mailbox (account on server), else the default logon.
struct AttachmentSource {
  std::string pstFile, account, server;
};

enum class FilesAction : int16_t { Move = 0, Copy = 1, Delete = 2, Archive = 3, LookUp = 4 };

struct CopyOutcome {
  bool done = false;
  std::string lastError;  // Files.LastError when not done
};

// Calls files.Copy(uid, filename, dest, action, account, server, PSTPath).
// Fails only when the call itself could not be made (the server is gone);
// a false result comes back as an outcome with LastError.
Result<CopyOutcome> CallFilesCopy(client::RemoteObject& files, const std::string& uid, const std::string& filename,
                                  const std::string& dest, FilesAction action, const AttachmentSource& source);

}  // namespace vnex::cli
