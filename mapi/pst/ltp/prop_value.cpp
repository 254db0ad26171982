#include "mapi/pst/ltp/prop_value.h"

#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <climits>
#include <cstring>
#include <memory>

#include "platform/base/utf8.h"

namespace vnex::pst {
namespace {

// Windows-1252 through ICU, one converter per thread (a converter is not
// shared between threads). ICU reads the five bytes the code page leaves
// undefined as the C1 controls of the same value, as Windows does: every
// byte reads as a character and is written back as itself, so a text of
// another code page survives a change.
struct ConverterClose {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Every character the code page has not becomes '?', the invisible ones
// (which ICU's own substitution leaves out) and those beyond the first plane
// (one '?' each) included.
void QuestionMark(const void*, UConverterFromUnicodeArgs* args, const UChar*, int32_t, UChar32,
                  UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // open, close, reset, clone
  *err = U_ZERO_ERROR;
  ucnv_cbFromUWriteBytes(args, "?", 1, 0, err);
}

UConverter* Cp1252() {
  thread_local std::unique_ptr<UConverter, ConverterClose> c = [] {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterClose> conv(ucnv_open("windows-1252", &err));
    if (U_FAILURE(err)) conv.reset();
    if (conv) ucnv_setFromUCallBack(conv.get(), QuestionMark, nullptr, nullptr, nullptr, &err);
    return conv;
  }();
  return c.get();
}

template <class T>
T Get(std::string_view raw, size_t at) {
  T v;
  std::memcpy(&v, raw.data() + at, sizeof(T));
  return v;
}

}  // namespace

std::string Utf16ToUtf8(std::string_view raw) {
  // Written in place: a unit gives one byte when all are ASCII (most
  // strings), else at most three (a pair of them four).
  size_t n = raw.size() / 2;
  bool ascii = true;
  for (size_t i = 0; i < n && ascii; ++i) ascii = Get<uint16_t>(raw, i * 2) < 0x80;
  std::string out(ascii ? n : n * 3, '\0');
  char* o = out.data();
  size_t w = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = Get<uint16_t>(raw, i * 2);
    if (u < 0x80) {
      o[w++] = static_cast<char>(u);
      continue;
    }
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
      uint32_t lo = Get<uint16_t>(raw, i * 2 + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        o[w++] = static_cast<char>(0xF0 | (cp >> 18));
        o[w++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        o[w++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        o[w++] = static_cast<char>(0x80 | (cp & 0x3F));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    if (u < 0x800) {
      o[w++] = static_cast<char>(0xC0 | (u >> 6));
    } else {
      o[w++] = static_cast<char>(0xE0 | (u >> 12));
      o[w++] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    }
    o[w++] = static_cast<char>(0x80 | (u & 0x3F));
  }
  // Stored strings may carry a terminating NUL; the value does not.
  while (w > 0 && o[w - 1] == '\0') --w;
  out.resize(w);
  return out;
}

std::string AnsiToUtf8(std::string_view raw) {
  UConverter* c = Cp1252();
  if (!c || raw.size() > static_cast<size_t>(INT32_MAX / 4)) return std::string();
  // One UTF-16 unit per byte, at most three UTF-8 bytes per unit.
  std::u16string utf16(raw.size(), u'\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(c, utf16.data(), static_cast<int32_t>(utf16.size()), raw.data(),
                            static_cast<int32_t>(raw.size()), &err);
  if (err == U_STRING_NOT_TERMINATED_WARNING) err = U_ZERO_ERROR;
  if (U_FAILURE(err)) return std::string();
  std::string out(static_cast<size_t>(n) * 3, '\0');
  int32_t len = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len, utf16.data(), n, &err);
  if (U_FAILURE(err)) return std::string();
  out.resize(static_cast<size_t>(len));
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

std::string Utf8ToAnsi(std::string_view s) {
  UConverter* c = Cp1252();
  std::string utf16 = Utf8ToUtf16(s);
  if (!c || utf16.size() > static_cast<size_t>(INT32_MAX / 2)) return std::string();
  std::u16string units(utf16.size() / 2, u'\0');
  std::memcpy(units.data(), utf16.data(), units.size() * 2);
  // One byte per unit at most (a pair gives one '?').
  std::string out(units.size(), '\0');
  UErrorCode err = U_ZERO_ERROR;
  ucnv_resetFromUnicode(c);
  int32_t n = ucnv_fromUChars(c, out.data(), static_cast<int32_t>(out.size()), units.data(),
                              static_cast<int32_t>(units.size()), &err);
  if (err == U_STRING_NOT_TERMINATED_WARNING) err = U_ZERO_ERROR;
  if (U_FAILURE(err)) return std::string();
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Utf8ToUtf16(std::string_view s) {
  std::string out;
  auto put = [&](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) cp = c;
    else if ((c >> 5) == 6 && i + 1 < s.size()) cp = (c & 0x1F) << 6 | (s[i + 1] & 0x3F), len = 2;
    else if ((c >> 4) == 14 && i + 2 < s.size())
      cp = (c & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F), len = 3;
    else if ((c >> 3) == 30 && i + 3 < s.size())
      cp = (c & 0x07) << 18 | (s[i + 1] & 0x3F) << 12 | (s[i + 2] & 0x3F) << 6 | (s[i + 3] & 0x3F), len = 4;
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

size_t FixedSize(uint16_t t) {
  switch (t) {
    case tags::PT_SHORT: return 2;
    case tags::PT_LONG: case tags::PT_FLOAT: case tags::PT_ERROR: return 4;
    case tags::PT_BOOLEAN: return 1;
    case tags::PT_DOUBLE: case tags::PT_CURRENCY: case tags::PT_APPTIME: case tags::PT_I8: case tags::PT_SYSTIME: return 8;
    case tags::PT_CLSID: return 16;
    default: return 0;
  }
}

bool KnownType(uint16_t t) {
  uint16_t base = t & ~tags::MV_FLAG;
  if (FixedSize(base) != 0) return !(t & tags::MV_FLAG) || (base != tags::PT_BOOLEAN && base != tags::PT_ERROR);
  bool variable = base == tags::PT_STRING8 || base == tags::PT_UNICODE || base == tags::PT_BINARY;
  return variable || (base == tags::PT_OBJECT && !(t & tags::MV_FLAG)) || t == 0x00FB || t == 0x00FD;
}

Result<PropValue> DecodeValue(uint16_t type, std::string_view raw) {
  PropValue v;
  v.type = type;
  size_t fixed = FixedSize(type);
  if (fixed != 0 && type != tags::PT_CLSID) {
    // Booleans may be stored in one byte (tables) or more (contexts).
    if (raw.size() < fixed) return MakeError(fmt::format("PST: a value of type {:#x} is too short", type));
    switch (type) {
      case tags::PT_SHORT: v.integer = Get<int16_t>(raw, 0); break;
      case tags::PT_LONG: case tags::PT_ERROR: v.integer = Get<int32_t>(raw, 0); break;
      case tags::PT_BOOLEAN: v.integer = raw[0] != 0; break;
      case tags::PT_FLOAT: v.real = Get<float>(raw, 0); break;
      case tags::PT_DOUBLE: case tags::PT_APPTIME: v.real = Get<double>(raw, 0); break;
      default: v.integer = Get<int64_t>(raw, 0); break;
    }
    return v;
  }
  if (type == tags::PT_UNICODE) v.bytes = Utf16ToUtf8(raw);
  else if (type == tags::PT_STRING8) v.bytes = AnsiToUtf8(raw);
  else v.bytes.assign(raw);
  return v;
}

Result<PropValue> DecodeMulti(uint16_t type, std::string_view raw) {
  PropValue v;
  v.type = type;
  uint16_t base = type & ~tags::MV_FLAG;
  size_t fixed = FixedSize(base);
  if (fixed != 0) {
    if (raw.size() % fixed != 0)
      return MakeError(fmt::format("PST: a multi-valued property of type {:#x} has a partial value", type));
    for (size_t at = 0; at < raw.size(); at += fixed) {
      auto one = DecodeValue(base, raw.substr(at, fixed));
      if (!one) return one.error();
      v.values.push_back(std::move(*one));
    }
    return v;
  }
  if (raw.size() < 4) {
    if (raw.empty()) return v;
    return MakeError("PST: a multi-valued property is too short for its count");
  }
  uint32_t count = Get<uint32_t>(raw, 0);
  if (count > (raw.size() - 4) / 4)
    return MakeError(fmt::format("PST: a multi-valued property claims {} values in {} bytes", count, raw.size()));
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t start = Get<uint32_t>(raw, 4 + size_t{i} * 4);
    uint32_t end = i + 1 < count ? Get<uint32_t>(raw, 4 + size_t{i + 1} * 4) : static_cast<uint32_t>(raw.size());
    if (start > end || end > raw.size())
      return MakeError("PST: a multi-valued property has value offsets out of order or out of range");
    auto one = DecodeValue(base, raw.substr(start, end - start));
    if (!one) return one.error();
    v.values.push_back(std::move(*one));
  }
  return v;
}

}  // namespace vnex::pst
