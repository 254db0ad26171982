// The attachment part of a record's UID ("<message id>-<attachment key>"):
// the scan writes it and the attachment actions find the attachment by it,
// so both take it from here.
#pragma once

#include <string>

#include "platform/automation/variant.h"

namespace vnex {

// Every byte of the record key but the last, in upper-case hex without
// leading zeros, concatenated; empty when the key is not bytes.
std::string AttachmentKey(const automation::Variant& recordKey);

}  // namespace vnex
