// The PST store provider: one PST (or OST) file as a store of the session
// library, read through the PST engine (mapi/pst/).
//
// A profile service "MSPST MS" whose PR_PST_PATH (0x6700001E) names a file
// opens that file as one store, code 1 (ANSI file) or 2 (Unicode file). The
// provider also claims the address scheme "pst:", though a mailbox logon to
// a PST file is refused: a PST file holds no accounts.
//
// The store's root folder is the IPM subtree ("Top of Personal Folders", or
// "Top of Outlook data file" in newer files); the folders above it (search
// roots, views) are not shown. The store's owner is the store's display name:
// a PST file records no owning account.
//
// Identifiers are the upper-case hex of 24-byte entry ids (four zero flag
// bytes, the store's 16-byte record key, the node id, little-endian), so
// they never contain "-". Message dates: created is PR_CREATION_TIME, else
// the delivery time; modified is PR_LAST_MODIFICATION_TIME, else the created
// date; an object without either gives the date 0. The second owner is the
// sender's name (else the name the message was sent for, else the sender's
// address); the access flag is MSGFLAG_READ. PR_NT_SECURITY_DESCRIPTOR of a
// folder or message is the value as stored: a header (its length in the first
// two bytes) and the self-relative descriptor.
//
// A message listing reads its contents-table row when the item is asked for
// (and asks the engine to read the next messages ahead); a subfolder listing
// holds its hierarchy rows. A message's own property context is opened only
// for what the contents table does not hold (security descriptor, sender,
// attachments) and kept while the message object lives; an attachment's for
// its file name (the table holds only the short name) and data. Memory stays
// bounded whatever the file size. A damaged file whose folders contain each
// other still gives a finite tree: a folder is never listed below itself or
// its subfolders, and folders deeper than 128 levels list no subfolders.
//
// Changes are kept by the message until Save: Attachment::Delete marks the
// attachment, SetText sets the text (Text then gives it), and the message's
// attachment list adds attachments by reference (type 4, ATTACH_BY_REF_ONLY:
// the message names the file; other types are not supported yet); listings
// of the message's attachments show the changes at once. Save writes them
// all in one transaction of the PST engine (mapi/pst/update/), which leaves
// the file in its old state or its new one whatever happens, and keeps the
// attachment table and the folder's contents table in step (the attachment
// flag, the size, the modification time). A Save with nothing to write
// writes nothing; a failed Save keeps the changes asked for. After a save,
// every object of the store reads the file anew: listings, messages and
// attachments show the new state, in ANSI files (store code 1; their new
// strings in Windows-1252, a character it lacks as '?') as in Unicode ones.
// A Save fails, changing nothing, for a file that is read-only, locked by
// another program, or changed by one since it was opened.
#pragma once

#include <memory>
#include <string>

#include "mapi/objects.h"
#include "mapi/provider.h"
#include "platform/base/result.h"

namespace vnex::mapi::pst_provider {

// The provider for "MSPST MS" services and "pst:" addresses.
std::shared_ptr<Provider> CreatePstProvider();

// Opens the PST file at `path` as a store. Fails with a description that
// names the file when it cannot be read or is not a PST file. The store
// keeps the file open until the store and every object it handed out are
// released.
Result<std::shared_ptr<Store>> OpenPstStore(const std::string& path);

}  // namespace vnex::mapi::pst_provider
