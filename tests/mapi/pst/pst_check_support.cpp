#include "tests/mapi/pst/pst_check_support.h"

#include <gtest/gtest.h>

#include "mapi/pst/check/pst_check.h"

namespace vnex::pst::testing {

void ExpectChecksClean(const std::string& path, bool leaksAllowed) {
  auto r = CheckPstFile(path);
  ASSERT_TRUE(r.ok()) << r.error().description;
  auto list = [](const std::vector<Problem>& ps) {
    std::string s;
    for (const auto& p : ps) s += std::string("\n  ") + ProblemKindName(p.kind) + " " + p.location + ": " + p.description;
    return s;
  };
  EXPECT_TRUE(r->problems.empty()) << path << list(r->problems);
  if (!leaksAllowed) {
    EXPECT_TRUE(r->warnings.empty()) << path << list(r->warnings);
  }
}

}  // namespace vnex::pst::testing
