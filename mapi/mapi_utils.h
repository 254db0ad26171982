// MAPIUtils: reads one property by tag from an object's underlying property
// source (Store/Folder/Message/Attachment::MapiObject()).
#pragma once

#include <cstdint>
#include <memory>

#include "mapi/property_source.h"
#include "platform/base/result.h"
#include "platform/automation/variant.h"

namespace vnex::mapi {

class MAPIUtils {
 public:
  MAPIUtils() = default;

  // Returns the property `tag` of `object`: an OLE date for PT_SYSTIME, bytes
  // for PT_BINARY, an int32 for PT_LONG, a bool for PT_BOOLEAN, a string for
  // PT_UNICODE/PT_STRING8; Empty when the object does not hold it. Fails when
  // `object` is null, after Cleanup(), or when the property cannot be read.
  // `object` need only stay alive during the call.
  Result<automation::Variant> HrGetOneProp(const std::shared_ptr<PropertySource>& object,
                                           uint32_t tag);

  // Ends the object's use; later reads fail. Idempotent.
  void Cleanup() { mCleanedUp = true; }

 private:
  bool mCleanedUp = false;
};

// Returns a new MAPIUtils.
Result<std::unique_ptr<MAPIUtils>> CreateMAPIUtils();

}  // namespace vnex::mapi
