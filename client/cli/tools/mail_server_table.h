// The mail-server table of the profile store: server name to provider
// address. What `vnex mapi-server add|list|remove` does.
#pragma once

#include <string>
#include <vector>

#include "mapi/profile_store.h"
#include "platform/base/result.h"

namespace vnex::cli::tools {

// Registers `name` for `address` ("maildir:/srv/mail/exch1"; a maildir path
// must be absolute; "imap://host[:port];admin=USER" or "imaps://...", checked
// as mapi/imap/imap_address.h describes, never with a secret in it). Registering a name again with the same address succeeds;
// with another address it fails (remove it first), so nothing is replaced
// unseen. Names are compared without regard to letter case.
Result<void> AddMailServer(mapi::ProfileStore& store, const std::string& name, const std::string& address);

// Removes `name`; fails when it is not registered.
Result<void> RemoveMailServer(mapi::ProfileStore& store, const std::string& name);

// The table in registration order.
Result<std::vector<mapi::MailServerRecord>> ListMailServers(const mapi::ProfileStore& store);

// The table as `vnex mapi-server list` prints it: one "name<TAB>address" line
// per server, or "No mail servers are registered.\n".
Result<std::string> MailServerListText(const mapi::ProfileStore& store);

// The profiles as `vnex profiles` prints them: each profile's name, then
// its services indented with their display names and properties (no
// secrets are stored, so none are shown).
Result<std::string> ProfileListText(const mapi::ProfileStore& store);

}  // namespace vnex::cli::tools
