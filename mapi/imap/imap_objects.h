// The store, folder, message and attachment objects of the IMAP provider
// (internal to it; callers see mapi/objects.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mapi/imap/client.h"
#include "mapi/imap/decoders.h"
#include "mapi/imap/imap_ids.h"
#include "mapi/imap/scan_prefetch.h"
#include "mapi/ldap_ab/directory_link.h"
#include "mapi/maildir/mime_file.h"
#include "mapi/objects.h"

namespace vnex::mapi::imap {

// The connection of one logon, shared by its stores.
class ImapSession {
 public:
  ImapSession(std::unique_ptr<ImapClient> client, std::string account, std::string serverName)
      : mClient(std::move(client)), mAccount(std::move(account)), mServerName(std::move(serverName)) {}

  // The client, or an error when the connection broke earlier.
  Result<ImapClient*> Client();
  // Selects `mailbox` (EXAMINE unless `write`) unless it is selected so
  // already; returns its UIDVALIDITY and message count.
  struct Selected {
    uint32_t uidValidity = 0;
    uint64_t exists = 0;
  };
  Result<Selected> Select(const std::string& mailbox, bool write);
  // The same, with `then` sent right behind the select (one wait for both);
  // its untagged answers go to `onThen`. An error of either is the result.
  Result<Selected> SelectThen(const std::string& mailbox, bool write, const std::string& then,
                              const ImapClient::Handler& onThen);
  // Forgets the selection (after EXPUNGE or APPEND to it the counts moved).
  // Drops what was read ahead as well.
  void Reselect() {
    mSelected.reset();
    if (mPrefetch) mPrefetch->Forget();
  }

  // The read-ahead on spare connections of the same logon (see
  // scan_prefetch.h), already connecting; they log on through `logon` at
  // the first call of Prefetch().
  void SetReadAhead(std::unique_ptr<ScanPrefetch> ahead, ScanPrefetch::LogOn logon) {
    mPrefetch = std::move(ahead);
    mLogOnSpare = std::move(logon);
  }
  // The read-ahead, its spare connections logging on from the first call
  // (a walk is coming); null without spare connections.
  ScanPrefetch* Prefetch();
  // One fresh logon made by `connect` in place of a connection that broke
  // (the server's mail process ended, the network dropped it): at most one
  // per session, so a server that keeps dropping the logon is not asked again
  // and again.
  void SetReconnect(ScanPrefetch::Connector connect) { mReconnect = std::move(connect); }
  // Makes that logon when the connection broke and none was made yet; true
  // when it was made now, and a read that failed may be tried once more. The
  // broken client is kept, so a caller still holding it finds it unhealthy.
  bool Renew();
  // What Renew did, for the diagnostic log (see Store::TakeNotes).
  std::vector<std::string> TakeNotes() { return std::exchange(mNotes, {}); }

  const std::string& account() const { return mAccount; }
  const std::string& serverName() const { return mServerName; }
  // Whether UTF8=ACCEPT is enabled: names and headers in UTF-8, and a
  // message with 8-bit headers is appended as UTF8 (literal8).
  bool utf8() const { return mUtf8; }
  void SetUtf8(bool on) { mUtf8 = on; }
  // Gmail's All Mail (the mailbox with the \All attribute); empty when none.
  const std::string& allMail() const { return mAllMail; }
  void SetAllMail(std::string name) { mAllMail = std::move(name); }
  // The directory the server's entry names (an LDAP URL), where the owners
  // of folders are looked up; empty: none.
  const std::string& directory() const { return mDirectory; }
  void SetDirectory(std::string url) { mDirectory = std::move(url); }

 private:
  bool mUtf8 = false;
  std::string mAllMail, mDirectory;
  std::unique_ptr<ImapClient> mClient;
  std::string mAccount, mServerName;
  struct Current {
    std::string mailbox;
    bool write = false;
    Selected state;
  };
  std::optional<Current> mSelected;
  ScanPrefetch::LogOn mLogOnSpare;
  ScanPrefetch::Connector mReconnect;
  std::unique_ptr<ImapClient> mBroken;
  std::vector<std::string> mNotes;
  std::unique_ptr<ScanPrefetch> mPrefetch;
};

struct ImapNode {
  std::string key;      // folder key (see imap_ids.h)
  std::string name;     // display name, UTF-8
  std::string mailbox;  // the server's name; empty for virtual folders
  bool selectable = false;
  std::vector<size_t> children;
  std::optional<uint64_t> messages, size;
  uint32_t uidValidity = 0;
  std::string mailboxId;  // RFC 8474; empty where the server has none
};

// What the scan needs of one message, from one FETCH.
struct MessageSummary {
  uint32_t uid = 0;
  uint64_t size = 0;
  std::optional<int64_t> internalDate, saveDate;
  bool seen = false;
  std::vector<std::string> flags;
  std::string subject, senderName, senderAddress;  // decoded
  std::vector<maildir::MimeAttachment> attachments;  // names and keys; no objects
  std::vector<uint64_t> attachmentSizes;             // decoded sizes, estimated
  std::string attachmentError;  // why the attachments could not be read; empty when they were
};

class ImapStore : public Store, public PropertySource, public std::enable_shared_from_this<ImapStore> {
 public:
  ImapStore(std::shared_ptr<ImapSession> session, StoreKind kind, std::vector<ImapNode> nodes);

  Result<int32_t> AttributeCode() override;
  Result<std::string> Id() override;
  Result<std::string> Name() override;
  Result<std::shared_ptr<Folder>> RootFolder() override;
  Result<std::shared_ptr<AddressEntry>> Owner() override;
  Result<std::shared_ptr<PropertySource>> MapiObject() override;
  Result<std::shared_ptr<Message>> MessageById(const std::string& messageId) override;
  std::vector<std::string> TakeNotes() override { return mSession->TakeNotes(); }
  Result<automation::Variant> GetProperty(uint32_t tag) override;

  ImapSession& session() { return *mSession; }
  StoreKind kind() const { return mKind; }
  const std::string& account() const { return mKind == StoreKind::Mailbox ? mSession->account() : kNoAccount; }
  const std::vector<ImapNode>& nodes() const { return mNodes; }
  std::shared_ptr<Folder> FolderAt(size_t node);
  // The node of the mailbox `name`, or -1.
  long FindMailbox(const std::string& name) const;
  // The node of the mailbox that an id names: by its MAILBOXID where the id
  // has one (a renamed mailbox keeps it), else by name; -1 when none.
  long FindMailbox(const ImapKey& key) const;
  // The id of a folder or message of mailbox `node`.
  automation::Bytes KeyOf(size_t node, ImapKey::Kind kind, uint32_t uidValidity, uint32_t uid) const;
  // The owner of mailbox `node` as a security descriptor (GETACL), cached;
  // empty bytes when the server has no ACL or names no owner we can resolve.
  Result<automation::Bytes> OwnerDescriptor(size_t node);
  // The dates (INTERNALDATE, SAVEDATE) of the newest message of `node`, as a
  // listing of its messages found them.
  void NoteNewest(size_t node, int64_t created, int64_t modified);
  std::optional<std::pair<int64_t, int64_t>> KnownNewest(size_t node) const;

  // Gmail (X-GM-EXT-1) shows a message in the mailbox of each of its labels
  // and again in All Mail. There every message counts once, by its
  // X-GM-MSGID: in the first mailbox of the walk that holds it, All Mail
  // last (so it keeps only the archived mail). Whether this store counts so.
  bool CountsOnce();
  // The UIDs (sorted) that mailbox `node` keeps under that rule; the nodes'
  // counts, sizes and UIDVALIDITYs are then those of what they keep. Worked
  // out once, at the first need.
  Result<const std::vector<uint32_t>*> Kept(size_t node);

 private:
  static const std::string kNoAccount;
  std::shared_ptr<ImapSession> mSession;
  StoreKind mKind;
  std::vector<ImapNode> mNodes;
  // The descriptor of an ACL identifier: its directory account's objectSid
  // where a directory is named and holds it, else its Unix SID; empty bytes
  // for a name neither knows.
  Result<automation::Bytes> DescriptorOf(const std::string& identifier);
  std::map<size_t, automation::Bytes> mOwners;
  std::map<std::string, automation::Bytes> mByIdentifier;
  std::shared_ptr<ldap_ab::DirectoryLink> mDirectory;
  std::string mDirectoryBase;
  std::map<size_t, std::pair<int64_t, int64_t>> mNewest;
  std::optional<std::vector<std::vector<uint32_t>>> mKept;  // by node
};

class ImapFolder : public Folder, public PropertySource, public std::enable_shared_from_this<ImapFolder> {
 public:
  ImapFolder(std::shared_ptr<ImapStore> store, size_t node) : mStore(std::move(store)), mNode(node) {}
  Result<std::string> Id() override;
  Result<std::string> Name() override;
  Result<FolderList> Folders() override;
  Result<MessageList> Messages() override;
  Result<std::shared_ptr<vnex::mapi::Store>> Store() override;
  Result<std::shared_ptr<PropertySource>> MapiObject() override;
  Result<automation::Variant> GetProperty(uint32_t tag) override;

 private:
  // The newest message's dates (INTERNALDATE, SAVEDATE): IMAP keeps no dates
  // of a folder's own.
  Result<std::optional<std::pair<int64_t, int64_t>>> NewestDates();
  std::shared_ptr<ImapStore> mStore;
  size_t mNode;
  std::optional<std::optional<std::pair<int64_t, int64_t>>> mNewest;
};

class ImapMessage : public Message, public PropertySource, public std::enable_shared_from_this<ImapMessage> {
 public:
  ImapMessage(std::shared_ptr<ImapStore> store, size_t node, uint32_t uidValidity,
              std::shared_ptr<const MessageSummary> summary);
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

  // Internal: the whole message read from the server (BODY.PEEK[]) and
  // parsed, once; the attachments are then those of the parse.
  Result<maildir::MimeFile*> Mime();
  bool HasMime() const { return mMime != nullptr; }
  const MessageSummary& summary() const { return *mSummary; }

 private:
  std::shared_ptr<ImapStore> mStore;
  size_t mNode;
  uint32_t mUidValidity;
  std::shared_ptr<const MessageSummary> mSummary;
  std::unique_ptr<maildir::MimeFile> mMime;
};

class ImapAttachment : public Attachment, public PropertySource {
 public:
  // The attachment with `key`: of the parsed message where it is parsed,
  // else of the summary (at `index`).
  ImapAttachment(std::shared_ptr<ImapMessage> message, size_t index, std::string key);
  Result<std::string> Name() override;
  Result<std::string> FileName() override;
  Result<int32_t> Size() override;
  Result<void> Delete() override;
  Result<void> WriteToFile(const std::string& path) override;
  Result<std::shared_ptr<PropertySource>> MapiObject() override;
  Result<automation::Variant> GetProperty(uint32_t tag) override;

 private:
  // Its entry in the parsed message (parsing it); an error when it is gone.
  Result<size_t> ParsedIndex();
  Result<const maildir::MimeAttachment*> Described();
  std::shared_ptr<ImapMessage> mMessage;
  size_t mIndex;
  std::string mKey;
};

// Reads the summaries of the messages `uids` of the selected mailbox: one
// UID FETCH of their listing items, then (pipelined) the headers and edges
// of the parts that are attachments. Summaries come in the order of `uids`;
// a UID the server no longer has is left out.
Result<std::vector<std::shared_ptr<MessageSummary>>> FetchSummaries(ImapClient& client,
                                                                    const std::vector<uint32_t>& uids,
                                                                    bool withSaveDate);

// "1:3,7" for sorted `uids`.
std::string UidSet(const std::vector<uint32_t>& uids);

// The newest copy of message `uid` of the selected mailbox that a rewrite
// made (it names "<uidValidity>.<uid>" in X-VnEx-Replaces); nothing when
// there is none.
Result<std::optional<uint32_t>> FindReplacement(ImapClient& client, uint32_t uidValidity, uint32_t uid);

// Before the logon goes on: finishes the rewrites that a process left
// between APPEND and EXPUNGE (see imap_message.cpp).
Result<void> FinishPendingRewrites(ImapSession& session, const ServerAddress& address);

// Tests only: runs after the APPEND of a rewrite, before the old copy is
// expunged (a test ends the process there).
void SetAfterAppendHookForTests(void (*hook)());

}  // namespace vnex::mapi::imap
