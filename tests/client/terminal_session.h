// Test support: a command run on a real terminal (a private tmux server),
// to see what a user sees there and to press keys such as Ctrl-C.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vnex::client::testing {

class TerminalSession {
 public:
  // Starts `argv` in a new 200x50 terminal under `dir` (the tmux socket and
  // the exit-code file live there), with this process's environment.
  TerminalSession(const std::filesystem::path& dir, const std::vector<std::string>& argv);
  ~TerminalSession();  // ends the tmux server it started
  bool Started() const { return mStarted; }

  // The screen's text now (the lines of the pane).
  std::string Screen() const;
  // Waits until the screen shows `text`; whether it did within `timeout`.
  bool WaitForScreen(const std::string& text, std::chrono::milliseconds timeout) const;
  // Presses keys as tmux names them ("C-c").
  void Press(const std::string& keys) const;
  // The command's exit status once it ended, waiting up to `timeout`.
  std::optional<int> ExitCode(std::chrono::milliseconds timeout) const;

 private:
  std::string Tmux(const std::vector<std::string>& args) const;
  std::filesystem::path mSocket, mStatus;
  bool mStarted = false;
};

}  // namespace vnex::client::testing
