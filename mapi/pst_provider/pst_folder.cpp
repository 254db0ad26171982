#include <algorithm>
#include <limits>

#include "mapi/entry_id.h"
#include "mapi/property_tags.h"
#include "mapi/pst_provider/pst_objects.h"
#include "mapi/pst_provider/pst_values.h"

namespace vnex::mapi::pst_provider {

using automation::Variant;

namespace {

class SubfolderSource : public CollectionSource<Folder> {
 public:
  SubfolderSource(std::shared_ptr<PstStore> store, std::vector<pst::FolderInfo> rows, std::vector<pst::Nid> path)
      : mStore(std::move(store)), mRows(std::move(rows)), mPath(std::move(path)) {}
  int32_t Count() const override { return static_cast<int32_t>(mRows.size()); }
  Result<std::shared_ptr<Folder>> Item(int32_t index) override {
    return std::shared_ptr<Folder>(std::make_shared<PstFolder>(mStore, mRows[static_cast<size_t>(index - 1)], mPath));
  }
 private:
  std::shared_ptr<PstStore> mStore;
  std::vector<pst::FolderInfo> mRows;  // hierarchy rows are few and small
  std::vector<pst::Nid> mPath;         // the listed folders' ancestors
};

// The contents table, read one row per item asked for.
class MessageSource : public CollectionSource<Message> {
 public:
  MessageSource(std::shared_ptr<PstStore> store, pst::Nid folder, pst::TableContext table)
      : mStore(std::move(store)), mFolder(folder), mTable(std::move(table)), mReadAt(mStore->generation()) {}
  int32_t Count() const override {
    return static_cast<int32_t>(std::min<uint64_t>(mTable.rowCount(), std::numeric_limits<int32_t>::max()));
  }
  Result<std::shared_ptr<Message>> Item(int32_t index) override {
    const auto at = static_cast<uint64_t>(index - 1);
    if (mReadAt != mStore->generation()) {
      // A message was saved since the table was read: its rows are read anew.
      auto table = mStore->file().OpenContentsTable(mFolder);
      if (!table) return table.error();
      mTable = std::move(*table);
      mReadAt = mStore->generation();
    }
    // The batches after this one are asked for too, so that the read-ahead
    // (workers, or the system's) runs ahead of the walk.
    if (at == 0) Prefetch(0, (kAhead + 1) * kBatch);
    else if (at % kBatch == 0) Prefetch(at + kAhead * kBatch, kBatch);
    auto row = pst::MessageRowAt(mTable, at);
    if (!row) return row.error();
    return std::shared_ptr<Message>(std::make_shared<PstMessage>(mStore, std::move(*row)));
  }
 private:
  // A scan opens every message it lists: the next batch is read ahead so
  // that a file out of the page cache costs one wait per batch.
  static constexpr uint64_t kBatch = 64;
  static constexpr uint64_t kAhead = 2;  // batches asked for beyond the current one
  void Prefetch(uint64_t from, uint64_t count) {
    std::vector<pst::Nid> nids;
    for (uint64_t i = from; i < mTable.rowCount() && i < from + count; ++i) {
      auto id = mTable.RowId(i);
      if (!id) break;  // the error shows when the item is read
      nids.push_back(*id);
    }
    mStore->file().PrefetchMessages(nids);
  }
  std::shared_ptr<PstStore> mStore;
  pst::Nid mFolder;
  pst::TableContext mTable;
  uint64_t mReadAt;
};

}  // namespace

PstFolder::PstFolder(std::shared_ptr<PstStore> store, pst::FolderInfo info, std::vector<pst::Nid> ancestors)
    : mStore(std::move(store)), mInfo(std::move(info)), mAncestors(std::move(ancestors)) {}

Result<std::string> PstFolder::Id() { return EntryIdToText(ToBytes(EntryIdOf(mStore->recordKey(), mInfo.nid))); }

Result<std::string> PstFolder::Name() { return mInfo.name; }

Result<FolderList> PstFolder::Folders() {
  std::vector<pst::Nid> path = mAncestors;
  path.push_back(mInfo.nid);
  if (path.size() > kMaxDepth) return FolderList();
  std::vector<pst::FolderInfo> rows;
  auto r = mStore->file().ForEachSubfolder(mInfo.nid, [&](const pst::FolderInfo& f) {
    // A folder listed below itself or below its own subfolders (a damaged
    // file) would make a walk endless.
    if (std::find(path.begin(), path.end(), f.nid) == path.end()) rows.push_back(f);
    return true;
  });
  if (!r) return MakeError("Cannot list the subfolders of " + mInfo.name + ": " + r.error().description, kSource);
  return FolderList(std::make_shared<SubfolderSource>(mStore, std::move(rows), std::move(path)));
}

Result<MessageList> PstFolder::Messages() {
  // A search folder lists other folders' messages: none of its own.
  if (pst::NidTypeOf(mInfo.nid) != pst::kNidTypeNormalFolder) return MessageList();
  auto fail = [&](const Error& e) {
    return MakeError("Cannot list the messages of " + mInfo.name + ": " + e.description, kSource);
  };
  auto node = mStore->file().ndb().FindNode(pst::WithType(mInfo.nid, pst::kNidTypeContentsTable));
  if (!node) return fail(node.error());
  if (!*node) return MessageList();  // a folder that never held a message may have no table
  auto table = mStore->file().OpenContentsTable(mInfo.nid);
  if (!table) return fail(table.error());
  return MessageList(std::make_shared<MessageSource>(mStore, mInfo.nid, std::move(*table)));
}

Result<std::shared_ptr<vnex::mapi::Store>> PstFolder::Store() { return std::shared_ptr<vnex::mapi::Store>(mStore); }

Result<std::shared_ptr<PropertySource>> PstFolder::MapiObject() {
  return std::shared_ptr<PropertySource>(shared_from_this());
}

Result<const pst::FolderInfo*> PstFolder::Own() {
  if (!mOwn) {
    auto own = mStore->file().Folder(mInfo.nid);
    if (!own) return MakeError("Cannot read the folder " + mInfo.name + ": " + own.error().description, kSource);
    mOwn = std::move(*own);
  }
  return &*mOwn;
}

Result<Variant> PstFolder::GetProperty(uint32_t tag) {
  switch (tag) {
    case PR_ENTRYID: return Variant(ToBytes(EntryIdOf(mStore->recordKey(), mInfo.nid)));
    case PR_DISPLAY_NAME: return Variant(mInfo.name);
    case PR_CREATION_TIME:
    case PR_LAST_MODIFICATION_TIME: {
      auto own = Own();
      if (!own) return own.error();
      const auto& time = tag == PR_CREATION_TIME ? (*own)->creationTime : (*own)->modificationTime;
      if (!time) return Variant();
      return Variant(DateOf(time));
    }
    // PR_NT_SECURITY_DESCRIPTOR comes as stored, with the header before the
    // descriptor that owner resolution expects.
    default: return ToVariant(mStore->file().GetProperty(mInfo.nid, tag));
  }
}

}  // namespace vnex::mapi::pst_provider
