// Store providers: the code that turns an address ("maildir:/srv/mail/exch1",
// "pst:/home/u/a.pst") or a profile's service into stores. A session asks its
// providers in turn; callers never see a provider.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mapi/objects.h"
#include "mapi/profile_store.h"
#include "platform/base/result.h"

namespace vnex::mapi {

class Provider {
 public:
  virtual ~Provider() = default;

  // The address scheme this provider serves ("maildir"); an address is
  // "<scheme>:<location>".
  virtual std::string_view Scheme() const = 0;

  // Opens the stores a mailbox logon to `account` gives on the server at
  // `location` (the address without "<scheme>:"); `serverName` is the name the
  // logon was given. Fails with a clear description when the server, the
  // mailbox or a store cannot be read.
  virtual Result<std::vector<std::shared_ptr<Store>>> OpenMailbox(std::string_view location,
                                                                  const std::string& account,
                                                                  const std::string& serverName) = 0;
  // The same for a server whose entry also names a directory (";directory="
  // and an LDAP URL; empty: none). A provider that finds owners there takes
  // it; the others ignore it.
  virtual Result<std::vector<std::shared_ptr<Store>>> OpenMailboxWithDirectory(std::string_view location,
                                                                               const std::string& account,
                                                                               const std::string& serverName,
                                                                               const std::string& directory) {
    (void)directory;
    return OpenMailbox(location, account, serverName);
  }

  // Whether this provider opens profile services named `serviceName`
  // (for example "MSPST MS").
  virtual bool HandlesService(std::string_view serviceName) const = 0;

  // Opens the stores of one configured profile service.
  virtual Result<std::vector<std::shared_ptr<Store>>> OpenService(const ServiceRecord& service) = 0;

  // The global address list of the server at `location`; an error when the
  // provider has none.
  virtual Result<std::shared_ptr<AddressList>> OpenAddressList(std::string_view location,
                                                               const std::string& serverName) = 0;
};

using ProviderList = std::vector<std::shared_ptr<Provider>>;

// The built-in providers, which a session uses unless its options name
// others; defined by the vnex_mapi library.
ProviderList BuiltinProviders();

}  // namespace vnex::mapi
