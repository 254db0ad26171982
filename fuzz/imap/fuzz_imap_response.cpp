// IMAP server responses: the parser (all value forms, literals, response
// codes, bounds) and the decoders of what the provider reads from them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mapi/imap/decoders.h"
#include "mapi/imap/response_parser.h"

using namespace vnex::mapi::imap;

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
      if (v.IsString()) (void)ParseInternalDate(v.text);
    }
    (void)DecodeFetch(r);
  }
  return 0;
}
