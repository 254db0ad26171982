// The hash that attachment keys are made of (see MimeAttachment::key), one
// text at a time or several side by side: FNV-1a's 64-bit step (xor the
// byte, multiply by 2^40 + 0x1b3) from the offset 1469598103934665603. That
// is not FNV's published offset (it lacks its last digit), but it is what
// every key so far was made with; another offset would change every key and
// lose the attachments of UIDs kept from earlier scans.
#pragma once

#include <cstdint>
#include <string_view>

namespace vnex::mapi::maildir {

uint64_t IdentityHash(std::string_view text);

// out[i] = IdentityHash(texts[i]) for i < count. Each byte of one text
// waits for the multiply of the byte before it; four texts hashed together
// keep the multiplier busy instead, so a batch takes about a quarter of the
// time of one text after another.
void IdentityHashes(const std::string_view* texts, size_t count, uint64_t* out);

}  // namespace vnex::mapi::maildir
