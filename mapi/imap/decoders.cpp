#include "mapi/imap/decoders.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <strings.h>

#include "platform/base/ascii.h"

namespace vnex::mapi::imap {

namespace {
constexpr const char* kSource = "vnex.mapi.imap";

Error Bad(const std::string& what) { return MakeError("The IMAP server sent an unexpected " + what, kSource); }

bool IsNString(const Value& v) { return v.IsNil() || v.IsString() || v.kind == Value::Kind::Atom; }

// A mailbox name: astring (atom or string); INBOX in any case is "INBOX".
std::optional<std::string> Mailbox(const Value& v) {
  if (v.kind == Value::Kind::Atom || v.IsString()) {
    if (AsciiUpper(v.text) == "INBOX") return std::string("INBOX");
    return v.text;
  }
  if (v.IsNumber()) return std::to_string(v.number);
  return std::nullopt;
}

Result<Params> DecodeParams(const Value& v) {
  Params out;
  if (v.IsNil()) return out;
  if (!v.IsList() || v.items.size() % 2 != 0) return Bad("body parameter list");
  for (size_t i = 0; i + 1 < v.items.size(); i += 2) {
    if (!IsNString(v.items[i]) || !IsNString(v.items[i + 1])) return Bad("body parameter");
    out.emplace_back(AsciiLower(v.items[i].text), v.items[i + 1].text);
  }
  return out;
}

Result<void> DecodeDisposition(const Value& v, BodyPart& p) {
  if (v.IsNil()) return Ok();
  if (!v.IsList() || v.items.size() < 2 || !IsNString(v.items[0])) return Bad("body disposition");
  p.disposition = AsciiLower(v.items[0].text);
  auto params = DecodeParams(v.items[1]);
  if (!params) return params.error();
  p.dispositionParams = std::move(*params);
  return Ok();
}

// The first address of an address list: its name and mailbox@host.
void FirstAddress(const Value& v, std::string& name, std::string& address) {
  if (!v.IsList()) return;
  for (const auto& a : v.items) {
    if (!a.IsList() || a.items.size() < 4) continue;
    // A group start has a NIL host; its members follow.
    if (a.items[3].IsNil()) continue;
    name = a.items[0].Text();
    address = a.items[2].Text() + "@" + a.items[3].Text();
    return;
  }
}

Result<Envelope> DecodeEnvelope(const Value& v) {
  if (!v.IsList() || v.items.size() < 10) return Bad("envelope");
  Envelope e;
  e.subject = v.items[1].Text();
  FirstAddress(v.items[2], e.fromName, e.fromAddress);
  e.messageId = v.items[9].Text();
  return e;
}

struct PartWork {
  const Value* value;
  BodyPart* part;
  std::string section;
  size_t depth;
};

Result<void> DecodeOne(const Value& v, BodyPart& p, const std::string& section, size_t depth, size_t& parts,
                       size_t maxParts) {
  if (++parts > maxParts) return Bad("body structure with too many parts");
  if (depth > 100) return Bad("body structure nested too deeply");
  if (!v.IsList() || v.items.empty()) return Bad("body structure");
  p.section = section;
  const auto& it = v.items;
  if (it[0].IsList()) {
    p.isMultipart = true;
    size_t i = 0;
    for (; i < it.size() && it[i].IsList(); ++i) {
      BodyPart child;
      std::string s = section.empty() ? std::to_string(i + 1) : section + "." + std::to_string(i + 1);
      if (auto r = DecodeOne(it[i], child, s, depth + 1, parts, maxParts); !r) return r;
      p.children.push_back(std::move(child));
    }
    p.type = "multipart";
    if (i < it.size()) p.subtype = AsciiLower(it[i].Text());
    if (i + 1 < it.size()) {
      auto params = DecodeParams(it[i + 1]);
      if (params) p.params = std::move(*params);
    }
    if (i + 2 < it.size()) (void)DecodeDisposition(it[i + 2], p);
    return Ok();
  }
  if (it.size() < 7) return Bad("body structure of a part");
  if (!IsNString(it[0]) || !IsNString(it[1])) return Bad("body type");
  p.type = AsciiLower(it[0].text);
  p.subtype = AsciiLower(it[1].text);
  if (p.type.empty()) p.type = "text";
  auto params = DecodeParams(it[2]);
  if (!params) return params.error();
  p.params = std::move(*params);
  p.id = it[3].Text();
  p.description = it[4].Text();
  p.encoding = AsciiLower(it[5].Text());
  if (!it[6].IsNumber()) return Bad("body size");
  p.octets = it[6].number;
  size_t ext = 7;
  if (p.type == "message" && (p.subtype == "rfc822" || p.subtype == "global" || p.subtype == "news") &&
      it.size() >= 10 &&
      it[7].IsList() && it[8].IsList()) {
    p.isMessage = true;
    if (auto e = DecodeEnvelope(it[7])) p.innerSubject = e->subject;
    if (it[9].IsNumber()) p.lines = it[9].number;
    ext = 10;  // envelope, body, lines; the inner body is not walked
  } else if (p.type == "text") {
    if (it.size() > 7 && it[7].IsNumber()) p.lines = it[7].number;
    ext = 8;
  }
  // body-ext-1part: md5, then disposition.
  if (ext + 1 < it.size()) {
    if (auto d = DecodeDisposition(it[ext + 1], p); !d) return d;
  }
  return Ok();
}

// Appends `text` with every CRLF as LF.
void AppendLf(std::string& out, std::string_view text) {
  size_t from = 0;
  for (size_t cr = text.find("\r\n"); cr != std::string_view::npos; cr = text.find("\r\n", from)) {
    out.append(text, from, cr - from);
    from = cr + 1;  // keeps the LF
  }
  out.append(text, from);
}

// Days from 1970-01-01 to `year`-`month`-`day` (month 1 to 12; the day may
// run past the month's end) in the proleptic Gregorian calendar: the March
// based count of years, so that a leap day comes last in its year.
int64_t DaysSinceEpoch(int64_t year, int month, int day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;                                   // [0, 399]
  const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

int MonthOf(const char* m) {
  static const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int i = 0; i < 12; ++i) {
    if (strncasecmp(m, names[i], 3) == 0) return i;
  }
  return -1;
}
}  // namespace

bool ListEntry::HasFlag(const char* upper) const {
  for (const auto& f : flags) {
    if (f == upper) return true;
  }
  return false;
}

bool FetchData::HasFlag(const char* name) const {
  if (!flags) return false;
  for (const auto& f : *flags) {
    if (strcasecmp(f.c_str(), name) == 0) return true;
  }
  return false;
}

std::vector<std::string> DecodeCapabilities(const std::vector<Value>& items) {
  std::vector<std::string> out;
  for (const auto& v : items) {
    if (v.kind == Value::Kind::Atom) out.push_back(AsciiUpper(v.text));
  }
  return out;
}

Result<ListEntry> DecodeList(const Response& r) {
  if (r.data.size() < 3 || !r.data[0].IsList()) return Bad("LIST response");
  ListEntry e;
  for (const auto& f : r.data[0].items) {
    if (f.kind != Value::Kind::Atom) return Bad("LIST flag");
    e.flags.push_back(AsciiUpper(f.text));
  }
  const Value& d = r.data[1];
  if (d.IsString() && d.text.size() == 1) e.delimiter = d.text[0];
  else if (!d.IsNil()) return Bad("LIST delimiter");
  auto name = Mailbox(r.data[2]);
  if (!name) return Bad("LIST mailbox name");
  e.name = std::move(*name);
  return e;
}

Result<StatusEntry> DecodeStatus(const Response& r) {
  if (r.data.size() < 2 || !r.data[1].IsList() || r.data[1].items.size() % 2 != 0) return Bad("STATUS response");
  StatusEntry e;
  auto name = Mailbox(r.data[0]);
  if (!name) return Bad("STATUS mailbox name");
  e.name = std::move(*name);
  const auto& it = r.data[1].items;
  for (size_t i = 0; i + 1 < it.size(); i += 2) {
    std::string key = AsciiUpper(it[i].Text());
    const Value& v = it[i + 1];
    if (key == "MAILBOXID") {
      if (v.IsList() && !v.items.empty()) e.mailboxId = v.items[0].Text();
      continue;
    }
    if (!v.IsNumber()) continue;  // an item we do not use
    if (key == "MESSAGES") e.messages = v.number;
    else if (key == "SIZE") e.size = v.number;
    else if (key == "UIDVALIDITY") e.uidValidity = v.number;
    else if (key == "UIDNEXT") e.uidNext = v.number;
  }
  return e;
}

Result<Namespaces> DecodeNamespace(const Response& r) {
  if (r.data.size() < 3) return Bad("NAMESPACE response");
  Namespaces out;
  std::vector<NamespaceEntry>* targets[] = {&out.personal, &out.otherUsers, &out.shared};
  for (int k = 0; k < 3; ++k) {
    const Value& v = r.data[k];
    if (v.IsNil()) continue;
    if (!v.IsList()) return Bad("NAMESPACE part");
    for (const auto& n : v.items) {
      if (!n.IsList() || n.items.size() < 2 || !IsNString(n.items[0])) return Bad("NAMESPACE entry");
      NamespaceEntry e;
      e.prefix = n.items[0].text;
      if (n.items[1].IsString() && n.items[1].text.size() == 1) e.delimiter = n.items[1].text[0];
      targets[k]->push_back(std::move(e));
    }
  }
  return out;
}

Result<AclData> DecodeAcl(const Response& r) {
  if (r.data.empty()) return Bad("ACL response");
  AclData out;
  auto name = Mailbox(r.data[0]);
  if (!name) return Bad("ACL mailbox name");
  out.mailbox = std::move(*name);
  if ((r.data.size() - 1) % 2 != 0) return Bad("ACL response (odd identifier and rights list)");
  for (size_t i = 1; i + 1 < r.data.size(); i += 2) {
    auto id = Mailbox(r.data[i]);  // an astring like a mailbox name
    if (!id || !IsNString(r.data[i + 1])) return Bad("ACL entry");
    out.entries.push_back({r.data[i].text.empty() ? *id : r.data[i].text, r.data[i + 1].text});
  }
  return out;
}

Result<std::vector<uint32_t>> ExpandSequenceSet(const std::string& set, size_t limit) {
  std::vector<uint32_t> out;
  size_t i = 0;
  auto number = [&](uint32_t& v) -> bool {
    uint64_t n = 0;
    size_t start = i;
    while (i < set.size() && set[i] >= '0' && set[i] <= '9') {
      n = n * 10 + static_cast<uint64_t>(set[i] - '0');
      if (n > UINT32_MAX) return false;
      ++i;
    }
    v = static_cast<uint32_t>(n);
    return i > start && n > 0;
  };
  while (i < set.size()) {
    uint32_t a = 0, b = 0;
    if (!number(a)) return Bad("sequence set");
    b = a;
    if (i < set.size() && set[i] == ':') {
      ++i;
      if (!number(b)) return Bad("sequence set");
    }
    if (a > b) std::swap(a, b);
    if (out.size() + (b - a + 1ull) > limit) return Bad("sequence set (too many numbers)");
    for (uint64_t x = a; x <= b; ++x) out.push_back(static_cast<uint32_t>(x));
    if (i < set.size()) {
      if (set[i] != ',') return Bad("sequence set");
      ++i;
    }
  }
  return out;
}

Result<std::vector<uint32_t>> DecodeSearch(const Response& r) {
  std::vector<uint32_t> out;
  if (r.name == "SEARCH") {
    for (const auto& v : r.data) {
      if (v.IsList()) continue;  // (MODSEQ n)
      if (!v.IsNumber() || v.number == 0 || v.number > UINT32_MAX) return Bad("SEARCH number");
      out.push_back(static_cast<uint32_t>(v.number));
    }
    return out;
  }
  if (r.name == "ESEARCH") {
    for (size_t i = 0; i < r.data.size(); ++i) {
      if (r.data[i].IsAtom("ALL") && i + 1 < r.data.size()) {
        const Value& set = r.data[i + 1];
        std::string text = set.IsNumber() ? std::to_string(set.number) : set.Text();
        return ExpandSequenceSet(text, 100000000);
      }
    }
    return out;
  }
  return Bad("search response");
}

Result<BodyPart> DecodeBodyStructure(const Value& v, size_t maxParts) {
  BodyPart p;
  size_t parts = 0;
  // A single part at the top is part "1".
  bool multipart = v.IsList() && !v.items.empty() && v.items[0].IsList();
  if (auto r = DecodeOne(v, p, multipart ? "" : "1", 0, parts, maxParts); !r) return r.error();
  return p;
}

Result<FetchData> DecodeFetch(Response& r) {
  if (!r.hasNumber || r.data.size() != 1 || !r.data[0].IsList() || r.data[0].items.size() % 2 != 0) {
    return Bad("FETCH response");
  }
  FetchData f;
  f.sequence = r.number;
  auto& it = r.data[0].items;
  for (size_t i = 0; i + 1 < it.size(); i += 2) {
    if (it[i].kind != Value::Kind::Atom) return Bad("FETCH item name");
    std::string key = AsciiUpper(it[i].text);
    Value& v = it[i + 1];
    if (key == "UID") {
      if (!v.IsNumber() || v.number == 0 || v.number > UINT32_MAX) return Bad("UID");
      f.uid = static_cast<uint32_t>(v.number);
    } else if (key == "FLAGS") {
      if (!v.IsList()) return Bad("FLAGS");
      std::vector<std::string> flags;
      flags.reserve(v.items.size());
      for (auto& x : v.items) {
        flags.push_back(x.IsString() || x.kind == Value::Kind::Atom ? std::move(x.text) : std::string());
      }
      f.flags = std::move(flags);
    } else if (key == "RFC822.SIZE") {
      if (!v.IsNumber()) return Bad("RFC822.SIZE");
      f.size = v.number;
    } else if (key == "INTERNALDATE" || key == "SAVEDATE") {
      if (v.IsNil()) continue;
      auto d = ParseInternalDate(v.Text());
      if (!d) return Bad(key + " " + v.Text().substr(0, 40));
      (key == "INTERNALDATE" ? f.internalDate : f.saveDate) = *d;
    } else if (key == "ENVELOPE") {
      auto e = DecodeEnvelope(v);
      if (!e) return e.error();
      f.envelope = std::move(*e);
    } else if (key == "BODYSTRUCTURE") {
      auto b = DecodeBodyStructure(v);
      if (!b) return b.error();
      f.body = std::move(*b);
    } else if (key.starts_with("BODY[") || key.starts_with("BINARY[") || key.starts_with("RFC822")) {
      f.sections.emplace_back(key, std::move(v));
    }
  }
  return f;
}

uint64_t CountCrlfs(std::string_view text) {
  // Sixteen places at a time (SSE2, NEON; plain code elsewhere): a base64
  // part has a CRLF every 78 bytes, too often for a search from one to the next.
  typedef uint8_t Bytes16 __attribute__((vector_size(16)));
  const char* p = text.data();
  const size_t n = text.size();
  uint64_t count = 0;
  size_t i = 1;  // the LF of a pair
  while (n >= 16 && i <= n - 16) {
    // Counted in bytes: at most 255 blocks before they are added up.
    const size_t blocks = std::min<size_t>((n - i) / 16, 255);
    Bytes16 sum = {};
    for (size_t k = 0; k < blocks; ++k, i += 16) {
      Bytes16 lf, cr;
      std::memcpy(&lf, p + i, 16);
      std::memcpy(&cr, p + i - 1, 16);
      sum -= (Bytes16)(lf == '\n') & (Bytes16)(cr == '\r');  // a match is 0xFF: one more
    }
    for (int k = 0; k < 16; ++k) count += sum[k];
  }
  for (; i < n; ++i) count += p[i] == '\n' && p[i - 1] == '\r';
  return count;
}

std::string LfFormEdges(std::string_view text, uint64_t lfLength) {
  constexpr size_t kEdge = 4096;
  std::string out;
  if (lfLength <= kEdge) {
    out.reserve(static_cast<size_t>(lfLength));
    AppendLf(out, text);
    return out;
  }
  out.reserve(2 * kEdge);
  // The bytes of the first and of the last characters of the LF form: a
  // CRLF is one character, read as a whole from either end.
  size_t head = 0;
  for (size_t k = 0; k < kEdge; ++k) {
    head += text[head] == '\r' && head + 1 < text.size() && text[head + 1] == '\n' ? 2 : 1;
  }
  AppendLf(out, text.substr(0, head));
  const size_t tail = static_cast<size_t>(lfLength - std::max<uint64_t>(kEdge, lfLength - kEdge));
  size_t from = text.size();
  for (size_t k = 0; k < tail; ++k) {
    from -= from >= 2 && text[from - 1] == '\n' && text[from - 2] == '\r' ? 2 : 1;
  }
  AppendLf(out, text.substr(from));
  return out;
}

std::optional<int64_t> ParseInternalDate(const std::string& text) {
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, zone = 0;
  char mon[4] = {0};
  char sign = 0;
  int consumed = 0;
  // The form servers send ("dd-Mon-yyyy hh:mm:ss +zzzz", the day perhaps
  // with a space for its first digit) read directly; any other through
  // sscanf, which reads the same values from it.
  auto digit = [&](size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  auto two = [&](size_t i) { return (text[i] - '0') * 10 + (text[i + 1] - '0'); };
  if (text.size() == 26 && (digit(0) || text[0] == ' ') && digit(1) && text[2] == '-' && text[6] == '-' && digit(7) &&
      digit(8) && digit(9) && digit(10) && text[11] == ' ' && digit(12) && digit(13) && text[14] == ':' && digit(15) &&
      digit(16) && text[17] == ':' && digit(18) && digit(19) && text[20] == ' ' &&
      (text[21] == '+' || text[21] == '-') && digit(22) && digit(23) && digit(24) && digit(25)) {
    day = text[0] == ' ' ? text[1] - '0' : two(0);
    std::memcpy(mon, text.data() + 3, 3);
    year = two(7) * 100 + two(9);
    hh = two(12);
    mm = two(15);
    ss = two(18);
    sign = text[21];
    zone = two(22) * 100 + two(24);
  } else if (std::sscanf(text.c_str(), " %2d-%3c-%4d %2d:%2d:%2d %c%4d%n", &day, mon, &year, &hh, &mm, &ss, &sign, &zone,
                  &consumed) != 8 ||
             (sign != '+' && sign != '-')) {
    return std::nullopt;
  }
  int month = MonthOf(mon);
  if (month < 0 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60 || zone > 9959) return std::nullopt;
  // What timegm gives (it carries a 31st of a shorter month into the next
  // month, and a 60th second into the next minute, as this sum does) without
  // its time zone lock.
  int64_t seconds = DaysSinceEpoch(year, month + 1, day) * 86400 + hh * 3600 + mm * 60 + ss;
  int64_t offset = (zone / 100) * 3600 + (zone % 100) * 60;
  return sign == '+' ? seconds - offset : seconds + offset;
}

std::string FormatInternalDate(int64_t seconds) {
  static const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(seconds);
  struct tm u {};
  gmtime_r(&t, &u);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d-%s-%04d %02d:%02d:%02d +0000", u.tm_mday, names[u.tm_mon], u.tm_year + 1900,
                u.tm_hour, u.tm_min, u.tm_sec);
  return buf;
}

}  // namespace vnex::mapi::imap
