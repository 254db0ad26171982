#include "common/write_log.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "common/find_system_folders.h"
#include "platform/automation/apartment.h"
#include "common/mod/vnex_mod.h"

namespace vnex {

std::string FormatLogLine(const std::string& message, int hour, int minute, int second) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "VnEx %02d:%02d:%02d\t", hour, minute, second);
  std::string line = stamp;
  line += message;
  line += "\r\n";
  return line;
}

std::string LogFilePath() {
  auto folder = modFindSystemFolders::FindSystemFolder(5);
  return (folder ? *folder : std::string()) + "/Vantora/vanlog.log";
}

void WriteLog(const std::string& message) {
  if (VnEx_Mod::LoggingFlag()) {
    std::string path = LogFilePath();
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    std::string line = FormatLogLine(message, lt.tm_hour, lt.tm_min, lt.tm_sec);
    // No O_CREAT of folders: a missing "Vantora" folder means no log. The file
    // itself is private to the user: it names accounts and folders.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      const char* p = line.data();
      size_t left = line.size();
      while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
          if (errno == EINTR) continue;
          break;
        }
        p += n;
        left -= static_cast<size_t>(n);
      }
      ::close(fd);
    }
  }
  automation::ClearError();
}

}  // namespace vnex
