// Reading the server's JSON lines without a tree: the members of an event's
// envelope, and the rows of an event's records cell by cell, as their text
// gives them.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/base/utf8.h"

namespace vnex::client {

// Steps through a JSON text: reads the few plain forms a caller asks for and
// steps over everything else without building anything.
class JsonScanner {
 public:
  explicit JsonScanner(std::string_view s) : mS(s) {}
  bool Eat(char c) {
    Blanks();
    if (mP < mS.size() && mS[mP] == c) {
      ++mP;
      return true;
    }
    return false;
  }
  // A string without escapes (a member's name, an event's name).
  bool Plain(std::string_view& out) {
    Blanks();
    if (mP >= mS.size() || mS[mP] != '"') return false;
    size_t start = ++mP;
    while (mP < mS.size() && mS[mP] != '"') {
      if (mS[mP] == '\\') return false;
      ++mP;
    }
    if (mP >= mS.size()) return false;
    out = mS.substr(start, mP - start);
    ++mP;
    return true;
  }
  bool Integer(int64_t& out) {
    Blanks();
    auto r = std::from_chars(mS.data() + mP, mS.data() + mS.size(), out);
    if (r.ec != std::errc()) return false;
    mP = static_cast<size_t>(r.ptr - mS.data());
    return true;
  }
  // Steps over one value and gives where its text begins and ends.
  bool SkipSpan(size_t& begin, size_t& end) {
    Blanks();
    begin = mP;
    if (!Skip()) return false;
    end = mP;
    return true;
  }
  bool Skip() {
    Blanks();
    if (mP >= mS.size()) return false;
    const char c = mS[mP];
    if (c == '"') return SkipString();
    if (c == '{' || c == '[') {
      int depth = 0;
      while (mP < mS.size()) {
        const char d = mS[mP];
        if (d == '"') {
          if (!SkipString()) return false;
          continue;
        }
        ++mP;
        if (d == '{' || d == '[') ++depth;
        else if ((d == '}' || d == ']') && --depth == 0) return true;
      }
      return false;
    }
    const size_t start = mP;  // a number, true, false or null
    while (mP < mS.size() && !Ends(mS[mP])) ++mP;
    return mP > start;
  }
  bool End() {
    Blanks();
    return mP == mS.size();
  }

 protected:
  void Blanks() {
    while (mP < mS.size() && (mS[mP] == ' ' || mS[mP] == '\t' || mS[mP] == '\r' || mS[mP] == '\n')) ++mP;
  }
  // A JSON string (at its quote) with its escapes undone.
  bool String(std::string& out) {
    out.clear();
    size_t start = ++mP;
    for (;;) {
      if (mP >= mS.size()) return false;
      const char c = mS[mP];
      if (c == '"') {
        out.append(mS.data() + start, mP - start);
        ++mP;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        ++mP;
        continue;
      }
      out.append(mS.data() + start, mP - start);
      if (++mP >= mS.size()) return false;
      switch (mS[mP++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo = 0;
            if (mS.substr(mP, 2) != "\\u") return false;
            mP += 2;
            if (!Hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          AppendUtf8(out, cp);
          break;
        }
        default: return false;
      }
      start = mP;
    }
  }

  std::string_view mS;
  size_t mP = 0;

 private:
  static bool Ends(char c) {
    return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
  }
  // Most of an event's text is strings: from quote to quote, where a quote
  // after an odd run of backslashes is part of the string.
  bool SkipString() {
    ++mP;
    for (;;) {
      const char* from = mS.data() + mP;
      const void* hit = std::memchr(from, '"', mS.size() - mP);
      if (!hit) return false;
      const char* quote = static_cast<const char*>(hit);
      size_t backslashes = 0;
      for (const char* k = quote; k > from && k[-1] == '\\'; --k) ++backslashes;
      mP = static_cast<size_t>(quote - mS.data()) + 1;
      if (backslashes % 2 == 0) return true;
    }
  }
  bool Hex4(uint32_t& cp) {
    if (mP + 4 > mS.size()) return false;
    for (int i = 0; i < 4; ++i) {
      const char h = mS[mP++];
      cp <<= 4;
      if (h >= '0' && h <= '9') cp |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') cp |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') cp |= static_cast<uint32_t>(h - 'A' + 10);
      else return false;
    }
    return true;
  }
};

// One cell of a row as its text gives it.
struct RowCell {
  enum Kind { String, Number, Null, Other } kind;
  // String: the text with its escapes undone (valid during the call);
  // Number and Other (a tagged value, true, false, ...): the cell's own text.
  std::string_view text;
};

// The rows of an event's records, [[index, cell, ...], ...]: calls
// `row(index)` at the start of each row (false stops the reading), `cell(column, c)`
// for each of its cells (false: the cell is not what the caller can take) and
// `end()` after its last. True when the whole text was rows of that shape;
// false leaves the caller to read it the slow way.
class RowText : private JsonScanner {
 public:
  explicit RowText(std::string_view s) : JsonScanner(s) {}

  template <class RowFn, class CellFn, class EndFn>
  bool Read(RowFn&& row, CellFn&& cell, EndFn&& end) {
    if (!Eat('[')) return false;
    if (Eat(']')) return End();
    do {
      if (!Eat('[')) return false;
      int64_t index = 0;
      Blanks();
      auto r = std::from_chars(mS.data() + mP, mS.data() + mS.size(), index);
      if (r.ec != std::errc() || r.ptr == mS.data() + mP) return false;
      mP = static_cast<size_t>(r.ptr - mS.data());
      if (mP < mS.size() && (mS[mP] == '.' || mS[mP] == 'e' || mS[mP] == 'E')) return false;
      if (!row(index)) return false;
      for (size_t column = 0; Eat(','); ++column) {
        RowCell c{RowCell::Other, {}};
        if (!Next(c) || !cell(column, c)) return false;
      }
      if (!Eat(']')) return false;
      end();
    } while (Eat(','));
    return Eat(']') && End();
  }

 private:
  bool Next(RowCell& c) {
    Blanks();
    if (mP >= mS.size()) return false;
    const char first = mS[mP];
    if (first == '"') {
      if (!String(mText)) return false;
      c = {RowCell::String, mText};
      return true;
    }
    size_t b = 0, e = 0;
    if (!SkipSpan(b, e)) return false;
    const std::string_view text = mS.substr(b, e - b);
    if (text == "null") c = {RowCell::Null, text};
    else if (first == '-' || (first >= '0' && first <= '9')) c = {RowCell::Number, text};
    else c = {RowCell::Other, text};
    return true;
  }

  std::string mText;
};

}  // namespace vnex::client
