// Ctrl-C during a long command (a scan, an archive): the first SIGINT only
// sets a flag that the command's loops test, so that they can ask the server
// to stop (Folder.Cancel) and wait until it has; a second one ends the
// process at once.
#pragma once

#include <functional>

namespace vnex::cli {

// Installs the handler of SIGINT (without SA_RESTART, so a blocked read
// returns and the loop around it sees the flag). Idempotent.
void CatchInterrupt();

// Whether SIGINT arrived since CatchInterrupt.
bool Interrupted();

// Calls `cancel` once, the first time it is called after an interrupt:
// the hook the client connection runs while a call waits for its reply.
// Returns whether an interrupt arrived.
bool CancelOnInterrupt(bool& cancelled, const std::function<void()>& cancel);

}  // namespace vnex::cli
