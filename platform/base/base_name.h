// The last part of a path written with "/" or "\" (a Windows path in a PST
// attachment or a scan path, a local path on this machine).
#pragma once

#include <string>
#include <string_view>

namespace vnex {

inline std::string BaseName(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace vnex
