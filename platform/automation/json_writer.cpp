#include "platform/automation/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/automation/json_codec.h"

namespace vnex::automation {
namespace {

// The UTF-8 sequence at s[i] (whose first byte is not ASCII): how many bytes
// it takes and whether it is valid. An invalid one counts its longest start
// that could have begun a valid sequence (at least one byte), which becomes
// one U+FFFD, as the Unicode standard recommends and the tree's dump does.
struct Utf8Seq {
  size_t length;
  bool valid;
};
Utf8Seq ReadUtf8(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;   // overlong below
    if (c == 0xED) hi = 0x9F;   // surrogates above
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;   // overlong below
    if (c == 0xF4) hi = 0x8F;   // beyond U+10FFFF above
  } else {
    return {1, false};
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {k, false};
    unsigned char b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {k, false};
  }
  return {need + 1, true};
}

}  // namespace

namespace {
// Whether none of the 8 bytes needs a look: each is printable ASCII other
// than '"' and '\\' (a byte below 0x20, at 0x80 or above, or one of those two
// shows in the high bit of its lane).
bool EightPlain(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  uint64_t x;
  std::memcpy(&x, p, 8);
  const uint64_t quote = x ^ (kOnes * '"'), backslash = x ^ (kOnes * '\\');
  const uint64_t control = (x - kOnes * 0x20) & ~x;
  const uint64_t special = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
  return ((x | control | special) & kHighs) == 0;
}
}  // namespace

void AppendJsonEscaped(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  size_t i = 0, plain = 0;  // s[plain, i) is copied as it is
  auto flush = [&] { out.append(s.data() + plain, i - plain); };
  while (i < s.size()) {
    // Most text is plain: eight bytes a step while it is.
    while (i + 8 <= s.size() && EightPlain(s.data() + i)) i += 8;
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      Utf8Seq seq = ReadUtf8(s, i);
      if (seq.valid) {
        i += seq.length;
        continue;
      }
      flush();
      out += "\xEF\xBF\xBD";
      i += seq.length;
      plain = i;
      continue;
    }
    flush();
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    plain = ++i;
  }
  flush();
}

void JsonWriter::BeforeValue() {
  if (mAfterKey) {
    mAfterKey = false;
    return;
  }
  if (!mHasItem.empty()) {
    if (mHasItem.back()) mOut += ',';
    mHasItem.back() = true;
  }
}

void JsonWriter::Open(char c) {
  BeforeValue();
  mOut += c;
  mHasItem.push_back(false);
}

void JsonWriter::Close(char c) {
  mOut += c;
  if (!mHasItem.empty()) mHasItem.pop_back();
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  mOut += '"';
  AppendJsonEscaped(mOut, key);
  mOut += "\":";
  mAfterKey = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  mOut += '"';
  AppendJsonEscaped(mOut, s);
  mOut += '"';
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  mOut.append(buf, r.ptr);
}

void JsonWriter::UInt(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  mOut.append(buf, r.ptr);
}

void JsonWriter::Double(double v) {
  BeforeValue();
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  mOut.append(buf, r.ptr);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  if (text.find_first_of(".e") == std::string_view::npos) mOut += ".0";
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  mOut += v ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  mOut += "null";
}

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  mOut.append(json);
}

namespace {
void Tagged(JsonWriter& w, const char* tag) {
  w.BeginObject();
  w.Key("$t");
  w.String(tag);
}
}  // namespace

void WriteVariant(JsonWriter& w, const Variant& v, const ObjectWriter& objects) {
  switch (v.type()) {
    case VT::Empty: w.Null(); return;
    case VT::Null: Tagged(w, "null"); w.EndObject(); return;
    case VT::Missing: Tagged(w, "missing"); w.EndObject(); return;
    case VT::Bool: w.Bool(v.AsBool()); return;
    case VT::I2: Tagged(w, "i2"); w.Key("v"); w.Int(v.AsI2()); w.EndObject(); return;
    case VT::I4: w.Int(v.AsI4()); return;
    case VT::R8: {
      double d = v.AsR8();
      if (std::isfinite(d)) {
        w.Double(d);
        return;
      }
      Tagged(w, "r8");
      w.Key("v");
      w.String(std::isnan(d) ? "nan" : (d > 0 ? "inf" : "-inf"));
      w.EndObject();
      return;
    }
    case VT::Cy: Tagged(w, "cy"); w.Key("v"); w.String(v.AsCy().ToString()); w.EndObject(); return;
    case VT::Date: {
      Tagged(w, "date");
      w.Key("iso");
      w.String(OleDateToIso(v.AsDate()));
      w.Key("v");
      double d = v.AsDate().days;
      if (std::isfinite(d)) w.Double(d);
      else w.Null();
      w.EndObject();
      return;
    }
    case VT::Str: w.String(v.AsStr()); return;
    case VT::Bytes: Tagged(w, "bytes"); w.Key("v"); w.String(Base64Encode(v.AsBytes())); w.EndObject(); return;
    case VT::Array:
      w.BeginArray();
      for (const Variant& e : v.AsArray()) WriteVariant(w, e, objects);
      w.EndArray();
      return;
    case VT::Object:
      Tagged(w, "obj");
      if (!v.AsObject() || !objects) {
        w.Key("id");
        w.Null();
      } else {
        objects(w, v.AsObject());
      }
      w.EndObject();
      return;
    case VT::Variant: break;
  }
  w.Null();
}

}  // namespace vnex::automation
