#include <algorithm>
#include <limits>

#include "mapi/entry_id.h"
#include "mapi/maildir/maildir_names.h"
#include "mapi/maildir/maildir_objects.h"
#include "mapi/maildir/unix_security_descriptor.h"
#include "mapi/property_tags.h"

namespace vnex::mapi::maildir {

using automation::Variant;

namespace {
constexpr const char* kSource = "vnex.mapi.maildir";

class SubfolderSource : public CollectionSource<Folder> {
 public:
  SubfolderSource(std::shared_ptr<MaildirStore> store, std::vector<size_t> nodes)
      : mStore(std::move(store)), mNodes(std::move(nodes)) {}
  int32_t Count() const override { return static_cast<int32_t>(mNodes.size()); }
  Result<std::shared_ptr<Folder>> Item(int32_t index) override { return mStore->FolderAt(mNodes[index - 1]); }
 private:
  std::shared_ptr<MaildirStore> mStore;
  std::vector<size_t> mNodes;
};

class MessageSource : public CollectionSource<Message> {
 public:
  MessageSource(std::shared_ptr<MaildirStore> store, std::string key, std::vector<MessageFile> files)
      : mStore(std::move(store)), mKey(std::move(key)), mFiles(std::move(files)) {}
  int32_t Count() const override {
    return static_cast<int32_t>(std::min<size_t>(mFiles.size(), std::numeric_limits<int32_t>::max()));
  }
  Result<std::shared_ptr<Message>> Item(int32_t index) override {
    return std::shared_ptr<Message>(std::make_shared<MaildirMessage>(mStore, mKey, mFiles[index - 1]));
  }
 private:
  std::shared_ptr<MaildirStore> mStore;
  std::string mKey;
  std::vector<MessageFile> mFiles;
};
}  // namespace

Result<Variant> OwnerEntry::Property(uint32_t tag) {
  if (tag == PR_DISPLAY_NAME) return Variant(mName);
  return Variant();
}

Error NotSupportedYet(const std::string& what) {
  return MakeError(what + " is not supported yet by the local mail server", kSource);
}

MaildirStore::MaildirStore(std::filesystem::path root, StoreKind kind, std::string account,
                           std::string serverName, FolderTree tree)
    : mRoot(std::move(root)), mKind(kind), mAccount(std::move(account)), mServerName(std::move(serverName)),
      mTree(std::move(tree)) {}

Result<int32_t> MaildirStore::AttributeCode() {
  return mKind == StoreKind::Mailbox ? kStorePrimaryMailbox : kStorePublicFolders;
}

Result<std::string> MaildirStore::Id() {
  return EntryIdToText(EncodeObjectKey({ObjectKey::Kind::Store, mKind, mAccount, {}, {}}));
}

Result<std::string> MaildirStore::Name() {
  return mKind == StoreKind::Mailbox ? "Mailbox - " + mAccount : std::string("Public Folders");
}

std::shared_ptr<Folder> MaildirStore::FolderAt(size_t node) {
  return std::make_shared<MaildirFolder>(shared_from_this(), node);
}

Result<std::shared_ptr<Folder>> MaildirStore::RootFolder() { return FolderAt(0); }

Result<std::shared_ptr<AddressEntry>> MaildirStore::Owner() {
  return std::shared_ptr<AddressEntry>(
      std::make_shared<OwnerEntry>(mKind == StoreKind::Mailbox ? mAccount : mServerName));
}

Result<std::shared_ptr<PropertySource>> MaildirStore::MapiObject() {
  return std::shared_ptr<PropertySource>(shared_from_this());
}

std::filesystem::path MaildirStore::DirOf(const std::string& folderKey) const {
  if (folderKey.empty() || folderKey[0] == '@') return mRoot;
  return mRoot / folderKey;
}

std::string MaildirStore::DirText(const std::string& folderKey) const {
  std::string dir = mRoot.native();
  if (folderKey.empty() || folderKey[0] == '@') return dir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += folderKey;
  return dir;
}

namespace {

// The sizes of every message in `dirs`: the S= field of its name, else its
// file's size. Stops early (with what it has) once `stop` is set.
uint64_t SumMessageSizes(const std::vector<std::filesystem::path>& dirs, const std::atomic<bool>* stop) {
  uint64_t total = 0;
  for (const auto& dir : dirs) {
    if (stop && stop->load(std::memory_order_relaxed)) break;
    auto files = ListMessageFiles(dir);
    if (!files) continue;  // a folder that vanished holds nothing any more
    for (const auto& f : *files) {
      MaildirName n = ParseMaildirName(f.fileName);
      if (n.size) {
        total += *n.size;
        continue;
      }
      auto facts = ReadFileFacts((dir / (f.inCur ? "cur" : "new") / f.fileName).string());
      if (facts) total += facts->size;
    }
  }
  return total;
}

}  // namespace

MaildirStore::~MaildirStore() {
  if (mTotalStop) mTotalStop->store(true);
  if (mTotalTask.valid()) mTotalTask.wait();
}

std::vector<std::filesystem::path> MaildirStore::TotalDirs() const {
  std::vector<std::filesystem::path> dirs;
  for (const auto& node : mTree.nodes)
    if (!node.key.starts_with("@") && node.hasDirectory) dirs.push_back(DirOf(node.key));
  return dirs;
}

void MaildirStore::WillRead(uint32_t tag) {
  // A scan reads the total right after the wait that follows its logon, and
  // before its first folder: summed meanwhile, it costs the scan no time.
  if (tag != PR_MESSAGE_SIZE || mTotalSize || mTotalTask.valid()) return;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    mTotalTask = std::async(std::launch::async,
                            [dirs = TotalDirs(), stop] { return SumMessageSizes(dirs, stop.get()); });
    mTotalStop = std::move(stop);
  } catch (const std::exception&) {
    // No thread to be had: the total is summed when it is read, as without the hint.
  }
}

Result<uint64_t> MaildirStore::TotalMessageSize() {
  if (mTotalSize) return *mTotalSize;
  mTotalSize = mTotalTask.valid() ? mTotalTask.get() : SumMessageSizes(TotalDirs(), nullptr);
  return *mTotalSize;
}

Result<Variant> MaildirStore::GetProperty(uint32_t tag) {
  switch (tag) {
    case PR_MESSAGE_SIZE: {
      auto total = TotalMessageSize();
      if (!total) return total.error();
      if (*total > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        return MakeError("The store's messages take " + std::to_string(*total) +
                             " bytes, more than PR_MESSAGE_SIZE can carry",
                         kSource);
      }
      return Variant(static_cast<int32_t>(*total));
    }
    case PR_DISPLAY_NAME: {
      auto n = Name();
      return Variant(*n);
    }
    case PR_ENTRYID:
      return Variant(EncodeObjectKey({ObjectKey::Kind::Store, mKind, mAccount, {}, {}}));
    case PR_RECORD_KEY:
      return Variant(EncodeObjectKey({ObjectKey::Kind::Store, mKind, mAccount, {}, {}}));
    default:
      return Variant();
  }
}

Result<std::shared_ptr<Message>> MaildirStore::MessageById(const std::string& messageId) {
  auto bytes = EntryIdFromText(messageId);
  if (!bytes) return MakeError("Not a message identifier: " + bytes.error().description, kSource);
  auto key = DecodeObjectKey(*bytes);
  if (!key || key->kind != ObjectKey::Kind::Message) {
    return MakeError("The identifier is not one of a message of the local mail server", kSource);
  }
  if (key->store != mKind || key->account != mAccount) {
    return MakeError("The message is not in this store", kSource);
  }
  if (mTree.Find(key->folderKey) < 0) return MakeError("The message's folder is not in this store", kSource);
  auto file = FindMessageFile(DirOf(key->folderKey), key->baseName);
  if (!file) return file.error();
  return std::shared_ptr<Message>(std::make_shared<MaildirMessage>(shared_from_this(), key->folderKey, *file));
}

MaildirFolder::MaildirFolder(std::shared_ptr<MaildirStore> store, size_t node)
    : mStore(std::move(store)), mNode(node) {}

Result<std::string> MaildirFolder::Id() {
  const auto& n = mStore->tree().nodes[mNode];
  return EntryIdToText(EncodeObjectKey({ObjectKey::Kind::Folder, mStore->kind(), mStore->account(), n.key, {}}));
}

Result<std::string> MaildirFolder::Name() { return mStore->tree().nodes[mNode].name; }

Result<FolderList> MaildirFolder::Folders() {
  return FolderList(std::make_shared<SubfolderSource>(mStore, mStore->tree().nodes[mNode].children));
}

Result<MessageList> MaildirFolder::Messages() {
  const auto& n = mStore->tree().nodes[mNode];
  // The store's root and the mailbox's top folder hold no messages.
  if (n.key.starts_with("@") || !n.hasDirectory) return MessageList();
  auto files = ListMessageFiles(mStore->DirOf(n.key));
  if (!files) return files.error();
  return MessageList(std::make_shared<MessageSource>(mStore, n.key, std::move(*files)));
}

Result<std::shared_ptr<vnex::mapi::Store>> MaildirFolder::Store() {
  return std::shared_ptr<vnex::mapi::Store>(mStore);
}

Result<std::shared_ptr<PropertySource>> MaildirFolder::MapiObject() {
  return std::shared_ptr<PropertySource>(shared_from_this());
}

Result<FileFacts> MaildirFolder::Facts() {
  const auto& n = mStore->tree().nodes[mNode];
  if (!n.hasDirectory) {
    return MakeError("The folder " + n.name + " has no directory of its own (only subfolders)", kSource);
  }
  return ReadFileFacts(mStore->DirOf(n.key).string());
}

Result<Variant> MaildirFolder::GetProperty(uint32_t tag) {
  const auto& n = mStore->tree().nodes[mNode];
  switch (tag) {
    case PR_DISPLAY_NAME: return Variant(n.name);
    case PR_ENTRYID: {
      auto id = EncodeObjectKey({ObjectKey::Kind::Folder, mStore->kind(), mStore->account(), n.key, {}});
      return Variant(std::move(id));
    }
    case PR_SUBFOLDERS: return Variant(!n.children.empty());
    case PR_CREATION_TIME: {
      auto f = Facts();
      if (!f) return f.error();
      return Variant(f->born);
    }
    case PR_LAST_MODIFICATION_TIME: {
      auto f = Facts();
      if (!f) return f.error();
      // Deliveries and flag changes touch cur/ and new/, not the folder itself.
      automation::OleDate latest = f->modified;
      if (!n.key.starts_with("@")) {
        for (const char* sub : {"cur", "new"}) {
          auto s = ReadFileFacts((mStore->DirOf(n.key) / sub).string());
          if (s && s->modified > latest) latest = s->modified;
        }
      }
      return Variant(latest);
    }
    case PR_NT_SECURITY_DESCRIPTOR: {
      auto f = Facts();
      if (!f) return f.error();
      return Variant(UnixSecurityDescriptor(f->uid, f->gid));
    }
    case PR_CONTENT_COUNT: {
      auto m = Messages();
      if (!m) return m.error();
      return Variant(m->Count());
    }
    default:
      return Variant();
  }
}

}  // namespace vnex::mapi::maildir
