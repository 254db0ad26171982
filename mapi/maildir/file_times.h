// What the local mail server reads from the file system about one file or
// directory: owner, group, size and times.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/automation/oledate.h"
#include "platform/base/result.h"

namespace vnex::mapi::maildir {

struct FileFacts {
  uid_t uid = 0;
  gid_t gid = 0;
  uint64_t size = 0;
  bool isDirectory = false;
  bool isRegular = false;
  automation::OleDate modified;  // mtime
  automation::OleDate changed;   // ctime
  automation::OleDate born;      // birth time where the file system has it, else mtime
};

// Facts of `path` (symbolic links are not followed); an error naming the path
// when it cannot be examined.
Result<FileFacts> ReadFileFacts(const std::string& path);
// Facts of an open file.
Result<FileFacts> ReadFileFacts(int fd, const std::string& pathForErrors);

// Reads up to `size` bytes from the position of `fd` (a file that may have
// shrunk since its size was read gives fewer); on a failed read errno says
// why. Empty when nothing could be read.
std::string ReadUpTo(int fd, size_t size);

}  // namespace vnex::mapi::maildir
