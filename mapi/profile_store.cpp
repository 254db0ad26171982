#include "mapi/profile_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>

#include "mapi/entry_id.h"
#include "platform/base/ascii.h"

namespace vnex::mapi {

namespace {

using automation::Variant;
using automation::VT;
using nlohmann::json;

constexpr const char* kSource = "vnex.mapi.profiles";
// A profile store is a few kilobytes; anything far larger is not one of ours.
constexpr off_t kMaxStoreBytes = 16 * 1024 * 1024;

Error SysError(const std::string& what, const std::filesystem::path& path, int err) {
  return MakeError(what + " " + path.string() + ": " + std::strerror(err), kSource);
}

Error Damaged(const std::filesystem::path& path, const std::string& why) {
  return MakeError("The profile store " + path.string() + " is damaged (" + why +
                       "); it was left unchanged: repair it or move it away",
                   kSource);
}

std::string TagHex(uint32_t tag) {
  char buf[12];
  snprintf(buf, sizeof buf, "%08X", tag);
  return buf;
}

Result<json> ValueToJson(const Variant& v) {
  switch (v.type()) {
    case VT::Str: return json{{"type", "string"}, {"value", v.AsStr()}};
    case VT::I4: return json{{"type", "int32"}, {"value", v.AsI4()}};
    case VT::I2: return json{{"type", "int32"}, {"value", static_cast<int32_t>(v.AsI2())}};
    case VT::Bool: return json{{"type", "bool"}, {"value", v.AsBool()}};
    case VT::Bytes: return json{{"type", "bytes"}, {"value", EntryIdToText(v.AsBytes())}};
    case VT::Date: return json{{"type", "date"}, {"value", v.AsDate().days}};
    default:
      return MakeError(std::string("A property of type ") + automation::VTName(v.type()) +
                           " cannot be kept in the profile store",
                       kSource);
  }
}

// Returns the value, or an empty optional when `j` is not a value we wrote.
std::optional<Variant> ValueFromJson(const json& j) {
  if (!j.is_object() || !j.contains("type") || !j.contains("value") || !j["type"].is_string()) {
    return std::nullopt;
  }
  const std::string type = j["type"];
  const json& val = j["value"];
  if (type == "string" && val.is_string()) return Variant(val.get<std::string>());
  if (type == "int32" && val.is_number_integer()) {
    int64_t n = val.get<int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
    return Variant(static_cast<int32_t>(n));
  }
  if (type == "bool" && val.is_boolean()) return Variant(val.get<bool>());
  if (type == "date" && val.is_number()) return Variant(automation::OleDate{val.get<double>()});
  if (type == "bytes" && val.is_string()) {
    std::string hex = val;
    if (hex.empty()) return Variant(automation::Bytes{});
    auto bytes = EntryIdFromText(hex);
    if (!bytes) return std::nullopt;
    return Variant(std::move(*bytes));
  }
  return std::nullopt;
}

bool IsString(const json& j, const char* key) { return j.contains(key) && j[key].is_string(); }

Result<ProfileData> Parse(const std::filesystem::path& path, const std::string& text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Damaged(path, "it is not valid JSON");
  if (!doc.is_object()) return Damaged(path, "it is not a JSON object");
  if (!doc.contains("format") || doc["format"] != "vnexchange-profiles") {
    return Damaged(path, "it is not a VnExchange profile store");
  }
  if (!doc.contains("version") || !doc["version"].is_number_integer() || doc["version"] != 1) {
    return Damaged(path, "unknown version");
  }
  ProfileData data;
  if (doc.contains("default_profile")) {
    if (!doc["default_profile"].is_string()) return Damaged(path, "default_profile is not a text");
    data.defaultProfile = doc["default_profile"];
  }
  if (doc.contains("profiles")) {
    if (!doc["profiles"].is_array()) return Damaged(path, "profiles is not a list");
    for (const json& p : doc["profiles"]) {
      if (!p.is_object() || !IsString(p, "uid") || !IsString(p, "name")) {
        return Damaged(path, "a profile lacks its uid or name");
      }
      ProfileRecord profile{p["uid"], p["name"], {}};
      if (p.contains("services")) {
        if (!p["services"].is_array()) return Damaged(path, "the services of profile " + profile.name + " are not a list");
        for (const json& s : p["services"]) {
          if (!s.is_object() || !IsString(s, "uid") || !IsString(s, "name") ||
              !IsString(s, "display_name")) {
            return Damaged(path, "a service of profile " + profile.name + " lacks its uid or names");
          }
          ServiceRecord service{s["uid"], s["name"], s["display_name"], {}};
          if (s.contains("properties")) {
            if (!s["properties"].is_array()) return Damaged(path, "service properties are not a list");
            for (const json& prop : s["properties"]) {
              if (!prop.is_object() || !IsString(prop, "tag")) return Damaged(path, "a property lacks its tag");
              std::string tagText = prop["tag"];
              char* end = nullptr;
              unsigned long tag = std::strtoul(tagText.c_str(), &end, 16);
              if (tagText.empty() || tagText.size() > 8 || *end != '\0') return Damaged(path, "a property tag is not hex");
              auto value = ValueFromJson(prop);
              if (!value) return Damaged(path, "property " + tagText + " has a value of no known type");
              service.properties.push_back({static_cast<uint32_t>(tag), std::move(*value)});
            }
          }
          profile.services.push_back(std::move(service));
        }
      }
      data.profiles.push_back(std::move(profile));
    }
  }
  if (doc.contains("mail_servers")) {
    if (!doc["mail_servers"].is_array()) return Damaged(path, "mail_servers is not a list");
    for (const json& m : doc["mail_servers"]) {
      if (!m.is_object() || !IsString(m, "name") || !IsString(m, "address")) {
        return Damaged(path, "a mail server lacks its name or address");
      }
      data.mailServers.push_back({m["name"], m["address"]});
    }
  }
  return data;
}

Result<std::string> Serialize(const ProfileData& data) {
  json doc = {{"format", "vnexchange-profiles"}, {"version", 1},
              {"default_profile", data.defaultProfile}};
  json profiles = json::array();
  for (const auto& p : data.profiles) {
    json services = json::array();
    for (const auto& s : p.services) {
      json props = json::array();
      for (const auto& prop : s.properties) {
        auto value = ValueToJson(prop.value);
        if (!value) return value.error();
        json entry = *value;
        entry["tag"] = TagHex(prop.tag);
        props.push_back(std::move(entry));
      }
      services.push_back({{"uid", s.uid}, {"name", s.name}, {"display_name", s.displayName},
                          {"properties", std::move(props)}});
    }
    profiles.push_back({{"uid", p.uid}, {"name", p.name}, {"services", std::move(services)}});
  }
  doc["profiles"] = std::move(profiles);
  json servers = json::array();
  for (const auto& m : data.mailServers) servers.push_back({{"name", m.name}, {"address", m.address}});
  doc["mail_servers"] = std::move(servers);
  // Replace invalid UTF-8 rather than fail: names come from outside.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

Result<void> WriteAll(int fd, const std::string& text, const std::filesystem::path& path) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("Cannot write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

class Fd {
 public:
  explicit Fd(int fd = -1) : mFd(fd) {}
  ~Fd() { if (mFd >= 0) ::close(mFd); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return mFd; }
 private:
  int mFd;
};

// Makes the store's folder (mode 0700) when it is missing.
Result<void> MakeStoreFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::exists(dir, ec)) return Ok();
  std::filesystem::create_directories(dir, ec);
  if (ec) return MakeError("Cannot create the folder " + dir.string() + ": " + ec.message(), kSource);
  ::chmod(dir.c_str(), 0700);
  return Ok();
}

std::filesystem::path FolderOf(const std::filesystem::path& file) {
  return file.parent_path().empty() ? "." : file.parent_path();
}

// Opens `lockPath` and blocks until it holds an exclusive flock on it; -1 and
// errno set on failure.
int OpenLocked(const std::filesystem::path& lockPath) {
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

StoreFileLock::StoreFileLock(StoreFileLock&& o) noexcept : mFd(o.mFd) { o.mFd = -1; }

StoreFileLock& StoreFileLock::operator=(StoreFileLock&& o) noexcept {
  if (this != &o) {
    if (mFd >= 0) ::close(mFd);
    mFd = o.mFd;
    o.mFd = -1;
  }
  return *this;
}

StoreFileLock::~StoreFileLock() {
  if (mFd >= 0) ::close(mFd);  // closing the last descriptor releases the flock
}

Result<StoreFileLock> ProfileStore::LockBeside(const std::string& purpose) const {
  if (auto made = MakeStoreFolder(FolderOf(mPath)); !made) return made.error();
  const std::filesystem::path lockPath = mPath.string() + "." + purpose + ".lock";
  int fd = OpenLocked(lockPath);
  if (fd < 0) return SysError("Cannot lock", lockPath, errno);
  return StoreFileLock(fd);
}

const Variant* ServiceRecord::FindProperty(uint32_t tag) const {
  for (const auto& p : properties) {
    if (p.tag == tag) return &p.value;
  }
  return nullptr;
}

const MailServerRecord* ProfileData::FindMailServer(const std::string& name) const {
  for (const auto& m : mailServers) {
    if (AsciiEqualsNoCase(m.name, name)) return &m;
  }
  return nullptr;
}

ProfileStore::ProfileStore(std::filesystem::path path) : mPath(std::move(path)) {}

Result<ProfileStore> ProfileStore::Default() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  // As the XDG base directory rules say, a relative value is ignored.
  if (xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".config";
  } else {
    return MakeError("Cannot find the profile store: neither XDG_CONFIG_HOME nor HOME is set", kSource);
  }
  return ProfileStore(base / "vnexchange" / "profiles.json");
}

Result<ProfileData> ProfileStore::Load() const {
  Fd fd(::open(mPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return ProfileData{};
    return SysError("Cannot open the profile store", mPath, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysError("Cannot read the profile store", mPath, errno);
  if (!S_ISREG(st.st_mode)) return Damaged(mPath, "it is not a regular file");
  if (st.st_size > kMaxStoreBytes) return Damaged(mPath, "it is larger than 16 MiB");
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("Cannot read the profile store", mPath, errno);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  return Parse(mPath, text);
}

Result<void> ProfileStore::Update(const std::function<Result<void>(ProfileData&)>& change) {
  const std::filesystem::path dir = FolderOf(mPath);
  if (auto made = MakeStoreFolder(dir); !made) return made.error();
  std::error_code ec;
  const std::filesystem::path lockPath = mPath.string() + ".lock";
  Fd lock(OpenLocked(lockPath));
  if (lock.get() < 0) return SysError("Cannot lock", lockPath, errno);
  // The lock is released when `lock` closes, after the rename.
  auto data = Load();
  if (!data) return data.error();
  auto before = Serialize(*data);
  if (auto r = change(*data); !r) return r;
  auto text = Serialize(*data);
  if (!text) return text.error();
  // A change that changes nothing (a service pointed again at the file it
  // names, as every action on a PST file does) writes nothing.
  if (before && *before == *text && std::filesystem::exists(mPath, ec)) return Ok();

  std::random_device rd;
  const std::filesystem::path tmp =
      mPath.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
  {
    Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) return SysError("Cannot create", tmp, errno);
    auto w = WriteAll(out.get(), *text, tmp);
    if (w && ::fsync(out.get()) != 0) w = SysError("Cannot flush", tmp, errno);
    if (!w) {
      ::unlink(tmp.c_str());
      return w;
    }
  }
  if (::rename(tmp.c_str(), mPath.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return SysError("Cannot replace the profile store", mPath, err);
  }
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) ::fsync(dirFd.get());
  return Ok();
}

std::string NewRecordUid() {
  // Drawn afresh each time: a generator state copied by fork() would give
  // parent and child the same uids.
  std::random_device rd;
  automation::Bytes b(8);
  for (int i = 0; i < 8; i += 4) {
    uint32_t v = rd();
    for (int k = 0; k < 4; ++k) b[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  return EntryIdToText(b);
}

}  // namespace vnex::mapi
