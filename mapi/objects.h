// The objects of a logon: stores, folders, messages, attachments and address
// entries. Providers implement these interfaces; callers see only them.
//
// Every call that can fail returns Result<T> whose error says what failed.
// Objects are shared: a folder keeps its store alive, a message its folder's
// store, an attachment its message. Objects stay usable after the session
// logs off (they read the provider's data directly), but a new logon gives
// new objects. Objects are used on one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mapi/collection.h"
#include "mapi/property_source.h"
#include "platform/automation/oledate.h"
#include "platform/base/result.h"

namespace vnex::mapi {

class Store;
class Folder;
class Message;
class Attachment;
class AddressEntry;

using FolderList = Collection<Folder>;
using MessageList = Collection<Message>;
using AddressEntryList = Collection<AddressEntry>;

// An address entry: the current user, a store owner, an entry of an address list.
class AddressEntry {
 public:
  virtual ~AddressEntry() = default;
  virtual Result<std::string> Name() = 0;
  // "EX" for a mailbox of a mail server, "SMTP" for a plain address.
  virtual Result<std::string> AddressType() = 0;
  // Returns the value of one property (for example 0x8007001E, the home-server
  // path), Empty when the entry does not hold it.
  virtual Result<automation::Variant> Property(uint32_t tag) = 0;
};

// A global address list: the entries of an address book.
class AddressList {
 public:
  virtual ~AddressList() = default;
  virtual Result<std::string> Name() = 0;
  virtual Result<AddressEntryList> Entries() = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  // Store attribute code (kStore* in property_tags.h); 3 or 4 mark a mailbox.
  virtual Result<int32_t> AttributeCode() = 0;
  // Upper-case hex of the store's entry id; stable for the store.
  virtual Result<std::string> Id() = 0;
  virtual Result<std::string> Name() = 0;
  virtual Result<std::shared_ptr<Folder>> RootFolder() = 0;
  // The owner: the mailbox's account; the server for public folders.
  virtual Result<std::shared_ptr<AddressEntry>> Owner() = 0;
  // The underlying object (PR_MESSAGE_SIZE: total size of the store's messages).
  virtual Result<std::shared_ptr<PropertySource>> MapiObject() = 0;
  // Returns the message whose identifier is `messageId`, or an error when this
  // store does not hold it (or the identifier is not one of this store's).
  virtual Result<std::shared_ptr<Message>> MessageById(const std::string& messageId) = 0;
  // Says that property `tag` of the underlying object will be read soon: a
  // store that must gather it (a total over every folder) may start now, in
  // the background. Changes no value; by default it does nothing.
  virtual void WillRead(uint32_t tag) { (void)tag; }
  // What the store has to tell of its work that was no failure, for the
  // diagnostic log (a connection to its server that was lost and made
  // again): each text once, oldest first. None unless the provider says.
  virtual std::vector<std::string> TakeNotes() { return {}; }
};

class Folder {
 public:
  virtual ~Folder() = default;
  // Upper-case hex of the folder's entry id; stable across logons.
  virtual Result<std::string> Id() = 0;
  virtual Result<std::string> Name() = 0;
  // Subfolders and messages in a stable order.
  virtual Result<FolderList> Folders() = 0;
  virtual Result<MessageList> Messages() = 0;
  virtual Result<std::shared_ptr<vnex::mapi::Store>> Store() = 0;
  // Underlying object: PR_CREATION_TIME, PR_LAST_MODIFICATION_TIME,
  // PR_NT_SECURITY_DESCRIPTOR, PR_DISPLAY_NAME, PR_ENTRYID ...
  virtual Result<std::shared_ptr<PropertySource>> MapiObject() = 0;
};

// The attachments of one message, with the add operation.
class AttachmentList : public Collection<Attachment> {
 public:
  class Adder {
   public:
    virtual ~Adder() = default;
    virtual Result<std::shared_ptr<Attachment>> Add(const std::string& path, int32_t type) = 0;
  };
  AttachmentList() = default;
  AttachmentList(std::shared_ptr<CollectionSource<Attachment>> source, std::shared_ptr<Adder> adder)
      : Collection<Attachment>(std::move(source)), mAdder(std::move(adder)) {}

  // Adds an attachment; with type ATTACH_BY_REFERENCE (4) it refers to the
  // file at `path`. The change is kept only when the message is saved.
  Result<std::shared_ptr<Attachment>> Add(const std::string& path, int32_t type) const {
    if (!mAdder) return MakeError("This message's attachments cannot be added to", "vnex.mapi");
    return mAdder->Add(path, type);
  }

 private:
  std::shared_ptr<Adder> mAdder;
};

class Message {
 public:
  virtual ~Message() = default;
  // Upper-case hex of the message's entry id; accepted back by
  // Session::GetMessage.
  virtual Result<std::string> Id() = 0;
  virtual Result<std::string> Subject() = 0;
  // Size in bytes.
  virtual Result<int32_t> Size() = 0;
  virtual Result<automation::OleDate> TimeCreated() = 0;
  virtual Result<automation::OleDate> TimeLastModified() = 0;
  // The second owner text: the sender's display name, else the address.
  virtual Result<std::string> SecondOwner() = 0;
  // The access flag: true when the message has been read.
  virtual Result<bool> AccessFlag() = 0;
  // Body text (UTF-8).
  virtual Result<std::string> Text() = 0;
  // Sets the body text; kept only when the message is saved.
  virtual Result<void> SetText(const std::string& text) = 0;
  virtual Result<AttachmentList> Attachments() = 0;
  // Writes the changes made through SetText, Attachment::Delete and
  // AttachmentList::Add.
  virtual Result<void> Save() = 0;
  // Underlying object: PR_NT_SECURITY_DESCRIPTOR, PR_MESSAGE_SIZE, dates ...
  virtual Result<std::shared_ptr<PropertySource>> MapiObject() = 0;
};

class Attachment {
 public:
  virtual ~Attachment() = default;
  // Display name (the file name when the part has no other name).
  virtual Result<std::string> Name() = 0;
  virtual Result<std::string> FileName() = 0;
  // Size of the decoded content in bytes.
  virtual Result<int32_t> Size() = 0;
  // Removes the attachment from its message; kept only when the message is saved.
  virtual Result<void> Delete() = 0;
  // Writes the decoded content to the file `path` (created or replaced).
  virtual Result<void> WriteToFile(const std::string& path) = 0;
  // Underlying object: PR_RECORD_KEY (its text form is unique within the
  // message), PR_ATTACH_SIZE, PR_ATTACH_LONG_FILENAME ...
  virtual Result<std::shared_ptr<PropertySource>> MapiObject() = 0;
};

}  // namespace vnex::mapi
