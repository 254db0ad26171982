#include "mapi/pst/ndb/crc.h"

#include <libdeflate.h>

namespace vnex::pst {

// libdeflate's crc32 (the CRC-32 of zlib, with carry-less multiplication:
// 15.7 against zlib's 5.5 GB/s on 2.5 KiB blocks) inverts before and after;
// the PST's CRC does neither, so the inversions are undone around it.
uint32_t ComputeCrc(const void* data, size_t n, uint32_t crc) { return ~libdeflate_crc32(~crc, data, n); }

}  // namespace vnex::pst
