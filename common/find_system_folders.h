// modFindSystemFolders: the file-system paths of the user's special folders.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/result.h"

namespace vnex::modFindSystemFolders {

// Folder identifiers as the shell numbers them.
inline constexpr int32_t kDesktopDirectory = 0x10;
inline constexpr int32_t kPersonal = 5;  // the documents folder
inline constexpr int32_t kMyMusic = 0x0D;
inline constexpr int32_t kMyVideo = 0x0E;
inline constexpr int32_t kMyPictures = 0x27;
inline constexpr int32_t kAppData = 0x1A;
inline constexpr int32_t kLocalAppData = 0x1C;
inline constexpr int32_t kProfile = 0x28;

// The path of special folder `folderId`, trimmed of spaces and cut at a NUL:
// for 5 the XDG documents folder ($XDG_CONFIG_HOME/user-dirs.dirs, else
// $HOME/Documents). An unknown identifier, or a folder without a path, gives
// an empty text and no error; an error (as when the home folder cannot be
// found) carries the source "FindSystemFolder::" + its own source.
Result<std::string> FindSystemFolder(int32_t folderId);

}  // namespace vnex::modFindSystemFolders
