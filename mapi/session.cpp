#include "mapi/session.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "mapi/ldap_ab/directory_address.h"
#include "mapi/ldap_ab/directory_address_book.h"
#include "mapi/profile_store.h"
#include "platform/base/ascii.h"

namespace vnex::mapi {

namespace {
constexpr const char* kSource = "vnex.mapi.session";

class VectorSource : public CollectionSource<Store> {
 public:
  explicit VectorSource(std::vector<std::shared_ptr<Store>> stores) : mStores(std::move(stores)) {}
  int32_t Count() const override { return static_cast<int32_t>(mStores.size()); }
  Result<std::shared_ptr<Store>> Item(int32_t index) override { return mStores.at(index - 1); }
 private:
  std::vector<std::shared_ptr<Store>> mStores;
};

class SimpleEntry : public AddressEntry {
 public:
  SimpleEntry(std::string name, std::string type) : mName(std::move(name)), mType(std::move(type)) {}
  Result<std::string> Name() override { return mName; }
  Result<std::string> AddressType() override { return mType; }
  Result<automation::Variant> Property(uint32_t) override { return automation::Variant(); }
 private:
  std::string mName, mType;
};

std::string ProcessUserName() {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return pw->pw_name;
  return std::to_string(::geteuid());
}

Error NotLoggedOn() { return MakeError("The session is not logged on", kSource); }
}  // namespace

struct Session::LogonState {
  std::vector<std::shared_ptr<Store>> stores;
  std::string userName;
  std::string userType;
  // Mailbox logons: where the address book comes from.
  std::shared_ptr<Provider> provider;
  std::string location;
  std::string serverName;
  std::string directory;  // the directory the server's entry names; empty: none
};

Session::Session(SessionOptions options) : mOptions(std::move(options)) {
  if (mOptions.providers.empty()) mOptions.providers = BuiltinProviders();
}

Session::~Session() = default;

static Result<ProfileStore> StoreFor(const SessionOptions& o) {
  if (o.profileStorePath) return ProfileStore(*o.profileStorePath);
  return ProfileStore::Default();
}

Result<void> Session::LogonMailbox(const std::string& account, const std::string& server) {
  mLogon.reset();
  if (account.empty()) return MakeError("No mailbox account was given for the logon", kSource);
  if (server.empty()) return MakeError("No mail server was given for the logon", kSource);
  auto store = StoreFor(mOptions);
  if (!store) return store.error();
  auto data = store->Load();
  if (!data) return data.error();
  const MailServerRecord* record = data->FindMailServer(server);
  if (!record) {
    return MakeError("Unknown mail server " + server +
                         ": it is not in the mail-server table (vnex mapi-server add)",
                     kSource);
  }
  const ldap_ab::ServerAddress address = ldap_ab::SplitServerAddress(record->address);
  auto colon = address.store.find(':');
  if (colon == std::string::npos || colon == 0) {
    return MakeError("The address of mail server " + server + " (" + record->address +
                         ") names no provider",
                     kSource);
  }
  std::string scheme = address.store.substr(0, colon);
  std::string location = address.store.substr(colon + 1);
  for (const auto& provider : mOptions.providers) {
    if (provider->Scheme() != scheme) continue;
    auto stores = provider->OpenMailboxWithDirectory(location, account, server, address.directory);
    if (!stores) return stores.error();
    auto state = std::make_unique<LogonState>();
    state->stores = std::move(*stores);
    state->userName = account;
    state->userType = "EX";
    state->provider = provider;
    state->location = location;
    state->serverName = server;
    state->directory = address.directory;
    mLogon = std::move(state);
    return Ok();
  }
  return MakeError("No store provider for the address " + record->address + " of mail server " + server,
                   kSource);
}

Result<void> Session::LogonWithProfile(const ProfileRecord& profile) {
  std::vector<std::shared_ptr<Store>> stores;
  for (const auto& service : profile.services) {
    std::shared_ptr<Provider> handler;
    for (const auto& provider : mOptions.providers) {
      if (provider->HandlesService(service.name)) { handler = provider; break; }
    }
    if (!handler) {
      return MakeError("Profile " + profile.name + ": no store provider for the service " + service.name,
                       kSource);
    }
    auto opened = handler->OpenService(service);
    if (!opened) {
      return MakeError("Profile " + profile.name + ": " + opened.error().description, opened.error().source,
                       opened.error().number);
    }
    for (auto& s : *opened) stores.push_back(std::move(s));
  }
  auto state = std::make_unique<LogonState>();
  state->stores = std::move(stores);
  state->userName = ProcessUserName();
  state->userType = "SMTP";
  mLogon = std::move(state);
  return Ok();
}

Result<void> Session::Logon(const std::string& profileName, const std::string&, bool, bool, int32_t, bool) {
  mLogon.reset();
  if (profileName.empty()) return LogonDefault();
  auto store = StoreFor(mOptions);
  if (!store) return store.error();
  auto data = store->Load();
  if (!data) return data.error();
  for (const auto& p : data->profiles) {
    if (p.name == profileName) return LogonWithProfile(p);
  }
  return MakeError("There is no MAPI profile named " + profileName, kSource);
}

Result<void> Session::LogonDefault() {
  mLogon.reset();
  auto store = StoreFor(mOptions);
  if (!store) return store.error();
  auto data = store->Load();
  if (!data) return data.error();
  if (data->profiles.empty()) return MakeError("There is no MAPI profile to log on with", kSource);
  for (const auto& p : data->profiles) {
    if (!data->defaultProfile.empty() && p.name == data->defaultProfile) return LogonWithProfile(p);
  }
  return LogonWithProfile(data->profiles.front());
}

bool Session::LoggedOn() const { return mLogon != nullptr; }

Result<void> Session::Logoff() {
  mLogon.reset();
  return Ok();
}

Result<StoreList> Session::Stores() {
  if (!mLogon) return NotLoggedOn();
  return StoreList(std::make_shared<VectorSource>(mLogon->stores));
}

Result<std::shared_ptr<Message>> Session::GetMessage(const std::string& messageId, const std::string& storeId,
                                                     int32_t) {
  if (!mLogon) return NotLoggedOn();
  if (messageId.empty()) return MakeError("No message identifier was given", kSource);
  for (const auto& store : mLogon->stores) {
    auto id = store->Id();
    if (!id || !AsciiEqualsNoCase(*id, storeId)) continue;
    return store->MessageById(messageId);
  }
  return MakeError("No store of this logon has the identifier " + storeId, kSource);
}

Result<std::shared_ptr<AddressEntry>> Session::CurrentUser() {
  if (!mLogon) return NotLoggedOn();
  if (!mLogon->directory.empty()) return ldap_ab::DirectoryUser(mLogon->directory, mLogon->userName);
  return std::shared_ptr<AddressEntry>(std::make_shared<SimpleEntry>(mLogon->userName, mLogon->userType));
}

Result<std::shared_ptr<AddressList>> Session::AddressBook() {
  if (!mLogon) return NotLoggedOn();
  if (!mLogon->provider) return MakeError("A profile logon has no global address list", kSource);
  if (!mLogon->directory.empty()) return ldap_ab::OpenDirectoryAddressList(mLogon->directory);
  return mLogon->provider->OpenAddressList(mLogon->location, mLogon->serverName);
}

Result<std::shared_ptr<Session>> CreateSession(SessionOptions options) {
  return std::make_shared<Session>(std::move(options));
}

Result<std::shared_ptr<Session>> CreateSession() { return CreateSession(SessionOptions{}); }

}  // namespace vnex::mapi
