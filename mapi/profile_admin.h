// Profile administration: the MAPI profiles of the user's profile store.
//
// The objects here are handles: a Profile or Service names its record by uid
// and every call reads or changes the store file (profile_store.h), so that
// changes made by other processes are seen and none is lost. A handle whose
// record was deleted meanwhile gives an error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mapi/profile_store.h"
#include "platform/base/result.h"
#include "platform/automation/variant.h"

namespace vnex::mapi {

// A list of properties to configure a service with.
class PropertyList {
 public:
  PropertyList() = default;
  // Adds (or replaces) the property `tag`. Fails when the value's type does
  // not fit the tag's property type.
  Result<void> Add(uint32_t tag, automation::Variant value);
  const std::vector<PropertyRecord>& Items() const { return mItems; }
 private:
  std::vector<PropertyRecord> mItems;
};

Result<std::unique_ptr<PropertyList>> CreatePropertyList();

class Service {
 public:
  Service(ProfileStore store, std::string profileUid, std::string serviceUid, std::string name);
  // The service name ("MSPST MS").
  Result<std::string> Name() const;
  // Sets every property of `properties` on the service, replacing earlier
  // values of the same tags. `uiParam` and `flags` are accepted and unused.
  Result<void> Configure(int32_t uiParam, int32_t flags, const PropertyList& properties);
 private:
  ProfileStore mStore;
  std::string mProfileUid, mServiceUid, mName;
};

class ServiceList {
 public:
  ServiceList(ProfileStore store, std::string profileUid);
  // Number of services of the profile (read now).
  Result<int32_t> Count() const;
  // Service `index`, 1-based.
  Result<Service> Item(int32_t index) const;
  // Adds a service named `serviceName` with `displayName` and no properties.
  Result<Service> Add(const std::string& serviceName, const std::string& displayName,
                      int32_t uiParam, int32_t flags);
 private:
  ProfileStore mStore;
  std::string mProfileUid;
};

class Profile {
 public:
  Profile(ProfileStore store, std::string uid, std::string name);
  // The name the profile had when this handle was made.
  Result<std::string> Name() const;
  // Deletes the profile from the store. Other profiles keep their positions
  // relative to each other; later positions move down by one.
  Result<void> Delete();
  Result<ServiceList> Services() const;
 private:
  ProfileStore mStore;
  std::string mUid, mName;
};

class ProfileAdmin {
 public:
  explicit ProfileAdmin(ProfileStore store);
  // Number of profiles (read now).
  Result<int32_t> ProfileCount() const;
  // Profile `index`, 1-based, in creation order (read now).
  Result<vnex::mapi::Profile> Profile(int32_t index) const;
  // Creates an empty profile named `name`; fails when one of that exact name
  // exists. The three numbers are accepted and unused.
  Result<vnex::mapi::Profile> CreateProfile(const std::string& name, int32_t a, int32_t b,
                                            int32_t c);
  // Makes `name` the profile of the default logon; fails when there is no
  // profile of that exact name.
  Result<void> SetDefaultProfile(const std::string& name);
 private:
  ProfileStore mStore;
};

// Administration of the current user's store (ProfileStore::Default()).
Result<std::unique_ptr<ProfileAdmin>> CreateProfileAdmin();
// Administration of the store at `path` (tests, tools).
Result<std::unique_ptr<ProfileAdmin>> CreateProfileAdmin(const std::filesystem::path& path);

}  // namespace vnex::mapi
