// Who runs the process and on which computer, as GetUserNameW and
// GetComputerNameW would say it.
#pragma once

#include <string>

#include "platform/base/result.h"

namespace vnex::os {

// The login name of the effective user (from passwd). Fails when the effective
// uid has no passwd entry.
Result<std::string> UserName();

// The computer name: the short host name (up to the first "."), upper case,
// at most 15 characters. Fails when the host name cannot be read or is empty.
Result<std::string> ComputerName();

}  // namespace vnex::os
