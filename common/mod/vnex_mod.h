// VnEx_Mod: the module state that every component of one apartment shares.
//
// One instance per apartment (that is, per server thread): the logging flag,
// the scan timer and the folder scheduled for a background scan. The owner
// cache of owner resolution is another slot of the same apartment.
#pragma once

#include <cstdint>

#include "platform/automation/object.h"

namespace vnex::VnEx_Mod {

struct ModuleState {
  bool logging = false;              // read by WriteLog
  uint32_t scanTimer = 0;            // id of the one-shot background-scan timer; 0 when none
  automation::ObjectRef scheduledFolder;  // the server's own reference to the folder it will scan
};

// The state of the calling thread's apartment (of the thread itself when it
// has no apartment, as in tests that call module procedures directly).
ModuleState& State();

bool LoggingFlag();
void SetLoggingFlag(bool on);

// Drops the apartment's own references (the scheduled folder) while the rest
// of the module state is still there for their teardown. Called before an
// apartment shuts down.
void ReleaseApartmentReferences();

}  // namespace vnex::VnEx_Mod
