// The consistency check (mapi/pst/check) as a test expectation, for the
// tests that change PST files.
#pragma once

#include <string>

namespace vnex::pst::testing {

// Checks the file at path: expects no damage, and no warnings (leaked space,
// a free total that differs) unless leaksAllowed, as after a change that was
// stopped part way.
void ExpectChecksClean(const std::string& path, bool leaksAllowed = false);

}  // namespace vnex::pst::testing
