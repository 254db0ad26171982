// Variant: the value type of the automation interface.
//
// Strings are UTF-8; where a rule counts characters it counts code points.
// Booleans are true/false here and -1/0 where they turn into numbers.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/automation/currency.h"
#include "platform/automation/object.h"
#include "platform/automation/oledate.h"
#include "platform/base/result.h"

namespace vnex::automation {

// Variant types, numbered as automation numbers them where it has a number.
enum class VT : uint16_t {
  Empty = 0,
  Null = 1,
  I2 = 2,
  I4 = 3,
  R8 = 5,
  Cy = 6,
  Date = 7,
  Str = 8,
  Object = 9,
  Bool = 11,
  Variant = 12,    // "any": a parameter or property that takes every type
  Missing = 10,    // an omitted optional argument (VT_ERROR/PARAMNOTFOUND)
  Bytes = 0x2011,  // array of bytes
  Array = 0x200C,  // array of variants
};

const char* VTName(VT vt);

struct NullValue {
  friend bool operator==(NullValue, NullValue) { return true; }
};
struct MissingValue {
  friend bool operator==(MissingValue, MissingValue) { return true; }
};
using Bytes = std::vector<uint8_t>;

class Variant {
 public:
  Variant() = default;  // Empty
  Variant(NullValue v) : mV(v) {}                        // NOLINT
  Variant(MissingValue v) : mV(v) {}                     // NOLINT
  Variant(bool v) : mV(v) {}                             // NOLINT
  Variant(int16_t v) : mV(v) {}                          // NOLINT
  Variant(int32_t v) : mV(v) {}                          // NOLINT
  Variant(double v) : mV(v) {}                           // NOLINT
  Variant(Currency v) : mV(v) {}                         // NOLINT
  Variant(OleDate v) : mV(v) {}                          // NOLINT
  Variant(std::string v) : mV(std::move(v)) {}           // NOLINT
  Variant(const char* v) : mV(std::string(v)) {}         // NOLINT
  Variant(ObjectRef v) : mV(std::move(v)) {}             // NOLINT
  template <class T>
  Variant(const Ref<T>& v) : mV(ObjectRef(v)) {}         // NOLINT
  Variant(Bytes v) : mV(std::move(v)) {}                 // NOLINT
  Variant(std::vector<Variant> v) : mV(std::move(v)) {}  // NOLINT

  static Variant Null() { return Variant(NullValue{}); }
  static Variant Missing() { return Variant(MissingValue{}); }
  // An object-typed variant holding no object ("Nothing").
  static Variant Nothing() { return Variant(ObjectRef()); }

  VT type() const;
  bool IsEmpty() const { return mV.index() == 0; }
  bool IsMissing() const { return type() == VT::Missing; }

  // Direct access; requires type() to match.
  bool AsBool() const { return std::get<bool>(mV); }
  int16_t AsI2() const { return std::get<int16_t>(mV); }
  int32_t AsI4() const { return std::get<int32_t>(mV); }
  double AsR8() const { return std::get<double>(mV); }
  Currency AsCy() const { return std::get<Currency>(mV); }
  OleDate AsDate() const { return std::get<OleDate>(mV); }
  const std::string& AsStr() const { return std::get<std::string>(mV); }
  const ObjectRef& AsObject() const { return std::get<ObjectRef>(mV); }
  const Bytes& AsBytes() const { return std::get<Bytes>(mV); }
  const std::vector<Variant>& AsArray() const { return std::get<std::vector<Variant>>(mV); }

  // Coercion as VariantChangeType does it: numbers round half to even,
  // out-of-range values give "Overflow", impossible ones "Type mismatch".
  Result<Variant> ChangeType(VT to) const;
  Result<bool> ToBool() const;
  Result<int16_t> ToI2() const;
  Result<int32_t> ToI4() const;
  Result<double> ToR8() const;
  Result<Currency> ToCy() const;
  Result<OleDate> ToDate() const;
  Result<std::string> ToStr() const;
  Result<ObjectRef> ToObject() const;
  Result<Bytes> ToBytes() const;

  friend bool operator==(const Variant& a, const Variant& b);

 private:
  std::variant<std::monostate, NullValue, bool, int16_t, int32_t, double, Currency, OleDate,
               std::string, ObjectRef, Bytes, std::vector<Variant>, MissingValue>
      mV;
};

// Automation error numbers used by coercion and dispatch.
inline constexpr int32_t kDispEMemberNotFound = static_cast<int32_t>(0x80020003u);
inline constexpr int32_t kDispETypeMismatch = static_cast<int32_t>(0x80020005u);
inline constexpr int32_t kDispEUnknownName = static_cast<int32_t>(0x80020006u);
inline constexpr int32_t kDispEOverflow = static_cast<int32_t>(0x8002000Au);
inline constexpr int32_t kDispEBadParamCount = static_cast<int32_t>(0x8002000Eu);
inline constexpr int32_t kDispEParamNotOptional = static_cast<int32_t>(0x8002000Fu);

Error TypeMismatch();
Error Overflow();
// A call on an object that is not there ("object variable not set").
Error ObjectNotSet(std::string source);

}  // namespace vnex::automation
