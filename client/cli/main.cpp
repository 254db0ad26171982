// vnex: the VnExchange command line.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>

#include <unistd.h>

#include "client/cli/commands.h"
#include "client/cli/exit_codes.h"
#include "client/cli/usage.h"
#include "common/mod/version.h"

int main(int argc, char** argv) {
  // Reports of a large scan run to tens of megabytes: into a pipe or a file
  // they go in large writes (a terminal keeps its lines).
  static char outBuffer[1 << 16];
  if (!::isatty(STDOUT_FILENO)) std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);
  CLI::App app{"VnExchange: where an organisation's mail takes its storage", "vnex"};
  app.set_version_flag("--version", std::string("vnex ") + vnex::kVersionText);
  vnex::cli::GlobalOptions globals;
  app.add_option("--socket", globals.socketPath, "Socket of the server (default: the per-user socket)");
  app.add_flag("--no-start", globals.noStart, "Fail instead of starting a server when none listens");
  app.require_subcommand(1);
  app.footer(vnex::cli::kExitCodeTable);

  int exitCode = 0;
  vnex::cli::AddFolderCommand(app, globals, exitCode);
  vnex::cli::AddProfilesCommand(app, globals, exitCode);
  vnex::cli::AddScanCommand(app, globals, exitCode);
  vnex::cli::AddPstCommand(app, globals, exitCode);
  vnex::cli::AddSampleCommand(app, globals, exitCode);
  vnex::cli::AddMapiServerCommand(app, globals, exitCode);
  vnex::cli::AddDirectoryCommands(app, globals, exitCode);
  vnex::cli::AddAttachmentCommand(app, globals, exitCode);
  vnex::cli::AddArchiveCommand(app, globals, exitCode);
  vnex::cli::AddRunsCommands(app, globals, exitCode);
  vnex::cli::AddReportCommand(app, globals, exitCode);
  vnex::cli::AddPlanCommand(app, globals, exitCode);
  vnex::cli::AddWorkerCommand(app, globals, exitCode);

  if (argc <= 1) {
    // A new user's first try: what there is to do.
    std::fputs(app.help().c_str(), stdout);
    return vnex::cli::kExitUsage;
  }
  return vnex::cli::ParseAndRun(app, argc, argv, exitCode);
}
