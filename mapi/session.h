// Session: a logon to a mail server's mailbox or to a profile's stores.
//
// A session starts logged off. A logon opens the stores of the logon through
// the providers (provider.h); Logoff() drops them. The session is used on one
// thread (the apartment of the component that created it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mapi/objects.h"
#include "mapi/provider.h"
#include "platform/base/result.h"

namespace vnex::mapi {

using StoreList = Collection<Store>;

struct SessionOptions {
  ProviderList providers = {};  // empty: BuiltinProviders()
  std::optional<std::filesystem::path> profileStorePath = std::nullopt;  // unset: the user's store
};

class Session {
 public:
  explicit Session(SessionOptions options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Mailbox logon: resolves `server` through the mail-server table of the
  // profile store and opens the stores of `account`'s mailbox (and the public
  // folders where the server has them). Logs off first. Fails, leaving the
  // session logged off, when either text is empty, the server is unknown, the
  // mailbox does not exist or a store cannot be read.
  Result<void> LogonMailbox(const std::string& account, const std::string& server);

  // Profile logon: opens the stores of every service of the profile named
  // `profileName` (exact). `password` is not used and never kept;
  // `showDialog`, `newSession`, `parentWindow` and `noMail` are accepted as
  // MAPI takes them (false, true, 0, false). Fails when the profile does not
  // exist or no service of it opens.
  Result<void> Logon(const std::string& profileName, const std::string& password,
                     bool showDialog, bool newSession, int32_t parentWindow, bool noMail);

  // Default logon (every argument omitted): the store's default profile, else
  // its first profile. Fails when the store holds no profile.
  Result<void> LogonDefault();

  bool LoggedOn() const;

  // Drops the logon's stores. Logging off a session that is not logged on
  // succeeds.
  Result<void> Logoff();

  // The stores of the logon, in order (mailbox first). Fails when not logged on.
  Result<StoreList> Stores();

  // The message `messageId` of the store `storeId` (identifiers as Id()
  // gives them); `flags` is MAPI's access flag (16, best access). Fails when
  // not logged on, when no store of the logon has `storeId`, or when that
  // store does not hold the message.
  Result<std::shared_ptr<Message>> GetMessage(const std::string& messageId,
                                              const std::string& storeId, int32_t flags);

  // The logged-on user: the mailbox account, or for a profile logon the
  // name of the user running the process. Fails when not logged on.
  Result<std::shared_ptr<AddressEntry>> CurrentUser();

  // The global address list of the logon's server. Fails when not logged on
  // or when the logon has none (a profile logon).
  Result<std::shared_ptr<AddressList>> AddressBook();

 private:
  struct LogonState;
  Result<void> LogonWithProfile(const ProfileRecord& profile);
  SessionOptions mOptions;
  std::unique_ptr<LogonState> mLogon;
};

// Creates a logged-off session over the options' providers (the built-in ones
// by default) and profile store. Fails only when the providers cannot be set up.
Result<std::shared_ptr<Session>> CreateSession();
Result<std::shared_ptr<Session>> CreateSession(SessionOptions options);

}  // namespace vnex::mapi
