#include "mapi/mapi_utils.h"

#include "mapi/property_tags.h"

namespace vnex::mapi {

using automation::VT;

// The Variant type a property of `tag` must come in; Empty for types the
// library does not carry.
static VT ExpectedType(uint32_t tag) {
  switch (PropType(tag)) {
    case PT_LONG: return VT::I4;
    case PT_BOOLEAN: return VT::Bool;
    case PT_STRING8:
    case PT_UNICODE: return VT::Str;
    case PT_SYSTIME: return VT::Date;
    case PT_BINARY: return VT::Bytes;
    default: return VT::Empty;
  }
}

static std::string TagText(uint32_t tag) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08X", tag);
  return buf;
}

Result<automation::Variant> MAPIUtils::HrGetOneProp(const std::shared_ptr<PropertySource>& object,
                                                    uint32_t tag) {
  if (mCleanedUp) return MakeError("MAPIUtils was cleaned up", "vnex.mapi");
  if (!object) return MakeError("No MAPI object to read property " + TagText(tag) + " from", "vnex.mapi");
  auto value = object->GetProperty(tag);
  if (!value) return value;
  VT want = ExpectedType(tag);
  if (value->IsEmpty() || want == VT::Empty || value->type() == want) return value;
  // A provider that keeps a property in a neighbouring type is coerced.
  auto coerced = value->ChangeType(want);
  if (!coerced) {
    return MakeError("Property " + TagText(tag) + " has the wrong type (" +
                         automation::VTName(value->type()) + ")",
                     "vnex.mapi");
  }
  return coerced;
}

Result<std::unique_ptr<MAPIUtils>> CreateMAPIUtils() {
  return std::make_unique<MAPIUtils>();
}

}  // namespace vnex::mapi
