#include <gtest/gtest.h>

#include <string>

#include "platform/base/ascii.h"
#include "platform/base/base_name.h"

namespace vnex {
namespace {

// Only A-Z and a-z fold; UTF-8 bytes and other characters stay as they are,
// so a folded key never turns into a different non-ASCII text.
TEST(AsciiCase, FoldsLettersOnly) {
  struct Case {
    std::string in, lower, upper;
  };
  const Case cases[] = {
      {"AdsDSOObject", "adsdsoobject", "ADSDSOOBJECT"},
      {"Gr\xC3\x9C\xC3\x9F" "e.PDF", "gr\xC3\x9C\xC3\x9F" "e.pdf", "GR\xC3\x9C\xC3\x9F" "E.PDF"},
      {"@[`{", "@[`{", "@[`{"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AsciiLower(c.in), c.lower) << c.in;
    EXPECT_EQ(AsciiUpper(c.in), c.upper) << c.in;
  }
}

TEST(AsciiCase, ComparesWithoutCase) {
  EXPECT_TRUE(AsciiEqualsNoCase("distinguishedName", "DISTINGUISHEDNAME"));
  EXPECT_FALSE(AsciiEqualsNoCase("a.pst", "a.pst "));
  EXPECT_FALSE(AsciiEqualsNoCase("\xC3\xA4", "\xC3\x84"));  // ä and Ä are not ASCII
  EXPECT_TRUE(AsciiStartsWithNoCase("ldap://host", "LDAP:"));
  EXPECT_FALSE(AsciiStartsWithNoCase("GC", "GC:"));
}

TEST(BaseName, TakesThePartAfterEitherSlash) {
  EXPECT_EQ(BaseName("C:\\Users\\ann\\report.pdf"), "report.pdf");
  EXPECT_EQ(BaseName("/srv/archive/a (2).pdf"), "a (2).pdf");
  EXPECT_EQ(BaseName("mixed/dir\\name.txt"), "name.txt");
  EXPECT_EQ(BaseName("plain"), "plain");
  EXPECT_EQ(BaseName("ends/"), "");
}

}  // namespace
}  // namespace vnex
