#include "mapi/maildir/maildir_ids.h"

namespace vnex::mapi::maildir {

namespace {
constexpr uint8_t kProviderUid[16] = {0x56, 0x4E, 0x45, 0x58, 0x4D, 0x44, 0x49, 0x52,
                                      0x2B, 0x2B, 0x8A, 0x3C, 0x51, 0x0E, 0x77, 0x01};

bool HasNoSlashOrNul(const std::string& s) {
  return s.find('/') == std::string::npos && s.find('\0') == std::string::npos;
}

// Folder keys are "" (the Maildir++ root), "." + a Maildir++ folder name
// (".Sent.2024"), or a virtual folder ("@root", "@top").
bool IsValidFolderKey(const std::string& k) {
  if (k.empty()) return true;
  if (k[0] == '@') return k == "@root" || k == "@top";
  return k.size() >= 2 && k[0] == '.' && k != ".." && HasNoSlashOrNul(k);
}
}  // namespace

void PutIdField(automation::Bytes& b, const std::string& s) {
  size_t n = s.size() > 0xFFFF ? 0xFFFF : s.size();
  b.push_back(static_cast<uint8_t>(n >> 8));
  b.push_back(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(s[i]));
}

bool GetIdField(const automation::Bytes& b, size_t& pos, std::string& out) {
  if (pos + 2 > b.size()) return false;
  size_t n = (static_cast<size_t>(b[pos]) << 8) | b[pos + 1];
  pos += 2;
  if (pos + n > b.size()) return false;
  out.assign(b.begin() + static_cast<std::ptrdiff_t>(pos), b.begin() + static_cast<std::ptrdiff_t>(pos + n));
  pos += n;
  return true;
}

bool IsValidAccountName(const std::string& a) {
  return !a.empty() && a.size() <= 255 && a != "." && a != ".." && HasNoSlashOrNul(a);
}

automation::Bytes EncodeObjectKey(const ObjectKey& key) {
  automation::Bytes b;
  b.reserve(32 + key.account.size() + key.folderKey.size() + key.baseName.size());
  for (int i = 0; i < 4; ++i) b.push_back(0);
  for (uint8_t u : kProviderUid) b.push_back(u);
  b.push_back(static_cast<uint8_t>(key.kind));
  b.push_back(static_cast<uint8_t>(key.store));
  PutIdField(b, key.account);
  if (key.kind != ObjectKey::Kind::Store) PutIdField(b, key.folderKey);
  if (key.kind == ObjectKey::Kind::Message) PutIdField(b, key.baseName);
  return b;
}

std::optional<ObjectKey> DecodeObjectKey(const automation::Bytes& b) {
  if (b.size() < 22) return std::nullopt;
  for (int i = 0; i < 4; ++i) if (b[i] != 0) return std::nullopt;
  for (int i = 0; i < 16; ++i) if (b[4 + i] != kProviderUid[i]) return std::nullopt;
  ObjectKey key;
  uint8_t kind = b[20], store = b[21];
  if (kind < 1 || kind > 3 || store < 1 || store > 2) return std::nullopt;
  key.kind = static_cast<ObjectKey::Kind>(kind);
  key.store = static_cast<StoreKind>(store);
  size_t pos = 22;
  if (!GetIdField(b, pos, key.account)) return std::nullopt;
  if (key.store == StoreKind::Mailbox ? !IsValidAccountName(key.account) : !key.account.empty()) {
    return std::nullopt;
  }
  if (key.kind != ObjectKey::Kind::Store) {
    if (!GetIdField(b, pos, key.folderKey) || !IsValidFolderKey(key.folderKey)) return std::nullopt;
  }
  if (key.kind == ObjectKey::Kind::Message) {
    if (!GetIdField(b, pos, key.baseName)) return std::nullopt;
    if (key.baseName.empty() || key.baseName[0] == '.' || !HasNoSlashOrNul(key.baseName) ||
        key.baseName.find(':') != std::string::npos || key.folderKey.starts_with("@")) {
      return std::nullopt;
    }
  }
  if (pos != b.size()) return std::nullopt;
  return key;
}

}  // namespace vnex::mapi::maildir
