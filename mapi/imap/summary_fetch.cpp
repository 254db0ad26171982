// The scan's view of messages on an IMAP server, without their content:
// listing items and BODYSTRUCTURE in one UID FETCH, then for the parts that
// are attachments their MIME headers and the edges of their encoded content,
// from which the attachment keys come out as the local server computes them
// from the whole file (see maildir/mime_file.h).
#include <algorithm>
#include <cstdint>
#include <map>

#include "mapi/imap/imap_objects.h"

namespace vnex::mapi::imap {

namespace {
// A larger part is fetched by its first and last kPiece bytes, which hold
// the 4 KiB of LF form the key takes at either end unless its lines are very
// short (then it is read through); a smaller one whole. Partial fetches cost
// Dovecot more than they save below 64 KiB (it reads the part from its start
// to find a CRLF offset in an LF file): measured with bench/imap.
constexpr uint64_t kPiece = 8192;
constexpr uint64_t kWholePart = 64 * 1024;
// Detail commands in flight at once: both sides' socket buffers must hold
// them, or the two ends wait for each other.
constexpr size_t kPipelineDepth = 64;

struct Candidate {
  std::string section;
  bool isMessage = false;
  bool topSingle = false;  // the message is this one part
  uint64_t octets = 0;
  uint64_t lines = 0;
  std::string encoding;
};

bool HasFileName(const BodyPart& p) {
  auto named = [](const Params& params, const std::string& name) {
    for (const auto& [k, v] : params) {
      if (k == name || k.starts_with(name + "*")) return !v.empty();
    }
    return false;
  };
  return named(p.dispositionParams, "filename") || named(p.params, "name");
}

// The parts MimeFile takes for attachments, in the same order: attached
// messages; parts with a disposition "attachment"; parts with a file name,
// except the first text part that is no attachment (the message text).
void Candidates(const BodyPart& top, std::vector<Candidate>& out) {
  bool bodyFound = false;
  std::vector<const BodyPart*> stack{&top};
  while (!stack.empty()) {
    const BodyPart* p = stack.back();
    stack.pop_back();
    if (p->isMultipart) {
      for (auto it = p->children.rbegin(); it != p->children.rend(); ++it) stack.push_back(&*it);
      continue;
    }
    Candidate c;
    c.section = p->section;
    c.topSingle = p == &top;
    c.octets = p->octets;
    c.lines = p->lines;
    c.encoding = p->encoding;
    if (p->isMessage) {
      c.isMessage = true;
      out.push_back(std::move(c));
      continue;
    }
    bool attachment = p->disposition == "attachment";
    if (!bodyFound && !attachment && p->type == "text") {
      bodyFound = true;
      continue;
    }
    if (!attachment && !HasFileName(*p)) continue;
    out.push_back(std::move(c));
  }
}

// Header text as maildir::DecodeHeaderText gives it. Printable ASCII
// without an encoded word ("=?") comes out as it went in, and most subjects
// and names are that: they skip GMime.
std::string HeaderText(std::string raw) {
  bool plain = raw.find("=?") == std::string::npos &&
               std::all_of(raw.begin(), raw.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
  return plain ? raw : maildir::DecodeHeaderText(raw);
}

std::string HeaderItem(const Candidate& c) { return c.topSingle ? "HEADER" : c.section + ".MIME"; }

// The CRLFs of a large part from its first and last pieces, where every
// line but the last has one length (as encoders write base64); nothing when
// the pieces do not show that form.
std::optional<uint64_t> CountCrlf(std::string_view head, std::string_view tail, uint64_t octets) {
  if (head.size() + tail.size() > octets) return std::nullopt;
  std::vector<size_t> ends;
  for (size_t i = 0; i + 1 < head.size(); ++i) {
    if (head[i] == '\r' && head[i + 1] == '\n') ends.push_back(i);
  }
  if (ends.size() < 2) return std::nullopt;
  size_t width = ends[0];
  for (size_t k = 1; k < ends.size(); ++k) {
    if (ends[k] - ends[k - 1] - 2 != width) return std::nullopt;
  }
  if (width == 0) return std::nullopt;
  uint64_t headEnd = ends.back() + 2;
  uint64_t tailStart = octets - tail.size();
  size_t p = tail.find("\r\n");
  if (p == std::string_view::npos || tailStart + p + 2 < headEnd) return std::nullopt;
  uint64_t middle = tailStart + p + 2 - headEnd;
  if (middle % (width + 2) != 0) return std::nullopt;
  uint64_t count = ends.size() + middle / (width + 2);
  size_t prev = p + 2;
  for (size_t q = tail.find("\r\n", prev); q != std::string_view::npos; q = tail.find("\r\n", prev)) {
    if (q - prev != width) return std::nullopt;
    ++count;
    prev = q + 2;
  }
  if (tail.size() - prev > width) return std::nullopt;
  return count;
}

struct PartData {
  std::string headers, innerHeaders, whole, head, tail;
  bool haveHeaders = false, haveInner = false, haveWhole = false, haveHead = false, haveTail = false;
};

struct Pending {
  std::shared_ptr<MessageSummary> summary;
  std::vector<Candidate> candidates;
  std::vector<PartData> data;
  bool finished = false;
  std::vector<maildir::PartSummary> parts;  // worked out, not yet described
};

// Describes finished messages' parts a batch at a time, whose keys are
// hashed side by side (maildir::DescribeMessages).
class Describer {
 public:
  void Add(Pending& p) {
    mWaiting.push_back(&p);
    if (mWaiting.size() >= 16) Flush();
  }
  void Flush() {
    if (mWaiting.empty()) return;
    std::vector<std::vector<maildir::PartSummary>> batch;
    for (Pending* p : mWaiting) batch.push_back(std::move(p->parts));
    auto described = maildir::DescribeMessages(batch);
    for (size_t i = 0; i < mWaiting.size(); ++i) {
      mWaiting[i]->summary->attachments = std::move(described[i]);
      mWaiting[i]->parts.clear();
    }
    mWaiting.clear();
  }
 private:
  std::vector<Pending*> mWaiting;
};

// Sends commands [from, to) pipelined and reads their answers.
Result<void> RunPipelined(ImapClient& client, const std::vector<std::string>& commands, size_t from, size_t to,
                          const ImapClient::Handler& onAnswer) {
  std::vector<std::string> tags;
  size_t next = from, awaited = from;
  while (awaited < to) {
    while (next < to && next - awaited < kPipelineDepth) {
      auto tag = client.Send(commands[next]);
      if (!tag) return tag.error();
      tags.push_back(*tag);
      ++next;
    }
    auto done = client.Await(tags[awaited - from], onAnswer);
    if (!done) return done.error();
    ++awaited;
  }
  return Ok();
}

uint64_t Base64Decoded(uint64_t chars, std::string_view lfEdges) {
  size_t pad = 0;
  for (size_t i = lfEdges.size(); i > 0 && pad < 2; --i) {
    char c = lfEdges[i - 1];
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    if (c != '=') break;
    ++pad;
  }
  uint64_t bytes = chars / 4 * 3;
  return bytes >= pad ? bytes - pad : 0;
}
// Gives `p` its attachments from the part data read. A part whose lines
// vary in length is read through on `client`; without one, false is the
// result when that is needed (and nothing is changed).
Result<bool> Finish(Pending& p, uint32_t uid, ImapClient* client, Describer& describer) {
  p.summary->attachmentError.clear();
  std::vector<maildir::PartSummary> parts;
  std::vector<uint64_t> sizes;
  for (size_t i = 0; i < p.candidates.size() && p.summary->attachmentError.empty(); ++i) {
    const Candidate& c = p.candidates[i];
    PartData& d = p.data[i];
    maildir::PartSummary s;
    s.section = c.section;
    s.isMessage = c.isMessage;
    s.mimeHeaders = d.headers;
    s.innerHeaders = d.innerHeaders;
    if (!d.haveHeaders || (c.isMessage && !d.haveInner)) {
      p.summary->attachmentError = "The server gave no headers of part " + c.section;
      break;
    }
    uint64_t crlf = 0;
    if (c.isMessage) {
      sizes.push_back(c.octets >= c.lines ? c.octets - c.lines : 0);
    } else {
      if (d.haveWhole) {
        crlf = CountCrlfs(d.whole);
        s.lfLength = static_cast<int64_t>(d.whole.size() - crlf);
        s.lfEdges = LfFormEdges(d.whole, static_cast<uint64_t>(s.lfLength));
      } else {
        std::optional<uint64_t> count;
        if (d.haveHead && d.haveTail && d.head.size() == kPiece && d.tail.size() == kPiece) {
          count = CountCrlf(d.head, d.tail, c.octets);
        }
        std::string head, tail;
        if (count) {
          head = maildir::ToLf(d.head);
          tail = maildir::ToLf(d.tail);
          if (head.size() < 4096 || tail.size() < 4096) count.reset();
        }
        if (count) {
          crlf = *count;
          s.lfLength = static_cast<int64_t>(c.octets - crlf);
          s.lfEdges = head.substr(0, 4096) + tail.substr(tail.size() - 4096);
        } else {
          // Lines of varying length: the part is read through once, kept nowhere.
          if (!client) return false;
          maildir::LfDigest digest;
          uint64_t raw = 0;
          client->parser().SetLiteralSink(
              [&](std::string_view piece) -> Result<void> {
                digest.Feed(piece);
                raw += piece.size();
                return Ok();
              },
              0);
          auto whole = client->Run("UID FETCH " + std::to_string(uid) + " (BODY.PEEK[" + c.section + "])");
          client->parser().SetLiteralSink({}, 0);
          if (!whole) return whole.error();
          digest.Finish();
          s.lfLength = digest.length();
          s.lfEdges = digest.Edges();
          crlf = raw - static_cast<uint64_t>(digest.length());
        }
      }
      uint64_t lf = static_cast<uint64_t>(s.lfLength);
      if (c.encoding == "base64") sizes.push_back(Base64Decoded(c.octets - 2 * crlf, s.lfEdges));
      else if (c.encoding == "x-uuencode" || c.encoding == "uuencode") sizes.push_back(lf / 4 * 3);
      else sizes.push_back(lf);
    }
    parts.push_back(std::move(s));
  }
  if (p.summary->attachmentError.empty()) {
    p.parts = std::move(parts);
    p.summary->attachmentSizes = std::move(sizes);
  }
  // The pieces are not needed any more: a window's worth of them is large.
  p.candidates.clear();
  p.data.clear();
  p.data.shrink_to_fit();
  p.finished = true;
  if (p.summary->attachmentError.empty() && !p.parts.empty()) describer.Add(p);
  return true;
}

// Whether every piece asked for of `p` has come.
bool Complete(const Pending& p) {
  for (size_t i = 0; i < p.candidates.size(); ++i) {
    const Candidate& c = p.candidates[i];
    const PartData& d = p.data[i];
    if (!d.haveHeaders) return false;
    if (c.isMessage ? !d.haveInner : c.octets <= kWholePart ? !d.haveWhole : !(d.haveHead && d.haveTail)) return false;
  }
  return true;
}
}  // namespace

std::string UidSet(const std::vector<uint32_t>& uids) {
  std::string out;
  for (size_t i = 0; i < uids.size();) {
    size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(uids[i]);
    if (j > i) out += ":" + std::to_string(uids[j]);
    i = j + 1;
  }
  return out;
}

Result<std::vector<std::shared_ptr<MessageSummary>>> FetchSummaries(ImapClient& client,
                                                                    const std::vector<uint32_t>& uids,
                                                                    bool withSaveDate) {
  std::vector<std::shared_ptr<MessageSummary>> out;
  if (uids.empty()) return out;
  // One slot for each UID asked for, in UID order; the slots stay put (the
  // describer holds pointers to them). A slot is used once the listing gave it.
  std::vector<uint32_t> slotUids(uids);
  std::sort(slotUids.begin(), slotUids.end());
  slotUids.erase(std::unique(slotUids.begin(), slotUids.end()), slotUids.end());
  std::vector<Pending> slots(slotUids.size());
  std::vector<char> listed(slotUids.size(), 0);
  auto slotOf = [&](uint32_t uid) -> size_t {
    auto at = std::lower_bound(slotUids.begin(), slotUids.end(), uid);
    return at == slotUids.end() || *at != uid ? SIZE_MAX : static_cast<size_t>(at - slotUids.begin());
  };
  auto find = [&](uint32_t uid) -> Pending* {
    size_t i = slotOf(uid);
    return i != SIZE_MAX && listed[i] ? &slots[i] : nullptr;
  };
  Describer describer;
  std::string items = "(UID FLAGS RFC822.SIZE INTERNALDATE ENVELOPE BODYSTRUCTURE";
  if (withSaveDate) items += " SAVEDATE";
  items += ")";
  auto listing = client.Run("UID FETCH " + UidSet(uids) + " " + items, [&](Response& r) -> Result<void> {
    if (r.name != "FETCH") return Ok();
    auto f = DecodeFetch(r);
    if (!f) return f.error();
    if (!f->uid || !f->body) return Ok();  // a flag change of another client's
    const size_t slot = slotOf(*f->uid);
    if (slot == SIZE_MAX) return Ok();  // not asked for
    auto s = std::make_shared<MessageSummary>();
    s->uid = *f->uid;
    s->size = f->size.value_or(0);
    s->internalDate = f->internalDate;
    s->saveDate = f->saveDate;
    s->seen = f->HasFlag("\\Seen");
    if (f->flags) s->flags = std::move(*f->flags);
    if (f->envelope) {
      s->subject = HeaderText(std::move(f->envelope->subject));
      s->senderName = HeaderText(std::move(f->envelope->fromName));
      s->senderAddress = std::move(f->envelope->fromAddress);
    }
    Pending p;
    p.summary = s;
    Candidates(*f->body, p.candidates);
    p.data.resize(p.candidates.size());
    slots[slot] = std::move(p);
    listed[slot] = 1;
    return Ok();
  });
  if (!listing) return listing.error();

  // The details, pipelined.
  std::vector<uint32_t> withParts;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (listed[i] && !slots[i].candidates.empty()) withParts.push_back(slotUids[i]);
  }
  auto onDetail = [&](Response& r) -> Result<void> {
    if (r.name != "FETCH") return Ok();
    auto f = DecodeFetch(r);
    if (!f) return f.error();
    if (!f->uid) return Ok();
    Pending* found = find(*f->uid);
    if (!found) return Ok();
    Pending& p = *found;
    for (auto& [name, value] : f->sections) {
      // Its text (what Text() gives), moved out: a section names one piece of one part.
      auto take = [&value = value] {
        return value.IsString() || value.kind == Value::Kind::Atom ? std::move(value.text) : std::string();
      };
      // "BODY[<inner>]<rest>"
      std::string_view n = name;
      if (!n.starts_with("BODY[")) continue;
      const size_t close = n.find(']');
      if (close == std::string_view::npos) continue;
      const std::string_view inner = n.substr(5, close - 5), rest = n.substr(close + 1);
      for (size_t i = 0; i < p.candidates.size(); ++i) {
        const Candidate& c = p.candidates[i];
        PartData& d = p.data[i];
        // inner == c.section + suffix
        auto isSection = [&](std::string_view suffix) {
          return inner.size() == c.section.size() + suffix.size() && inner.starts_with(c.section) &&
                 inner.ends_with(suffix);
        };
        const bool headerItem = c.topSingle ? inner == "HEADER" : isSection(".MIME");
        if (headerItem && rest.empty()) {
          d.headers = take();
          d.haveHeaders = true;
        } else if (c.isMessage && rest.empty() && isSection(".HEADER")) {
          d.innerHeaders = take();
          d.haveInner = true;
        } else if (inner == c.section && rest.empty()) {
          d.whole = take();
          d.haveWhole = true;
        } else if (inner == c.section && rest == "<0>") {
          d.head = take();
          d.haveHead = true;
        } else if (inner == c.section && rest.starts_with("<")) {
          d.tail = take();
          d.haveTail = true;
        }
      }
    }
    // Worked out while the server still sends the rest.
    if (!p.finished && Complete(p)) {
      if (auto done = Finish(p, *f->uid, nullptr, describer); !done) return done.error();
    }
    return Ok();
  };
  // Messages alike in structure (the same attachment parts, as a mailbox of
  // one sender's messages often is) share one command.
  std::map<std::string, std::vector<uint32_t>> groups;
  for (uint32_t uid : withParts) {
    const Pending& p = *find(uid);
    std::string items;
    auto add = [&](const std::string& item) {
      if (!items.empty()) items += ' ';
      items += item;
    };
    for (const auto& c : p.candidates) {
      add("BODY.PEEK[" + HeaderItem(c) + "]");
      if (c.isMessage) {
        add("BODY.PEEK[" + c.section + ".HEADER]");
      } else if (c.octets <= kWholePart) {
        add("BODY.PEEK[" + c.section + "]");
      } else {
        add("BODY.PEEK[" + c.section + "]<0." + std::to_string(kPiece) + ">");
        add("BODY.PEEK[" + c.section + "]<" + std::to_string(c.octets - kPiece) + "." + std::to_string(kPiece) + ">");
      }
    }
    groups[items].push_back(uid);
  }
  std::vector<std::string> commands;
  for (auto& [items, group] : groups) {
    // Bounded sets, so that no answer grows past what the parser holds.
    for (size_t at = 0; at < group.size(); at += 100) {
      std::vector<uint32_t> part(group.begin() + static_cast<std::ptrdiff_t>(at),
                                 group.begin() + static_cast<std::ptrdiff_t>(std::min(group.size(), at + 100)));
      commands.push_back("UID FETCH " + UidSet(part) + " (UID " + items + ")");
    }
  }
  if (auto ran = RunPipelined(client, commands, 0, commands.size(), onDetail); !ran) return ran.error();

  for (uint32_t uid : uids) {
    Pending* found = find(uid);
    if (!found) continue;
    Pending& p = *found;
    if (!p.finished) {
      if (auto f = Finish(p, uid, &client, describer); !f) return f.error();
    }
    out.push_back(p.summary);
  }
  describer.Flush();
  return out;
}

}  // namespace vnex::mapi::imap
