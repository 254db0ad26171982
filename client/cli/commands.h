// The commands of `vnex`. Each Add*Command registers its sub-command on
// `app`; when the command line selects it, its callback runs the command and
// stores the process exit code in `exitCode`. `globals` and `exitCode` must
// outlive the parse.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace vnex::cli {

struct GlobalOptions {
  std::string socketPath;  // empty: the per-user default
  bool noStart = false;    // never start a server
};

void AddFolderCommand(CLI::App& app, const GlobalOptions& globals, int& exitCode);
void AddProfilesCommand(CLI::App& app, const GlobalOptions& globals, int& exitCode);
void AddScanCommand(CLI::App& app, const GlobalOptions& globals, int& exitCode);
void AddPstCommand(CLI::App& app, const GlobalOptions& globals, int& exitCode);
// `vnex pst check FILE`, a sub-command of `vnex pst` (pst_check_command.cpp).
void AddPstCheckCommand(CLI::App& pst, int& exitCode);
void AddSampleCommand(CLI::App& app, const GlobalOptions& globals, int& exitCode);
void AddMapiServerCommand(CLI::App& app, const GlobalOptions& globals, int& exitCode);
void AddDirectoryCommands(CLI::App& app, const GlobalOptions& globals, int& exitCode);
void AddAttachmentCommand(CLI::App& app, const GlobalOptions& globals, int& exitCode);
void AddArchiveCommand(CLI::App& app, const GlobalOptions& globals, int& exitCode);
// vnex runs, vnex diff (results database).
void AddRunsCommands(CLI::App& app, const GlobalOptions& globals, int& exitCode);
void AddReportCommand(CLI::App& app, const GlobalOptions& globals, int& exitCode);
// vnex plan, vnex worker (many machines over one PostgreSQL results database).
void AddPlanCommand(CLI::App& app, const GlobalOptions& globals, int& exitCode);
void AddWorkerCommand(CLI::App& app, const GlobalOptions& globals, int& exitCode);

}  // namespace vnex::cli
