// The store, folder, message and attachment objects of a PST file
// (internal to the provider; callers see mapi/objects.h).
//
// Every object holds its store, which owns the open PstFile, so the file
// stays open while any object lives. Objects are used on one thread at a
// time, as the PstFile they share requires.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mapi/objects.h"
#include "mapi/pst/messaging/pst_file.h"
#include "mapi/pst/update/message_update.h"

namespace vnex::mapi::pst_provider {

class PstStore : public Store, public PropertySource, public std::enable_shared_from_this<PstStore> {
 public:
  explicit PstStore(std::unique_ptr<pst::PstFile> file);

  Result<int32_t> AttributeCode() override;
  Result<std::string> Id() override;
  Result<std::string> Name() override;
  Result<std::shared_ptr<Folder>> RootFolder() override;
  Result<std::shared_ptr<AddressEntry>> Owner() override;
  Result<std::shared_ptr<PropertySource>> MapiObject() override;
  Result<std::shared_ptr<Message>> MessageById(const std::string& messageId) override;
  Result<automation::Variant> GetProperty(uint32_t tag) override;

  // Internal: for the objects of this store.
  pst::PstFile& file() { return *mFile; }
  const std::string& recordKey() const { return mFile->store().recordKey; }
  // Changes message nid in the file, in one transaction. Every commit makes
  // the objects opened before read the file again (see generation()).
  Result<pst::MessageUpdateResult> Update(pst::Nid nid, const pst::MessageChanges& changes);
  // Counts the commits: an object that read the file at another count reads it again.
  uint64_t generation() const { return mGeneration; }

 private:
  Result<uint64_t> TotalMessageSize();
  std::unique_ptr<pst::PstFile> mFile;
  std::optional<uint64_t> mTotalSize;
  uint64_t mGeneration = 0;
};

class PstFolder : public Folder, public PropertySource, public std::enable_shared_from_this<PstFolder> {
 public:
  // `info`: the folder as its parent's hierarchy table lists it (or as its
  // own properties give it, for the root). `ancestors`: the node ids of the
  // folders above it, which its listing leaves out, so that a damaged file
  // whose folders contain each other still gives a finite tree.
  PstFolder(std::shared_ptr<PstStore> store, pst::FolderInfo info, std::vector<pst::Nid> ancestors);

  Result<std::string> Id() override;
  Result<std::string> Name() override;
  Result<FolderList> Folders() override;
  Result<MessageList> Messages() override;
  Result<std::shared_ptr<vnex::mapi::Store>> Store() override;
  Result<std::shared_ptr<PropertySource>> MapiObject() override;
  Result<automation::Variant> GetProperty(uint32_t tag) override;

  // Deeper folders than this are listed as having no subfolders.
  static constexpr size_t kMaxDepth = 128;

 private:
  // The folder's own properties (dates), read once.
  Result<const pst::FolderInfo*> Own();
  std::shared_ptr<PstStore> mStore;
  pst::FolderInfo mInfo;
  std::vector<pst::Nid> mAncestors;
  std::optional<pst::FolderInfo> mOwn;
};

class PstMessage : public Message, public PropertySource, public std::enable_shared_from_this<PstMessage> {
 public:
  // `row`: the message as its folder's contents table lists it.
  PstMessage(std::shared_ptr<PstStore> store, pst::MessageRow row);

  Result<std::string> Id() override;
  Result<std::string> Subject() override;
  Result<int32_t> Size() override;
  Result<automation::OleDate> TimeCreated() override;
  Result<automation::OleDate> TimeLastModified() override;
  Result<std::string> SecondOwner() override;
  Result<bool> AccessFlag() override;
  Result<std::string> Text() override;
  Result<void> SetText(const std::string& text) override;
  Result<AttachmentList> Attachments() override;
  Result<void> Save() override;
  Result<std::shared_ptr<PropertySource>> MapiObject() override;
  Result<automation::Variant> GetProperty(uint32_t tag) override;

  // Internal: the message's property context, opened on first use and kept
  // until the file changes.
  Result<pst::Message*> Opened();
  PstStore& store() { return *mStore; }
  pst::Nid nid() const { return mRow.nid; }

  // Internal: changes kept until Save.
  struct PendingReference {
    std::string path;
    pst::Nid nid = 0;  // once saved
  };
  Result<void> MarkDeleted(pst::Nid attachment);
  Result<std::shared_ptr<PendingReference>> AddReference(const std::string& path);
  void CancelReference(const std::shared_ptr<PendingReference>& ref);
  bool IsDeleted(pst::Nid attachment) const;

 private:
  std::shared_ptr<PstStore> mStore;
  pst::MessageRow mRow;
  std::optional<pst::Message> mMessage;
  uint64_t mOpenedAt = 0;  // the store's generation when mMessage was read
  std::optional<Error> mOpenError;
  std::vector<pst::Nid> mDeleted;
  std::optional<std::string> mText;
  std::vector<std::shared_ptr<PendingReference>> mReferences;
};

class PstAttachment : public Attachment, public PropertySource, public std::enable_shared_from_this<PstAttachment> {
 public:
  PstAttachment(std::shared_ptr<PstMessage> message, pst::AttachmentRow row);
  // A reference added to the message and not saved yet (it becomes the saved
  // attachment once the message is saved).
  PstAttachment(std::shared_ptr<PstMessage> message, std::shared_ptr<PstMessage::PendingReference> reference);

  Result<std::string> Name() override;
  Result<std::string> FileName() override;
  Result<int32_t> Size() override;
  Result<void> Delete() override;
  Result<void> WriteToFile(const std::string& path) override;
  Result<std::shared_ptr<PropertySource>> MapiObject() override;
  Result<automation::Variant> GetProperty(uint32_t tag) override;

 private:
  // The attachment's property context, opened on first use and kept.
  Result<pst::Attachment*> Opened();
  // Whether this is a reference not saved yet (after a save, it takes the saved one's node id).
  bool Unsaved();
  std::shared_ptr<PstMessage> mMessage;
  pst::AttachmentRow mRow;
  std::optional<pst::Attachment> mAttachment;
  uint64_t mOpenedAt = 0;
  std::shared_ptr<PstMessage::PendingReference> mReference;
};

}  // namespace vnex::mapi::pst_provider
