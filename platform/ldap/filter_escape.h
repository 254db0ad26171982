// Escaping of assertion values in LDAP search filters (RFC 4515, section 3).
//
// Every filter that holds text from outside goes through these, so that the
// text is matched literally and can never change the filter's structure.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vnex::ldap {

// `value` as an assertion value, escaped by libldap: "*", "(", ")", "\", NUL
// and every byte from 0x80 up become "\" and two hex digits, so the filter is
// plain ASCII whatever the value holds (valid UTF-8 or not); the server
// decodes the escapes back to the same bytes.
std::string EscapeFilterValue(std::string_view value);

// The same for a binary value such as an objectSid.
std::string EscapeFilterBytes(std::span<const uint8_t> bytes);

}  // namespace vnex::ldap
