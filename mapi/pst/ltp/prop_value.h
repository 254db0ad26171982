// A property value as the engine hands it out: a small tagged value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/property_tags.h"
#include "platform/base/result.h"

namespace vnex::pst {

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

  bool isMulti() const { return (type & tags::MV_FLAG) != 0; }
  bool isString() const { return type == tags::PT_UNICODE || type == tags::PT_STRING8; }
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
