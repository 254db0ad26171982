// Test main for the programs that need the private slapd; VNEX_SLAPD_FIXTURE
// (set by the program's CMake rule) names the entries it serves.
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/platform/ldap/slapd_server.h"

int main(int argc, char** argv) {
  // Keep the machine's and the user's ldap.conf out of the tests.
  setenv("LDAPNOINIT", "1", 1);
  vnex::testing::UseSlapdFixture(VNEX_SLAPD_FIXTURE);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new vnex::testing::SlapdEnvironment());
  return RUN_ALL_TESTS();
}
