// The store, folder, message and attachment objects of the local mail
// server (internal to the provider; callers see mapi/objects.h).
#pragma once

#include <atomic>
#include <filesystem>
#include <future>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mapi/maildir/file_times.h"
#include "mapi/maildir/maildir_ids.h"
#include "mapi/maildir/maildir_tree.h"
#include "mapi/maildir/message_listing.h"
#include "mapi/maildir/mime_file.h"
#include "mapi/objects.h"

namespace vnex::mapi::maildir {

// A store's owner as an address entry: a name of type "EX" (the mailbox's
// account, or the server for public folders).
class OwnerEntry : public AddressEntry {
 public:
  explicit OwnerEntry(std::string name) : mName(std::move(name)) {}
  Result<std::string> Name() override { return mName; }
  Result<std::string> AddressType() override { return std::string("EX"); }
  Result<automation::Variant> Property(uint32_t tag) override;
 private:
  std::string mName;
};

class MaildirStore : public Store, public PropertySource, public std::enable_shared_from_this<MaildirStore> {
 public:
  // `root`: the Maildir++ root of the store; `tree` read from it.
  MaildirStore(std::filesystem::path root, StoreKind kind, std::string account, std::string serverName,
               FolderTree tree);

  Result<int32_t> AttributeCode() override;
  Result<std::string> Id() override;
  Result<std::string> Name() override;
  Result<std::shared_ptr<Folder>> RootFolder() override;
  Result<std::shared_ptr<AddressEntry>> Owner() override;
  Result<std::shared_ptr<PropertySource>> MapiObject() override;
  Result<std::shared_ptr<Message>> MessageById(const std::string& messageId) override;
  Result<automation::Variant> GetProperty(uint32_t tag) override;
  // PR_MESSAGE_SIZE: its total is summed on a thread of its own from now on.
  void WillRead(uint32_t tag) override;
  ~MaildirStore() override;

  // Internal: used by the folders and messages of this store.
  std::filesystem::path DirOf(const std::string& folderKey) const;
  // DirOf as text, without the path's parse into components.
  std::string DirText(const std::string& folderKey) const;
  const FolderTree& tree() const { return mTree; }
  StoreKind kind() const { return mKind; }
  const std::string& account() const { return mAccount; }
  std::shared_ptr<Folder> FolderAt(size_t node);

 private:
  Result<uint64_t> TotalMessageSize();
  // The folders' directories whose messages the total sums.
  std::vector<std::filesystem::path> TotalDirs() const;
  std::filesystem::path mRoot;
  StoreKind mKind;
  std::string mAccount, mServerName;
  FolderTree mTree;
  std::optional<uint64_t> mTotalSize;
  // The total being summed after WillRead (its future waits for it when the store goes).
  std::future<uint64_t> mTotalTask;
  std::shared_ptr<std::atomic<bool>> mTotalStop;
};

class MaildirFolder : public Folder, public PropertySource, public std::enable_shared_from_this<MaildirFolder> {
 public:
  MaildirFolder(std::shared_ptr<MaildirStore> store, size_t node);
  Result<std::string> Id() override;
  Result<std::string> Name() override;
  Result<FolderList> Folders() override;
  Result<MessageList> Messages() override;
  Result<std::shared_ptr<vnex::mapi::Store>> Store() override;
  Result<std::shared_ptr<PropertySource>> MapiObject() override;
  Result<automation::Variant> GetProperty(uint32_t tag) override;

 private:
  // The directory whose facts the folder shows (a virtual folder shows the
  // store's root); an error when the folder has none.
  Result<FileFacts> Facts();
  std::shared_ptr<MaildirStore> mStore;
  size_t mNode;
};

class MaildirMessage : public Message, public PropertySource, public std::enable_shared_from_this<MaildirMessage> {
 public:
  MaildirMessage(std::shared_ptr<MaildirStore> store, std::string folderKey, MessageFile file);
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

  // Internal: the parsed file (parsed on first use).
  Result<MimeFile*> Mime();

 private:
  std::filesystem::path Path() const;
  std::string PathText() const;
  // Opens the file once for both its facts and, when it is small enough to
  // be held in memory, its bytes (kept for Mime()). False when the listing
  // did not say a regular file or it does not open as one: the careful way
  // (Facts) then finds out why and follows a rename.
  bool LoadAtOnce();
  // Writes `mime` into the folder's tmp/, syncs it and renames it over the
  // message's file (under its current name), then syncs the folder: a crash
  // leaves the old message or the new one. Keeps the file's mode, owner and
  // modification time (the delivery time); the base name, and so the
  // message's identifier, stays.
  Result<void> WriteFileAtomically(const MimeFile& mime);
  Result<FileFacts> Facts();
  Result<uint64_t> SizeBytes();
  std::shared_ptr<MaildirStore> mStore;
  std::string mFolderKey;
  MessageFile mFile;
  std::optional<FileFacts> mFacts;
  std::optional<std::string> mBytes;  // read by LoadAtOnce, until Mime() takes them
  std::unique_ptr<MimeFile> mMime;
  std::optional<Error> mMimeError;
};

class MaildirAttachment : public Attachment, public PropertySource {
 public:
  MaildirAttachment(std::shared_ptr<MaildirMessage> message, size_t index);
  Result<std::string> Name() override;
  Result<std::string> FileName() override;
  Result<int32_t> Size() override;
  Result<void> Delete() override;
  Result<void> WriteToFile(const std::string& path) override;
  Result<std::shared_ptr<PropertySource>> MapiObject() override;
  Result<automation::Variant> GetProperty(uint32_t tag) override;

 private:
  Result<const MimeAttachment*> Part();
  std::shared_ptr<MaildirMessage> mMessage;
  size_t mIndex;
  std::optional<uint64_t> mSize;
};

// The record key of the attachment whose MimeAttachment::key is `partKey`:
// "MD" then the key in ASCII then a NUL, so every byte but the last is 0x10
// or more and the text form (every byte but the last, hex without leading
// zeros) stays unique within the message. It does not change when other
// attachments of the message are removed or added, so UIDs from one scan
// still name the same attachments after actions on their neighbours.
automation::Bytes AttachmentRecordKey(const std::string& partKey);

// The properties a MIME part gives an attachment (record key, number, size,
// names, type, method), for the attachment at `index` of its message whose
// part `part` and decoded size `size` give; Empty for other tags.
Result<automation::Variant> AttachmentProperty(uint32_t tag, size_t index,
                                               const std::function<Result<const MimeAttachment*>()>& part,
                                               const std::function<Result<int32_t>()>& size);

// Error for the write operations that come later.
Error NotSupportedYet(const std::string& what);

}  // namespace vnex::mapi::maildir
