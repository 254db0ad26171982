// Identifiers: the text form of a binary entry id is its upper-case hex,
// two digits per byte. The text never contains "-" (the scan uses "-" to join
// a message identifier and an attachment key).
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/automation/variant.h"

namespace vnex::mapi {

// Returns the upper-case hex text of `id`; empty for an empty id.
std::string EntryIdToText(const automation::Bytes& id);

// Returns the bytes of an identifier text (either letter case), or an error
// when the text is empty, of odd length or holds a character that is no hex
// digit.
Result<automation::Bytes> EntryIdFromText(std::string_view text);

}  // namespace vnex::mapi
