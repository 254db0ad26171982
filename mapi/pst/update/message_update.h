// Changes one message of an open PST file (ANSI or Unicode) in place, as one
// transaction (see NdbTransaction): attachments deleted, the text (PR_BODY)
// set, attachments by reference added. Every table that shows the message
// follows: its attachment table, and its row in the folder's contents table
// (PR_MESSAGE_FLAGS with MSGFLAG_HASATTACH, PR_MESSAGE_SIZE,
// PR_LAST_MODIFICATION_TIME). Afterwards the PstFile reads the new state;
// messages and attachments opened before must be opened again.
//
// New strings are UTF-16 in Unicode files, Windows-1252 in ANSI ones. The
// other forms of the text (PR_RTF_COMPRESSED, PR_HTML) are left as they are.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mapi/pst/messaging/pst_file.h"
#include "mapi/pst/update/ndb_transaction.h"

namespace vnex::pst {

struct MessageChanges {
  std::vector<Nid> deleteAttachments;  // attachment table row ids
  std::optional<std::string> body;     // UTF-8
  // Files the message is to refer to (ATTACH_BY_REF_ONLY), by their paths.
  std::vector<std::string> addReferences;
  bool empty() const { return deleteAttachments.empty() && !body && addReferences.empty(); }
};

struct MessageUpdateResult {
  CommitStats stats;
  std::vector<Nid> added;  // the new attachments' sub-node ids, in order
};

// Applies changes to message nid. Nothing is written when changes is empty.
// On failure the file keeps its old state.
Result<MessageUpdateResult> UpdateMessage(PstFile& file, Nid nid, const MessageChanges& changes);

}  // namespace vnex::pst
