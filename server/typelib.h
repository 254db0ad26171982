// The type library VnExchange: every class and enumeration the server offers.
#pragma once

#include "platform/automation/typeinfo.h"

namespace vnex::server {

inline constexpr int kProtocolVersion = 2;  // the highest this server speaks; 1 is served too

const automation::TypeLibrary& VnExchangeTypeLibrary();

// Fixed identifiers for the registration file, derived from the class name.
std::string ClassIdOf(const std::string& className);

}  // namespace vnex::server
