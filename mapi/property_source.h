// PropertySource: the "underlying MAPI object" of a store, folder, message,
// attachment or address entry, from which MAPIUtils reads one property by tag.
#pragma once

#include <cstdint>

#include "platform/base/result.h"
#include "platform/automation/variant.h"

namespace vnex::mapi {

class PropertySource {
 public:
  virtual ~PropertySource() = default;

  // Returns the value of the property `tag` in the Variant type of the tag's
  // property type (see property_tags.h), an Empty Variant when the object does
  // not hold the property, or an error when it holds it but it cannot be read.
  virtual Result<automation::Variant> GetProperty(uint32_t tag) = 0;
};

}  // namespace vnex::mapi
