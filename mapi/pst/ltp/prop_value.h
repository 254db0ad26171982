// A property value as the engine hands it out: a small tagged value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace vnex::pst {

// Property types.
inline constexpr uint16_t kPtShort = 0x0002;
inline constexpr uint16_t kPtLong = 0x0003;
inline constexpr uint16_t kPtFloat = 0x0004;
inline constexpr uint16_t kPtDouble = 0x0005;
inline constexpr uint16_t kPtCurrency = 0x0006;
inline constexpr uint16_t kPtAppTime = 0x0007;
inline constexpr uint16_t kPtError = 0x000A;
inline constexpr uint16_t kPtBoolean = 0x000B;
inline constexpr uint16_t kPtObject = 0x000D;
inline constexpr uint16_t kPtI8 = 0x0014;
inline constexpr uint16_t kPtString8 = 0x001E;
inline constexpr uint16_t kPtUnicode = 0x001F;
inline constexpr uint16_t kPtSysTime = 0x0040;
inline constexpr uint16_t kPtClsid = 0x0048;
inline constexpr uint16_t kPtBinary = 0x0102;
inline constexpr uint16_t kPtMultiFlag = 0x1000;

inline constexpr uint32_t MakeTag(uint16_t id, uint16_t type) { return uint32_t{id} << 16 | type; }
inline constexpr uint16_t TagId(uint32_t tag) { return static_cast<uint16_t>(tag >> 16); }
inline constexpr uint16_t TagType(uint32_t tag) { return static_cast<uint16_t>(tag); }

// Integers (PT_SHORT, PT_LONG, PT_BOOLEAN as 0/1, PT_I8, PT_CURRENCY, PT_ERROR,
// and PT_SYSTIME as the raw FILETIME) live in `integer`; PT_FLOAT, PT_DOUBLE
// and PT_APPTIME in `real`; strings as UTF-8 and binary, PT_CLSID and
// PT_OBJECT bytes in `bytes`; multi-valued properties in `values`.
struct PropValue {
  uint16_t type = 0;
  int64_t integer = 0;
  double real = 0;
  std::string bytes;
  std::vector<PropValue> values;

  bool isMulti() const { return (type & kPtMultiFlag) != 0; }
  bool isString() const { return type == kPtUnicode || type == kPtString8; }
};

// The fixed size of a single value of type t (0 for variable-size types).
size_t FixedSize(uint16_t t);
// Whether t is a type the engine can read.
bool KnownType(uint16_t t);

// Decodes one stored value of a single-valued type from raw bytes.
Result<PropValue> DecodeValue(uint16_t type, std::string_view raw);
// Decodes a multi-valued property's stored bytes.
Result<PropValue> DecodeMulti(uint16_t type, std::string_view raw);

// UTF-16LE to UTF-8 (bad surrogates become U+FFFD).
std::string Utf16ToUtf8(std::string_view raw);
// Windows-1252 to UTF-8.
std::string AnsiToUtf8(std::string_view raw);
// UTF-8 to UTF-16LE bytes, for the builder.
std::string Utf8ToUtf16(std::string_view text);
// UTF-8 to Windows-1252, for the strings of ANSI files; a character it has
// not becomes '?'.
std::string Utf8ToAnsi(std::string_view text);

}  // namespace vnex::pst
