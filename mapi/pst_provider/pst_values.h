// Conversions between the PST engine's values and the session library's:
// property values, dates, entry ids and attachment record keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mapi/pst/ltp/prop_value.h"
#include "mapi/pst/messaging/pst_file.h"
#include "platform/automation/oledate.h"
#include "platform/automation/variant.h"

namespace vnex::mapi::pst_provider {

inline constexpr const char* kSource = "vnex.mapi.pst";

// Returns the Variant for a stored value: PT_LONG an int32, PT_SHORT an int16,
// PT_BOOLEAN a bool, PT_SYSTIME an OLE date, strings as UTF-8, PT_BINARY (and
// PT_CLSID, PT_OBJECT) bytes, PT_I8 and PT_CURRENCY a Currency, multi-valued
// properties an array; PT_ERROR (a value the writer could not store) Empty.
automation::Variant ToVariant(const pst::PropValue& value);

// A stored value or Empty: the shape PropertySource::GetProperty returns.
Result<automation::Variant> ToVariant(const Result<std::optional<pst::PropValue>>& value);

// The OLE date of a FILETIME; nullopt stays the date 0.
automation::OleDate DateOf(const std::optional<uint64_t>& filetime);

// The 24-byte entry id of node `nid` in the store with `recordKey`.
std::string EntryIdOf(const std::string& recordKey, pst::Nid nid);
automation::Bytes ToBytes(const std::string& s);

// The node id in `id` (the text of an entry id), or nullopt when it is not an
// entry id of the store with `recordKey`.
std::optional<pst::Nid> NidFromId(const std::string& id, const std::string& recordKey);

// The record key of the attachment in sub-node `nid`: the node id as eight
// ASCII hex digits and a NUL. Every byte but the last is 0x30 or more, so the
// text form (every byte but the last, hex without leading zeros) is two
// digits a byte and stays unique within the message.
automation::Bytes AttachmentRecordKey(pst::Nid nid);

Error NotSupportedYet(const std::string& what);

}  // namespace vnex::mapi::pst_provider
