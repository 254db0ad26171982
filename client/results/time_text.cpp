#include "client/results/time_text.h"

#include <chrono>
#include <cstdio>

namespace vnex::results {

std::string IsoText(std::time_t seconds, long milliseconds) {
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, milliseconds);
  return buf;
}

std::string NowIsoText() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return IsoText(static_cast<std::time_t>(ms / 1000), static_cast<long>(ms % 1000));
}

}  // namespace vnex::results
