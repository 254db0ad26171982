// What a test needs from outside the project: the sample files beside the
// checkout, a peer tool. Under CI everything must be there, so a missing one
// fails the test; elsewhere it skips, so a developer without them still runs
// the rest.
#pragma once

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace vnex::testing {

inline bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace vnex::testing

// In a test body: stops the test (failed under CI, skipped elsewhere) unless cond holds.
#define VNEX_NEED(cond, what)                        \
  do {                                               \
    if (!(cond)) {                                   \
      if (::vnex::testing::UnderCi()) GTEST_FAIL() << what; \
      GTEST_SKIP() << what;                          \
    }                                                \
  } while (0)
