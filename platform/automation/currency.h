// Currency: a 64-bit signed fixed-point number with four decimal places, as
// automation carries sizes, counters and folder numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace vnex::automation {

struct Currency {
  int64_t scaled = 0;  // value * 10000

  static constexpr int64_t kScale = 10000;

  // Rounds half to even at the fourth decimal place. Fails when the value is
  // not finite or lies outside the range of Currency.
  static Result<Currency> FromDouble(double value);
  static constexpr Currency FromInt(int64_t whole) { return Currency{whole * kScale}; }
  // Parses an optional sign, digits and up to four decimals ("123.45").
  static Result<Currency> Parse(std::string_view text);

  double ToDouble() const { return static_cast<double>(scaled) / kScale; }
  // Rounds half to even to a whole number; fails outside the range of int32.
  Result<int32_t> ToInt32() const;
  // Shortest exact decimal text: "12", "-0.5", "3.1416".
  std::string ToString() const;

  friend constexpr bool operator==(Currency, Currency) = default;
  friend constexpr auto operator<=>(Currency, Currency) = default;
  Currency& operator+=(Currency o) { scaled += o.scaled; return *this; }
  friend Currency operator+(Currency a, Currency b) { return Currency{a.scaled + b.scaled}; }
};

}  // namespace vnex::automation
