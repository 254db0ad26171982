// OLE dates: a double counting days since 1899-12-30 00:00, the fraction being
// the time of day. Conversions to and from FILETIME and time_t.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/base/result.h"

namespace vnex::automation {

struct OleDate {
  double days = 0.0;
  friend constexpr bool operator==(OleDate, OleDate) = default;
  friend constexpr auto operator<=>(OleDate, OleDate) = default;
};

// FILETIME: 100-ns intervals since 1601-01-01 UTC.
OleDate OleDateFromFileTime(uint64_t filetime);
uint64_t FileTimeFromOleDate(OleDate date);  // dates before 1601 give 0
// Seconds since 1970-01-01 UTC, with an optional fraction of a second.
OleDate OleDateFromUnix(double seconds);
double UnixFromOleDate(OleDate date);
// The current local time as an OLE date.
OleDate OleDateNowLocal();
// Local time of day; the date part of automation values is taken as given
// (OLE dates carry no zone).
// Text form for a date with a time of day: "12/18/2026 3:50:24 PM"
// (the default form of the platform's US locale); a date with no time part
// gives the date alone, a date 0 with a time gives the time alone.
std::string OleDateToText(OleDate date);
// Breaks a date into calendar fields (year, month 1-12, day, hour, minute, second).
struct CivilTime {
  int year, month, day, hour, minute, second;
};
CivilTime ToCivil(OleDate date);
OleDate FromCivil(const CivilTime& t);
// ISO 8601 text without zone, "2026-12-18T15:50:24"; used on the wire.
std::string OleDateToIso(OleDate date);
Result<OleDate> OleDateFromIso(const std::string& text);

}  // namespace vnex::automation
