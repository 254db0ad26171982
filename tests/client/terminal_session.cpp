/*
 * Runs a command in a detached tmux session on a private socket and reads back what it drew. The
 * constructor wraps the arguments in a shell line that also records the exit status in a file.
 * Screen and Press go through Tmux, which reuses that socket; ExitCode polls the file alone.
 */
#include "tests/client/terminal_session.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/client/server_process.h"

namespace vnex::client::testing {
namespace {

// Inside single quotes the shell interprets nothing, so only a quote needs care: it closes the
// string, adds an escaped quote and reopens it. it's becomes 'it'\''s'.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// tmux by the PATH (the runner starts programs by their path).
std::string TmuxPath() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::filesystem::path p = std::filesystem::path(dir) / "tmux";
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "/usr/bin/tmux";
}

}  // namespace

TerminalSession::TerminalSession(const std::filesystem::path& dir, const std::vector<std::string>& argv)
    : mSocket(dir / "tmux.sock"), mStatus(dir / "tmux.status") {
  // The shell outlives a Ctrl-C (its trap), so that it can write the status.
  std::string command = "trap : INT; ";
  // A trap that runs a command, unlike one that ignores the signal, is not inherited by started
  // programs, so Ctrl-C still reaches the command itself.
  for (const auto& a : argv) command += Quoted(a) + " ";
  // The status file is written once the command ended; the shell then waits
  // so that the screen stays readable.
  command += "; echo $? > " + Quoted(mStatus.string() + ".tmp") + " && mv " + Quoted(mStatus.string() + ".tmp") + " " +
             Quoted(mStatus.string()) + "; sleep 60";
  std::string out, err;
  // With -d tmux returns at once: success means that the session exists, not that the command
  // worked. The empty configuration keeps the user's own tmux settings out.
  mStarted = RunCommand({TmuxPath(), "-S", mSocket.string(), "-f", "/dev/null", "new-session", "-d", "-s", "vnex", "-x", "200", "-y", "50",
                         "sh", "-c", command},
                        &out, &err) == 0;
}

TerminalSession::~TerminalSession() {
  if (mStarted) (void)Tmux({"kill-server"});
}

std::string TerminalSession::Tmux(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{TmuxPath(), "-S", mSocket.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out, err;
  (void)RunCommand(argv, &out, &err);
  return out;
}

std::string TerminalSession::Screen() const { return Tmux({"capture-pane", "-p", "-t", "vnex"}); }

bool TerminalSession::WaitForScreen(const std::string& text, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  // The screen is looked at before the clock, so even a zero timeout gets one look.
  do {
    if (Screen().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

void TerminalSession::Press(const std::string& keys) const { (void)Tmux({"send-keys", "-t", "vnex", keys}); }

std::optional<int> TerminalSession::ExitCode(std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  do {
    std::ifstream in(mStatus);
    int rc = -1;
    // The mv shows the file under this name only when complete, so a read finds the whole number
    // or no file, and then the loop goes on.
    if (in >> rc) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

}  // namespace vnex::client::testing
