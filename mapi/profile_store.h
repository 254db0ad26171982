// The profile store: one file per user, $XDG_CONFIG_HOME/vnexchange/profiles.json
// (else $HOME/.config/vnexchange/profiles.json), holding the MAPI profiles
// (services with their properties) and the mail-server table (server name to
// provider address).
//
// Every change runs under an advisory lock (flock on profiles.json.lock) and
// replaces the file atomically (temporary file, fsync, rename, fsync of the
// folder): two processes that change it at once lose nothing, and a crash
// leaves the old file or the new one. A file that cannot be parsed is an error
// for reads and changes alike; it is never taken as empty and overwritten.
//
// No secret is stored: logon passwords are not kept at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/automation/variant.h"

namespace vnex::mapi {

struct PropertyRecord {
  uint32_t tag = 0;
  automation::Variant value;  // string, int32, bool, bytes or OLE date
};

struct ServiceRecord {
  std::string uid;  // hex, unique within the store
  std::string name;          // "MSPST MS"
  std::string displayName;   // "PSTFILE"
  std::vector<PropertyRecord> properties;

  // Returns the property `tag`, or null when the service has none.
  const automation::Variant* FindProperty(uint32_t tag) const;
};

struct ProfileRecord {
  std::string uid;  // hex, unique within the store
  std::string name;
  std::vector<ServiceRecord> services;
};

struct MailServerRecord {
  std::string name;     // compared without regard to letter case
  std::string address;  // "<scheme>:<location>", e.g. "maildir:/srv/mail/exch1"
};

struct ProfileData {
  std::vector<ProfileRecord> profiles;  // in creation order
  std::string defaultProfile;           // name; empty: the first profile
  std::vector<MailServerRecord> mailServers;

  // Returns the mail server named `name` (any letter case), or null.
  const MailServerRecord* FindMailServer(const std::string& name) const;
};

// An exclusive advisory lock (flock) on a file beside the store, held across
// processes until the object is destroyed or moved from. Each one opens the
// file afresh: flock belongs to the open file description, so two locks of
// one process exclude each other as two processes' locks do (a thread that
// may already hold one must not take a second; see temp_pst_profile.h).
class StoreFileLock {
 public:
  StoreFileLock() = default;  // holds nothing
  StoreFileLock(StoreFileLock&& o) noexcept;
  StoreFileLock& operator=(StoreFileLock&& o) noexcept;
  StoreFileLock(const StoreFileLock&) = delete;
  StoreFileLock& operator=(const StoreFileLock&) = delete;
  ~StoreFileLock();
  bool Held() const { return mFd >= 0; }

 private:
  friend class ProfileStore;
  explicit StoreFileLock(int fd) : mFd(fd) {}
  int mFd = -1;
};

class ProfileStore {
 public:
  // The store at `path`; nothing is read until Load() or Update().
  explicit ProfileStore(std::filesystem::path path);

  // The store of the current user (see above); fails when neither
  // XDG_CONFIG_HOME nor HOME is set.
  static Result<ProfileStore> Default();

  const std::filesystem::path& path() const { return mPath; }

  // Returns the store's contents; an empty store when the file does not exist;
  // an error naming the file when it cannot be read or is damaged.
  Result<ProfileData> Load() const;

  // Runs `change` on the current contents under the lock and, when it
  // succeeds and changed them, writes the result atomically. When `change`
  // fails nothing is written and its error is returned. `change` must not call back into the
  // store.
  Result<void> Update(const std::function<Result<void>(ProfileData&)>& change);

  // Blocks until this process holds the lock file "<store file>.<purpose>.lock"
  // (creating it, and the store's folder with mode 0700, when missing). It is
  // not the lock Update() takes, so Update() may run while it is held. Fails
  // with a description naming the file when it cannot be opened or locked.
  Result<StoreFileLock> LockBeside(const std::string& purpose) const;

 private:
  std::filesystem::path mPath;
};

// Returns a new random uid (16 hex digits) for a profile or service.
std::string NewRecordUid();

}  // namespace vnex::mapi
