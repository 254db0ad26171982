// Entry ids of the IMAP provider's stores, folders and messages.
//
// Layout: 4 flag bytes (0), the provider's 16-byte uid, a kind byte, the
// store kind, then length-prefixed fields: the account; for a folder its
// key (the server's mailbox name, or "@root", "@top" for the folders the
// server has no mailbox for) and its UIDVALIDITY (4 bytes, 0 for virtual
// folders); for a message also its UID. A message id names the message
// until it is rewritten; after that the provider finds the new copy by the
// X-VnEx-Replaces header the rewrite left in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/automation/variant.h"

namespace vnex::mapi::imap {

enum class StoreKind : uint8_t { Mailbox = 1, Public = 2 };

struct ImapKey {
  enum class Kind : uint8_t { Store = 1, Folder = 2, Message = 3 } kind;
  StoreKind store;
  std::string account;
  std::string folderKey;  // mailbox name as the server spells it, or "@root"/"@top"/"@ipm"
  uint32_t uidValidity = 0;
  uint32_t uid = 0;
  std::string mailboxId;  // empty where the server has no MAILBOXID
};

automation::Bytes EncodeImapKey(const ImapKey& key);
// The key, or nothing when `id` is not a well-formed id of this provider.
std::optional<ImapKey> DecodeImapKey(const automation::Bytes& id);

}  // namespace vnex::mapi::imap
