// The large PST of the benchmarks: folders, messages with bodies, recipients
// and security descriptors, attachments by value spread evenly over the
// messages, the whole about `bytes` large. Deterministic for given sizes.
#pragma once

#include <cstdint>
#include <string>

namespace vnex::pst {

struct LargePst {
  uint64_t messages = 10000;
  uint64_t attachments = 3000;
  uint64_t folders = 50;
  uint64_t bytes = 100ull << 20;
};

// Writes it at path; 0 on success, else 1 with the reason on stderr.
int BuildLargePst(const LargePst& p, const std::string& path);

}  // namespace vnex::pst
