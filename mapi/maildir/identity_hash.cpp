#include "mapi/maildir/identity_hash.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace vnex::mapi::maildir {

namespace {
constexpr uint64_t kBasis = 1469598103934665603ull;  // see the header
constexpr uint64_t kPrime = 1099511628211ull;

uint64_t Continue(uint64_t h, std::string_view text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) h = (h ^ static_cast<unsigned char>(text[i])) * kPrime;
  return h;
}
}  // namespace

uint64_t IdentityHash(std::string_view text) { return Continue(kBasis, text, 0); }

void IdentityHashes(const std::string_view* texts, size_t count, uint64_t* out) {
  // Texts of like length side by side, so that most bytes are hashed four at a time.
  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return texts[a].size() < texts[b].size(); });
  size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const std::string_view a = texts[order[k]], b = texts[order[k + 1]], c = texts[order[k + 2]], d = texts[order[k + 3]];
    const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
    const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
    const auto* pc = reinterpret_cast<const unsigned char*>(c.data());
    const auto* pd = reinterpret_cast<const unsigned char*>(d.data());
    uint64_t ha = kBasis, hb = kBasis, hc = kBasis, hd = kBasis;
    const size_t common = a.size();  // the shortest of the four
    for (size_t i = 0; i < common; ++i) {
      ha = (ha ^ pa[i]) * kPrime;
      hb = (hb ^ pb[i]) * kPrime;
      hc = (hc ^ pc[i]) * kPrime;
      hd = (hd ^ pd[i]) * kPrime;
    }
    out[order[k]] = ha;
    out[order[k + 1]] = Continue(hb, b, common);
    out[order[k + 2]] = Continue(hc, c, common);
    out[order[k + 3]] = Continue(hd, d, common);
  }
  for (; k < count; ++k) out[order[k]] = IdentityHash(texts[order[k]]);
}

}  // namespace vnex::mapi::maildir
