// Ctrl-C during a long command (a scan, an archive): the first SIGINT only
// sets a flag that the command's loops test, so that they can ask the server
// to stop (Folder.Cancel) and wait until it has; a second one ends the
// process at once.
#pragma once

#include <functional>

#include "client/connection.h"
#include "client/remote_object.h"

namespace vnex::cli {

// Installs the handler of SIGINT (without SA_RESTART, so a blocked read
// returns and the loop around it sees the flag). Idempotent.
void CatchInterrupt();

// Whether SIGINT arrived since CatchInterrupt.
bool Interrupted();

// From now on, a Ctrl-C while `conn` waits for the server calls Cancel on
// `folder` (once); the scan then ends as the server stops it, and the
// command exits with kExitInterrupted (exit_codes.h) after it has.
// `tick`, when given, runs at every wait as well (a progress line).
void CancelOnInterrupt(client::Connection& conn, const client::RemoteRef& folder, std::function<void()> tick = {});

}  // namespace vnex::cli
