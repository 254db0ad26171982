#include "scan/scan_timer.h"

#include "platform/automation/apartment.h"
#include "scan/folder.h"
#include "common/mod/vnex_mod.h"

namespace vnex::VnEx_Mod {

void StartScanTimer(const automation::Ref<scan::Folder>& folder) {
  ModuleState& s = State();
  s.scheduledFolder = folder;
  automation::Apartment* apt = automation::Apartment::Current();
  if (s.scanTimer != 0) {
    if (apt) apt->KillTimer(s.scanTimer);
    s.scanTimer = 0;
  }
  if (apt) s.scanTimer = apt->SetTimer(100, ScanTimerProc);
}

void ScanTimerProc(uint32_t) {
  ModuleState& s = State();
  if (automation::Apartment* apt = automation::Apartment::Current()) apt->KillTimer(s.scanTimer);
  s.scanTimer = 0;
  // Held here too: a handler may schedule another folder while this one scans.
  automation::Ref<scan::Folder> folder = automation::RefCast<scan::Folder>(s.scheduledFolder);
  if (folder) folder->Scan();
}

}  // namespace vnex::VnEx_Mod
