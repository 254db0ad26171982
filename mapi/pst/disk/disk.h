// The on-disk structures of a PST file, as plain packed structs.
//
// Each structure exists in the two forms the format has: ANSI (32-bit block
// ids and offsets, files of Outlook 97-2002) and Unicode (64-bit, Outlook 2003
// and later). Sizes are checked at compile time; everything is little-endian
// and read with memcpy, never by casting a pointer into a buffer.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "the PST engine reads little-endian structures in place");

namespace vnex::pst::disk {

inline constexpr uint32_t kMagic = 0x4E444221;       // "!BDN"
inline constexpr uint16_t kMagicClientPst = 0x4D53;  // "SM"
inline constexpr uint16_t kMagicClientOst = 0x4F53;  // "SO"
inline constexpr uint16_t kVerAnsiMin = 14;
inline constexpr uint16_t kVerAnsiMax = 15;
inline constexpr uint16_t kVerUnicode = 23;
inline constexpr uint16_t kVerUnicode4k = 36;

inline constexpr uint8_t kCryptNone = 0;
inline constexpr uint8_t kCryptPermute = 1;
inline constexpr uint8_t kCryptCyclic = 2;

inline constexpr size_t kPageSize = 512;
inline constexpr size_t kBlockAlign = 64;
inline constexpr size_t kMaxBlockBytes = 8192;  // a block with its trailer

// Page types.
inline constexpr uint8_t kPageBbt = 0x80;
inline constexpr uint8_t kPageNbt = 0x81;
inline constexpr uint8_t kPageFMap = 0x82;
inline constexpr uint8_t kPagePMap = 0x83;
inline constexpr uint8_t kPageAMap = 0x84;

// Allocation map geometry.
inline constexpr uint64_t kFirstAMap = 0x4400;
inline constexpr uint64_t kAMapCoverage = 496 * 8 * 64;  // 253,952 bytes

#pragma pack(push, 1)

struct RootUnicode {
  uint32_t dwReserved;
  uint64_t ibFileEof;
  uint64_t ibAMapLast;
  uint64_t cbAMapFree;
  uint64_t cbPMapFree;
  uint64_t nbtBid, nbtIb;
  uint64_t bbtBid, bbtIb;
  uint8_t fAMapValid;
  uint8_t bReserved;
  uint16_t wReserved;
};
static_assert(sizeof(RootUnicode) == 72);

struct RootAnsi {
  uint32_t dwReserved;
  uint32_t ibFileEof;
  uint32_t ibAMapLast;
  uint32_t cbAMapFree;
  uint32_t cbPMapFree;
  uint32_t nbtBid, nbtIb;
  uint32_t bbtBid, bbtIb;
  uint8_t fAMapValid;
  uint8_t bReserved;
  uint16_t wReserved;
};
static_assert(sizeof(RootAnsi) == 40);

struct HeaderUnicode {
  uint32_t dwMagic;
  uint32_t dwCRCPartial;
  uint16_t wMagicClient;
  uint16_t wVer;
  uint16_t wVerClient;
  uint8_t bPlatformCreate;
  uint8_t bPlatformAccess;
  uint32_t dwReserved1;
  uint32_t dwReserved2;
  uint64_t bidUnused;
  uint64_t bidNextP;
  uint32_t dwUnique;
  uint32_t rgnid[32];
  uint64_t qwUnused;
  RootUnicode root;
  uint32_t dwAlign;
  uint8_t rgbFM[128];
  uint8_t rgbFP[128];
  uint8_t bSentinel;
  uint8_t bCryptMethod;
  uint16_t rgbReserved;
  uint64_t bidNextB;
  uint32_t dwCRCFull;
  uint8_t rgbReserved2[3];
  uint8_t bReserved;
  uint8_t rgbReserved3[32];
};
static_assert(sizeof(HeaderUnicode) == 564);
static_assert(offsetof(HeaderUnicode, root) == 180);
static_assert(offsetof(HeaderUnicode, bCryptMethod) == 513);
static_assert(offsetof(HeaderUnicode, dwCRCFull) == 524);

struct HeaderAnsi {
  uint32_t dwMagic;
  uint32_t dwCRCPartial;
  uint16_t wMagicClient;
  uint16_t wVer;
  uint16_t wVerClient;
  uint8_t bPlatformCreate;
  uint8_t bPlatformAccess;
  uint32_t dwReserved1;
  uint32_t dwReserved2;
  uint32_t bidNextB;
  uint32_t bidNextP;
  uint32_t dwUnique;
  uint32_t rgnid[32];
  RootAnsi root;
  uint8_t rgbFM[128];
  uint8_t rgbFP[128];
  uint8_t bSentinel;
  uint8_t bCryptMethod;
  uint16_t rgbReserved;
  uint64_t ullReserved;
  uint32_t dwReserved;
  uint8_t rgbReserved2[3];
  uint8_t bReserved;
  uint8_t rgbReserved3[32];
};
static_assert(sizeof(HeaderAnsi) == 512);
static_assert(offsetof(HeaderAnsi, root) == 164);
static_assert(offsetof(HeaderAnsi, bCryptMethod) == 461);

// The partial CRC covers 471 bytes from wMagicClient; the full one 516.
inline constexpr size_t kHeaderCrcStart = 8;
inline constexpr size_t kHeaderCrcPartialBytes = 471;
inline constexpr size_t kHeaderCrcFullBytes = 516;

struct PageTrailerUnicode {
  uint8_t ptype;
  uint8_t ptypeRepeat;
  uint16_t wSig;
  uint32_t dwCRC;
  uint64_t bid;
};
static_assert(sizeof(PageTrailerUnicode) == 16);

struct PageTrailerAnsi {
  uint8_t ptype;
  uint8_t ptypeRepeat;
  uint16_t wSig;
  uint32_t bid;
  uint32_t dwCRC;
};
static_assert(sizeof(PageTrailerAnsi) == 12);

// The four bytes after a B-tree page's entries.
struct BtPageCounts {
  uint8_t cEnt;
  uint8_t cEntMax;
  uint8_t cbEnt;
  uint8_t cLevel;
};
inline constexpr size_t kBtEntriesUnicode = 488;  // then counts, 4 padding, trailer
inline constexpr size_t kBtEntriesAnsi = 496;     // then counts, trailer

struct BtEntryUnicode {  // intermediate B-tree entry
  uint64_t btkey;
  uint64_t bid;
  uint64_t ib;
};
static_assert(sizeof(BtEntryUnicode) == 24);

struct BtEntryAnsi {
  uint32_t btkey;
  uint32_t bid;
  uint32_t ib;
};
static_assert(sizeof(BtEntryAnsi) == 12);

struct NbtEntryUnicode {
  uint64_t nid;  // only the low 32 bits carry the node id
  uint64_t bidData;
  uint64_t bidSub;
  uint32_t nidParent;
  uint32_t dwPadding;
};
static_assert(sizeof(NbtEntryUnicode) == 32);

struct NbtEntryAnsi {
  uint32_t nid;
  uint32_t bidData;
  uint32_t bidSub;
  uint32_t nidParent;
};
static_assert(sizeof(NbtEntryAnsi) == 16);

struct BbtEntryUnicode {
  uint64_t bid;
  uint64_t ib;
  uint16_t cb;
  uint16_t cRef;
  uint32_t dwPadding;
};
static_assert(sizeof(BbtEntryUnicode) == 24);

struct BbtEntryAnsi {
  uint32_t bid;
  uint32_t ib;
  uint16_t cb;
  uint16_t cRef;
};
static_assert(sizeof(BbtEntryAnsi) == 12);

struct BlockTrailerUnicode {
  uint16_t cb;
  uint16_t wSig;
  uint32_t dwCRC;
  uint64_t bid;
};
static_assert(sizeof(BlockTrailerUnicode) == 16);

struct BlockTrailerAnsi {
  uint16_t cb;
  uint16_t wSig;
  uint32_t bid;
  uint32_t dwCRC;
};
static_assert(sizeof(BlockTrailerAnsi) == 12);

// XBLOCK / XXBLOCK (btype 1) and SLBLOCK / SIBLOCK (btype 2) share this head.
struct InternalBlockHeader {
  uint8_t btype;
  uint8_t cLevel;
  uint16_t cEnt;
  uint32_t lcbTotal;  // XBLOCK/XXBLOCK: bytes of the stream; sub-node blocks: padding
};
static_assert(sizeof(InternalBlockHeader) == 8);
inline constexpr uint8_t kBlockTypeData = 1;
inline constexpr uint8_t kBlockTypeSub = 2;

struct SlEntryUnicode {
  uint64_t nid;
  uint64_t bidData;
  uint64_t bidSub;
};
static_assert(sizeof(SlEntryUnicode) == 24);

struct SlEntryAnsi {
  uint32_t nid;
  uint32_t bidData;
  uint32_t bidSub;
};
static_assert(sizeof(SlEntryAnsi) == 12);

struct SiEntryUnicode {
  uint64_t nid;
  uint64_t bid;
};
static_assert(sizeof(SiEntryUnicode) == 16);

struct SiEntryAnsi {
  uint32_t nid;
  uint32_t bid;
};
static_assert(sizeof(SiEntryAnsi) == 8);

// Heap-on-node.
struct HnHeader {
  uint16_t ibHnpm;
  uint8_t bSig;  // 0xEC
  uint8_t bClientSig;
  uint32_t hidUserRoot;
  uint32_t rgbFillLevel;
};
static_assert(sizeof(HnHeader) == 12);
inline constexpr uint8_t kHeapSig = 0xEC;
inline constexpr uint8_t kClientTc = 0x7C;
inline constexpr uint8_t kClientBth = 0xB5;
inline constexpr uint8_t kClientPc = 0xBC;
inline constexpr size_t kHnBitmapHeaderBytes = 66;  // ibHnpm + 64 fill levels
inline constexpr size_t kHnPageHeaderBytes = 2;

struct HnPageMapHead {
  uint16_t cAlloc;
  uint16_t cFree;
};
static_assert(sizeof(HnPageMapHead) == 4);

struct BthHeader {
  uint8_t bType;  // 0xB5
  uint8_t cbKey;
  uint8_t cbEnt;
  uint8_t bIdxLevels;
  uint32_t hidRoot;
};
static_assert(sizeof(BthHeader) == 8);

struct PcEntry {  // a property context record: key wPropId, then this
  uint16_t wPropType;
  uint32_t dwValueHnid;
};
static_assert(sizeof(PcEntry) == 6);

struct TcInfoHead {
  uint8_t bType;  // 0x7C
  uint8_t cCols;
  uint16_t rgib[4];  // end of 4-, 2-, 1-byte columns and of the existence bitmap
  uint32_t hidRowIndex;
  uint32_t hnidRows;
  uint32_t hidIndex;
};
static_assert(sizeof(TcInfoHead) == 22);

struct TcColDesc {
  uint32_t tag;
  uint16_t ibData;
  uint8_t cbData;
  uint8_t iBit;
};
static_assert(sizeof(TcColDesc) == 8);

// The wider table form Outlook 2003 writes for some tables (heap client
// 0xAC, "bTypeReserved5"): up to 65535 columns, their descriptions kept
// apart from the header (a heap allocation or a sub-node). Layout as libpff's
// format documentation gives it.
inline constexpr uint8_t kClientTcWide = 0xAC;

struct TcWideInfoHead {
  uint8_t bType;  // 0xAC
  uint8_t bPadding;
  uint16_t rgib[4];  // as in TcInfoHead
  uint32_t hidRowIndex;
  uint32_t hnidRows;
  uint32_t hidIndex;
  uint16_t cCols;
  uint32_t hnidColDesc;  // where the column descriptions are
  uint8_t rgbReserved[12];
};
static_assert(sizeof(TcWideInfoHead) == 40);

struct TcWideColDesc {
  uint16_t wPropType;
  uint16_t wPropId;
  uint16_t ibData;
  uint16_t cbData;
  uint16_t iBit;
  uint16_t wPadding;
  uint32_t nidValues;  // non-zero: the cells index a separate value table
};
static_assert(sizeof(TcWideColDesc) == 16);

struct NameIdEntry {
  uint32_t dwPropertyID;  // a numeric id, or an offset into the string stream
  uint16_t wGuidAndKind;  // bit 0: string name; bits 1-15: guid index
  uint16_t wPropIdx;      // property id minus 0x8000
};
static_assert(sizeof(NameIdEntry) == 8);

struct EntryIdHead {  // PR_*_ENTRYID of a PST object
  uint32_t rgbFlags;
  uint8_t uid[16];
  uint32_t nid;
};
static_assert(sizeof(EntryIdHead) == 24);

#pragma pack(pop)

// Reads a T from p without alignment requirements.
template <class T>
inline T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// The structures of one form of the file under common names, so that code
// over them is written once as a template and the form is chosen once per
// call instead of once per field: Format<true> is Unicode, Format<false> ANSI.
template <bool kUnicode>
struct Format;

template <>
struct Format<true> {
  static constexpr bool kIsUnicode = true;
  using Id = uint64_t;  // block ids, offsets and sub-node ids as stored
  using Header = HeaderUnicode;
  using PageTrailer = PageTrailerUnicode;
  using BtEntry = BtEntryUnicode;
  using NbtEntry = NbtEntryUnicode;
  using BbtEntry = BbtEntryUnicode;
  using BlockTrailer = BlockTrailerUnicode;
  using SlEntry = SlEntryUnicode;
  using SiEntry = SiEntryUnicode;
  static constexpr size_t kBtEntries = kBtEntriesUnicode;
  static constexpr size_t kPageCrcBytes = 496;  // what a page's checksum covers: all before its trailer
  static constexpr size_t kSubnodeHead = 8;     // a sub-node block's head, padding included
  static constexpr size_t kMaxBlockData = 8176;
};

template <>
struct Format<false> {
  static constexpr bool kIsUnicode = false;
  using Id = uint32_t;
  using Header = HeaderAnsi;
  using PageTrailer = PageTrailerAnsi;
  using BtEntry = BtEntryAnsi;
  using NbtEntry = NbtEntryAnsi;
  using BbtEntry = BbtEntryAnsi;
  using BlockTrailer = BlockTrailerAnsi;
  using SlEntry = SlEntryAnsi;
  using SiEntry = SiEntryAnsi;
  static constexpr size_t kBtEntries = kBtEntriesAnsi;
  static constexpr size_t kPageCrcBytes = 500;
  static constexpr size_t kSubnodeHead = 4;  // no padding after cEnt
  static constexpr size_t kMaxBlockData = 8180;
};

// Calls fn with the Format of the file's form (fn(Format<true>{}) or
// fn(Format<false>{})); both calls must give the same type.
template <class Fn>
inline decltype(auto) WithFormat(bool unicode, Fn&& fn) {
  if (unicode) return fn(Format<true>{});
  return fn(Format<false>{});
}

}  // namespace vnex::pst::disk
