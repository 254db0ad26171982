#include "platform/automation/oledate.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace vnex::automation {
namespace {

constexpr double kUnixEpochOle = 25569.0;        // 1970-01-01
constexpr double kFileTimeEpochOle = -109205.0;  // 1601-01-01
constexpr double kTicksPerDay = 864000000000.0;

// OLE dates before 1899-12-30 keep a positive time of day behind a negative
// day number (-1.25 is 1899-12-29 06:00), so they are not linear.
double ToLinear(double ole) {
  if (ole >= 0) return ole;
  double day = std::trunc(ole);
  return day + (day - ole);
}
double FromLinear(double lin) {
  if (lin >= 0) return lin;
  double day = std::floor(lin);
  double frac = lin - day;
  if (frac == 0) return day;
  return day - frac;
}

// Day numbers of the proleptic Gregorian calendar, counted in 400-year eras.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

}  // namespace

OleDate OleDateFromFileTime(uint64_t filetime) {
  return OleDate{FromLinear(static_cast<double>(filetime) / kTicksPerDay + kFileTimeEpochOle)};
}

uint64_t FileTimeFromOleDate(OleDate date) {
  double ticks = (ToLinear(date.days) - kFileTimeEpochOle) * kTicksPerDay;
  if (!(ticks > 0)) return 0;
  if (ticks >= 1.8e19) return UINT64_MAX;
  return static_cast<uint64_t>(std::llround(ticks));
}

OleDate OleDateFromUnix(double seconds) { return OleDate{FromLinear(seconds / 86400.0 + kUnixEpochOle)}; }

double UnixFromOleDate(OleDate date) { return (ToLinear(date.days) - kUnixEpochOle) * 86400.0; }

OleDate OleDateNowLocal() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm lt;
  time_t t = ts.tv_sec;
  localtime_r(&t, &lt);
  return OleDateFromUnix(static_cast<double>(t + lt.tm_gmtoff) + ts.tv_nsec / 1e9);
}

CivilTime ToCivil(OleDate date) {
  // Dates beyond years 100 to 9999 (and NaN) cannot be told apart by the
  // calendar fields; they are held at the nearest end of that range.
  double lin = ToLinear(date.days);
  if (!(lin >= -657434.0)) lin = -657434.0;
  if (lin > 2958465.99999) lin = 2958465.99999;
  // Round to the second first so that 23:59:59.9999 does not print as 24:00.
  double secs = std::round(lin * 86400.0);
  int64_t total = static_cast<int64_t>(secs);
  int64_t day = total >= 0 ? total / 86400 : -((-total + 86399) / 86400);
  int64_t sod = total - day * 86400;
  CivilTime c{};
  CivilFromDays(day + DaysFromCivil(1899, 12, 30), c.year, c.month, c.day);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  return c;
}

OleDate FromCivil(const CivilTime& t) {
  double day = static_cast<double>(DaysFromCivil(t.year, t.month, t.day) - DaysFromCivil(1899, 12, 30));
  return OleDate{FromLinear(day + (t.hour * 3600 + t.minute * 60 + t.second) / 86400.0)};
}

std::string OleDateToText(OleDate date) {
  CivilTime c = ToCivil(date);
  bool hasTime = (c.hour | c.minute | c.second) != 0;
  bool hasDate = std::trunc(date.days) != 0 || !hasTime;
  char buf[64];
  std::string out;
  if (hasDate) {
    std::snprintf(buf, sizeof buf, "%d/%d/%d", c.month, c.day, c.year);
    out = buf;
  }
  if (hasTime) {
    int h12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    std::snprintf(buf, sizeof buf, "%s%d:%02d:%02d %s", hasDate ? " " : "", h12, c.minute, c.second,
                  c.hour < 12 ? "AM" : "PM");
    out += buf;
  }
  return out;
}

std::string OleDateToIso(OleDate date) {
  CivilTime c = ToCivil(date);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                c.second);
  return buf;
}

Result<OleDate> OleDateFromIso(const std::string& text) {
  CivilTime c{};
  int n = std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &c.year, &c.month, &c.day, &c.hour, &c.minute,
                      &c.second);
  if (n != 3 && n != 6) return MakeError("Invalid date text: " + text);
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31 || c.hour < 0 || c.hour > 23 ||
      c.minute < 0 || c.minute > 59 || c.second < 0 || c.second > 59 || c.year < 100 || c.year > 9999)
    return MakeError("Invalid date text: " + text);
  return FromCivil(c);
}

}  // namespace vnex::automation
