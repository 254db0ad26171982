// Stored UTF-16 strings read as UTF-8: characters of every length, pairs,
// surrogates out of place, and the terminating NULs a stored string may carry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mapi/pst/ltp/prop_value.h"

namespace vnex::pst::testing {
namespace {

std::string Le(const std::vector<uint16_t>& units) {
  std::string out;
  for (uint16_t u : units) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

TEST(Utf16ToUtf8, ReadsEveryKindOfCharacterAndDropsOnlyTrailingNuls) {
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {"", ""},
      {Le({'H', 'i'}), "Hi"},
      {Le({'H', 'i', 0, 0}), "Hi"},
      {Le({'a', 0, 'b'}), std::string("a\0b", 3)},
      {Le({0, 0}), ""},
      {Le({'G', 'r', 0xFC, 0xDF, 'e'}), "Gr\xC3\xBC\xC3\x9F" "e"},
      {Le({0x20AC, 0x0800, 0x07FF, 0x0080}), "\xE2\x82\xAC\xE0\xA0\x80\xDF\xBF\xC2\x80"},
      {Le({0xD83D, 0xDE00, 'x'}), "\xF0\x9F\x98\x80x"},
      {Le({0xDBFF, 0xDFFF}), "\xF4\x8F\xBF\xBF"},
      {Le({'a', 0xD83D}), "a\xEF\xBF\xBD"},             // a first half at the end
      {Le({0xD83D, 'A'}), "\xEF\xBF\xBD" "A"},          // a first half before a plain one
      {Le({0xDE00, 0xD83D, 0xDE00}), "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // a second half alone
      {Le({0xFFFD, 0xFFFF}), "\xEF\xBF\xBD\xEF\xBF\xBF"},
      {Le({'A'}) + "B", "A"},  // an odd byte at the end is no character
      {Le({0xE9, 0, 0}), "\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf16ToUtf8(c.raw), c.want) << c.want;
  // What goes out as UTF-16 comes back the same.
  std::string mixed = "Quarterly \xE2\x82\xAC figures \xF0\x9F\x93\x88 f\xC3\xBCr Gr\xC3\xBC\xC3\x9F" "e";
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(mixed)), mixed);
}

}  // namespace
}  // namespace vnex::pst::testing
