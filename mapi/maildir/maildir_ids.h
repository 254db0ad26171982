// Entry ids of the local mail server's stores, folders and messages.
//
// Layout: 4 flag bytes (0), the provider's 16-byte uid, a kind byte, the
// store kind, then length-prefixed UTF-8 fields: the account, and for a
// folder its key, for a message its folder's key and its Maildir base name.
// An id decodes only when every field is well formed, so an id from outside
// can never name a path outside the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/automation/variant.h"

namespace vnex::mapi::maildir {

enum class StoreKind : uint8_t { Mailbox = 1, Public = 2 };

struct ObjectKey {
  enum class Kind : uint8_t { Store = 1, Folder = 2, Message = 3 } kind;
  StoreKind store;
  std::string account;    // the mailbox's account; empty for public folders
  std::string folderKey;  // see maildir_tree.h
  std::string baseName;   // messages only
};

// A length-prefixed field of an entry id (2 bytes of length, at most 65535
// bytes of text): appended, and read at `pos` (which moves past it; false
// when the id ends too soon).
void PutIdField(automation::Bytes& b, const std::string& s);
bool GetIdField(const automation::Bytes& b, size_t& pos, std::string& out);

automation::Bytes EncodeObjectKey(const ObjectKey& key);
// Returns the key, or nothing when `id` is not a well-formed id of this provider.
std::optional<ObjectKey> DecodeObjectKey(const automation::Bytes& id);

// Whether `account` can name a mailbox folder: not empty, not "." or "..",
// no "/", no NUL, at most 255 bytes.
bool IsValidAccountName(const std::string& account);

}  // namespace vnex::mapi::maildir
