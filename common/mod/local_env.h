// Local environment helpers of VnEx_Mod.
#pragma once

#include <cstdint>
#include <string>

namespace vnex::VnEx_Mod {

// The user name of the account that runs the server (the effective user),
// then "\" and the computer name; the user name alone when there is no
// computer name, "\" + computer name when the user name cannot be read, and
// empty when neither can. Never raises.
std::string GetUserAndComputerName();

// `value` read as an unsigned 32-bit number: 4294967295 for -1.
double UnsignedDouble(int32_t value);

}  // namespace vnex::VnEx_Mod
