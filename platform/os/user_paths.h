// The per-user places that the server and its clients must agree on.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vnex::os {

// $XDG_DATA_HOME (when absolute), else $HOME/.local/share; empty when
// neither is set.
inline std::string DataHome() {
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/') return d;
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/share";
  return {};
}

// $XDG_RUNTIME_DIR/vnexchange/vnexchanged.sock, or
// /tmp/vnexchange-<uid>/vnexchanged.sock when there is no runtime folder.
inline std::string DefaultSocketPath() {
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/') {
    return std::string(rt) + "/vnexchange/vnexchanged.sock";
  }
  return "/tmp/vnexchange-" + std::to_string(::geteuid()) + "/vnexchanged.sock";
}

// The registration the server writes and clients read to find it.
inline std::string RegistrationPath() {
  std::string base = DataHome();
  return (base.empty() ? std::string("/tmp") : base) + "/vnexchange/registration.json";
}

}  // namespace vnex::os
