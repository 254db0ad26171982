#include "mapi/imap/response_parser.h"

#include <algorithm>
#include <cstring>

#include "platform/base/ascii.h"

namespace vnex::mapi::imap {

namespace {
constexpr const char* kSource = "vnex.mapi.imap";

Error Malformed(const std::string& what) { return MakeError("The IMAP server sent a malformed response: " + what, kSource); }

bool IsCtl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// Characters that end an atom. "]" ends one only inside a response code;
// "\" and "*" are allowed so that flags (\Seen, \*) read as atoms.
bool EndsAtom(char c, bool inCode) {
  return c == ' ' || c == '(' || c == ')' || c == '{' || c == '"' || IsCtl(c) || (inCode && c == ']');
}

// An atom read into `v` as a value: NIL, a number, or the atom itself.
void AtomValue(Value& v) {
  const std::string& a = v.text;
  if (a.size() == 3 && (a[0] | 0x20) == 'n' && (a[1] | 0x20) == 'i' && (a[2] | 0x20) == 'l') {
    v.kind = Value::Kind::Nil;
    v.text.clear();
    return;
  }
  if (!a.empty() && a.size() <= 19 && std::all_of(a.begin(), a.end(), [](char x) { return x >= '0' && x <= '9'; })) {
    uint64_t n = 0;
    for (char x : a) n = n * 10 + static_cast<uint64_t>(x - '0');  // 19 digits fit in 64 bits
    v.kind = Value::Kind::Number;
    v.number = n;
    v.text.clear();
    return;
  }
  v.kind = Value::Kind::Atom;
}

bool IsStatusName(const std::string& upper) {
  return upper == "OK" || upper == "NO" || upper == "BAD" || upper == "PREAUTH" || upper == "BYE";
}

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : mBytes(bytes) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    // Small pieces, so that refills at every place of a response get tested.
    size_t n = std::min({size, mBytes.size() - mPos, static_cast<size_t>(7)});
    std::memcpy(buffer, mBytes.data() + mPos, n);
    mPos += n;
    return n;
  }
 private:
  std::string_view mBytes;
  size_t mPos = 0;
};
}  // namespace

bool Value::IsAtom(std::string_view name) const {
  return kind == Kind::Atom && AsciiEqualsNoCase(text, name);
}

const std::string& Value::Text() const {
  static const std::string empty;
  return kind == Kind::Atom || kind == Kind::String ? text : empty;
}

ResponseParser::ResponseParser(ByteSource& source, ParserLimits limits) : mSource(source), mLimits(limits) {}

void ResponseParser::SetLiteralSink(LiteralSink sink, size_t threshold) {
  mSink = std::move(sink);
  mSinkThreshold = threshold;
}

Result<void> ResponseParser::Fill() {
  if (mPos > 0 && mPos == mBuffer.size()) {
    mBuffer.clear();
    mPos = 0;
  } else if (mPos > 64 * 1024) {
    mBuffer.erase(0, mPos);
    mPos = 0;
  }
  char chunk[64 * 1024];
  auto n = mSource.Read(chunk, sizeof chunk);
  if (!n) return n.error();
  if (*n == 0) return MakeError("The IMAP server closed the connection in the middle of a response", kSource);
  mBuffer.append(chunk, *n);
  return Ok();
}

Error ResponseParser::TooLarge() const {
  return MakeError("The IMAP server sent a response larger than " + std::to_string(mLimits.maxResponseBytes) + " bytes",
                   kSource);
}

Result<char> ResponseParser::Peek() {
  if (mPos == mBuffer.size()) {
    if (auto f = Fill(); !f) return f.error();
  }
  return mBuffer[mPos];
}

Result<char> ResponseParser::Get() {
  auto c = Peek();
  if (!c) return c;
  ++mPos;
  if (auto n = Count(1); !n) return n.error();
  return c;
}

Result<void> ResponseParser::Expect(char want) {
  auto c = Get();
  if (!c) return c.error();
  if (*c != want) return Malformed(std::string("expected '") + want + "'");
  return Ok();
}

Result<void> ResponseParser::ExpectCrlf() {
  auto c = Get();
  if (!c) return c.error();
  // A few servers end lines with a bare LF; a lone CR is never accepted.
  if (*c == '\n') return Ok();
  if (*c != '\r') return Malformed("expected the end of the line");
  return Expect('\n');
}

Result<void> ResponseParser::Need() {
  if (mPos < mBuffer.size()) return Ok();
  return Fill();
}

Result<void> ResponseParser::AtomInto(std::string& out, bool inCode) {
  out.clear();
  for (;;) {
    if (auto f = Need(); !f) return f.error();
    // The run of plain atom characters in the buffer, taken at once.
    const char* begin = mBuffer.data() + mPos;
    const char* end = mBuffer.data() + mBuffer.size();
    const char* p = begin;
    while (p < end && *p != '[' && !EndsAtom(*p, inCode)) ++p;
    const size_t run = static_cast<size_t>(p - begin);
    out.append(begin, run);
    mPos += run;
    if (auto n = Count(run); !n) return n.error();
    if (out.size() > 64 * 1024) return Malformed("an overlong atom");
    if (p == end) continue;
    if (*p != '[') break;
    // A fetch item such as BODY[HEADER.FIELDS (SUBJECT)]: up to "]".
    for (;;) {
      auto d = Get();
      if (!d) return d.error();
      if (*d == '\r' || *d == '\n') return Malformed("unterminated section in an atom");
      out += *d;
      if (*d == ']') break;
      if (out.size() > 64 * 1024) return Malformed("an overlong atom");
    }
  }
  if (out.empty()) return Malformed("an empty atom");
  return Ok();
}

Result<std::string> ResponseParser::Atom(bool inCode) {
  std::string out;
  if (auto a = AtomInto(out, inCode); !a) return a.error();
  return out;
}

Result<uint64_t> ResponseParser::Number() {
  auto a = Atom(false);
  if (!a) return a.error();
  uint64_t v = 0;
  for (char c : *a) {
    if (c < '0' || c > '9') return Malformed("expected a number, got " + a->substr(0, 40));
    if (v > (UINT64_MAX - 9) / 10) return Malformed("a number out of range");
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

Result<void> ResponseParser::QuotedInto(std::string& out) {
  if (auto e = Expect('"'); !e) return e.error();
  out.clear();
  for (;;) {
    if (auto f = Need(); !f) return f.error();
    // The run of plain characters in the buffer, taken at once.
    const char* begin = mBuffer.data() + mPos;
    const char* end = mBuffer.data() + mBuffer.size();
    const char* p = begin;
    while (p < end && *p != '"' && *p != '\\' && *p != '\r' && *p != '\n') ++p;
    const size_t run = static_cast<size_t>(p - begin);
    out.append(begin, run);
    mPos += run;
    if (auto n = Count(run); !n) return n.error();
    if (p == end) continue;
    auto c = Get();
    if (!c) return c.error();
    if (*c == '"') return Ok();
    if (*c == '\r' || *c == '\n') return Malformed("a line break inside a quoted string");
    auto d = Get();
    if (!d) return d.error();
    if (*d != '\\' && *d != '"') return Malformed("a bad escape in a quoted string");
    out += *d;
  }
}

Result<void> ResponseParser::LiteralInto(bool binary, Value& v) {
  if (binary) {
    if (auto e = Expect('~'); !e) return e.error();
  }
  if (auto e = Expect('{'); !e) return e.error();
  std::string digits;
  for (;;) {
    auto c = Get();
    if (!c) return c.error();
    if (*c == '}') break;
    if (*c < '0' || *c > '9' || digits.size() >= 19) return Malformed("a bad literal length");
    digits += *c;
  }
  if (digits.empty()) return Malformed("a literal without a length");
  if (auto e = ExpectCrlf(); !e) return e.error();
  uint64_t length = std::stoull(digits);
  v.kind = Value::Kind::String;
  v.text.clear();
  v.number = length;
  bool toSink = mSink && length > mSinkThreshold;
  if (!toSink && length > mLimits.maxLiteralBytes) {
    return MakeError("The IMAP server sent a literal of " + std::to_string(length) + " bytes, more than " +
                         std::to_string(mLimits.maxLiteralBytes) + " allowed here",
                     kSource);
  }
  if (!toSink) {
    if (auto n = Count(length); !n) return n.error();
    v.text.reserve(length);
  }
  v.sunk = toSink;
  uint64_t left = length;
  while (left > 0) {
    if (mPos == mBuffer.size()) {
      if (auto f = Fill(); !f) return f.error();
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(left, mBuffer.size() - mPos));
    std::string_view piece(mBuffer.data() + mPos, take);
    if (toSink) {
      if (auto s = mSink(piece); !s) return s.error();
    } else {
      v.text.append(piece);
    }
    mPos += take;
    left -= take;
  }
  // A literal8 may hold NUL bytes; a literal only text, which we do not police.
  return Ok();
}

Result<void> ResponseParser::ParseValue(size_t depth, Value& out) {
  if (++mItems > mLimits.maxItems) return Malformed("too many values in one response");
  if (auto f = Need(); !f) return f.error();
  const char c = mBuffer[mPos];
  if (c == '(') {
    if (depth >= mLimits.maxDepth) return Malformed("lists nested too deeply");
    ++mPos;
    if (auto n = Count(1); !n) return n.error();
    out.kind = Value::Kind::List;
    for (;;) {
      if (auto f = Need(); !f) return f.error();
      const char d = mBuffer[mPos];
      if (d == ')') {
        ++mPos;
        if (auto n = Count(1); !n) return n.error();
        return Ok();
      }
      if (d == ' ') {
        ++mPos;
        if (auto n = Count(1); !n) return n.error();
        continue;
      }
      if (d == '\r' || d == '\n') return Malformed("a line ended inside a list");
      // Most lists of a FETCH answer (envelope, addresses, body parts) are
      // short: room for 8 items at their first, as long as the room made so
      // in this response stays small beside its values' own bound.
      if (out.items.empty() && mReservedItems < kReservedItems) {
        out.items.reserve(8);
        mReservedItems += 8;
      }
      if (auto item = ParseValue(depth + 1, out.items.emplace_back()); !item) return item;
    }
  }
  if (c == '"') {
    out.kind = Value::Kind::String;
    return QuotedInto(out.text);
  }
  if (c == '{') return LiteralInto(false, out);
  if (c == '~') {
    // "~{" starts a literal8; a lone "~" begins an atom.
    if (mPos + 1 >= mBuffer.size()) {
      if (auto f = Fill(); !f) return f.error();
    }
    if (mBuffer[mPos + 1] == '{') return LiteralInto(true, out);
  }
  if (c == ')' || c == ' ' || IsCtl(c)) return Malformed("an unexpected character");
  if (auto a = AtomInto(out.text, false); !a) return a;
  AtomValue(out);
  return Ok();
}

Result<std::string> ResponseParser::RestOfLine() {
  std::string out;
  for (;;) {
    auto c = Get();
    if (!c) return c.error();
    if (*c == '\n') break;
    if (*c == '\r') {
      if (auto e = Expect('\n'); !e) return e.error();
      break;
    }
    out += *c;
  }
  return out;
}

Result<void> ResponseParser::StatusTail(Response& r) {
  r.isStatus = true;
  auto c = Peek();
  if (!c) return c.error();
  if (*c == ' ') {
    ++mPos;
    c = Peek();
    if (!c) return c.error();
  }
  if (*c == '[') {
    ++mPos;
    auto code = Atom(true);
    if (!code) return code.error();
    r.code = AsciiUpper(*code);
    for (;;) {
      auto d = Peek();
      if (!d) return d.error();
      if (*d == ']') {
        ++mPos;
        break;
      }
      if (*d == ' ') {
        ++mPos;
        continue;
      }
      if (*d == '\r' || *d == '\n') return Malformed("an unterminated response code");
      Value& v = r.codeArgs.emplace_back();
      if (*d == '(' || *d == '"' || *d == '{') {
        if (auto p = ParseValue(1, v); !p) return p;
      } else {
        if (auto a = AtomInto(v.text, true); !a) return a;
        AtomValue(v);
      }
    }
    auto d = Peek();
    if (!d) return d.error();
    if (*d == ' ') ++mPos;
  }
  auto text = RestOfLine();
  if (!text) return text.error();
  r.text = std::move(*text);
  return Ok();
}

Result<Response> ResponseParser::Next() {
  mResponseBytes = 0;
  mItems = 0;
  mReservedItems = 0;
  Response r;
  auto first = Peek();
  if (!first) return first.error();
  if (*first == '+') {
    ++mPos;
    r.type = Response::Type::Continuation;
    auto c = Peek();
    if (!c) return c.error();
    if (*c == ' ') ++mPos;
    auto text = RestOfLine();
    if (!text) return text.error();
    r.text = std::move(*text);
    return r;
  }
  if (*first == '*') {
    ++mPos;
    r.type = Response::Type::Untagged;
  } else {
    r.type = Response::Type::Tagged;
    auto tag = Atom(false);
    if (!tag) return tag.error();
    r.tag = std::move(*tag);
  }
  if (auto e = Expect(' '); !e) return e.error();
  auto c = Peek();
  if (!c) return c.error();
  if (r.type == Response::Type::Untagged && *c >= '0' && *c <= '9') {
    auto n = Number();
    if (!n) return n.error();
    r.hasNumber = true;
    r.number = *n;
    if (auto e = Expect(' '); !e) return e.error();
  }
  auto name = Atom(false);
  if (!name) return name.error();
  r.name = AsciiUpper(*name);
  if (r.type == Response::Type::Tagged || (!r.hasNumber && IsStatusName(r.name))) {
    if (r.type == Response::Type::Tagged && !IsStatusName(r.name)) {
      return Malformed("a tagged response with the status " + r.name.substr(0, 20));
    }
    if (auto t = StatusTail(r); !t) return t.error();
    return r;
  }
  for (;;) {
    auto d = Peek();
    if (!d) return d.error();
    if (*d == '\r' || *d == '\n') break;
    if (*d == ' ') {
      ++mPos;
      if (auto n = Count(1); !n) return n.error();
      continue;
    }
    if (auto v = ParseValue(0, r.data.emplace_back()); !v) return v.error();
  }
  if (auto e = ExpectCrlf(); !e) return e.error();
  return r;
}

Result<bool> ResponseParser::AtCleanEnd() {
  if (mPos < mBuffer.size()) return false;
  char chunk[4096];
  auto n = mSource.Read(chunk, sizeof chunk);
  if (!n) return n.error();
  if (*n == 0) return true;
  mBuffer.assign(chunk, *n);
  mPos = 0;
  return false;
}

ParsedAll ParseAll(std::string_view bytes, ParserLimits limits) {
  MemorySource source(bytes);
  ResponseParser parser(source, limits);
  ParsedAll out;
  for (;;) {
    auto end = parser.AtCleanEnd();
    if (!end) {
      out.error = end.error().description;
      break;
    }
    if (*end) break;
    auto r = parser.Next();
    if (!r) {
      out.error = r.error().description;
      break;
    }
    out.responses.push_back(std::move(*r));
  }
  return out;
}

}  // namespace vnex::mapi::imap
