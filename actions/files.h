// Files: the component through which a client acts on one attachment that a
// scan reported, found again by its UID: copy it to a file, move it there,
// delete it, or archive it (move it and leave a shortcut to the file).
//
// It lives in the apartment that created it; Copy runs on that thread and
// never yields. No member fails towards the client: Copy returns false and
// leaves the reason in LastError.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mapi/session.h"
#include "platform/automation/object.h"
#include "platform/automation/typeinfo.h"
#include "platform/automation/variant.h"

namespace vnex::actions {

class Files : public automation::Object {
 public:
  static constexpr const char* kClassName = "Files";

  static const automation::ClassInfo& ClassDef();
  const automation::ClassInfo& Class() const override { return ClassDef(); }

  // Creates the session and switches the apartment's shared logging flag off.
  Files();

  // ---- _Files, in interface order ----
  // Returns a boolean variant: true when the action `Action` (0 move, 1 copy,
  // 2 delete, 3 archive, other: look up only; omitted: 0) was done on the
  // attachment `UID` (or, for a UID without an attachment key, the first
  // attachment named `Filename`). The session logs off and on again: to the
  // PST file named in `PSTPath` ("<file>.pst\..." or "<file>.pst/...")
  // through the temporary profile, else to `Account` on `Homeserver`, else the
  // default logon. None of the arguments is changed.
  automation::Variant Copy(std::string& UID, std::string& Filename, std::string& Destination,
                           std::optional<int16_t>& Action, std::optional<std::string>& Account,
                           std::optional<std::string>& Homeserver, std::optional<std::string>& PSTPath);
  std::string GetLastError() { return mLastError; }
  void PutLastError(const std::string& v) { mLastError = v; }
  bool GetLogging();
  void PutLogging(bool v);

  // The PST file path that `pstPath` names: up to and including the first
  // ".pst" followed by "\" or "/" (found without regard to case, kept in its
  // own case); empty when there is none.
  static std::string PstFileOf(const std::string& pstPath);

 protected:
  void Teardown() override;

 private:
  // Sets LastError to `text` and returns false: the failure of a step.
  bool Fail(const std::string& text);

  // The steps of Copy, in order. Each returns false when the action ends
  // there, with LastError (and the log) saying why.
  struct CopyTarget;  // the message and attachment found, with their store
  bool LogOn(const std::string& pstFile, const std::string& account, const std::string& homeserver);
  bool FindMessage(const std::string& messageId, CopyTarget& t);
  bool FindAttachment(const std::string& key, const std::string& filename, CopyTarget& t);
  bool SaveToFile(int16_t action, const std::string& destination, CopyTarget& t);
  bool DeleteWithNote(int16_t action, CopyTarget& t);
  bool ReplaceWithShortcut(const std::string& destination, CopyTarget& t);

  std::string mLastError;
  std::shared_ptr<mapi::Session> mSession;  // null when it could not be created
  std::string mSessionError;                // why, then
};

}  // namespace vnex::actions
