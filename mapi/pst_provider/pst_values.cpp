#include "mapi/pst_provider/pst_values.h"

#include <cstring>

#include "mapi/entry_id.h"
#include "mapi/property_tags.h"
#include "platform/automation/currency.h"

namespace vnex::mapi::pst_provider {

using automation::Variant;

Variant ToVariant(const pst::PropValue& v) {
  if (v.isMulti()) {
    std::vector<Variant> items;
    items.reserve(v.values.size());
    for (const auto& item : v.values) items.push_back(ToVariant(item));
    return items;
  }
  switch (v.type) {
    case PT_SHORT: return static_cast<int16_t>(v.integer);
    case PT_LONG: return static_cast<int32_t>(v.integer);
    case PT_BOOLEAN: return v.integer != 0;
    case PT_FLOAT:
    case PT_DOUBLE: return v.real;
    case PT_APPTIME: return automation::OleDate{v.real};
    case PT_I8:
    case PT_CURRENCY: return automation::Currency{v.integer};
    case PT_SYSTIME: return automation::OleDateFromFileTime(static_cast<uint64_t>(v.integer));
    case PT_STRING8:
    case PT_UNICODE: return v.bytes;
    case PT_ERROR: return Variant();
    default: return ToBytes(v.bytes);
  }
}

Result<Variant> ToVariant(const Result<std::optional<pst::PropValue>>& value) {
  if (!value) return value.error();
  if (!*value) return Variant();
  return ToVariant(**value);
}

automation::OleDate DateOf(const std::optional<uint64_t>& filetime) {
  if (!filetime) return automation::OleDate{};
  return automation::OleDateFromFileTime(*filetime);
}

std::string EntryIdOf(const std::string& recordKey, pst::Nid nid) {
  std::string id(24, '\0');
  std::memcpy(id.data() + 4, recordKey.data(), std::min<size_t>(16, recordKey.size()));
  for (int i = 0; i < 4; ++i) id[20 + i] = static_cast<char>((nid >> (8 * i)) & 0xFF);
  return id;
}

automation::Bytes ToBytes(const std::string& s) { return automation::Bytes(s.begin(), s.end()); }

std::optional<pst::Nid> NidFromId(const std::string& text, const std::string& recordKey) {
  auto bytes = EntryIdFromText(text);
  if (!bytes || bytes->size() != 24) return std::nullopt;
  std::string id(bytes->begin(), bytes->end());
  if (id != EntryIdOf(recordKey, pst::NidFromEntryId(id))) return std::nullopt;  // flags or store differ
  return pst::NidFromEntryId(id);
}

automation::Bytes AttachmentRecordKey(pst::Nid nid) {
  static const char kDigits[] = "0123456789ABCDEF";
  automation::Bytes key;
  for (int shift = 28; shift >= 0; shift -= 4) key.push_back(static_cast<uint8_t>(kDigits[(nid >> shift) & 0xF]));
  key.push_back(0);
  return key;
}

Error NotSupportedYet(const std::string& what) {
  return MakeError(what + " is not supported yet for PST files", kSource);
}

}  // namespace vnex::mapi::pst_provider
