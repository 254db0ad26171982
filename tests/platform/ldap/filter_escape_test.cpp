#include "platform/ldap/filter_escape.h"

#include <cctype>
#include <optional>

#include <gtest/gtest.h>

namespace vnex::ldap {
namespace {

// What a server reads from an escaped assertion value (RFC 4515: "\" and two
// hex digits stand for one byte); nothing when the text is not a valid
// value: a reserved character left bare, or a broken escape.
std::optional<std::string> Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '*' || c == '(' || c == ')' || c == '\0') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const unsigned char h = static_cast<unsigned char>(s[i + 1]), l = static_cast<unsigned char>(s[i + 2]);
    if (!std::isxdigit(h) || !std::isxdigit(l)) return std::nullopt;
    out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

TEST(FilterEscapeTest, ValuesComeBackByteForByteAndNothingReservedStaysBare) {
  const std::string cases[] = {
      "alice",
      "o(d)d*\\x",
      std::string("a\0b", 3),
      "Jos\xC3\xA9",    // UTF-8
      "\xE2\x82\xAC",   // a three-byte sequence
      "a\xFF",          // not UTF-8
      "\xC0\xAF",       // overlong form of "/"
      "\xED\xA0\x80",   // surrogate
      "\xE2\x82",       // cut sequence
      "=<>~&|!;,",
      "*)(objectClass=*",  // an attempt to widen the filter
      "",
  };
  for (const auto& in : cases) {
    const std::string escaped = EscapeFilterValue(in);
    EXPECT_EQ(Unescape(escaped), in) << escaped;
    // Plain ASCII, so the filter is valid UTF-8 whatever the value held.
    for (char c : escaped) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << escaped;
  }
}

TEST(FilterEscapeTest, ReservedCharactersBecomeHexEscapes) {
  EXPECT_EQ(EscapeFilterValue("alice"), "alice");
  EXPECT_EQ(EscapeFilterValue("=<>~&|!;,"), "=<>~&|!;,");
  EXPECT_EQ(EscapeFilterValue("o(d)d*\\x"), "o\\28d\\29d\\2A\\5Cx");
  EXPECT_EQ(EscapeFilterValue(std::string("a\0b", 3)), "a\\00b");
  EXPECT_EQ(EscapeFilterValue("Jos\xC3\xA9"), "Jos\\C3\\A9");
  EXPECT_EQ(EscapeFilterValue(""), "");
}

TEST(FilterEscapeTest, BinaryValuesComeBackByteForByte) {
  const uint8_t sid[] = {0x01, 0x05, 0x00, 0x2A, 0x28, 0x29, 0x5C, 0xFF};
  const std::string escaped = EscapeFilterBytes(sid);
  EXPECT_EQ(Unescape(escaped), std::string(reinterpret_cast<const char*>(sid), sizeof sid)) << escaped;
}

}  // namespace
}  // namespace vnex::ldap
