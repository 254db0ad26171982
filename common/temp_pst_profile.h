// The temporary PST profile: the one MAPI profile ("Vantora") through which
// the PST scan and the attachment actions open a PST file.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "mapi/profile_store.h"
#include "mapi/session.h"
#include "platform/base/result.h"

namespace vnex {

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
// The profile is one for every process of the user: the preparation holds
// PstProfileLock() from finding the profile to the end of the logon, so that
// no other connection or process points it elsewhere or removes it in
// between. When the lock across processes cannot be taken, nothing is
// changed: the preparation fails as a failed configuration does.
//
// After the logon the stores opened are checked to be the file asked for; a
// logon that opened another file is logged off again and reported as a
// failed logon (logonError says which file it opened).
PstPreparation PreparePstProfile(PstCaller caller, const std::string& pstPath, mapi::Session* session,
                                 std::string& lastError);

// Held by whoever changes or removes the profile "Vantora", and by an
// attachment action on a PST file from its logon to its save. It is two
// locks, always taken in this order: a recursive mutex of the process (the
// removal dispatches the apartment's queue, which may prepare the profile on
// the same thread), then an advisory lock on a file beside the user's
// profile store, for the other processes of the user. A thread that holds
// the guard already only counts up: its own file lock would exclude it.
class PstProfileGuard {
 public:
  PstProfileGuard() = default;  // holds nothing
  PstProfileGuard(PstProfileGuard&& o) noexcept;
  PstProfileGuard& operator=(PstProfileGuard&& o) noexcept;
  PstProfileGuard(const PstProfileGuard&) = delete;
  PstProfileGuard& operator=(const PstProfileGuard&) = delete;
  ~PstProfileGuard();

  bool Held() const { return mHeld; }
  // Why the lock across processes is not held (number 0 when it is, or when
  // there is no profile store at all): its lock file could not be opened or
  // locked.
  Error CrossProcessError() const;

 private:
  friend PstProfileGuard PstProfileLock();
  void Release();
  bool mHeld = false;
};

PstProfileGuard PstProfileLock();

}  // namespace vnex
