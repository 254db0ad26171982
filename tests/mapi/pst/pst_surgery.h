// Changes made on purpose to the bytes of a Unicode PST file, for tests that
// need a real file with one known fault or one structure in another form:
// B-tree entries found by reading the pages directly (not through our
// reader), blocks rewritten with valid trailers, checksums fixed or left
// broken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mapi/pst/disk/disk.h"
#include "mapi/pst/ndb/ids.h"

namespace vnex::pst::testing {

class PstSurgery {
 public:
  explicit PstSurgery(std::string bytes);

  std::string& bytes() { return mBytes; }
  uint8_t cryptMethod() const;

  // Where a leaf entry of a B-tree sits: its page and the entry's file offset.
  struct EntryRef {
    uint64_t pageIb = 0;
    size_t at = 0;
  };
  std::optional<EntryRef> FindBlockEntry(Bid bid) const;
  std::optional<EntryRef> FindNodeEntry(Nid nid) const;
  disk::BbtEntryUnicode BlockEntry(Bid bid) const;  // aborts the test when absent
  disk::NbtEntryUnicode NodeEntry(Nid nid) const;

  // The data of block bid, decoded.
  std::string BlockData(Bid bid) const;
  // Writes data as block bid: encoded as the file's data blocks are (internal
  // ids never), in the block's place when it fits, else appended at the end
  // of the file (the header's end moves with it); trailer, checksum, the
  // block's index entry and that page's checksum are made right.
  void ReplaceBlock(Bid bid, const std::string& data);
  // Adds a block with a new id (above every other, from the header's next
  // id): its data appended at the end of the file, its entry at the end of
  // the last leaf of the block B-tree, which must have room. Returns the id,
  // 0 after a test failure.
  Bid AddBlock(const std::string& data, bool internal);

  void FixPageCrc(uint64_t pageIb);
  void FixBlockCrc(Bid bid);
  void FixHeaderCrcs();

 private:
  std::optional<EntryRef> FindLeafEntry(bool nbt, uint64_t key) const;
  template <class Entry>
  Entry LoadEntry(const std::optional<EntryRef>& ref, const char* what, uint64_t id) const;
  // Room for a block of cb bytes at the end of the file; the header's end moves.
  uint64_t Append(size_t cb);
  void WriteBlock(uint64_t ib, Bid bid, const std::string& data);
  std::string mBytes;
};

}  // namespace vnex::pst::testing
