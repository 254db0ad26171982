// Files.Copy: find the message and the attachment again from the UID, then
// save, delete or replace the attachment. Each step is tested where its
// outcome decides whether a later, destructive step may run: the attachment
// leaves the message only after its copy is complete on disk, and the
// message is saved only after the deletion succeeded.

#include "actions/files.h"
#include "common/temp_pst_profile.h"
#include "common/attachment_key.h"
#include "common/write_log.h"
#include "mapi/mapi_utils.h"
#include "mapi/property_tags.h"
#include "platform/automation/apartment.h"
#include "common/mod/local_env.h"
#include "platform/base/ascii.h"

namespace vnex::actions {

namespace {

std::string Description(const Result<void>& r) { return r.ok() ? std::string() : r.error().description; }

// The account as a failed logon shows it: the common name of a
// distinguished name ("cn=Ann,ou=..." gives "Ann"), else unchanged.
std::string ShownAccount(const std::string& account) {
  if (AsciiStartsWithNoCase(account, "cn=")) {
    auto comma = account.find(',');
    if (comma != std::string::npos) return account.substr(3, comma - 3);
  }
  return account;
}

}  // namespace

struct Files::CopyTarget {
  std::shared_ptr<mapi::Message> message;
  std::shared_ptr<mapi::Store> store;
  mapi::AttachmentList attachments;
  std::shared_ptr<mapi::Attachment> attachment;
};

automation::Variant Files::Copy(std::string& UID, std::string& Filename, std::string& Destination,
                                std::optional<int16_t>& Action, std::optional<std::string>& Account,
                                std::optional<std::string>& Homeserver, std::optional<std::string>& PSTPath) {
  const int16_t action = Action.value_or(0);
  mLastError = "";
  automation::ClearError();

  if (UID.empty()) return automation::Variant(Fail("No UID specified."));
  if (Filename.empty() && UID.find('-') == std::string::npos) return automation::Variant(Fail("No Filename specified."));
  if (Destination.empty()) return automation::Variant(Fail("No Destination specified."));

  const std::string pstFile = PstFileOf(PSTPath.value_or(""));
  // An action on a PST file runs from its logon to its save under the
  // profile's lock: another connection's or process's action then neither
  // points the profile elsewhere nor changes the file in between.
  PstProfileGuard pstLock;
  if (!pstFile.empty()) pstLock = PstProfileLock();
  if (!LogOn(pstFile, Account.value_or(""), Homeserver.value_or(""))) return automation::Variant(false);

  const auto dash = UID.find('-');
  const std::string key = dash == std::string::npos ? std::string() : UID.substr(dash + 1);
  CopyTarget t;
  if (!FindMessage(UID.substr(0, dash), t) || !FindAttachment(key, Filename, t)) return automation::Variant(false);

  automation::ClearError();
  bool done = true;
  if (action == 0 || action == 1 || action == 3) done = SaveToFile(action, Destination, t);
  if (done && (action == 0 || action == 2)) done = DeleteWithNote(action, t);
  else if (done && action == 3) done = ReplaceWithShortcut(Destination, t);
  return automation::Variant(done);
}

bool Files::LogOn(const std::string& pstFile, const std::string& account, const std::string& homeserver) {
  std::string logonError;
  if (!mSession) {
    logonError = mSessionError;
  } else if (!pstFile.empty()) {
    WriteLog("Files.Copy: Operating on PST file (" + pstFile + ")");
    PstPreparation prep = PreparePstProfile(PstCaller::Copy, pstFile, mSession.get(), mLastError);
    if (prep.configurationFailed) return false;
    logonError = prep.logonError.description;
  } else {
    (void)mSession->Logoff();
    auto logon = account.empty() ? mSession->LogonDefault() : mSession->LogonMailbox(account, homeserver);
    logonError = Description(logon);
  }
  if (!mSession || !mSession->LoggedOn()) {
    std::string shown = pstFile.empty() ? ShownAccount(account) : std::string();
    std::string text = "Session logon failed. " + logonError + " " + shown + " " + homeserver;
    WriteLog(text);
    return Fail(text);
  }
  return true;
}

// The message, store by store: the first store that holds it.
bool Files::FindMessage(const std::string& messageId, CopyTarget& t) {
  std::string lookupError;
  if (auto stores = mSession->Stores(); !stores) {
    lookupError = stores.error().description;
  } else {
    for (auto item : *stores) {
      if (!item) {
        lookupError = item.error().description;
        continue;
      }
      auto storeId = (*item)->Id();
      if (!storeId) {
        lookupError = storeId.error().description;
        continue;
      }
      auto m = mSession->GetMessage(messageId, *storeId, 16);
      if (!m) {
        lookupError = m.error().description;
        continue;
      }
      t.message = std::move(*m);
      t.store = *item;
      break;
    }
  }
  if (!t.message) {
    WriteLog("Files.Copy: Failed to retrieve message. " + lookupError + " " + messageId);
    return Fail("Failed to retrieve message. " + lookupError);
  }
  return true;
}

// The attachment: the one whose record key gives `key`, or without a key the
// first one named `filename`.
bool Files::FindAttachment(const std::string& key, const std::string& filename, CopyTarget& t) {
  std::string searchError;
  if (auto list = t.message->Attachments(); !list) {
    searchError = list.error().description;
  } else {
    t.attachments = *list;
    auto utils = mapi::CreateMAPIUtils();
    if (!utils) searchError = utils.error().description;
    for (auto item : t.attachments) {
      if (!utils) break;
      if (!item) {
        searchError = item.error().description;
        continue;
      }
      bool match = false;
      if (key.empty()) {
        auto name = (*item)->FileName();
        if (!name) searchError = name.error().description;
        else match = AsciiEqualsNoCase(*name, filename);
      } else {
        auto object = (*item)->MapiObject();
        auto recordKey = object ? (*utils)->HrGetOneProp(*object, mapi::PR_RECORD_KEY)
                                : Result<automation::Variant>(object.error());
        if (!recordKey) searchError = recordKey.error().description;
        else match = AttachmentKey(*recordKey) == key;
      }
      if (match) {
        t.attachment = *item;
        break;
      }
    }
    if (utils) (*utils)->Cleanup();
  }
  if (!t.attachment) {
    auto storeName = t.store->Name();
    std::string text = "File attachment not found in message. " + searchError + " ( Store " +
                       (storeName ? *storeName : std::string()) + ")";
    WriteLog("Files.Copy: " + text);
    return Fail(text);
  }
  return true;
}

// Move, copy and archive: the attachment's bytes at the destination.
bool Files::SaveToFile(int16_t action, const std::string& destination, CopyTarget& t) {
  std::string saveError = Description(t.attachment->WriteToFile(destination));
  WriteLog("Files.Copy: File copied to (" + destination + ") " + saveError);
  if (!saveError.empty()) {
    const char* head = action == 0   ? "Move failed. Attachment could not be copied ("
                       : action == 1 ? "Copy failed. Attachment could not be copied ("
                                     : "Archive failed. Attachment could not be copied (";
    mLastError = head + destination + ") " + saveError;
    WriteLog("Files.Copy: " + mLastError);
    return false;
  }
  return true;
}

// Move and delete: the attachment leaves the message, whose text gets a note
// saying so.
bool Files::DeleteWithNote(int16_t action, CopyTarget& t) {
  const std::string failed = action == 0 ? "Move failed. " : "Delete failed. ";
  // Read before the deletion: afterwards the attachment is gone.
  auto name = t.attachment->Name();
  // The old text is read first too: a text that cannot be read must not be
  // replaced by the note alone.
  auto oldText = t.message->Text();
  std::string deleteError = Description(t.attachment->Delete());
  if (!deleteError.empty()) {
    return Fail(action == 0 ? "Move failed. Source file could not be deleted. " + deleteError
                            : "Delete failed. " + deleteError);
  }
  if (!oldText) return Fail(failed + "Message text could not be read. " + oldText.error().description);
  std::string note = "[attachment \"" + (name ? *name : std::string()) + "\" deleted by " +
                     VnEx_Mod::GetUserAndComputerName() + "]";
  std::string textError = Description(t.message->SetText(*oldText + " " + note));
  if (!textError.empty()) return Fail(failed + "Message text could not be changed. " + textError);
  std::string saveError = Description(t.message->Save());
  if (!saveError.empty()) return Fail(failed + "Message could not be saved. " + saveError);
  return true;
}

// Archive: the attachment replaced by a shortcut to its copy.
bool Files::ReplaceWithShortcut(const std::string& destination, CopyTarget& t) {
  std::string deleteError = Description(t.attachment->Delete());
  if (!deleteError.empty()) return Fail("Archive filed. Attachment could not be deleted. " + deleteError);
  auto shortcut = t.attachments.Add(destination, 4);
  if (!shortcut) {
    WriteLog("Files.Copy: Archive failed. Shortcut could not be attached. " + shortcut.error().description);
    return Fail("Archive filed. Shortcut could not be attached. " + shortcut.error().description);
  }
  std::string saveError = Description(t.message->Save());
  WriteLog("Files.Copy: Attachment replaced with shortcut (" + destination + ") " + saveError);
  if (!saveError.empty()) return Fail("Archive filed. Message could not be saved. " + saveError);
  return true;
}

}  // namespace vnex::actions
