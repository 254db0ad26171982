// A PST file as a message store: folders, messages and attachments.
//
// PstFile owns the node database. Folder and message listings read what the
// hierarchy and contents tables hold, row by row; a Message or Attachment is
// opened (its property context read) only when asked. Objects handed out
// (Message, Attachment) refer to the PstFile, which must outlive them.
// Not thread-safe: one caller thread (the read-ahead's workers are its own).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mapi/pst/ltp/name_map.h"
#include "mapi/pst/ltp/property_context.h"
#include "mapi/pst/ltp/table_context.h"
#include "mapi/pst/messaging/read_ahead.h"
#include "mapi/pst/ndb/ndb.h"

namespace vnex::pst {

struct StoreInfo {
  std::string displayName;
  std::string recordKey;  // 16 bytes: the store's id in entry ids
  bool unicode = false;
  uint8_t cryptMethod = 0;
  Nid ipmSubtree = 0;     // "Top of Personal Folders" / "Top of Outlook data file"
  Nid wastebasket = 0;
  Nid finder = 0;
};

struct FolderInfo {
  Nid nid = 0;
  std::string name;
  std::string containerClass;
  uint32_t contentCount = 0;
  uint32_t unreadCount = 0;
  bool hasSubfolders = false;
  // Only from the folder's property context (Folder()), not from listings:
  std::optional<uint64_t> creationTime;      // FILETIME
  std::optional<uint64_t> modificationTime;  // FILETIME
  std::string securityDescriptor;            // self-relative (see SecurityDescriptorOf); empty when absent
};

// A message as its folder's contents table lists it. Absent columns stay empty.
struct MessageRow {
  Nid nid = 0;
  std::string subject;  // without the prefix marker a stored subject may start with
  std::string messageClass;
  std::string senderName;
  std::optional<uint32_t> size;
  uint32_t flags = 0;
  std::optional<uint64_t> creationTime, modificationTime, deliveryTime, submitTime;
  bool hasAttachments() const;
};

// An attachment as its message's attachment table lists it.
struct AttachmentRow {
  Nid nid = 0;  // the attachment's sub-node
  std::optional<uint32_t> size;
  uint32_t method = 0;
  std::string filename;
};

class PstFile;

class Attachment {
 public:
  PropertyContext& properties() { return mPc; }
  // The value of tag, nullopt when absent.
  Result<std::optional<PropValue>> Get(uint32_t tag) { return mPc.Get(tag); }
  // PR_ATTACH_LONG_FILENAME, else PR_ATTACH_FILENAME, else PR_DISPLAY_NAME; empty if none.
  Result<std::string> FileName();
  // The bytes of PR_ATTACH_DATA_BIN (0 when absent), without reading them.
  Result<uint64_t> DataSize();
  // Streams PR_ATTACH_DATA_BIN to sink in block-sized pieces.
  Result<void> ReadData(const std::function<Result<void>(std::string_view)>& sink);
  // Whether the attachment holds a message (attach method 5 with an object).
  bool isEmbeddedMessage() const;

 private:
  friend class Message;
  PropertyContext mPc;
};

class Message {
 public:
  Nid nid() const { return mNid; }
  PropertyContext& properties() { return mPc; }
  Result<std::optional<PropValue>> Get(uint32_t tag) { return mPc.Get(tag); }
  // Calls visit for each row of the attachment table until it returns false.
  // A table that cannot be read (or is missing) is replaced by the message's
  // sub-nodes of the attachment type, read one by one; attachmentProblem()
  // then says so. An error only when neither can be read.
  Result<void> ForEachAttachment(const std::function<bool(const AttachmentRow&)>& visit);
  // Why the last ForEachAttachment did not list the table itself; empty when it did.
  const std::string& attachmentProblem() const { return mAttachmentProblem; }
  // Opens attachment attachNid (a row's nid).
  Result<Attachment> OpenAttachment(Nid attachNid);
  // Opens the message an embedded-message attachment holds.
  Result<Message> OpenEmbedded(Attachment& attachment);
  // Calls visit with each recipient row's display name and type (1 to, 2 cc, 3 bcc).
  Result<void> ForEachRecipient(const std::function<bool(const std::string&, uint32_t)>& visit);
  // The message's self-relative security descriptor; empty when it has none.
  Result<std::string> SecurityDescriptor();

 private:
  friend class PstFile;
  Result<std::vector<AttachmentRow>> AttachmentsFromSubnodes();
  Nid mNid = 0;
  PropertyContext mPc;
  std::string mAttachmentProblem;
};

class PstFile {
 public:
  // Opens path and reads the store's own properties.
  static Result<std::unique_ptr<PstFile>> Open(const std::string& path, NdbOptions options = {});
  // As Open, over bytes in memory (tests and the fuzzer).
  static Result<std::unique_ptr<PstFile>> OpenBytes(std::string bytes, NdbOptions options = {});

  const StoreInfo& store() const { return mStore; }
  // The path the file was opened from; empty for bytes in memory.
  const std::string& path() const { return mPath; }
  // Reads the file's current state (after a transaction): objects opened
  // before (messages, attachments, tables) must be opened again.
  Result<void> Reload();
  Ndb& ndb() { return *mNdb; }

  // The folder nid, from its property context.
  Result<FolderInfo> Folder(Nid nid);
  // Calls visit for each subfolder of folder nid as its hierarchy table lists
  // it, until visit returns false. A search folder has none. A row naming the
  // folder itself is skipped; longer loops in a damaged file are the walker's
  // to stop (by depth, or by the node ids it has seen).
  Result<void> ForEachSubfolder(Nid nid, const std::function<bool(const FolderInfo&)>& visit);
  // Calls visit for each message of folder nid as its contents table lists it
  // (associated: the folder's hidden contents table instead). A search
  // folder's results are other folders' messages and are not listed.
  Result<void> ForEachMessage(Nid nid, const std::function<bool(const MessageRow&)>& visit,
                              bool associated = false);
  // Folder nid's contents table, for reading rows by index (MessageRowAt);
  // ForEachMessage reads it from the start.
  Result<TableContext> OpenContentsTable(Nid nid, bool associated = false);
  // Opens message nid's property context.
  Result<Message> OpenMessage(Nid nid);
  // Asks for messages to be read ahead, before they are opened one by one
  // in this order. With read-ahead workers (NdbOptions::readAheadWorkers),
  // they open the messages' property contexts while the caller goes on, and
  // OpenMessage hands out what they opened. While reads miss the page cache,
  // the system is asked to read their blocks ahead too, so that such a file
  // costs one wait per batch rather than one per message. Only a hint: a
  // message opens with the same result, and errors show when it is opened.
  void PrefetchMessages(const std::vector<Nid>& nids);
  // Forgets what was read ahead and waits until no worker reads the file
  // (before the file is changed).
  void StopReadAhead();
  // Property tag of any top-level node (store, folder, message); nullopt when absent.
  Result<std::optional<PropValue>> GetProperty(Nid nid, uint32_t tag);
  // The named-property map, read on first use.
  Result<const NameMap*> Names();

 private:
  static Result<std::unique_ptr<PstFile>> FromNdb(std::unique_ptr<Ndb> ndb);
  Result<PropertyContext> OpenContext(Nid nid, CacheUse use = CacheUse::kCache);
  Result<TableContext> OpenTable(Nid nid);

  std::unique_ptr<Ndb> mNdb;
  std::string mPath;
  StoreInfo mStore;
  std::optional<NameMap> mNames;
  int mReadAheadWorkers = 0;
  std::unique_ptr<ReadAhead> mReadAhead;  // started by the first PrefetchMessages; stopped before mNdb goes
};

// How many read-ahead workers a PstFile has when its options leave it to the
// process: SetDefaultReadAheadWorkers's number, else one less than the cores
// this process may run on, at most 2 (0 on a single core).
int DefaultReadAheadWorkers();
// Sets that default (clamped to 0..ReadAhead::kMaxWorkers) for files opened
// from now on; -1 goes back to the number from the cores.
void SetDefaultReadAheadWorkers(int workers);

// Row i of a contents table (see PstFile::OpenContentsTable) as a MessageRow.
Result<MessageRow> MessageRowAt(TableContext& contents, uint64_t i);
// The same fields read from an opened message's own properties (for a
// message found by its id, without its folder's table).
Result<MessageRow> MessageRowOf(Message& message);

// The self-relative security descriptor in a stored PR_NT_SECURITY_DESCRIPTOR:
// Outlook puts an 8-byte header (its length, a version, the security
// information flags) before it. Bytes without that header are returned as
// they are. The result points into stored.
std::string_view SecurityDescriptorOf(std::string_view stored);
// The stored form of a self-relative security descriptor, header included.
std::string SecurityDescriptorProperty(std::string_view descriptor);

// A stored subject without the prefix marker it may start with (U+0001 and
// the length of a prefix such as "RE: ").
std::string StripSubjectPrefix(std::string subject);

// The nid inside a PST entry id (24 bytes: flags, store record key, nid); 0 if
// the bytes are not one.
Nid NidFromEntryId(std::string_view entryId);

}  // namespace vnex::pst
