// Saving a file so that a crash never leaves half of it under its name: it is
// written to a temporary file beside the target, synced, renamed over the
// target (which it replaces), and the folder is synced so that the rename
// lasts too. Used wherever an attachment is saved to a file.
#pragma once

#include <functional>
#include <string>

#include "platform/base/result.h"

namespace vnex::mapi {

// Saves at `path` what `write` writes to the descriptor it is given (it must
// not close it). The file gets mode 0644 less the umask. On failure nothing
// is left beside the target and an existing target is as it was. Errors:
// "Cannot create <path>: <reason>" when the temporary file cannot be made,
// "Cannot write <path>: <reason>" after that (the reason from `write` when it
// failed, its description then as it gave it).
Result<void> SaveFileAtomically(const std::string& path, const std::function<Result<void>(int fd)>& write);

// Syncs the folder that holds `path`, so that a rename into it survives a crash.
Result<void> SyncDirectoryOf(const std::string& path);

}  // namespace vnex::mapi
