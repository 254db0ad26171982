#include "common/attachment_key.h"

namespace vnex {

std::string AttachmentKey(const automation::Variant& recordKey) {
  if (recordKey.type() != automation::VT::Bytes) return "";
  const automation::Bytes& b = recordKey.AsBytes();
  // Each byte but the last as upper-case hex without a leading zero ("%X"):
  // written digit by digit, since every attachment record carries one.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string key;
  if (b.size() > 1) key.reserve(2 * (b.size() - 1));
  for (size_t i = 0; i + 1 < b.size(); ++i) {
    if (b[i] >= 0x10) key += kHex[b[i] >> 4];
    key += kHex[b[i] & 0x0F];
  }
  return key;
}

}  // namespace vnex
