// The CRC of PST pages, blocks and headers: the CRC-32 polynomial with an
// initial value of 0 and no final inversion (zlib's crc32 with its two
// inversions undone).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vnex::pst {

// Returns the CRC of n bytes at p, continuing from crc.
uint32_t ComputeCrc(const void* p, size_t n, uint32_t crc = 0);

// The signature of a page or block: its id folded with its file offset.
inline uint16_t ComputeSig(uint64_t ib, uint64_t bid) {
  ib ^= bid;
  return static_cast<uint16_t>(static_cast<uint16_t>(ib >> 16) ^ static_cast<uint16_t>(ib));
}

}  // namespace vnex::pst
