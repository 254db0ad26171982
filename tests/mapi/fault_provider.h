// Fault injection for tests: a provider wrapper whose stores, folders,
// messages and attachments behave as the wrapped provider's, except that
// chosen operations fail with a given description. Tests pass it to a
// session through SessionOptions::providers; nothing uses it by default.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mapi/provider.h"

namespace vnex::mapi::testing {

enum class Fault {
  Logon,             // OpenMailbox / OpenService
  StoreAttributeCode,
  StoreId,
  StoreName,
  StoreRootFolder,
  StoreOwner,
  StoreMessageSize,  // PR_MESSAGE_SIZE of the store
  FolderId,
  FolderName,
  FolderFolders,     // the subfolder list
  FolderMessages,    // the message list
  FolderStore,
  FolderDates,       // PR_CREATION_TIME and PR_LAST_MODIFICATION_TIME
  FolderDescriptor,  // PR_NT_SECURITY_DESCRIPTOR of a folder
  MessageId,
  MessageSubject,
  MessageSize,
  MessageDates,      // created and modified dates
  MessageSecondOwner,
  MessageAccessFlag,
  MessageText,
  MessageAttachments,
  MessageDescriptor,  // PR_NT_SECURITY_DESCRIPTOR of a message
  AttachmentFileName,
  AttachmentSize,
  AttachmentRecordKey,
  AttachmentWrite,
};

struct FaultRule {
  Fault fault;
  // Which objects fail: those whose name (store display name, folder name,
  // message subject, attachment file name) equals `target`; empty: all.
  std::string target;
  std::string description;  // the error's description
};

// Wraps `inner` so that the operations of `rules` fail. The rules are fixed
// for the wrapper's life.
std::shared_ptr<Provider> WrapWithFaults(std::shared_ptr<Provider> inner,
                                         std::vector<FaultRule> rules);

// BuiltinProviders(), each wrapped with `rules`.
ProviderList FaultyBuiltinProviders(std::vector<FaultRule> rules);

}  // namespace vnex::mapi::testing
