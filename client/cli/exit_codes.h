// The exit codes of every `vnex` command.
#pragma once

namespace vnex::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 1;        // a wrong command, option or option value
inline constexpr int kExitFailed = 2;       // the work failed (the reason is on stderr)
inline constexpr int kExitPartly = 3;       // some of the work failed, the rest was done
inline constexpr int kExitInterrupted = 130;  // Ctrl-C; the server stopped what it was doing

// The table as `vnex --help` and the manual page show it.
inline constexpr const char* kExitCodeTable =
    "Exit codes:\n"
    "  0    done\n"
    "  1    usage: a wrong command, option or option value (nothing was done)\n"
    "  2    the work failed; the reason is on stderr\n"
    "  3    partly failed: some mailboxes, files or attachments failed, the rest was done\n"
    "  130  interrupted (Ctrl-C); the server stopped the running scan or archive first\n";

}  // namespace vnex::cli
