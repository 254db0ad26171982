#include "platform/os/text_case.h"

#include <gtest/gtest.h>

namespace vnex::os {
namespace {

TEST(TextCaseTest, LowerCaseUsesFullUnicodeMappings) {
  struct Case {
    const char* in;
    const char* lower;
  };
  const Case cases[] = {
      {"ABC\\Inbox\\", "abc\\inbox\\"},
      {"\xC3\x84RGER", "\xC3\xA4rger"},                  // Ä -> ä
      {"\xC4\xB0", "i\xCC\x87"},                           // İ -> i + combining dot (full mapping)
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
      {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8"},               // ПРИ
      {"A\xFF" "B", "a\xFF" "b"},                          // invalid byte kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLowerCase(c.in), c.lower) << c.in;
}

TEST(TextCaseTest, FoldCaseMakesCaseVariantsEqual) {
  EXPECT_EQ(FoldCase("S-1-0xABCDEF"), FoldCase("s-1-0xabcdef"));
  EXPECT_EQ(FoldCase("STRASSE"), FoldCase("stra\xC3\x9F" "e"));  // ß folds to ss
  EXPECT_NE(FoldCase("alice"), FoldCase("alicf"));
}

TEST(TextCaseTest, AsciiMapsAsIcuMapsIt) {
  // Text with a byte beyond ASCII goes through ICU whole; ASCII alone does
  // not. Both must give every ASCII character the same mapping.
  std::string ascii;
  for (int c = 0; c < 0x80; ++c) ascii += static_cast<char>(c);
  const std::string wide = "\xC3\x84";  // Ä
  EXPECT_EQ(ToLowerCase(ascii + wide), ToLowerCase(ascii) + ToLowerCase(wide));
  EXPECT_EQ(FoldCase(ascii + wide), FoldCase(ascii) + FoldCase(wide));
  EXPECT_EQ(FoldCase("S-1-22-1-1000 Inbox"), "s-1-22-1-1000 inbox");
}

}  // namespace
}  // namespace vnex::os
