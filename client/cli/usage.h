// How `vnex` answers a command line it cannot use: one "vnex: ..." line on
// stderr, the command it probably meant, and exit code 1 (exit_codes.h).
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace vnex::cli {

// Parses the command line into `app` and runs the selected command's
// callback. Returns `exitCode` as the command left it, 0 after --help or
// --version, and 1 after any usage error (printed).
int ParseAndRun(CLI::App& app, int argc, char** argv, const int& exitCode);

// The name among `names` closest to `typed` (at most two edits away, or
// `typed` a prefix of exactly one of them); "" when none is.
std::string Suggestion(const std::string& typed, const std::vector<std::string>& names);

}  // namespace vnex::cli
