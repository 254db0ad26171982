// Where the allocation maps of a file sit and how a Unicode page is sealed:
// shared by the builder (new files) and the in-place update (files that grow).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "mapi/pst/disk/disk.h"
#include "mapi/pst/ndb/crc.h"

namespace vnex::pst::layout {

inline uint64_t AMapStart(uint64_t k) { return disk::kFirstAMap + k * disk::kAMapCoverage; }
// The interval (AMap page) that offset ib falls in; ib must be at or past the first AMap.
inline uint64_t IntervalOf(uint64_t ib) { return (ib - disk::kFirstAMap) / disk::kAMapCoverage; }

// The fixed pages of interval k: its AMap, a PMap every 8 intervals, and an
// FMap every 496 intervals after the first 128 (which the header covers).
inline bool HasPMap(uint64_t k) { return k % 8 == 0; }
inline bool HasFMap(uint64_t k) { return k >= 128 && (k - 128) % 496 == 0; }
// An FPMap (one bit per PMap) every 496 * 8 PMaps after the first 128 * 8,
// which the header covers: first past 2 GB. Its page is kept clear of data;
// neither the builder nor the update writes one, so neither makes a file
// reach that far.
inline constexpr uint64_t kFirstFPMapInterval = 128 * 8 * 8;
inline bool HasFPMap(uint64_t k) { return k >= kFirstFPMapInterval && (k - kFirstFPMapInterval) % (496 * 8 * 8) == 0; }
inline uint64_t ReservedEnd(uint64_t k) {
  if (HasFPMap(k)) return AMapStart(k) + disk::kPageSize * 4;
  return AMapStart(k) + disk::kPageSize * (1 + (HasPMap(k) ? 1 : 0) + (HasFMap(k) ? 1 : 0));
}

// body (at most 496 bytes, padded) with a Unicode page trailer.
inline std::string PageWithTrailer(std::string body, uint8_t ptype, uint64_t bid, uint64_t ib) {
  body.resize(disk::kPageSize, '\0');
  disk::PageTrailerUnicode t{};
  t.ptype = t.ptypeRepeat = ptype;
  t.wSig = (ptype == disk::kPageBbt || ptype == disk::kPageNbt) ? ComputeSig(ib, bid) : 0;
  t.dwCRC = ComputeCrc(body.data(), 496);
  t.bid = bid;
  std::memcpy(body.data() + 496, &t, sizeof t);
  return body;
}

// The AMap page of a new interval k: the map pages it holds are in use, the
// rest free. Its free bytes are returned in freeBytes.
inline std::string NewAMapBody(uint64_t k, uint64_t& freeBytes) {
  std::string amap(496, '\0');
  amap[0] = '\xFF';  // each map page maps itself
  if (HasPMap(k)) amap[1] = '\xFF';
  if (HasFMap(k)) amap[2] = '\xFF';
  freeBytes = disk::kAMapCoverage - 512 * (1 + (HasPMap(k) ? 1 : 0) + (HasFMap(k) ? 1 : 0));
  return amap;
}
inline std::string PMapPage(uint64_t ib) {
  return PageWithTrailer(std::string(496, '\xFF'), disk::kPagePMap, ib, ib);
}
inline std::string FMapPage(uint64_t ib) {
  return PageWithTrailer(std::string(496, '\0'), disk::kPageFMap, ib, ib);
}

}  // namespace vnex::pst::layout
