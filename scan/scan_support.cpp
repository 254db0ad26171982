#include "scan/scan_support.h"

#include <cstdio>
#include <vector>

#include "common/write_log.h"
#include "mapi/property_tags.h"
#include "platform/automation/apartment.h"

namespace vnex::scan {

using automation::Variant;

vnex::Error NoObject() { return automation::ObjectNotSet("VnExchange"); }

automation::OleDate ToDate(const Result<Variant>& v, automation::OleDate fallback) {
  if (!v) {
    automation::RaiseError(v.error());
    return fallback;
  }
  auto d = v->ToDate();
  if (!d) {
    automation::RaiseError(d.error());
    return fallback;
  }
  return *d;
}

automation::Currency ToCurrency(const Result<Variant>& v, automation::Currency fallback) {
  if (!v) {
    automation::RaiseError(v.error());
    return fallback;
  }
  auto c = v->ToCy();
  if (!c) {
    automation::RaiseError(c.error());
    return fallback;
  }
  return *c;
}

RootProperties ReadRootProperties(mapi::Folder* root, mapi::MAPIUtils* utils) {
  RootProperties p;
  if (!root || !utils) {
    automation::RaiseError(NoObject());
    return p;
  }
  auto obj = root->MapiObject();
  if (!obj) {
    automation::RaiseError(obj.error());
    return p;
  }
  p.updated = ToDate(utils->HrGetOneProp(*obj, mapi::PR_LAST_MODIFICATION_TIME));
  p.created = ToDate(utils->HrGetOneProp(*obj, mapi::PR_CREATION_TIME));
  auto sd = utils->HrGetOneProp(*obj, mapi::PR_NT_SECURITY_DESCRIPTOR);
  if (sd) p.descriptor = *sd;
  else automation::RaiseError(sd.error());
  return p;
}

void LogStoreNotes(mapi::Store& store, const std::string& who, const std::string& where) {
  std::vector<std::string> notes = store.TakeNotes();
  if (notes.empty()) return;
  vnex::Error pending = automation::PendingError();
  for (const std::string& note : notes) WriteLog(who + note + " (" + where + "). ");
  if (pending.number != 0) automation::RaiseError(pending);
}

std::string ExtensionOf(const std::string& filename) {
  auto dot = filename.rfind('.');
  return dot == std::string::npos ? std::string() : filename.substr(dot + 1);
}

}  // namespace vnex::scan
