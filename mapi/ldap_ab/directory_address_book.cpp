#include "mapi/ldap_ab/directory_address_book.h"

#include <optional>
#include <unordered_map>
#include <vector>

#include "mapi/ldap_ab/directory_link.h"
#include "mapi/property_tags.h"

namespace vnex::mapi::ldap_ab {

using automation::Variant;

const char* const kAddressBookFilter =
    "(|(showInAddressBook=*)(&(|(objectClass=user)(objectClass=contact)(objectClass=group))(mail=*)))";

namespace {
constexpr const char* kSource = "vnex.mapi.ldap_ab";
const std::vector<std::string> kEntryAttributes = {"displayName", "legacyExchangeDN", "msExchHomeServerName"};

// What an entry keeps of its directory object. The home servers are few and
// long (distinguished names), so the list keeps each once.
struct EntryRow {
  std::string name;
  int32_t homeServer = -1;  // index in EntryRows::homeServers; -1: none
  bool mailbox = false;
};

struct EntryRows {
  std::vector<EntryRow> rows;
  std::vector<std::string> homeServers;
  std::unordered_map<std::string, int32_t> serverIndex;  // while the list is read

  void Add(const ldap::LdapEntry& e) {
    EntryRow r;
    r.name = e.First("displayName");
    r.mailbox = e.Find("legacyExchangeDN") != nullptr;
    if (e.Find("msExchHomeServerName")) {
      auto [it, added] = serverIndex.emplace(e.First("msExchHomeServerName"), static_cast<int32_t>(homeServers.size()));
      if (added) homeServers.push_back(it->first);
      r.homeServer = it->second;
    }
    rows.push_back(std::move(r));
  }
};

class DirectoryEntry : public AddressEntry {
 public:
  DirectoryEntry(std::string name, bool mailbox, std::optional<std::string> homeServer)
      : mName(std::move(name)), mMailbox(mailbox), mHomeServer(std::move(homeServer)) {}
  explicit DirectoryEntry(const ldap::LdapEntry& e)
      : DirectoryEntry(e.First("displayName"), e.Find("legacyExchangeDN") != nullptr,
                       e.Find("msExchHomeServerName") ? std::optional<std::string>(e.First("msExchHomeServerName"))
                                                      : std::nullopt) {}
  Result<std::string> Name() override { return mName; }
  Result<std::string> AddressType() override { return std::string(mMailbox ? "EX" : "SMTP"); }
  Result<Variant> Property(uint32_t tag) override {
    switch (tag) {
      case PR_DISPLAY_NAME: return Variant(mName);
      case PR_EMS_AB_HOME_MTA_PATH: return mHomeServer ? Variant(*mHomeServer) : Variant();
      default: return Variant();
    }
  }
 private:
  std::string mName;
  bool mMailbox;
  std::optional<std::string> mHomeServer;
};

// The entries of the list, read when the list was opened: the list's size
// must be known before its walk, and one search that keeps the few texts an
// entry needs costs less than a count followed by a second search.
class EntrySource : public CollectionSource<AddressEntry> {
 public:
  explicit EntrySource(std::shared_ptr<const EntryRows> rows) : mRows(std::move(rows)) {}
  int32_t Count() const override { return static_cast<int32_t>(mRows->rows.size()); }
  Result<std::shared_ptr<AddressEntry>> Item(int32_t index) override {
    if (index < 1 || static_cast<size_t>(index) > mRows->rows.size())
      return MakeError("Entry " + std::to_string(index) + " cannot be read", kSource);
    const EntryRow& r = mRows->rows[static_cast<size_t>(index) - 1];
    std::optional<std::string> home;
    if (r.homeServer >= 0) home = mRows->homeServers[static_cast<size_t>(r.homeServer)];
    return std::shared_ptr<AddressEntry>(std::make_shared<DirectoryEntry>(r.name, r.mailbox, std::move(home)));
  }
 private:
  std::shared_ptr<const EntryRows> mRows;
};

class DirectoryAddressList : public AddressList {
 public:
  explicit DirectoryAddressList(std::shared_ptr<const EntryRows> rows) : mRows(std::move(rows)) {}
  Result<std::string> Name() override { return std::string("Global Address List"); }
  Result<AddressEntryList> Entries() override { return AddressEntryList(std::make_shared<EntrySource>(mRows)); }
 private:
  std::shared_ptr<const EntryRows> mRows;
};

}  // namespace

Result<std::shared_ptr<AddressList>> OpenDirectoryAddressList(const std::string& url) {
  auto link = DirectoryLink::Open(url);
  if (!link) return link.error();
  auto base = (*link)->Base();
  if (!base) return base.error();
  auto search = (*link)->connection().Cursor(*base, ldap::SearchScope::Subtree, kAddressBookFilter, kEntryAttributes);
  auto rows = std::make_shared<EntryRows>();
  while (true) {
    auto next = search.Next();
    if (!next) return next.error();
    if (!*next) break;
    if (rows->rows.size() >= static_cast<size_t>(INT32_MAX))
      return MakeError("The address list of " + url + " has too many entries", kSource);
    rows->Add(**next);
  }
  rows->rows.shrink_to_fit();
  rows->serverIndex = {};
  return std::shared_ptr<AddressList>(std::make_shared<DirectoryAddressList>(std::move(rows)));
}

Result<std::shared_ptr<AddressEntry>> DirectoryUser(const std::string& url, const std::string& account) {
  if (account.empty()) return MakeError("No account was given", kSource);
  auto link = DirectoryLink::Open(url);
  if (!link) return link.error();
  auto base = (*link)->Base();
  if (!base) return base.error();
  auto found = (*link)->FindUsers(*base, account, kEntryAttributes);
  if (!found) return found.error();
  if (found->empty())
    return MakeError("The directory " + url + " holds no user with the account name " + account, kSource);
  return std::shared_ptr<AddressEntry>(std::make_shared<DirectoryEntry>(found->front()));
}

}  // namespace vnex::mapi::ldap_ab
