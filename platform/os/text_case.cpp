#include "platform/os/text_case.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace vnex::os {

namespace {

enum class Mapping { Lower, Fold };

// The root locale's case map, opened once per thread (UCaseMap is not shared
// between threads).
UCaseMap* RootCaseMap() {
  struct Holder {
    UCaseMap* map = nullptr;
    Holder() {
      UErrorCode status = U_ZERO_ERROR;
      map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
      if (U_FAILURE(status)) map = nullptr;
    }
    ~Holder() {
      if (map != nullptr) ucasemap_close(map);
    }
  };
  thread_local Holder holder;
  return holder.map;
}

// Maps one run of valid UTF-8; the run unchanged if ICU cannot.
std::string MapValid(std::string_view run, Mapping mapping) {
  if (run.empty()) return {};
  UCaseMap* map = RootCaseMap();
  if (map == nullptr) return std::string(run);
  std::string out(run.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = mapping == Mapping::Lower
                    ? ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()),
                                           run.data(), static_cast<int32_t>(run.size()), &status)
                    : ucasemap_utf8FoldCase(map, out.data(), static_cast<int32_t>(out.size()),
                                            run.data(), static_cast<int32_t>(run.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(run);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return std::string(run);
}

std::string Map(std::string_view text, Mapping mapping) {
  // Plain ASCII (SIDs, most account names) maps as A-Z to a-z in the root
  // locale, for lower case and folding alike: no trip through ICU.
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t runStart = 0;
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += MapValid(text.substr(runStart, start - runStart), mapping);
      out.append(text.substr(start, i - start));
      runStart = i;
    }
  }
  out += MapValid(text.substr(runStart), mapping);
  return out;
}

}  // namespace

std::string ToLowerCase(std::string_view text) { return Map(text, Mapping::Lower); }
std::string FoldCase(std::string_view text) { return Map(text, Mapping::Fold); }

}  // namespace vnex::os
