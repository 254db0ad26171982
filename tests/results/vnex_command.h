// Test support: vnex (VNEX_PATH, defined by the test program) run with
// --no-start, so that the test's own server answers or nothing does.
#pragma once

#include <string>
#include <vector>

#include "tests/client/server_process.h"

namespace vnex::results::testing {

struct Outcome {
  int rc = -1;
  std::string out, err;
};

inline Outcome Vnex(std::vector<std::string> args) {
  args.insert(args.begin(), {VNEX_PATH, "--no-start"});
  Outcome o;
  o.rc = client::testing::RunCommand(args, &o.out, &o.err);
  return o;
}

}  // namespace vnex::results::testing
