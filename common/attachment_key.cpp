#include "common/attachment_key.h"

#include <cstdio>

namespace vnex {

std::string AttachmentKey(const automation::Variant& recordKey) {
  if (recordKey.type() != automation::VT::Bytes) return "";
  const automation::Bytes& b = recordKey.AsBytes();
  std::string key;
  for (size_t i = 0; i + 1 < b.size(); ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%X", b[i]);
    key += hex;
  }
  return key;
}

}  // namespace vnex
