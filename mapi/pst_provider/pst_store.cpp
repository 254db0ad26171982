#include <limits>

#include "mapi/entry_id.h"
#include "mapi/property_tags.h"
#include "mapi/pst_provider/pst_objects.h"
#include "mapi/pst_provider/pst_provider.h"
#include "mapi/pst_provider/pst_values.h"

namespace vnex::mapi::pst_provider {

using automation::Variant;

namespace {

// A PST file names no owning account: the owner is the store's display name.
class StoreOwner : public AddressEntry {
 public:
  explicit StoreOwner(std::string name) : mName(std::move(name)) {}
  Result<std::string> Name() override { return mName; }
  Result<std::string> AddressType() override { return std::string(); }
  Result<Variant> Property(uint32_t) override { return Variant(); }
 private:
  std::string mName;
};

}  // namespace

Result<std::shared_ptr<Store>> OpenPstStore(const std::string& path) {
  if (path.empty()) return MakeError("No PST file was named", kSource);
  auto file = pst::PstFile::Open(path);
  if (!file) return MakeError("Cannot open the PST file " + path + ": " + file.error().description, kSource);
  if ((*file)->store().ipmSubtree == 0) {
    return MakeError("The PST file " + path + " names no top folder (IPM subtree)", kSource);
  }
  return std::shared_ptr<Store>(std::make_shared<PstStore>(std::move(*file)));
}

PstStore::PstStore(std::unique_ptr<pst::PstFile> file) : mFile(std::move(file)) {}

Result<int32_t> PstStore::AttributeCode() { return mFile->store().unicode ? kStorePstUnicode : kStorePstAnsi; }

Result<std::string> PstStore::Id() { return EntryIdToText(ToBytes(EntryIdOf(recordKey(), pst::kNidMessageStore))); }

Result<std::string> PstStore::Name() { return mFile->store().displayName; }

Result<std::shared_ptr<Folder>> PstStore::RootFolder() {
  auto info = mFile->Folder(mFile->store().ipmSubtree);
  if (!info) return MakeError("Cannot read the top folder of the PST file: " + info.error().description, kSource);
  return std::shared_ptr<Folder>(std::make_shared<PstFolder>(shared_from_this(), std::move(*info),
                                                             std::vector<pst::Nid>{}));
}

Result<std::shared_ptr<AddressEntry>> PstStore::Owner() {
  return std::shared_ptr<AddressEntry>(std::make_shared<StoreOwner>(mFile->store().displayName));
}

Result<std::shared_ptr<PropertySource>> PstStore::MapiObject() {
  return std::shared_ptr<PropertySource>(shared_from_this());
}

Result<std::shared_ptr<Message>> PstStore::MessageById(const std::string& messageId) {
  auto nid = NidFromId(messageId, recordKey());
  if (!nid || pst::NidTypeOf(*nid) != pst::kNidTypeNormalMessage) {
    return MakeError("The identifier " + messageId + " names no message of this PST file", kSource);
  }
  auto opened = mFile->OpenMessage(*nid);
  if (!opened) return MakeError("The PST file holds no message " + messageId + ": " + opened.error().description, kSource);
  auto row = pst::MessageRowOf(*opened);
  if (!row) return row.error();
  return std::shared_ptr<Message>(std::make_shared<PstMessage>(shared_from_this(), std::move(*row)));
}

Result<Variant> PstStore::GetProperty(uint32_t tag) {
  switch (tag) {
    case PR_MESSAGE_SIZE: {
      auto total = TotalMessageSize();
      if (!total) return total.error();
      return Variant(static_cast<int32_t>(std::min<uint64_t>(*total, std::numeric_limits<int32_t>::max())));
    }
    case PR_ENTRYID: return Variant(ToBytes(EntryIdOf(recordKey(), pst::kNidMessageStore)));
    case PR_DISPLAY_NAME: return Variant(mFile->store().displayName);
    // The file this store was opened from, as the profile named it: a PST
    // logon checks with it that the profile still named its file.
    case PR_PST_PATH: return Variant(mFile->path());
    default: return ToVariant(mFile->GetProperty(pst::kNidMessageStore, tag));
  }
}

Result<pst::MessageUpdateResult> PstStore::Update(pst::Nid nid, const pst::MessageChanges& changes) {
  auto r = pst::UpdateMessage(*mFile, nid, changes);
  // Counted after a failure too: one after the commit leaves the new state.
  ++mGeneration;
  mTotalSize.reset();
  return r;
}

Result<uint64_t> PstStore::TotalMessageSize() {
  // PST stores keep no total: it is the sum of the contents tables' sizes.
  if (mTotalSize) return *mTotalSize;
  uint64_t total = 0;
  std::vector<pst::Nid> pending = {pst::kNidRootFolder};
  std::vector<pst::Nid> seen;
  while (!pending.empty()) {
    pst::Nid nid = pending.back();
    pending.pop_back();
    if (std::find(seen.begin(), seen.end(), nid) != seen.end()) continue;  // a loop in a damaged file
    seen.push_back(nid);
    auto sub = mFile->ForEachSubfolder(nid, [&](const pst::FolderInfo& f) {
      pending.push_back(f.nid);
      return true;
    });
    if (!sub) return sub.error();
    auto msgs = mFile->ForEachMessage(nid, [&](const pst::MessageRow& m) {
      total += m.size.value_or(0);
      return true;
    });
    if (!msgs) return msgs.error();
  }
  mTotalSize = total;
  return total;
}

}  // namespace vnex::mapi::pst_provider
