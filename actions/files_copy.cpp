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

automation::Variant Files::Copy(std::string& UID, std::string& Filename, std::string& Destination,
                                std::optional<int16_t>& Action, std::optional<std::string>& Account,
                                std::optional<std::string>& Homeserver, std::optional<std::string>& PSTPath) {
  const int16_t action = Action.value_or(0);
  const std::string account = Account.value_or("");
  const std::string homeserver = Homeserver.value_or("");
  mLastError = "";
  automation::ClearError();

  if (UID.empty()) return automation::Variant(Fail("No UID specified."));
  if (Filename.empty() && UID.find('-') == std::string::npos) return automation::Variant(Fail("No Filename specified."));
  if (Destination.empty()) return automation::Variant(Fail("No Destination specified."));

  // ---- logon ----
  const std::string pstFile = PstFileOf(PSTPath.value_or(""));
  // An action on a PST file runs from its logon to its save under the
  // profile's lock: another connection's or process's action then neither
  // points the profile elsewhere nor changes the file in between.
  PstProfileGuard pstLock;
  if (!pstFile.empty()) pstLock = PstProfileLock();
  std::string logonError;
  if (!mSession) {
    logonError = mSessionError;
  } else if (!pstFile.empty()) {
    WriteLog("Files.Copy: Operating on PST file (" + pstFile + ")");
    PstPreparation prep = PreparePstProfile(PstCaller::Copy, pstFile, mSession.get(), mLastError);
    if (prep.configurationFailed) return automation::Variant(false);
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
    return automation::Variant(Fail(text));
  }

  // ---- the message, store by store ----
  const auto dash = UID.find('-');
  const std::string messageId = UID.substr(0, dash);
  const std::string key = dash == std::string::npos ? std::string() : UID.substr(dash + 1);
  std::shared_ptr<mapi::Message> message;
  std::shared_ptr<mapi::Store> store;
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
      message = std::move(*m);
      store = *item;
      break;
    }
  }
  if (!message) {
    WriteLog("Files.Copy: Failed to retrieve message. " + lookupError + " " + messageId);
    return automation::Variant(Fail("Failed to retrieve message. " + lookupError));
  }

  // ---- the attachment ----
  std::shared_ptr<mapi::Attachment> attachment;
  std::string searchError;
  mapi::AttachmentList attachments;
  if (auto list = message->Attachments(); !list) {
    searchError = list.error().description;
  } else {
    attachments = *list;
    auto utils = mapi::CreateMAPIUtils();
    if (!utils) searchError = utils.error().description;
    for (auto item : attachments) {
      if (!utils) break;
      if (!item) {
        searchError = item.error().description;
        continue;
      }
      bool match = false;
      if (key.empty()) {
        auto name = (*item)->FileName();
        if (!name) searchError = name.error().description;
        else match = AsciiEqualsNoCase(*name, Filename);
      } else {
        auto object = (*item)->MapiObject();
        auto recordKey = object ? (*utils)->HrGetOneProp(*object, mapi::PR_RECORD_KEY)
                                : Result<automation::Variant>(object.error());
        if (!recordKey) searchError = recordKey.error().description;
        else match = AttachmentKey(*recordKey) == key;
      }
      if (match) {
        attachment = *item;
        break;
      }
    }
    if (utils) (*utils)->Cleanup();
  }
  if (!attachment) {
    auto storeName = store->Name();
    std::string text = "File attachment not found in message. " + searchError + " ( Store " +
                       (storeName ? *storeName : std::string()) + ")";
    WriteLog("Files.Copy: " + text);
    return automation::Variant(Fail(text));
  }

  // ---- the action ----
  automation::ClearError();
  if (action == 0 || action == 1 || action == 3) {
    std::string saveError = Description(attachment->WriteToFile(Destination));
    WriteLog("Files.Copy: File copied to (" + Destination + ") " + saveError);
    if (!saveError.empty()) {
      const char* head = action == 0   ? "Move failed. Attachment could not be copied ("
                         : action == 1 ? "Copy failed. Attachment could not be copied ("
                                       : "Archive failed. Attachment could not be copied (";
      mLastError = head + Destination + ") " + saveError;
      WriteLog("Files.Copy: " + mLastError);
      return automation::Variant(false);
    }
  }
  if (action == 0 || action == 2) {
    const std::string failed = action == 0 ? "Move failed. " : "Delete failed. ";
    // Read before the deletion: afterwards the attachment is gone.
    auto name = attachment->Name();
    // The old text is read first too: a text that cannot be read must not be
    // replaced by the note alone.
    auto oldText = message->Text();
    std::string deleteError = Description(attachment->Delete());
    if (!deleteError.empty()) {
      return automation::Variant(
          Fail(action == 0 ? "Move failed. Source file could not be deleted. " + deleteError
                           : "Delete failed. " + deleteError));
    }
    if (!oldText) return automation::Variant(Fail(failed + "Message text could not be read. " + oldText.error().description));
    std::string note = "[attachment \"" + (name ? *name : std::string()) + "\" deleted by " +
                       VnEx_Mod::GetUserAndComputerName() + "]";
    std::string textError = Description(message->SetText(*oldText + " " + note));
    if (!textError.empty()) return automation::Variant(Fail(failed + "Message text could not be changed. " + textError));
    std::string saveError = Description(message->Save());
    if (!saveError.empty()) return automation::Variant(Fail(failed + "Message could not be saved. " + saveError));
  } else if (action == 3) {
    std::string deleteError = Description(attachment->Delete());
    if (!deleteError.empty()) {
      return automation::Variant(Fail("Archive filed. Attachment could not be deleted. " + deleteError));
    }
    auto shortcut = attachments.Add(Destination, 4);
    if (!shortcut) {
      WriteLog("Files.Copy: Archive failed. Shortcut could not be attached. " + shortcut.error().description);
      return automation::Variant(Fail("Archive filed. Shortcut could not be attached. " + shortcut.error().description));
    }
    std::string saveError = Description(message->Save());
    WriteLog("Files.Copy: Attachment replaced with shortcut (" + Destination + ") " + saveError);
    if (!saveError.empty()) return automation::Variant(Fail("Archive filed. Message could not be saved. " + saveError));
  }
  return automation::Variant(true);
}

}  // namespace vnex::actions
