#include "mapi/maildir/mime_scan.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "platform/base/ascii.h"

namespace vnex::mapi::maildir {

namespace {

constexpr size_t kEdge = 4096;
constexpr int kMaxDepth = 32;
constexpr size_t kMaxHeaderLine = 1024 * 1024;

// Thrown out of the scan when it meets a form it does not give exactly; the
// caller then parses the message in full.
struct NotExact {};

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::strchr("!#$%&'*+-.^_`{|}~", c) != nullptr;
}

// The header fields of one block that the listing reads: each value
// unfolded (line ends dropped), with the line count it took.
struct Field {
  std::string value;
  int lines = 1;
  bool eightBit = false;  // a byte beyond ASCII in it
};
enum FieldName { kSubject, kFrom, kContentType, kContentDisposition, kContentTransferEncoding, kContentId, kFieldNames };
constexpr std::string_view kFieldText[kFieldNames] = {"subject", "from", "content-type", "content-disposition",
                                                      "content-transfer-encoding", "content-id"};
struct Fields {
  std::optional<Field> field[kFieldNames];
};

bool HasEightBit(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// Reads the header block that begins at `pos` of `b` up to its blank line;
// returns the position after the blank line. Fields the listing reads must
// appear once.
size_t ReadHeaders(std::string_view b, size_t pos, size_t end, Fields& out) {
  bool inField = false;     // a line may continue the field before it
  Field* lastField = nullptr;  // null while that field is one we do not read
  while (true) {
    if (pos >= end) throw NotExact{};  // no blank line: the block runs into the content
    size_t nl = b.find('\n', pos);
    if (nl == std::string_view::npos || nl >= end) throw NotExact{};
    std::string_view line = b.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) return pos;
    if (line.size() > kMaxHeaderLine) throw NotExact{};
    if (line[0] == ' ' || line[0] == '\t') {
      if (!inField) throw NotExact{};
      if (lastField) {
        lastField->value += line;
        lastField->lines++;
        lastField->eightBit = lastField->eightBit || HasEightBit(line);
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) throw NotExact{};
    std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (c <= ' ' || c == 0x7f) throw NotExact{};  // a byte beyond ASCII too (char is signed)
    inField = true;
    int read = -1;
    for (int k = 0; k < kFieldNames && read < 0; ++k)
      if (AsciiEqualsNoCase(name, kFieldText[k])) read = k;
    if (read < 0) {
      lastField = nullptr;
      continue;
    }
    if (out.field[read]) throw NotExact{};
    Field& f = out.field[read].emplace();
    f.value = std::string(line.substr(colon + 1));
    f.eightBit = HasEightBit(line);
    lastField = &f;
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "token *( ; name=value )" with plain or quoted values; the token in lower
// case, the parameters by lower-case name.
struct Structured {
  std::string token;
  std::map<std::string, std::string> params;
};

Structured ParseStructured(std::string_view v, bool typeSlash) {
  Structured out;
  size_t i = 0;
  auto skipWs = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  skipWs();
  size_t start = i;
  while (i < v.size() && v[i] != ';' && v[i] != ' ' && v[i] != '\t') {
    char c = v[i];
    if (c == '/' && typeSlash) {
      ++i;
      continue;
    }
    if (!IsTokenChar(c)) throw NotExact{};  // upper case too: the full parse keeps the case
    ++i;
  }
  out.token = std::string(v.substr(start, i - start));
  if (out.token.empty()) throw NotExact{};
  if (typeSlash) {
    size_t slash = out.token.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == out.token.size() ||
        out.token.find('/', slash + 1) != std::string::npos)
      throw NotExact{};
  }
  skipWs();
  while (i < v.size()) {
    if (v[i] != ';') throw NotExact{};
    ++i;
    skipWs();
    size_t n = i;
    while (i < v.size() && v[i] != '=') {
      if (!IsTokenChar(v[i]) || v[i] == '*') throw NotExact{};  // '*': RFC 2231 forms
      ++i;
    }
    if (i == n || i >= v.size()) throw NotExact{};
    std::string name(v.substr(n, i - n));
    ++i;  // '='
    std::string value;
    if (i < v.size() && v[i] == '"') {
      size_t close = v.find('"', i + 1);
      if (close == std::string_view::npos) throw NotExact{};
      value = std::string(v.substr(i + 1, close - i - 1));
      if (value.find('\\') != std::string::npos) throw NotExact{};
      i = close + 1;
    } else {
      size_t s = i;
      while (i < v.size() && v[i] != ';' && v[i] != ' ' && v[i] != '\t') {
        if (!IsTokenChar(v[i]) && !(v[i] >= 'A' && v[i] <= 'Z')) throw NotExact{};
        ++i;
      }
      value = std::string(v.substr(s, i - s));
    }
    if (value.empty() || value.find("=?") != std::string::npos) throw NotExact{};
    for (char c : value)
      if (c < ' ' || c == 0x7f) throw NotExact{};
    if (!out.params.emplace(name, std::move(value)).second) throw NotExact{};
    skipWs();
  }
  return out;
}

std::string ValidUtf8(const char* s) {
  if (!s) return {};
  char* v = g_utf8_make_valid(s, -1);
  std::string out(v);
  g_free(v);
  return out;
}

// The subject as the full parse gives it: unfolded, trimmed, its encoded
// words (and 8-bit text) decoded by GMime's own header decoder.
std::string SubjectText(const Field* f) {
  if (!f) return {};
  std::string_view v = f->value;
  v = Trim(v);  // the parse keeps no white space at either end
  // Printable ASCII without an encoded word decodes to itself.
  bool plain = v.find("=?") == std::string_view::npos;
  for (char c : v) plain = plain && c >= ' ' && c <= '~';
  if (plain) return std::string(v);
  char* text = g_mime_utils_header_decode_text(nullptr, std::string(v).c_str());
  std::string out = ValidUtf8(text);
  g_free(text);
  return out;
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "local@domain" of letters, digits and "._+-", dots only between others.
bool IsPlainAddress(std::string_view a) {
  size_t at = a.find('@');
  if (at == std::string_view::npos || a.find('@', at + 1) != std::string_view::npos) return false;
  auto plain = [](std::string_view part, const char* extra) {
    if (part.empty() || part.front() == '.' || part.back() == '.' || part.find("..") != std::string_view::npos)
      return false;
    for (char c : part)
      if (!IsAlnum(c) && c != '.' && !std::strchr(extra, c)) return false;
    return true;
  };
  return plain(a.substr(0, at), "_+-") && plain(a.substr(at + 1), "-");
}

// Words one space apart, none empty, each of characters `ok` takes.
template <class Ok>
bool IsSpacedWords(std::string_view s, Ok ok) {
  bool afterSpace = true;
  for (char c : s) {
    if (c == ' ') {
      if (afterSpace) return false;
      afterSpace = true;
    } else if (ok(c)) {
      afterSpace = false;
    } else {
      return false;
    }
  }
  return !afterSpace;
}

// The plainest From forms, which GMime's address parser gives back as they
// stand (most mail is in them): "Words Of A Name <local@domain>" with words
// of letters and digits, "\"Any, Words\" <local@domain>" with printable
// words and no encoded word in the quotes, and a bare "local@domain".
bool ReadPlainFrom(std::string_view v, std::string& name, std::string& address) {
  std::string_view addr = v, phrase;
  if (!v.empty() && v.back() == '>') {
    size_t lt = v.rfind(" <");
    if (lt == std::string_view::npos || lt == 0) return false;
    phrase = v.substr(0, lt);
    addr = v.substr(lt + 2, v.size() - lt - 3);
    if (phrase.size() >= 2 && phrase.front() == '"' && phrase.back() == '"') {
      phrase = phrase.substr(1, phrase.size() - 2);
      auto printable = [](char c) { return c > ' ' && c <= '~' && c != '"' && c != '\\'; };
      if (phrase.find("=?") != std::string_view::npos || !IsSpacedWords(phrase, printable)) return false;
    } else if (!IsSpacedWords(phrase, IsAlnum)) {
      return false;
    }
  }
  if (!IsPlainAddress(addr)) return false;
  name = std::string(phrase);
  address = std::string(addr);
  return true;
}

// The first From mailbox as the full parse gives it, by GMime's own address
// parser: a group gives its first member.
void ReadFrom(const Field* f, std::string& name, std::string& address) {
  if (!f) return;
  if (f->lines == 1 && !f->eightBit && ReadPlainFrom(Trim(f->value), name, address)) return;
  InternetAddressList* list = internet_address_list_parse(nullptr, std::string(Trim(f->value)).c_str());
  if (!list) return;
  InternetAddress* ia = internet_address_list_length(list) > 0 ? internet_address_list_get_address(list, 0) : nullptr;
  while (ia && INTERNET_ADDRESS_IS_GROUP(ia)) {
    InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia));
    ia = members && internet_address_list_length(members) > 0 ? internet_address_list_get_address(members, 0)
                                                               : nullptr;
  }
  if (ia) {
    name = ValidUtf8(internet_address_get_name(ia));
    if (INTERNET_ADDRESS_IS_MAILBOX(ia)) address = ValidUtf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia)));
  }
  g_object_unref(list);
}

bool IsAddressChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-/=?^_`{|}~.", c) != nullptr;
}

int Encoding(const Field* f) {
  if (!f) return GMIME_CONTENT_ENCODING_DEFAULT;
  if (f->lines != 1) throw NotExact{};
  std::string v = AsciiLower(Trim(f->value));
  if (v == "7bit") return GMIME_CONTENT_ENCODING_7BIT;
  if (v == "8bit") return GMIME_CONTENT_ENCODING_8BIT;
  if (v == "binary") return GMIME_CONTENT_ENCODING_BINARY;
  if (v == "base64") return GMIME_CONTENT_ENCODING_BASE64;
  throw NotExact{};  // quoted-printable, uuencode and unknown names: the full parse decodes them
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Sixteen bytes at a time where the target has vectors (SSE2, NEON), plain
// code elsewhere: attachments are most of a mailbox's bytes, and this is the
// one pass that reads all of them.
typedef uint8_t Bytes16 __attribute__((vector_size(16)));

// Whether `s` holds only the base64 alphabet and line ends; counts the line ends.
bool AlphabetAndLineEnds(std::string_view s, uint64_t& lineEnds) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  Bytes16 bad = {};
  while (n - i >= 16) {
    // Line ends are counted in bytes, so at most 255 blocks before they are added up.
    size_t blocks = std::min<size_t>((n - i) / 16, 255);
    Bytes16 ends = {};
    for (size_t k = 0; k < blocks; ++k, i += 16) {
      Bytes16 v;
      std::memcpy(&v, p + i, 16);
      Bytes16 lower = v | 0x20;  // only letters land on a-z
      Bytes16 ok = (Bytes16)(lower - 'a' < 26) | (Bytes16)(v - '0' < 10) | (Bytes16)(v == '+') | (Bytes16)(v == '/');
      Bytes16 end = (Bytes16)(v == '\n');
      bad |= ~(ok | end);
      ends -= end;  // a match is 0xFF: one more
    }
    for (int k = 0; k < 16; ++k) lineEnds += ends[k];
  }
  uint8_t any = 0;
  for (int k = 0; k < 16; ++k) any |= bad[k];
  if (any) return false;
  for (; i < n; ++i) {
    if (p[i] == '\n') ++lineEnds;
    else if (!IsBase64Char(p[i])) return false;
  }
  return true;
}

// Whether `s` holds a CR or a NUL, in one pass.
bool HasCrOrNul(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  for (; n - i >= 64; i += 64) {
    Bytes16 hit = {};
    for (size_t k = 0; k < 64; k += 16) {
      Bytes16 v;
      std::memcpy(&v, p + i + k, 16);
      hit |= (Bytes16)(v == '\r') | (Bytes16)(v == 0);
    }
    uint8_t any = 0;
    for (int k = 0; k < 16; ++k) any |= hit[k];
    if (any) return true;
  }
  for (; i < n; ++i)
    if (p[i] == '\r' || p[i] == '\0') return true;
  return false;
}

// The decoded size of a base64 content laid out in lines of the alphabet,
// padded at its end only.
uint64_t Base64Size(std::string_view c) {
  const size_t firstPad = std::min(c.find('='), c.size());
  uint64_t lineEnds = 0;
  if (!AlphabetAndLineEnds(c.substr(0, firstPad), lineEnds)) throw NotExact{};
  const uint64_t symbols = firstPad - lineEnds;
  uint64_t pads = 0;
  for (size_t i = firstPad; i < c.size(); ++i) {
    if (c[i] == '\n') continue;
    if (c[i] != '=' || ++pads > 2) throw NotExact{};
  }
  if ((symbols + pads) % 4 != 0) throw NotExact{};
  return (symbols + pads) / 4 * 3 - pads;
}

std::string Edges(std::string_view c) {
  if (c.size() <= kEdge) return std::string(c);
  std::string out(c.substr(0, kEdge));
  out.append(c.substr(std::max(kEdge, c.size() - kEdge)));
  return out;
}

const Field* Find(const Fields& h, FieldName name) { return h.field[name] ? &*h.field[name] : nullptr; }

void CheckContentFields(const Fields& h) {
  for (int k = kContentType; k < kFieldNames; ++k)
    if (h.field[k] && h.field[k]->eightBit) throw NotExact{};  // subject and from GMime decodes itself
}

// The file name of a leaf (its disposition's, else its type's) and whether
// it is an attachment by disposition.
std::string FileName(const Fields& h, const Structured& type, bool& attachment) {
  std::string fileName;
  if (const Field* d = Find(h, kContentDisposition)) {
    Structured disp = ParseStructured(d->value, false);
    attachment = disp.token == "attachment";
    if (auto f = disp.params.find("filename"); f != disp.params.end()) fileName = f->second;
  }
  if (fileName.empty())
    if (auto n = type.params.find("name"); n != type.params.end()) fileName = n->second;
  return fileName;
}

// "<id>" of plain address characters, without its brackets.
std::string ContentId(const Field* id) {
  if (!id) return {};
  if (id->lines != 1) throw NotExact{};
  std::string_view v = Trim(id->value);
  if (v.size() < 3 || v.front() != '<' || v.back() != '>') throw NotExact{};
  v = v.substr(1, v.size() - 2);
  for (char c : v)
    if (!IsAddressChar(c) && c != '@') throw NotExact{};
  return std::string(v);
}

class Scanner {
 public:
  explicit Scanner(std::string_view b) : mB(b) {}

  ScannedMessage Run() {
    Fields h;
    size_t body = ReadHeaders(mB, 0, mB.size(), h);
    ScannedMessage m;
    m.subject = SubjectText(Find(h, kSubject));
    ReadFrom(Find(h, kFrom), m.senderName, m.senderAddress);
    Entity(h, body, mB.size(), "", 0, m);
    return m;
  }

 private:
  // The entity whose headers are `h` and whose content is [body, end).
  void Entity(const Fields& h, size_t body, size_t end, const std::string& section, int depth, ScannedMessage& m) {
    if (depth > kMaxDepth) throw NotExact{};
    CheckContentFields(h);
    const Field* ct = Find(h, kContentType);
    Structured type;
    if (ct) type = ParseStructured(ct->value, true);
    const std::string mime = ct ? type.token : "text/plain";
    if (mime.compare(0, 8, "message/") == 0 || mime == "multipart/digest") throw NotExact{};
    if (mime.compare(0, 10, "multipart/") == 0) {
      auto b = type.params.find("boundary");
      if (b == type.params.end()) throw NotExact{};
      Multipart(b->second, body, end, section, depth, m);
      return;
    }
    // A leaf: the message text, an attachment, or neither.
    bool attachment = false;
    std::string fileName = FileName(h, type, attachment);
    bool text = !ct || mime.compare(0, 5, "text/") == 0;
    int encoding = Encoding(Find(h, kContentTransferEncoding));
    if (!mBodyTaken && !attachment && text) {
      mBodyTaken = true;
      return;
    }
    if (!attachment && fileName.empty()) return;
    ScannedPart p;
    p.section = section.empty() ? "1" : section;
    p.fileName = fileName;
    p.mimeType = mime;
    p.contentId = ContentId(Find(h, kContentId));
    p.encoding = encoding;
    std::string_view content = mB.substr(body, end - body);
    p.encodedLength = content.size();
    p.edges = Edges(content);
    p.decodedSize = encoding == GMIME_CONTENT_ENCODING_BASE64 ? Base64Size(content) : content.size();
    m.attachments.push_back(std::move(p));
  }

  // The parts of a multipart whose content is [body, end), between its
  // delimiter lines; its close delimiter must be there.
  void Multipart(const std::string& boundary, size_t body, size_t end, const std::string& section, int depth,
                 ScannedMessage& m) {
    if (boundary.empty() || boundary.size() > 70) throw NotExact{};
    for (const std::string& outer : mBoundaries)
      if (outer.compare(0, boundary.size(), boundary) == 0 || boundary.compare(0, outer.size(), outer) == 0)
        throw NotExact{};  // one a prefix of the other: which line closes which is not plain
    mBoundaries.push_back(boundary);
    const std::string dash = "--" + boundary;
    size_t pos = body;  // a line start
    size_t partStart = std::string::npos;
    int index = 0;
    bool closed = false;
    while (pos < end) {
      // Only lines that begin with "--" can be delimiters: go straight to the next one.
      pos = NextDashLine(pos, end);
      if (pos == std::string_view::npos) break;
      size_t nl = mB.find('\n', pos);
      size_t lineEnd = nl == std::string_view::npos || nl > end ? end : nl;
      std::string_view line = mB.substr(pos, lineEnd - pos);
      for (size_t k = 0; k + 1 < mBoundaries.size(); ++k)
        if (line.compare(2, mBoundaries[k].size(), mBoundaries[k]) == 0) throw NotExact{};
      if (line.compare(0, dash.size(), dash) == 0) {
        std::string_view rest = line.substr(dash.size());
        bool close = rest == "--";
        if (!rest.empty() && !close) throw NotExact{};
        if (partStart != std::string::npos) {
          // The line end before a delimiter belongs to the delimiter.
          if (pos == 0 || pos - 1 < partStart) throw NotExact{};
          Part(partStart, pos - 1, section, ++index, depth, m);
        }
        if (close) {
          closed = true;
          break;
        }
        if (nl == std::string_view::npos || nl >= end) throw NotExact{};
        partStart = nl + 1;
      }
      if (nl == std::string_view::npos || nl >= end) break;
      pos = nl + 1;
    }
    if (!closed || index == 0) throw NotExact{};
    mBoundaries.pop_back();
  }

  // The first line at or after the line start `pos` and before `end` that
  // begins with "--"; npos when there is none.
  size_t NextDashLine(size_t pos, size_t end) const {
    size_t p = pos;
    while (p + 1 < end) {
      const void* d = std::memchr(mB.data() + p, '-', end - p - 1);
      if (!d) return std::string_view::npos;
      size_t q = static_cast<size_t>(static_cast<const char*>(d) - mB.data());
      if (mB[q + 1] == '-' && (q == pos || mB[q - 1] == '\n')) return q;
      p = q + 1;
    }
    return std::string_view::npos;
  }

  void Part(size_t start, size_t end, const std::string& section, int index, int depth, ScannedMessage& m) {
    Fields h;
    size_t body = start;

    if (start < end && mB[start] == '\n') {
      body = start + 1;  // no header at all
    } else {
      body = ReadHeaders(mB, start, end, h);
    }
    if (body > end) throw NotExact{};
    std::string s = (section.empty() ? "" : section + ".") + std::to_string(index);
    Entity(h, body, end, s, depth + 1, m);
  }

  std::string_view mB;
  std::vector<std::string> mBoundaries;
  bool mBodyTaken = false;
};

}  // namespace

std::optional<ScannedMessage> ScanMessage(std::string_view bytes) {
  if (bytes.empty() || HasCrOrNul(bytes)) return std::nullopt;
  try {
    return Scanner(bytes).Run();
  } catch (const NotExact&) {
    return std::nullopt;
  }
}

std::optional<ScannedHeader> ScanPartHeader(std::string_view block) {
  if (HasCrOrNul(block)) return std::nullopt;
  try {
    Fields h;
    if (ReadHeaders(block, 0, block.size(), h) != block.size()) return std::nullopt;
    CheckContentFields(h);
    const Field* ct = Find(h, kContentType);
    Structured type;
    if (ct) type = ParseStructured(ct->value, true);
    ScannedHeader out;
    out.mimeType = ct ? type.token : "text/plain";
    if (out.mimeType.compare(0, 8, "message/") == 0 || out.mimeType.compare(0, 10, "multipart/") == 0)
      return std::nullopt;
    bool attachment = false;
    out.fileName = FileName(h, type, attachment);
    out.encoding = Encoding(Find(h, kContentTransferEncoding));
    out.contentId = ContentId(Find(h, kContentId));
    return out;
  } catch (const NotExact&) {
    return std::nullopt;
  }
}

}  // namespace vnex::mapi::maildir
