// The temporary PST profile: the one MAPI profile ("Vantora") through which
// the PST scan and the attachment actions open a PST file.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "mapi/session.h"
#include "platform/automation/result.h"

namespace vnex::actions {

inline constexpr const char* kPstProfileName = "Vantora";
inline constexpr const char* kPstServiceName = "MSPST MS";
inline constexpr const char* kPstServiceDisplayName = "PSTFILE";

enum class PstCaller { Scan, Copy };

struct PstPreparation {
  bool configurationFailed = false;  // the service could not be pointed at the file
  bool logonAttempted = false;       // false when the attachment action stopped before it
  Error logonError;                  // number 0 when the logon raised none
};

// Finds or creates the profile "Vantora" and its "MSPST MS" service, points
// the service at `pstPath` (one trailing "\" or "/" removed) and logs
// `session` on with the profile. A configuration failure sets `lastError`
// (the caller's LastError) to the caller's text; the attachment action then
// stops before the logon. The caller reads session->LoggedOn() afterwards.
// Writes the log lines of the caller's prefix ("ScanPST: " or "Files.Copy: ").
//
// The profile is one for every client of the process: the preparation holds
// PstProfileLock() from finding the profile to the end of the logon, so that
// another connection neither points it elsewhere nor removes it in between.
PstPreparation PreparePstProfile(PstCaller caller, const std::string& pstPath, mapi::Session* session,
                                 std::string& lastError);

// Held by whoever changes or removes the profile "Vantora" in this process,
// and by an attachment action on a PST file from its logon to its save.
// Recursive: the removal dispatches the apartment's queue, which may prepare
// the profile on the same thread.
std::unique_lock<std::recursive_mutex> PstProfileLock();

}  // namespace vnex::actions
