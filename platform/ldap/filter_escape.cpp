#include "platform/ldap/filter_escape.h"

#include <ldap.h>

#include <new>

namespace vnex::ldap {

std::string EscapeFilterValue(std::string_view value) {
  if (value.empty()) return {};
  berval in{};
  in.bv_val = const_cast<char*>(value.data());
  in.bv_len = value.size();
  berval out{};
  // Fails only when it cannot allocate.
  if (ldap_bv2escaped_filter_value(&in, &out) != 0) throw std::bad_alloc();
  std::string escaped(out.bv_val, out.bv_len);
  ber_memfree(out.bv_val);
  return escaped;
}

std::string EscapeFilterBytes(std::span<const uint8_t> bytes) {
  return EscapeFilterValue(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace vnex::ldap
