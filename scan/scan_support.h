// Small conversions shared by the scans.
#pragma once

#include <string>

#include "mapi/mapi_utils.h"
#include "mapi/objects.h"
#include "platform/automation/variant.h"

namespace vnex::scan {

// The error of a call on an object that is not there.
vnex::Error NoObject();

// A property read as the scans take it: the value when the read succeeded,
// else the error becomes the pending error and `fallback` is returned.
automation::OleDate ToDate(const Result<automation::Variant>& v, automation::OleDate fallback = {});
automation::Currency ToCurrency(const Result<automation::Variant>& v, automation::Currency fallback = {});

// Dates and descriptor of a store's root folder (0 and empty when unread).
struct RootProperties {
  automation::OleDate updated, created;
  automation::Variant descriptor;
};
RootProperties ReadRootProperties(mapi::Folder* root, mapi::MAPIUtils* utils);

// Writes what `store` has to tell (Store::TakeNotes) to the diagnostic log,
// a line each: `who` + the note + " (" + `where` + "). ". The pending error
// stays as it was, since a later line or LastError may still name it.
void LogStoreNotes(mapi::Store& store, const std::string& who, const std::string& where);

// The part of a file name after its last "."; empty when it has none.
std::string ExtensionOf(const std::string& filename);

}  // namespace vnex::scan
