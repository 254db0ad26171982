// The per-user places that the server and its clients must agree on.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vnex::os {

// The home folder of the effective user's passwd entry; empty when there is
// none or it is not absolute.
inline std::string PasswdHome() {
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] != '/')
    return {};
  return found->pw_dir;
}

// $XDG_DATA_HOME (when absolute), else $HOME/.local/share, else the passwd
// entry's home + /.local/share; empty when there is none of them. Never a
// shared folder: what is kept here is trusted as the user's own.
inline std::string DataHome() {
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/') return d;
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/share";
  if (std::string h = PasswdHome(); !h.empty()) return h + "/.local/share";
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

// The registration the server writes and clients read to find it; empty
// when the user has no data folder (DataHome()).
inline std::string RegistrationPath() {
  std::string base = DataHome();
  return base.empty() ? std::string() : base + "/vnexchange/registration.json";
}

}  // namespace vnex::os
