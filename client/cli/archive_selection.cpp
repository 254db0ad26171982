#include "client/cli/archive_selection.h"

#include <cctype>
#include <cmath>

#include "platform/base/ascii.h"

namespace vnex::cli {

Result<int64_t> ParseSize(const std::string& text) {
  size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (...) {
    used = 0;
  }
  std::string unit = text.substr(used);
  double factor = unit.empty()                   ? 1
                  : unit == "k" || unit == "K"   ? 1024.0
                  : unit == "m" || unit == "M"   ? 1024.0 * 1024
                  : unit == "g" || unit == "G"   ? 1024.0 * 1024 * 1024
                                                 : -1;
  if (used == 0 || factor < 0 || !std::isfinite(value) || value < 0 || value * factor > 9.0e18 ||
      !std::isdigit(static_cast<unsigned char>(text[0]))) {
    return MakeError("--min-size takes a number of bytes with an optional k, M or G (\"" + text + "\")");
  }
  return static_cast<int64_t>(std::llround(value * factor));
}

std::set<std::string> ExtensionSet(const std::string& list) {
  std::set<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string e = list.substr(start, end - start);
    start = end + 1;
    while (!e.empty() && e.front() == ' ') e.erase(0, 1);
    while (!e.empty() && e.back() == ' ') e.pop_back();
    if (!e.empty() && e[0] == '.') e.erase(0, 1);
    if (!e.empty()) out.insert(AsciiLower(e));
  }
  return out;
}

bool Selects(const ArchiveRule& rule, int64_t size, automation::OleDate created, const std::string& ext,
             automation::OleDate now) {
  // An empty attachment frees nothing.
  if (size <= 0 || size < rule.minSize) return false;
  if (rule.olderThanDays >= 0 && (created.days == 0 || created.days >= now.days - rule.olderThanDays)) return false;
  std::string e = AsciiLower(ext);
  if (!rule.include.empty() && !rule.include.count(e)) return false;
  return !rule.exclude.count(e);
}

}  // namespace vnex::cli
