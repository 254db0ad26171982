#include <pwd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "mapi/entry_id.h"
#include "mapi/imap/imap_objects.h"
#include "mapi/maildir/maildir_objects.h"
#include "mapi/maildir/unix_security_descriptor.h"
#include "mapi/property_tags.h"

namespace vnex::mapi::imap {

using automation::Variant;

namespace {
constexpr const char* kSource = "vnex.mapi.imap";
// Messages whose summaries are read at once while a folder is walked.
constexpr size_t kWindow = ScanPrefetch::kWindow;

class SubfolderSource : public CollectionSource<Folder> {
 public:
  SubfolderSource(std::shared_ptr<ImapStore> store, std::vector<size_t> nodes)
      : mStore(std::move(store)), mNodes(std::move(nodes)) {}
  int32_t Count() const override { return static_cast<int32_t>(mNodes.size()); }
  Result<std::shared_ptr<Folder>> Item(int32_t index) override { return mStore->FolderAt(mNodes[index - 1]); }
 private:
  std::shared_ptr<ImapStore> mStore;
  std::vector<size_t> mNodes;
};

// Listing and window reads on the logon's own connection.
OwnConnection OwnReads(ImapStore& store) {
  ImapSession* session = &store.session();
  OwnConnection own;
  own.list = [session](const std::string& mailbox) -> Result<Listing> {
    auto client = session->Client();
    if (!client) return client.error();
    Listing l;
    bool esearch = (*client)->Has("ESEARCH");
    auto selected = session->SelectThen(mailbox, false, esearch ? "UID SEARCH RETURN (ALL) ALL" : "UID SEARCH ALL",
                                        [&](Response& u) -> Result<void> {
                                          if (u.name != "SEARCH" && u.name != "ESEARCH") return Ok();
                                          auto found = DecodeSearch(u);
                                          if (!found) return found.error();
                                          l.uids.insert(l.uids.end(), found->begin(), found->end());
                                          return Ok();
                                        });
    if (!selected) return selected.error();
    l.uidValidity = selected->uidValidity;
    std::sort(l.uids.begin(), l.uids.end());
    l.uids.erase(std::unique(l.uids.begin(), l.uids.end()), l.uids.end());
    return l;
  };
  own.fetch = [session](const std::string& mailbox, uint32_t uidValidity,
                        const std::vector<uint32_t>& uids) -> Result<Summaries> {
    auto selected = session->Select(mailbox, false);
    if (!selected) return selected.error();
    if (selected->uidValidity != uidValidity) {
      return MakeError("The mailbox " + mailbox + " was recreated on the server while it was read", kSource);
    }
    auto client = session->Client();
    if (!client) return client.error();
    return FetchSummaries(**client, uids, (*client)->Has("SAVEDATE"));
  };
  // The read that finds the connection broken is tried once more on a fresh
  // logon: it gives its whole answer or fails, so nothing is given twice.
  auto retried = [session](auto read) {
    return [session, read](const auto&... args) {
      auto r = read(args...);
      if (!r && session->Renew()) r = read(args...);
      return r;
    };
  };
  own.list = retried(own.list);
  own.fetch = retried(own.fetch);
  return own;
}

// The messages of one mailbox, by the UIDs it had when it was listed; their
// summaries are read a window at a time, so memory stays flat in the size
// of the folder.
class MessageSource : public CollectionSource<Message> {
 public:
  MessageSource(std::shared_ptr<ImapStore> store, size_t node, uint32_t uidValidity, std::vector<uint32_t> uids)
      : mStore(std::move(store)), mNode(node), mUidValidity(uidValidity), mUids(std::move(uids)) {}
  // Windows come from `read` (read ahead on spare connections).
  MessageSource(std::shared_ptr<ImapStore> store, size_t node, std::shared_ptr<ScanPrefetch::Folder> read)
      : mStore(std::move(store)), mNode(node), mUidValidity(read->listing().uidValidity),
        mUids(read->listing().uids), mRead(std::move(read)) {}
  int32_t Count() const override {
    return static_cast<int32_t>(std::min<size_t>(mUids.size(), std::numeric_limits<int32_t>::max()));
  }
  Result<std::shared_ptr<Message>> Item(int32_t index) override {
    size_t i = static_cast<size_t>(index - 1);
    size_t start = i / kWindow * kWindow;
    if (start != mWindowStart) {
      auto loaded = Load(start);
      if (!loaded) return loaded.error();
    }
    uint32_t uid = mUids[i];
    auto it = mWindow.find(uid);
    if (it == mWindow.end()) {
      return MakeError("The message with UID " + std::to_string(uid) + " is no longer in " +
                           mStore->nodes()[mNode].mailbox,
                       kSource);
    }
    return std::shared_ptr<Message>(std::make_shared<ImapMessage>(mStore, mNode, mUidValidity, it->second));
  }

 private:
  Result<void> Load(size_t start) {
    mWindow.clear();
    mWindowStart = SIZE_MAX;
    auto summaries = mRead ? mRead->Window(start / kWindow, OwnReads(*mStore)) : ReadHere(start);
    if (!summaries) return summaries.error();
    for (auto& s : *summaries) mWindow[s->uid] = s;
    mWindowStart = start;
    // The folder's dates are its newest message's: known once the last window is read.
    if (start + kWindow >= mUids.size()) {
      if (auto it = mWindow.find(mUids.back()); it != mWindow.end() && it->second->internalDate) {
        mStore->NoteNewest(mNode, *it->second->internalDate, it->second->saveDate.value_or(*it->second->internalDate));
      }
    }
    return Ok();
  }
  Result<std::vector<std::shared_ptr<MessageSummary>>> ReadHere(size_t start) {
    std::vector<uint32_t> uids(mUids.begin() + static_cast<std::ptrdiff_t>(start),
                               mUids.begin() + static_cast<std::ptrdiff_t>(std::min(mUids.size(), start + kWindow)));
    return OwnReads(*mStore).fetch(mStore->nodes()[mNode].mailbox, mUidValidity, uids);
  }
  std::shared_ptr<ImapStore> mStore;
  size_t mNode;
  uint32_t mUidValidity;
  std::vector<uint32_t> mUids;
  std::shared_ptr<ScanPrefetch::Folder> mRead;
  size_t mWindowStart = SIZE_MAX;
  std::map<uint32_t, std::shared_ptr<const MessageSummary>> mWindow;
};

Variant DateOf(int64_t seconds) { return Variant(automation::OleDateFromUnix(static_cast<double>(seconds))); }

// The next mailboxes a walk lists after `node`'s: its subfolders first,
// then those after it, depth first; at most `most`.
std::vector<std::string> MailboxesAfter(const std::vector<ImapNode>& nodes, size_t node, size_t most) {
  std::vector<std::string> out;
  std::vector<size_t> stack{0};
  bool seen = false;
  while (!stack.empty() && out.size() < most) {
    size_t i = stack.back();
    stack.pop_back();
    if (seen && nodes[i].selectable) out.push_back(nodes[i].mailbox);
    seen = seen || i == node;
    for (auto it = nodes[i].children.rbegin(); it != nodes[i].children.rend(); ++it) stack.push_back(*it);
  }
  return out;
}
}  // namespace

const std::string ImapStore::kNoAccount;

Result<ImapClient*> ImapSession::Client() {
  if (!mClient || !mClient->healthy()) {
    return MakeError("The connection to the IMAP server " + mServerName + " was lost; log on again", kSource);
  }
  return mClient.get();
}

bool ImapSession::Renew() {
  if (!mReconnect || (mClient && mClient->healthy())) return false;
  ScanPrefetch::Connector connect = std::move(mReconnect);
  mReconnect = nullptr;
  auto fresh = connect();
  if (!fresh) return false;
  mBroken = std::move(mClient);
  mClient = std::move(*fresh);
  mSelected.reset();
  mNotes.push_back("The connection to the IMAP server " + mServerName + " was lost; logged on again");
  return true;
}

ScanPrefetch* ImapSession::Prefetch() {
  if (mPrefetch && mLogOnSpare) mPrefetch->Start(std::exchange(mLogOnSpare, nullptr));
  return mPrefetch.get();
}

Result<ImapSession::Selected> ImapSession::Select(const std::string& mailbox, bool write) {
  return SelectThen(mailbox, write, "", {});
}

Result<ImapSession::Selected> ImapSession::SelectThen(const std::string& mailbox, bool write, const std::string& then,
                                                      const ImapClient::Handler& onThen) {
  auto client = Client();
  if (!client) return client.error();
  auto runThen = [&]() -> Result<void> {
    if (then.empty()) return Ok();
    auto r = (*client)->Run(then, onThen);
    if (!r) return r.error();
    return Ok();
  };
  if (mSelected && mSelected->mailbox == mailbox && (mSelected->write || !write)) {
    if (auto t = runThen(); !t) return t.error();
    return mSelected->state;
  }
  mSelected.reset();
  Selected state;
  bool haveValidity = false;
  std::vector<CommandPiece> cmd = {CommandPiece{write ? "SELECT " : "EXAMINE "}, Quote(mailbox)};
  auto tag = (*client)->Send(cmd);
  if (!tag) return tag.error();
  std::string thenTag;
  if (!then.empty()) {
    auto t = (*client)->Send(then);
    if (!t) return t.error();
    thenTag = *t;
  }
  auto r = (*client)->Await(*tag, [&](Response& u) -> Result<void> {
    if (u.name == "EXISTS" && u.hasNumber) state.exists = u.number;
    if (u.isStatus && u.code == "UIDVALIDITY" && !u.codeArgs.empty() && u.codeArgs[0].IsNumber()) {
      state.uidValidity = static_cast<uint32_t>(u.codeArgs[0].number);
      haveValidity = true;
    }
    return Ok();
  });
  Result<Response> thenDone = thenTag.empty() ? Result<Response>(Response{}) : (*client)->Await(thenTag, onThen);
  if (!r) return MakeError("Cannot open the mailbox " + mailbox + ": " + r.error().description, kSource);
  if (!haveValidity) return MakeError("The IMAP server gave no UIDVALIDITY for " + mailbox, kSource);
  mSelected = Current{mailbox, write, state};
  if (!thenDone) return thenDone.error();
  return state;
}

ImapStore::ImapStore(std::shared_ptr<ImapSession> session, StoreKind kind, std::vector<ImapNode> nodes)
    : mSession(std::move(session)), mKind(kind), mNodes(std::move(nodes)) {}

Result<int32_t> ImapStore::AttributeCode() {
  return mKind == StoreKind::Mailbox ? kStorePrimaryMailbox : kStorePublicFolders;
}

Result<std::string> ImapStore::Id() { return EntryIdToText(EncodeImapKey({ImapKey::Kind::Store, mKind, account(), {}, 0, 0, {}})); }

Result<std::string> ImapStore::Name() {
  return mKind == StoreKind::Mailbox ? "Mailbox - " + mSession->account() : std::string("Public Folders");
}

std::shared_ptr<Folder> ImapStore::FolderAt(size_t node) { return std::make_shared<ImapFolder>(shared_from_this(), node); }

Result<std::shared_ptr<Folder>> ImapStore::RootFolder() {
  // A walk starts here: the spare connections log on while it reaches the
  // first folder with messages.
  (void)mSession->Prefetch();
  return FolderAt(0);
}

Result<std::shared_ptr<AddressEntry>> ImapStore::Owner() {
  return std::shared_ptr<AddressEntry>(
      std::make_shared<maildir::OwnerEntry>(mKind == StoreKind::Mailbox ? mSession->account() : mSession->serverName()));
}

Result<std::shared_ptr<PropertySource>> ImapStore::MapiObject() { return std::shared_ptr<PropertySource>(shared_from_this()); }

long ImapStore::FindMailbox(const std::string& name) const {
  for (size_t i = 0; i < mNodes.size(); ++i) {
    if (!mNodes[i].mailbox.empty() && mNodes[i].mailbox == name) return static_cast<long>(i);
  }
  return -1;
}

long ImapStore::FindMailbox(const ImapKey& key) const {
  if (key.mailboxId.empty()) return FindMailbox(key.folderKey);
  for (size_t i = 0; i < mNodes.size(); ++i) {
    if (mNodes[i].mailboxId == key.mailboxId) return static_cast<long>(i);
  }
  return -1;
}

automation::Bytes ImapStore::KeyOf(size_t node, ImapKey::Kind kind, uint32_t uidValidity, uint32_t uid) const {
  const ImapNode& n = mNodes[node];
  return EncodeImapKey({kind, mKind, account(), n.key, uidValidity, uid, n.mailboxId});
}

Result<Variant> ImapStore::GetProperty(uint32_t tag) {
  switch (tag) {
    case PR_MESSAGE_SIZE: {
      if (CountsOnce()) {
        if (auto kept = Kept(0); !kept) return kept.error();
      }
      uint64_t total = 0;
      for (const auto& n : mNodes) total += n.size.value_or(0);
      if (total > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        return MakeError("The store's messages take " + std::to_string(total) +
                             " bytes, more than PR_MESSAGE_SIZE can carry",
                         kSource);
      }
      return Variant(static_cast<int32_t>(total));
    }
    case PR_DISPLAY_NAME: return Variant(*Name());
    case PR_ENTRYID:
    case PR_RECORD_KEY: return Variant(EncodeImapKey({ImapKey::Kind::Store, mKind, account(), {}, 0, 0, {}}));
    default: return Variant();
  }
}

Result<automation::Bytes> ImapStore::OwnerDescriptor(size_t node) {
  if (auto it = mOwners.find(node); it != mOwners.end()) return it->second;
  auto client = mSession->Client();
  if (!client) return client.error();
  // The ACLs of every folder at once, pipelined: one wait instead of one per folder.
  std::map<std::string, size_t> byMailbox;
  std::map<size_t, std::string> owners;  // node -> the identifier with the administer right
  std::vector<std::string> tags;
  for (size_t i = 0; i < mNodes.size(); ++i) {
    mOwners[i] = {};
    if (!(*client)->Has("ACL") || !mNodes[i].selectable) continue;
    byMailbox[mNodes[i].mailbox] = i;
    std::vector<CommandPiece> cmd = {CommandPiece{"GETACL "}, Quote(mNodes[i].mailbox)};
    auto tag = (*client)->Send(cmd);
    if (!tag) return tag.error();
    tags.push_back(*tag);
  }
  const bool courier = (*client)->courier();
  auto onAcl = [&](Response& u) -> Result<void> {
    if (u.name != "ACL") return Ok();
    auto acl = DecodeAcl(u);
    if (!acl) return acl.error();
    auto it = byMailbox.find(acl->mailbox);
    if (it == byMailbox.end()) return Ok();
    for (const auto& e : acl->entries) {
      // The identifier holding the administer right; "anyone" and negative
      // rights name nobody.
      if (e.identifier.empty() || e.identifier[0] == '-' || e.identifier == "anyone" ||
          e.identifier == "authenticated" || e.rights.find('a') == std::string::npos) {
        continue;
      }
      std::string identifier = e.identifier;
      if (courier) {
        // Courier's identifiers: "owner" (of the mailbox: the account, in
        // its own mailbox), "user=NAME", and groups ("administrators",
        // "group=NAME"), which name no owner.
        if (identifier == "owner" && mKind == StoreKind::Mailbox) {
          identifier = account();
        } else if (identifier.starts_with("user=") && identifier.size() > 5) {
          identifier.erase(0, 5);
        } else {
          continue;
        }
      }
      owners[it->second] = identifier;
      break;
    }
    return Ok();
  };
  for (const auto& tag : tags) {
    // A folder whose ACL we may not read (NO [NOPERM]) names no owner.
    auto r = (*client)->Await(tag, onAcl);
    if (!r && !(*client)->healthy()) return r.error();
  }
  // Looked up once every answer is in: the directory's waits are not the IMAP server's.
  for (const auto& [i, identifier] : owners) {
    auto sd = DescriptorOf(identifier);
    if (!sd) {
      mOwners.clear();  // asked again next time
      return sd.error();
    }
    mOwners[i] = std::move(*sd);
  }
  return mOwners[node];
}

Result<automation::Bytes> ImapStore::DescriptorOf(const std::string& identifier) {
  if (auto it = mByIdentifier.find(identifier); it != mByIdentifier.end()) return it->second;
  automation::Bytes sd;
  if (!mSession->directory().empty()) {
    if (!mDirectory) {
      auto link = ldap_ab::DirectoryLink::Open(mSession->directory());
      if (!link) return MakeError("Cannot ask the directory for the owners of folders: " + link.error().description, kSource);
      auto base = (*link)->Base();
      if (!base) return base.error();
      mDirectory = std::move(*link);
      mDirectoryBase = *base;
    }
    auto found = mDirectory->FindUsers(mDirectoryBase, identifier, {"objectSid"});
    if (!found) return found.error();
    if (found->size() == 1) {
      const std::string sid = found->front().First("objectSid");
      // A SID: revision 1, its sub-authority count, 6 authority bytes, 4 bytes per sub-authority.
      if (sid.size() >= 8 && sid[0] == 1 && sid.size() == 8 + 4 * static_cast<size_t>(static_cast<uint8_t>(sid[1]))) {
        automation::Bytes bytes(sid.begin(), sid.end());
        sd = maildir::SecurityDescriptorFor(bytes, bytes);
      }
    }
  }
  if (sd.empty()) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwnam_r(identifier.c_str(), &pw, buf, sizeof buf, &found) == 0 && found) {
      sd = maildir::UnixSecurityDescriptor(found->pw_uid, found->pw_gid);
    }
  }
  mByIdentifier[identifier] = sd;
  return sd;
}

void ImapStore::NoteNewest(size_t node, int64_t created, int64_t modified) { mNewest[node] = {created, modified}; }

bool ImapStore::CountsOnce() {
  auto client = mSession->Client();
  return client && (*client)->Has("X-GM-EXT-1");
}

Result<const std::vector<uint32_t>*> ImapStore::Kept(size_t node) {
  if (mKept) return &(*mKept)[node];
  auto client = mSession->Client();
  if (!client) return client.error();
  std::vector<size_t> order;
  std::optional<size_t> all;
  for (size_t i = 0; i < mNodes.size(); ++i) {
    if (!mNodes[i].selectable) continue;
    if (!mSession->allMail().empty() && mNodes[i].mailbox == mSession->allMail()) {
      all = i;
    } else {
      order.push_back(i);
    }
  }
  if (all) order.push_back(*all);
  std::vector<std::vector<uint32_t>> kept(mNodes.size());
  std::unordered_set<uint64_t> seen;
  for (size_t i : order) {
    ImapNode& n = mNodes[i];
    auto selected = mSession->Select(n.mailbox, false);
    if (!selected && (*client)->healthy()) {
      // Gone since it was listed (a label taken away): it keeps nothing, and
      // its messages count in the folders that still hold them, All Mail last.
      n.messages = 0;
      n.size = 0;
      continue;
    }
    if (!selected) return selected.error();
    uint64_t size = 0;
    if (selected->exists > 0) {
      auto r = (*client)->Run("UID FETCH 1:* (UID X-GM-MSGID RFC822.SIZE)", [&](Response& u) -> Result<void> {
        if (u.name != "FETCH" || u.data.empty() || !u.data[0].IsList()) return Ok();
        const auto& items = u.data[0].items;
        std::optional<uint64_t> uid, msgid, octets;
        for (size_t k = 0; k + 1 < items.size(); k += 2) {
          const Value& v = items[k + 1];
          if (!v.IsNumber()) continue;
          if (items[k].IsAtom("UID")) uid = v.number;
          if (items[k].IsAtom("X-GM-MSGID")) msgid = v.number;
          if (items[k].IsAtom("RFC822.SIZE")) octets = v.number;
        }
        // Without a size it is another client's flag change, not our answer.
        if (!uid || !octets || *uid == 0 || *uid > UINT32_MAX) return Ok();
        // A message without X-GM-MSGID cannot be matched: it counts where it is.
        if (msgid && !seen.insert(*msgid).second) return Ok();
        kept[i].push_back(static_cast<uint32_t>(*uid));
        size += *octets;
        return Ok();
      });
      if (!r) return MakeError("Cannot list the messages of " + n.mailbox + ": " + r.error().description, kSource);
    }
    std::sort(kept[i].begin(), kept[i].end());
    n.messages = kept[i].size();
    n.size = size;
    n.uidValidity = selected->uidValidity;
  }
  mKept = std::move(kept);
  return &(*mKept)[node];
}

std::optional<std::pair<int64_t, int64_t>> ImapStore::KnownNewest(size_t node) const {
  auto it = mNewest.find(node);
  if (it == mNewest.end()) return std::nullopt;
  return it->second;
}

Result<std::shared_ptr<Message>> ImapStore::MessageById(const std::string& messageId) {
  auto bytes = EntryIdFromText(messageId);
  if (!bytes) return MakeError("Not a message identifier: " + bytes.error().description, kSource);
  auto key = DecodeImapKey(*bytes);
  if (!key || key->kind != ImapKey::Kind::Message) {
    return MakeError("The identifier is not one of a message of an IMAP server", kSource);
  }
  if (key->store != mKind || key->account != account()) return MakeError("The message is not in this store", kSource);
  long node = FindMailbox(*key);
  if (node < 0) {
    return MakeError(key->mailboxId.empty() || FindMailbox(key->folderKey) < 0
                         ? "The message's folder is not in this store"
                         : "The mailbox " + key->folderKey + " was recreated on the server: the message identifier is stale",
                     kSource);
  }
  const std::string& mailbox = mNodes[static_cast<size_t>(node)].mailbox;
  auto selected = mSession->Select(mailbox, false);
  if (!selected) return selected.error();
  if (selected->uidValidity != key->uidValidity) {
    return MakeError("The mailbox " + mailbox + " was recreated on the server: the message identifier is stale",
                     kSource);
  }
  auto client = mSession->Client();
  if (!client) return client.error();
  uint32_t uid = key->uid;
  auto summaries = FetchSummaries(**client, {uid}, (*client)->Has("SAVEDATE"));
  if (!summaries) return summaries.error();
  if (summaries->empty()) {
    // Rewritten by an action since: the new copy names the old one.
    auto replacement = FindReplacement(**client, key->uidValidity, key->uid);
    if (!replacement) return replacement.error();
    if (!*replacement) return MakeError("The message is no longer in " + mailbox, kSource);
    uid = **replacement;
    summaries = FetchSummaries(**client, {uid}, (*client)->Has("SAVEDATE"));
    if (!summaries) return summaries.error();
    if (summaries->empty()) return MakeError("The message is no longer in " + mailbox, kSource);
  }
  return std::shared_ptr<Message>(
      std::make_shared<ImapMessage>(shared_from_this(), static_cast<size_t>(node), key->uidValidity, summaries->front()));
}

// ---- folders ----

Result<std::string> ImapFolder::Id() {
  return EntryIdToText(mStore->KeyOf(mNode, ImapKey::Kind::Folder, mStore->nodes()[mNode].uidValidity, 0));
}

Result<std::string> ImapFolder::Name() { return mStore->nodes()[mNode].name; }

Result<FolderList> ImapFolder::Folders() {
  return FolderList(std::make_shared<SubfolderSource>(mStore, mStore->nodes()[mNode].children));
}

Result<MessageList> ImapFolder::Messages() {
  const ImapNode& n = mStore->nodes()[mNode];
  if (!n.selectable) return MessageList();
  if (mStore->CountsOnce()) {
    auto kept = mStore->Kept(mNode);
    if (!kept) return kept.error();
    auto selected = mStore->session().Select(n.mailbox, false);
    if (!selected) return selected.error();
    if (selected->uidValidity != n.uidValidity) {
      return MakeError("The mailbox " + n.mailbox + " was recreated on the server while it was read", kSource);
    }
    return MessageList(std::make_shared<MessageSource>(mStore, mNode, n.uidValidity, **kept));
  }
  OwnConnection own = OwnReads(*mStore);
  if (ScanPrefetch* ahead = mStore->session().Prefetch()) {
    auto read = ahead->Open(n.mailbox, [&] { return MailboxesAfter(mStore->nodes(), mNode, 64); }, own);
    if (!read) return read.error();
    return MessageList(std::make_shared<MessageSource>(mStore, mNode, std::move(*read)));
  }
  auto listing = own.list(n.mailbox);
  if (!listing) return listing.error();
  return MessageList(std::make_shared<MessageSource>(mStore, mNode, listing->uidValidity, std::move(listing->uids)));
}

Result<std::shared_ptr<vnex::mapi::Store>> ImapFolder::Store() { return std::shared_ptr<vnex::mapi::Store>(mStore); }

Result<std::shared_ptr<PropertySource>> ImapFolder::MapiObject() { return std::shared_ptr<PropertySource>(shared_from_this()); }

Result<std::optional<std::pair<int64_t, int64_t>>> ImapFolder::NewestDates() {
  if (mNewest) return *mNewest;
  if (auto known = mStore->KnownNewest(mNode)) {
    mNewest = known;
    return *mNewest;
  }
  const ImapNode& n = mStore->nodes()[mNode];
  std::optional<std::pair<int64_t, int64_t>> newest;
  // Where a message counts once, the newest of those the folder keeps.
  std::string which = "*";
  if (n.selectable && mStore->CountsOnce()) {
    auto kept = mStore->Kept(mNode);
    if (!kept) return kept.error();
    which = (*kept)->empty() ? "" : std::to_string((*kept)->back());
  }
  if (n.selectable && n.messages.value_or(1) > 0 && which == "*") {
    // Read with the folder's listing, which its messages take next.
    if (ScanPrefetch* ahead = mStore->session().Prefetch()) {
      auto listing = ahead->Peek(n.mailbox, [&] { return MailboxesAfter(mStore->nodes(), mNode, 64); },
                                 OwnReads(*mStore));
      if (!listing) return listing.error();
      if ((*listing)->newestRead) {
        mNewest = (*listing)->newest;
        return *mNewest;
      }
    }
  }
  if (n.selectable && n.messages.value_or(1) > 0 && !which.empty()) {
    auto selected = mStore->session().Select(n.mailbox, false);
    if (!selected) return selected.error();
    auto client = mStore->session().Client();
    if (!client) return client.error();
    if (selected->exists > 0) {
      bool saveDate = (*client)->Has("SAVEDATE");
      auto r = (*client)->Run("UID FETCH " + which + " (UID INTERNALDATE" + (saveDate ? " SAVEDATE)" : ")"),
                              [&](Response& u) -> Result<void> {
                                if (u.name != "FETCH") return Ok();
                                auto f = DecodeFetch(u);
                                if (!f) return f.error();
                                if (f->internalDate) {
                                  newest = std::make_pair(*f->internalDate, f->saveDate.value_or(*f->internalDate));
                                }
                                return Ok();
                              });
      if (!r) return r.error();
    }
  }
  mNewest = newest;
  return newest;
}

Result<Variant> ImapFolder::GetProperty(uint32_t tag) {
  const ImapNode& n = mStore->nodes()[mNode];
  switch (tag) {
    case PR_DISPLAY_NAME: return Variant(n.name);
    case PR_ENTRYID: return Variant(mStore->KeyOf(mNode, ImapKey::Kind::Folder, n.uidValidity, 0));
    case PR_SUBFOLDERS: return Variant(!n.children.empty());
    case PR_CONTENT_COUNT: {
      if (n.selectable && mStore->CountsOnce()) {
        if (auto kept = mStore->Kept(mNode); !kept) return kept.error();
      }
      return Variant(static_cast<int32_t>(std::min<uint64_t>(n.messages.value_or(0), INT32_MAX)));
    }
    case PR_CREATION_TIME:
    case PR_LAST_MODIFICATION_TIME: {
      auto d = NewestDates();
      if (!d) return d.error();
      if (!*d) return Variant();  // an empty folder has no date on IMAP
      return DateOf(tag == PR_CREATION_TIME ? (*d)->first : (*d)->second);
    }
    case PR_NT_SECURITY_DESCRIPTOR: {
      if (!n.selectable) return Variant();
      auto sd = mStore->OwnerDescriptor(mNode);
      if (!sd) return sd.error();
      if (sd->empty()) return Variant();
      return Variant(*sd);
    }
    default: return Variant();
  }
}

}  // namespace vnex::mapi::imap
