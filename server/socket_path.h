// Where the server listens: a per-user folder that only the user can enter.
#pragma once

#include <string>

#include "platform/base/result.h"

namespace vnex::server {

// $XDG_RUNTIME_DIR/vnexchange/vnexchanged.sock, or
// /tmp/vnexchange-<uid>/vnexchanged.sock when there is no runtime folder.
std::string DefaultSocketPath();

// Makes the socket's folder (mode 0700) when missing and checks that it is a
// real folder of the current user. An existing folder keeps its mode; one
// that other users may change is refused unless it is sticky (as /tmp is).
// The socket itself is 0600 and every connection's credentials are checked.
Result<void> PrepareSocketFolder(const std::string& socketPath);

}  // namespace vnex::server
