// The owner cache: a keyed collection of ColOwners records, one per apartment
// (that is, per server thread), in the module state of VnEx_Mod.
//
// Keys are texts compared without regard to letter case. Owner resolution
// stores each result under the owner's textual SID (a key that no other
// entry of its own can take) and answers later resolutions of the same SID
// from it; the cache is emptied whenever a Folder component is created or
// cleared, so that it never outlives the directory state of one scan.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/automation/currency.h"
#include "platform/base/result.h"

namespace vnex {

// One cache record. Only OwnerName, SID and System are ever given values.
struct ColOwners {
  std::string OwnerName;
  std::string SID;
  automation::Currency OwnerID;
  automation::Currency FileCount;
  automation::Currency DirCount;
  automation::Currency Space;
  int16_t System = 0;
  std::string Email;
  std::string DisplayName;
};

// A keyed collection as the platform's Collection keeps one: Add fails for a
// key already there, Item fails for a key not there (with the platform's
// error numbers and texts).
class OwnerCollection {
 public:
  Result<void> Add(const std::string& key, ColOwners record);
  // The record under `key`; it stays valid until the collection is changed.
  Result<const ColOwners*> Item(const std::string& key) const;
  bool Contains(const std::string& key) const;
  size_t Count() const { return mItems.size(); }
  void Clear() {
    mItems.clear();
    ++mGeneration;
  }
  // Counts the changes: an answer taken from the collection holds while it is unchanged.
  uint64_t Generation() const { return mGeneration; }

  // The last descriptor value that owner resolution answered from this
  // collection, with that answer and the generation it was read in.
  struct Answer {
    std::vector<uint8_t> value;
    std::string owner;
    uint64_t generation = UINT64_MAX;
  };
  Answer& LastAnswer() { return mLastAnswer; }

 private:
  std::map<std::string, ColOwners> mItems;  // by case-folded key
  uint64_t mGeneration = 0;
  Answer mLastAnswer;
};

// The calling apartment's owner collection (the calling thread's own when it
// has no apartment).
OwnerCollection& ColOwnersOfThread();
// Replaces the calling apartment's cache by an empty one. The Folder
// component calls this when it is created and when it is cleared.
void ResetOwnerCache();

// Clears the pending error, reads the FileCount field of the entry under
// `key`, and answers whether that read raised no error; when it did, clears
// the pending error again and answers false.
bool IsOwnerCached(const std::string& key);

// With an empty owner name: the OwnerName of the entry stored under `sid`
// (empty when `sid` is empty or not stored; a failed read is recorded as the
// pending error). Otherwise: the OwnerName of the entry under `ownerName` when
// there is one; else stores a record {SID, OwnerName, System} under
// `ownerName`, and a second one under `sid` when `sid` is not empty, and
// returns `ownerName`. `amount` and `flag` are not read.
std::string CacheOwner(const std::string& ownerName, automation::Currency amount, int16_t system,
                       bool flag, const std::string& sid);

}  // namespace vnex
