#include "server/registration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/automation/json_codec.h"
#include "platform/os/user_paths.h"
#include "server/socket_path.h"
#include "server/typelib.h"

namespace vnex::server {

namespace {
Error NoDataFolder(const char* source) {
  return MakeError("Cannot find the registration folder: neither XDG_DATA_HOME nor HOME is set, and the user has "
                   "no home folder",
                   source);
}
}  // namespace

std::string RegistrationPath() { return os::RegistrationPath(); }

Result<void> RegisterServer(const std::string& serverPath) {
  const auto& lib = VnExchangeTypeLibrary();
  automation::Json classes = automation::Json::array();
  for (const auto* c : lib.Classes()) {
    automation::Json jc{{"class", c->name}, {"clsid", ClassIdOf(c->name)}, {"creatable", c->creatable}};
    if (!c->progid.empty()) jc["progid"] = c->progid;
    classes.push_back(jc);
  }
  automation::Json reg{{"server", serverPath},
                       {"protocol", kProtocolVersion},
                       {"socket", DefaultSocketPath()},
                       {"classes", classes},
                       {"typelib", automation::TypeLibraryToJson(lib)}};
  std::string path = RegistrationPath();
  if (path.empty()) return NoDataFolder("regserver");
  // Clients run the program the registration names: the folder and the file
  // are the user's alone.
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return MakeError("Cannot create the registration folder " + dir.parent_path().string() + ": " + ec.message(), "regserver");
  if (::mkdir(dir.c_str(), 0700) == 0) {
    (void)::chmod(dir.c_str(), 0700);  // whatever the umask
  } else if (errno != EEXIST) {
    return MakeError("Cannot create the registration folder " + dir.string() + ": " + std::strerror(errno), "regserver");
  }
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  ::unlink(tmp.c_str());  // left by a run of ours that died
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return MakeError("Cannot write " + tmp + ": " + std::strerror(errno), "regserver");
  std::string text = reg.dump(2) + "\n";
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return MakeError("Cannot write " + path, "regserver");
  }
  return Ok();
}

Result<void> UnregisterServer() {
  std::string path = RegistrationPath();
  if (path.empty()) return NoDataFolder("unregserver");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return MakeError("Cannot remove " + path + ": " + std::strerror(errno), "unregserver");
  return Ok();
}

}  // namespace vnex::server
