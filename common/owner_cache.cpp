#include "common/owner_cache.h"

#include "platform/automation/apartment.h"
#include "platform/os/text_case.h"

namespace vnex {

namespace {

// The platform's Collection errors, as automation numbers them.
constexpr int32_t kErrInvalidCall = static_cast<int32_t>(0x800A0005u);
constexpr int32_t kErrDuplicateKey = static_cast<int32_t>(0x800A01C9u);

struct OwnerCacheSlot {
  OwnerCollection owners;
};

}  // namespace

Result<void> OwnerCollection::Add(const std::string& key, ColOwners record) {
  auto [it, added] = mItems.try_emplace(os::FoldCase(key), std::move(record));
  if (!added)
    return MakeError("This key is already associated with an element of this collection",
                     "ColOwners", kErrDuplicateKey);
  ++mGeneration;
  return Ok();
}

Result<const ColOwners*> OwnerCollection::Item(const std::string& key) const {
  auto it = mItems.find(os::FoldCase(key));
  if (it == mItems.end())
    return MakeError("Invalid procedure call or argument", "ColOwners", kErrInvalidCall);
  return &it->second;
}

bool OwnerCollection::Contains(const std::string& key) const {
  return mItems.contains(os::FoldCase(key));
}

OwnerCollection& ColOwnersOfThread() {
  if (automation::Apartment* a = automation::Apartment::Current())
    return a->Local<OwnerCacheSlot>().owners;
  thread_local OwnerCacheSlot own;
  return own.owners;
}

void ResetOwnerCache() { ColOwnersOfThread().Clear(); }

bool IsOwnerCached(const std::string& key) {
  automation::ClearError();
  auto item = ColOwnersOfThread().Item(key);
  if (item.ok()) {
    (void)(*item)->FileCount;
    return true;
  }
  automation::RaiseError(item.error());
  automation::ClearError();
  return false;
}

std::string CacheOwner(const std::string& ownerName, automation::Currency amount, int16_t system,
                       bool flag, const std::string& sid) {
  (void)amount;
  (void)flag;
  OwnerCollection& owners = ColOwnersOfThread();
  if (ownerName.empty()) {
    if (sid.empty()) return {};
    auto item = owners.Item(sid);
    if (!item.ok()) {
      automation::RaiseError(item.error());
      return {};
    }
    return (*item)->OwnerName;
  }
  if (auto item = owners.Item(ownerName); item.ok()) return (*item)->OwnerName;
  ColOwners record;
  record.SID = sid;
  record.OwnerName = ownerName;
  record.System = system;
  automation::OkOrRaise(owners.Add(ownerName, record));
  if (!sid.empty()) automation::OkOrRaise(owners.Add(sid, record));
  return ownerName;
}

}  // namespace vnex
