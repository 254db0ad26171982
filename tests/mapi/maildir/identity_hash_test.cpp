// Attachment keys are hashes of identities: hashing several side by side
// must give each one's own hash, and every hash must stay what keys were
// made with (a changed key loses the attachment of a kept UID).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mapi/maildir/identity_hash.h"

namespace vnex::mapi::maildir {
namespace {

// The keys' hash, one byte at a time as keys were first made: FNV-1a's step
// from the offset 1469598103934665603.
uint64_t KeysHash(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

TEST(IdentityHash, IsTheHashKeysWereMadeWith) {
  EXPECT_EQ(IdentityHash(""), 1469598103934665603ull);
  EXPECT_EQ(IdentityHash("a"), 0x44bd8ad473cd9906ull);
  EXPECT_EQ(IdentityHash("foobar"), 0x88fad7c0a8ff07f2ull);
  const std::string identity("image/png\0a.png\0\0" "4\0" "120\0", 23);
  EXPECT_EQ(IdentityHash(identity), KeysHash(identity));
}

TEST(IdentityHash, SideBySideGivesEachTextsOwnHash) {
  std::mt19937 random(7);
  // Counts around the groups of four; lengths equal, close, far apart, empty.
  for (size_t count : {0u, 1u, 3u, 4u, 5u, 8u, 13u, 40u}) {
    SCOPED_TRACE(count);
    std::vector<std::string> texts;
    for (size_t i = 0; i < count; ++i) {
      size_t length = i % 5 == 0 ? 0 : i % 3 == 0 ? 8200 : random() % 9000;
      std::string t(length, '\0');
      for (auto& c : t) c = static_cast<char>(random());
      texts.push_back(std::move(t));
    }
    std::vector<std::string_view> views(texts.begin(), texts.end());
    std::vector<uint64_t> hashes(count, 0);
    IdentityHashes(views.data(), count, hashes.data());
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(hashes[i], KeysHash(texts[i])) << i;
  }
}

}  // namespace
}  // namespace vnex::mapi::maildir
