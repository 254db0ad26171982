// IMAP server responses: the parser (all value forms, literals, response
// codes, bounds) and the decoders of what the provider reads from them; the
// strings they hold as part contents (their LF form read from the ends,
// against the whole LF copy) and as part header blocks (the plain header
// scan).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mapi/imap/decoders.h"
#include "mapi/imap/response_parser.h"
#include "mapi/maildir/mime_scan.h"

using namespace vnex::mapi::imap;

namespace {
// The keys' edges of the whole LF copy, written out the plain way.
std::string WholeLfEdges(std::string_view text, size_t& lfLength) {
  std::string lf;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  lfLength = lf.size();
  if (lf.size() <= 4096) return lf;
  return lf.substr(0, 4096) + lf.substr(std::max<size_t>(4096, lf.size() - 4096));
}

void CheckContent(std::string_view text) {
  size_t lfLength = 0;
  std::string whole = WholeLfEdges(text, lfLength);
  if (CountCrlfs(text) != text.size() - lfLength || LfFormEdges(text, lfLength) != whole) std::abort();
  (void)vnex::mapi::maildir::ScanPartHeader(text);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ParserLimits limits;
  limits.maxLiteralBytes = 64 * 1024;
  limits.maxResponseBytes = 256 * 1024;
  limits.maxItems = 20000;
  auto all = ParseAll(std::string_view(reinterpret_cast<const char*>(data), size), limits);
  for (auto& r : all.responses) {
    (void)DecodeCapabilities(r.data);
    (void)DecodeCapabilities(r.codeArgs);
    (void)DecodeList(r);
    (void)DecodeStatus(r);
    (void)DecodeNamespace(r);
    (void)DecodeAcl(r);
    (void)DecodeSearch(r);
    for (const auto& v : r.data) {
      if (v.IsList()) (void)DecodeBodyStructure(v, 1000);
      if (v.kind == Value::Kind::Atom) (void)ExpandSequenceSet(v.text, 10000);
      if (v.IsString()) {
        (void)ParseInternalDate(v.text);
        CheckContent(v.text);
      }
    }
    if (auto f = DecodeFetch(r)) {
      for (const auto& [name, value] : f->sections) CheckContent(value.text);
    }
  }
  return 0;
}
