// The live progress line of the long commands: one line on stderr, redrawn
// in place, only when stderr is a terminal (nothing on a pipe or a file).
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vnex::cli {

class ProgressLine {
 public:
  ProgressLine();
  bool Enabled() const { return mEnabled; }
  // Redraws the line with `text`, cut to the terminal's width; at most ten
  // times a second unless `now`.
  void Show(const std::string& text, bool now = false);
  // Removes the line, so that what follows starts on a clean line.
  void Clear();

 private:
  bool mEnabled;
  bool mShown = false;
  std::chrono::steady_clock::time_point mLast;
};

// "37%" of `done` in `total`, or "" when the total is unknown (0). Never
// 100% before `finished`: estimates such as message sizes against a file's
// size may reach the total early.
std::string Percent(double done, double total, bool finished = false);

// The last `keep` code points of a folder path, with "…" before them when cut.
std::string PathTail(const std::string& path, size_t keep);

}  // namespace vnex::cli
