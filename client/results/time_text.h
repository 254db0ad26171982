// Times as the results database keeps them: ISO 8601 text in UTC with
// milliseconds ("2025-03-01T09:30:00.125Z"), which sorts like the times.
#pragma once

#include <ctime>
#include <string>

namespace vnex::results {

std::string NowIsoText();
std::string IsoText(std::time_t seconds, long milliseconds = 0);

}  // namespace vnex::results
