// The permute encoding decodes long runs many bytes at a time and short
// ones byte by byte: both must give what the format's table gives, at every
// length and position, including the tail of a run.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mapi/pst/ndb/encoding.h"

namespace vnex::pst::testing {
namespace {

TEST(PermuteEncoding, DecodesEveryLengthAndPositionAsByteByByte) {
  // Every byte value, then a run long enough for several wide steps.
  std::vector<uint8_t> plain(700);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + i / 256);
  std::vector<uint8_t> coded = plain;
  EncodeBlock(1, 0x40, coded.data(), coded.size());
  EXPECT_EQ(coded[0], 0x41) << "the format's table codes a zero byte as 0x41";
  for (size_t start : {size_t{0}, size_t{1}, size_t{63}}) {
    for (size_t n = 0; start + n <= 300; ++n) {
      std::vector<uint8_t> out(n + 1, 0xEE);
      DecodeRange(1, 0x40, start, coded.data() + start, out.data(), n);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], plain[start + i]) << "start " << start << " n " << n << " at " << i;
      ASSERT_EQ(out[n], 0xEE) << "nothing written past the end (start " << start << " n " << n << ")";
      // One byte at a time, as short lookups decode.
      for (size_t i = 0; i < n; i += 97) {
        uint8_t one = 0;
        DecodeRange(1, 0x40, start + i, coded.data() + start + i, &one, 1);
        ASSERT_EQ(one, plain[start + i]);
      }
    }
  }
  std::vector<uint8_t> whole = coded;
  DecodeBlock(1, 0x40, whole.data(), whole.size());
  EXPECT_EQ(whole, plain);
}

}  // namespace
}  // namespace vnex::pst::testing
