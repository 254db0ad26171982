/*
 * Prepares the folder for the diagnostic log and explains on stderr when that fails. It finds the
 * documents folder, creates it if needed, makes the log folder in it and then checks that a folder
 * is really there.
 */
#include "client/cli/log_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "client/cli/exit_codes.h"
#include "common/find_system_folders.h"

namespace vnex::cli {

int EnsureLogFolder() {
  auto docs = modFindSystemFolders::FindSystemFolder(modFindSystemFolders::kPersonal);
  if (!docs || docs->empty()) {
    std::fprintf(stderr, "vnex: --logging: the documents folder is unknown (%s); no log is written\n",
                 docs ? "no path" : docs.error().description.c_str());
    return kExitFailed;
  }
  std::filesystem::path dir = std::filesystem::path(*docs) / "Vantora";
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(*docs), ec);
  if (ec) {
    std::fprintf(stderr, "vnex: --logging: cannot create %s: %s\n", docs->c_str(), ec.message().c_str());
    return kExitFailed;
  }
  // Only this last folder gets mode 0700. One that exists already is accepted with the mode it
  // has.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "vnex: --logging: cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
    return kExitFailed;
  }
  struct stat st {};
  // EEXIST is also what mkdir reports when a plain file has the name, so the type is checked.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "vnex: --logging: %s is not a folder\n", dir.c_str());
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace vnex::cli
