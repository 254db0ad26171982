// The IMAP provider: mailboxes and public folders of a remote mail server
// (Dovecot, Cyrus, Exchange's and Microsoft 365's IMAP, Gmail) behind the
// same objects as the local server's. Addresses and secrets: imap_address.h.
//
// A mailbox logon to account A logs on as A through the administrator's
// identity (admin= of the address; without it as A itself) and gives A's
// mailbox store (code 3) and, when the server has a public namespace, the
// public folder store (code 5). Folder trees look like the local server's:
// "Top of Information Store" holds "Inbox" (INBOX, with its subfolders) and
// the other personal folders; the public root holds "IPM_SUBTREE" (the
// namespace's own mailbox and the folders below it) and "NON_IPM_SUBTREE"
// when the public namespace has a top-level folder of that name. The other
// users' namespace is not walked. Names are decoded from modified UTF-7;
// folders come in the byte order of their names ("Inbox" first).
//
// Identifiers: a folder is its mailbox name and UIDVALIDITY, a message its
// folder's and its UID. Dates: a message is created at its INTERNALDATE and
// last modified at its SAVEDATE where the server has one; IMAP keeps no
// dates of a folder, which shows those of its newest message. Sizes are the
// server's (RFC822.SIZE counts CRLF line ends); an attachment's decoded size
// is estimated from its encoded size (exact for 7bit/8bit/binary, within a
// few bytes for base64). Attachment record keys are those the local server
// gives the same message.
#pragma once

#include <memory>

#include "mapi/provider.h"

namespace vnex::mapi::imap {

// The providers for "imap:" and "imaps:" addresses.
std::shared_ptr<Provider> CreateImapProvider();
std::shared_ptr<Provider> CreateImapsProvider();

}  // namespace vnex::mapi::imap
