// Creates a valid Unicode PST file from scratch: the store, nested folders,
// messages (subject, sender, recipients, dates, flags, body, security
// descriptor) and attachments by value.
//
// Messages are written as they are added; folders, their tables and the
// B-trees when Finish() is called. Memory grows with the number of folders
// and messages (one table row each), not with their contents. The file is
// not a valid PST until Finish() returns: its header is written last.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mapi/pst/builder/ltp_writer.h"
#include "mapi/pst/builder/ndb_writer.h"
#include "platform/base/property_tags.h"

namespace vnex::pst {

struct BuildMessage;

struct BuildAttachment {
  std::string filename;  // UTF-8
  std::string data;
  std::string mimeType;  // empty: none
  // When set, the attachment is this message (attach method 5) and data is unused.
  std::shared_ptr<const BuildMessage> embedded = nullptr;
};

struct BuildRecipient {
  std::string name;
  std::string email;
  uint32_t type = 1;  // 1 to, 2 cc, 3 bcc
};

struct BuildMessage {
  std::string subject;
  std::string messageClass = "IPM.Note";
  std::string senderName, senderEmail;
  std::vector<BuildRecipient> recipients;
  std::string body;
  uint64_t submitTime = 0, deliveryTime = 0, creationTime = 0, modificationTime = 0;  // FILETIME; 0: absent
  uint32_t flags = tags::MSGFLAG_READ;  // MSGFLAG_HASATTACH is added when there are attachments
  std::string securityDescriptor;       // self-relative; stored with Outlook's 8-byte header; empty: none
  std::vector<BuildAttachment> attachments;
};

struct BuildFolderProps {
  uint64_t creationTime = 0, modificationTime = 0;
  std::string securityDescriptor;  // as for BuildMessage
  std::string containerClass = "IPF.Note";
};

struct BuildOptions {
  std::string displayName = "Personal Folders";
  uint8_t cryptMethod = 1;  // 0 none, 1 permute ("compressible"), 2 cyclic ("high")
};

class PstBuilder {
 public:
  static Result<std::unique_ptr<PstBuilder>> Create(const std::string& path, BuildOptions options = {});

  // "Top of Personal Folders": the parent of the user's folders.
  Nid ipmSubtree() const { return kIpmSubtree; }
  // "Deleted Items", under the IPM subtree.
  Nid deletedItems() const { return kDeletedItems; }

  // Adds a folder under parent (the IPM subtree or a folder added before).
  Result<Nid> AddFolder(Nid parent, const std::string& name, const BuildFolderProps& props = {});
  // Writes a message into folder; returns its node id.
  Result<Nid> AddMessage(Nid folder, const BuildMessage& message);
  // Writes the folders, tables, B-trees and header. The builder is spent after.
  Result<void> Finish();

 private:
  static constexpr Nid kIpmSubtree = 0x8022;
  static constexpr Nid kSearchRoot = 0x8042;
  static constexpr Nid kDeletedItems = 0x8062;

  struct Folder {
    Nid nid;
    Nid parent;
    std::string name;
    BuildFolderProps props;
    std::vector<Nid> children;
    std::vector<std::pair<uint32_t, std::vector<std::string>>> contents;  // contents table rows
    uint32_t unread = 0;
  };
  PstBuilder() = default;
  Result<SubnodeEntry> WriteMessageNode(Nid nid, const BuildMessage& m, NdbWriter& w, uint32_t& size);
  Result<void> WriteFolder(const Folder& f);

  std::unique_ptr<NdbWriter> mWriter;
  BuildOptions mOptions;
  std::map<Nid, Folder> mFolders;
  uint32_t mNextFolder = 0x404;
  uint32_t mNextMessage = 0x10000;
  uint32_t mNextAttachment = 0x400;  // past every attachment index used
  bool mFinished = false;
};

// The columns of a contents table, in the order row values are given.
const std::vector<uint32_t>& ContentsTableColumns();

}  // namespace vnex::pst
