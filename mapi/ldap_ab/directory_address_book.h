// The address book of a mail server whose entry in the mail-server table
// names a directory (directory_address.h): its global address list is the
// directory's address-book entries, read with paged searches.
//
// Entries: objects with showInAddressBook, and mail-enabled users, contacts
// and groups, in the directory's order. An entry's name is its displayName;
// its address type is "EX" for a mailbox (legacyExchangeDN present) and
// "SMTP" otherwise; property 0x8007001E gives its msExchHomeServerName.
#pragma once

#include <memory>
#include <string>

#include "mapi/objects.h"
#include "platform/base/result.h"

namespace vnex::mapi::ldap_ab {

// The filter that selects the address-book entries.
extern const char* const kAddressBookFilter;

// Opens the global address list of the directory at `url` under the current
// directory configuration: connects, binds and reads the entries in one paged
// search, keeping of each its name, whether it is a mailbox and its home
// server (a few dozen bytes an entry); the connection is closed when the list
// is opened. Fails when the directory cannot be reached or searched.
Result<std::shared_ptr<AddressList>> OpenDirectoryAddressList(const std::string& url);

// The directory entry of the logged-on `account`: the user whose
// sAMAccountName or userPrincipalName is `account` (matched literally).
// Fails when the directory cannot be searched or holds no such user.
Result<std::shared_ptr<AddressEntry>> DirectoryUser(const std::string& url, const std::string& account);

}  // namespace vnex::mapi::ldap_ab
