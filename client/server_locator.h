// Finding and starting the server: where it listens, where it is installed,
// and activation of an embedded server when none listens yet.
#pragma once

#include <string>

#include "platform/base/result.h"

namespace vnex::client {

// $XDG_RUNTIME_DIR/vnexchange/vnexchanged.sock, or
// /tmp/vnexchange-<uid>/vnexchanged.sock without a runtime folder; the same
// place the server listens on by default.
std::string DefaultSocketPath();

// $XDG_DATA_HOME/vnexchange/registration.json (else under $HOME/.local/share,
// else under the passwd entry's home), written by `vnexchanged --regserver`;
// empty when the user has no home folder.
std::string RegistrationPath();

// Returns the real path of the server executable to start: the one the
// registration names, else `vnexchanged` next to the running program (or in
// the build tree's server/ folder beside it), else the first one on PATH.
// Only a program that may be trusted is returned: the registration and the
// program belong to this user or root, and neither they nor their folders
// may be changed by another user (a sticky folder such as /tmp excepted).
// Fails when the registration or the program it names may not be trusted
// (saying why), or when there is no program that may be executed.
Result<std::string> FindServerExecutable();

// Checks the folder of `socketPath` before anything is sent there: a folder
// of this user or root that no other user may change (unless sticky). A
// missing folder passes. The server's credentials are checked on the
// connection itself (Connection::Open).
Result<void> CheckSocketFolder(const std::string& socketPath);

// Starts `server --embedding --socket socketPath` detached from the calling
// process (own session, no terminal, reaped by init). Returns once the
// program has been executed; it does not wait for the socket. Fails when the
// program cannot be executed.
Result<void> StartEmbeddedServer(const std::string& server, const std::string& socketPath);

}  // namespace vnex::client
