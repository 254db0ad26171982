// Registration: the class table and the type library, written where clients
// look for the server ($XDG_DATA_HOME/vnexchange/registration.json).
#pragma once

#include <string>

#include "platform/base/result.h"

namespace vnex::server {

std::string RegistrationPath();
// Writes the registration atomically; `serverPath` is the absolute path of
// the server executable that clients start.
Result<void> RegisterServer(const std::string& serverPath);
// Removes the registration; succeeds when there is none.
Result<void> UnregisterServer();

}  // namespace vnex::server
