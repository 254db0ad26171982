/*
 * Checks the text made from a byte key, and the empty text for a value that is not bytes.
 */
#include "common/attachment_key.h"

#include <gtest/gtest.h>

namespace vnex {
namespace {

TEST(AttachmentKeyTest, EachByteButTheLastInUpperCaseHexWithoutLeadingZeros) {
  struct Case {
    automation::Bytes key;
    const char* text;
  };
  // First case: 0A gives A, 00 gives 0, FF and 10 follow, C3 is dropped.
  const Case cases[] = {
      {{0x0A, 0x00, 0xFF, 0x10, 0xC3}, "A0FF10"},
      {{0x7F}, ""},
      {{}, ""},
      {{0x01, 0x23, 0xAB, 0xF0, 0x00}, "123ABF0"},
  };
  for (const auto& c : cases) EXPECT_EQ(AttachmentKey(automation::Variant(c.key)), c.text);
  EXPECT_EQ(AttachmentKey(automation::Variant("0A00")), "");  // not bytes
}

}  // namespace
}  // namespace vnex
