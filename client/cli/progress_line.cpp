/*
 * Draws a status line on stderr in place, by returning to the first column and erasing before the
 * new text, and formats the percentages and shortened paths that suit such a line. Show and Clear
 * share one flag for whether a line is on screen; Clear resets it, so the next Show draws at once
 * whatever the interval.
 */
#include "client/cli/progress_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace vnex::cli {
namespace {

// Asked anew at a redraw, so a resized window is followed; a reported width of 0 counts as unknown
// and gives 80.
size_t TerminalWidth() {
  winsize ws{};
  if (::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// The first `n` code points of `s`.
std::string Head(const std::string& s, size_t n) {
  size_t points = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the cut falls
    // before a lead byte: "aéb" with n = 2 keeps three bytes, "aé".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && points++ == n) return s.substr(0, i);
  }
  return s;
}

}  // namespace

ProgressLine::ProgressLine() : mEnabled(::isatty(2) == 1) {}

void ProgressLine::Show(const std::string& text, bool now) {
  if (!mEnabled) return;
  auto t = std::chrono::steady_clock::now();
  // A skipped call leaves mLast alone, so frequent calls cannot put off the next redraw.
  if (!now && mShown && t - mLast < std::chrono::milliseconds(100)) return;
  mLast = t;
  mShown = true;
  // One column less than the width: a full line would wrap on some terminals.
  std::string line = Head(text, std::max<size_t>(TerminalWidth(), 2) - 1);
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
}

void ProgressLine::Clear() {
  if (!mEnabled || !mShown) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  mShown = false;
}

std::string Percent(double done, double total, bool finished) {
  if (total <= 0) return "";
  // 995 of 1000 is 99.5, which would round to 100%, hence the cap at 99 before rounding.
  double p = finished ? 100 : std::min(99.0, 100 * done / total);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.0f%%", p);
  return buf;
}

std::string PathTail(const std::string& path, size_t keep) {
  size_t points = 0;
  for (unsigned char c : path) points += (c & 0xC0) != 0x80;
  if (points <= keep) return path;
  // The "…" takes one of the `keep` places: 10 code points with keep = 4 give skip = 7, so the
  // last 3 follow it.
  size_t skip = points - keep + 1, seen = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if ((static_cast<unsigned char>(path[i]) & 0xC0) != 0x80 && seen++ == skip) return "…" + path.substr(i);
  }
  return path;
}

}  // namespace vnex::cli
