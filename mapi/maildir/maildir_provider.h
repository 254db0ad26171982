// The local mail server: stores kept on disk in Dovecot's default Maildir++
// layout. A server root R holds R/mailboxes/<account>/ (one Maildir++ tree per
// account) and optionally R/public/ (a Maildir++ tree of public folders).
// Addresses: "maildir:" + R.
//
// A mailbox logon to account A gives A's mailbox store (code 3) and, when
// R/public/ exists, the public folder store (code 5). Folder trees look like
// Exchange's: the mailbox root holds "Top of Information Store", which holds
// "Inbox" (the Maildir++ root) and the other folders; the public root holds
// "IPM_SUBTREE" (the public tree) and "NON_IPM_SUBTREE" when the public tree
// has a top-level folder of that name.
//
// Order: subfolders by name (byte order of their UTF-8 names; "Inbox" first
// below "Top of Information Store"). Dovecot itself lists folders in
// directory order, which differs between file systems and copies, so the
// provider sorts them to keep walks repeatable. Messages come in the order of
// Dovecot's UIDs: those of dovecot-uidlist first, then the files it does not
// list yet by name, which is the order in which Dovecot gives them UIDs.
//
// Dates are UTC: a folder's creation time is its directory's birth time
// (else its modification time), its last modification the latest change of
// the directory, cur/ or new/; a message is created at its file's mtime (the
// delivery time Dovecot keeps) and last modified at its ctime (saves, copies,
// flag changes).
//
// The provider reads only; the write operations of messages and attachments
// fail with "not supported yet" errors.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mapi/objects.h"
#include "mapi/provider.h"
#include "platform/base/result.h"

namespace vnex::mapi::maildir {

// The provider for "maildir:" addresses. Thread-compatible: its stores may be
// used on different threads as long as one object is used on one at a time.
std::shared_ptr<Provider> CreateMaildirProvider();

// Opens the stores of a mailbox logon to `account` on the server at `root`
// (see above); `serverName` names the public store's owner. Fails when `root`
// is not a server root, `account` has no mailbox, or a store's root folder
// cannot be read.
Result<std::vector<std::shared_ptr<Store>>> OpenMailbox(const std::filesystem::path& root,
                                                         const std::string& account,
                                                         const std::string& serverName);

// The global address list of the server at `root`: one "EX" entry per
// mailbox, whose 0x8007001E property names `serverName` as its home server.
Result<std::shared_ptr<AddressList>> OpenAddressList(const std::filesystem::path& root,
                                                     const std::string& serverName);

// The accounts of the server at `root` in name order (the mailbox folders
// whose names are valid account names in UTF-8).
Result<std::vector<std::string>> ListAccounts(const std::filesystem::path& root);

}  // namespace vnex::mapi::maildir
