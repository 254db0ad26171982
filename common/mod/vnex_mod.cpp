#include "common/mod/vnex_mod.h"

#include "platform/automation/apartment.h"

namespace vnex::VnEx_Mod {

ModuleState& State() {
  if (automation::Apartment* a = automation::Apartment::Current()) return a->Local<ModuleState>();
  thread_local ModuleState own;
  return own;
}

bool LoggingFlag() { return State().logging; }
void SetLoggingFlag(bool on) { State().logging = on; }

void ReleaseApartmentReferences() {
  ModuleState& s = State();
  if (s.scanTimer != 0) {
    if (automation::Apartment* a = automation::Apartment::Current()) a->KillTimer(s.scanTimer);
    s.scanTimer = 0;
  }
  automation::ObjectRef folder = std::move(s.scheduledFolder);
  folder.reset();  // its teardown runs here, with the module state intact
}

}  // namespace vnex::VnEx_Mod
