#include "mapi/imap/imap_ids.h"

#include "mapi/maildir/maildir_ids.h"

namespace vnex::mapi::imap {

namespace {
constexpr uint8_t kProviderUid[16] = {0x56, 0x4E, 0x45, 0x58, 0x49, 0x4D, 0x41, 0x50,
                                      0x34, 0x72, 0x65, 0x76, 0x32, 0x0E, 0x77, 0x02};

void Put32(automation::Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

bool Get32(const automation::Bytes& b, size_t& pos, uint32_t& v) {
  if (pos + 4 > b.size()) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | b[pos + i];
  pos += 4;
  return true;
}
}  // namespace

automation::Bytes EncodeImapKey(const ImapKey& key) {
  automation::Bytes b;
  for (int i = 0; i < 4; ++i) b.push_back(0);
  for (uint8_t u : kProviderUid) b.push_back(u);
  b.push_back(static_cast<uint8_t>(key.kind));
  b.push_back(static_cast<uint8_t>(key.store));
  maildir::PutIdField(b, key.account);
  if (key.kind != ImapKey::Kind::Store) {
    maildir::PutIdField(b, key.folderKey);
    Put32(b, key.uidValidity);
  }
  if (key.kind == ImapKey::Kind::Message) Put32(b, key.uid);
  // Only where there is one, so ids of servers without it stay as they were.
  if (key.kind != ImapKey::Kind::Store && !key.mailboxId.empty()) maildir::PutIdField(b, key.mailboxId);
  return b;
}

std::optional<ImapKey> DecodeImapKey(const automation::Bytes& b) {
  if (b.size() < 22) return std::nullopt;
  for (int i = 0; i < 4; ++i) {
    if (b[i] != 0) return std::nullopt;
  }
  for (int i = 0; i < 16; ++i) {
    if (b[4 + i] != kProviderUid[i]) return std::nullopt;
  }
  ImapKey key{};
  uint8_t kind = b[20], store = b[21];
  if (kind < 1 || kind > 3 || store < 1 || store > 2) return std::nullopt;
  key.kind = static_cast<ImapKey::Kind>(kind);
  key.store = static_cast<StoreKind>(store);
  size_t pos = 22;
  if (!maildir::GetIdField(b, pos, key.account)) return std::nullopt;
  if (key.kind != ImapKey::Kind::Store) {
    if (!maildir::GetIdField(b, pos, key.folderKey) || !Get32(b, pos, key.uidValidity)) return std::nullopt;
    // A mailbox name never holds a line break or NUL: it goes into commands.
    if (key.folderKey.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return std::nullopt;
  }
  if (key.kind == ImapKey::Kind::Message) {
    if (!Get32(b, pos, key.uid) || key.uid == 0 || key.folderKey.starts_with("@")) return std::nullopt;
  }
  if (key.kind != ImapKey::Kind::Store && pos != b.size()) {
    if (!maildir::GetIdField(b, pos, key.mailboxId) || key.mailboxId.empty()) return std::nullopt;
    // RFC 8474 objectid: 1 to 255 of A-Z a-z 0-9 _ -
    if (key.mailboxId.size() > 255 ||
        key.mailboxId.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") !=
            std::string::npos) {
      return std::nullopt;
    }
  }
  if (pos != b.size()) return std::nullopt;
  return key;
}

}  // namespace vnex::mapi::imap
