#include "mapi/pst/update/message_update.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "mapi/pst/builder/ltp_writer.h"
#include "mapi/pst/disk/disk.h"
#include "mapi/pst/ltp/bth.h"
#include "mapi/pst/ltp/row_tags.h"
#include "platform/base/property_tags.h"
#include "mapi/pst/ndb/data_tree.h"
#include "platform/base/base_name.h"

namespace vnex::pst {
namespace {

constexpr size_t kMaxHeapItem = 3580;

template <class T>
std::string Raw(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

uint64_t NowFiletime() {
  using namespace std::chrono;
  auto since1970 = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  return static_cast<uint64_t>(since1970) * 10 + 116444736000000000ull;
}

std::string RandomKey() {
  std::string key(16, '\0');
  std::random_device rd;
  for (size_t i = 0; i < 16; i += 4) {
    uint32_t v = rd();
    std::memcpy(key.data() + i, &v, 4);
  }
  return key;
}

bool SameTag(uint32_t a, uint32_t b) { return tags::PropId(a) == tags::PropId(b) && TypeMatches(tags::PropType(a), tags::PropType(b)); }

// A table read whole: its columns (without the row id and version) and rows.
struct RawTable {
  std::vector<uint32_t> columns;
  std::vector<std::pair<uint32_t, std::vector<std::optional<std::string>>>> rows;
};

Result<RawTable> ReadTable(Ndb& ndb, Bid bidData, Bid bidSub) {
  auto tc = TableContext::Open(ndb, bidData, bidSub);
  if (!tc) return tc.error();
  RawTable t;
  std::vector<const TableContext::Column*> cols;
  for (const auto& c : tc->columns()) {
    if (tags::PropId(c.tag) == tags::PropId(kLtpRowId) || tags::PropId(c.tag) == tags::PropId(kLtpRowVer)) continue;
    t.columns.push_back(c.tag);
    cols.push_back(&c);
  }
  for (uint64_t i = 0; i < tc->rowCount(); ++i) {
    auto row = tc->ReadRow(i);
    if (!row) return row.error();
    std::vector<std::optional<std::string>> values;
    for (auto* c : cols) {
      auto v = tc->RawCell(*row, *c);
      if (!v) return v.error();
      values.push_back(std::move(*v));
    }
    t.rows.emplace_back(row->id, std::move(values));
  }
  return t;
}

TableRows ToRows(const RawTable& t, std::vector<std::vector<bool>>& absentOut) {
  TableRows out{t.columns, {}};
  for (const auto& [id, values] : t.rows) {
    std::vector<std::string> v;
    std::vector<bool> absent;
    for (const auto& x : values) {
      v.push_back(x.value_or(std::string()));
      absent.push_back(!x);
    }
    out.rows.emplace_back(id, std::move(v));
    absentOut.push_back(std::move(absent));
  }
  return out;
}

// A new tree for the one at top with `bytes` at offset `at` of data block
// `leaf`. The blocks it does not change are used by both trees: the caller
// releases the old one.
Result<Bid> PatchTree(NdbTransaction& tx, Bid top, size_t leaf, size_t at, std::string_view bytes) {
  Ndb& ndb = tx.ndb();
  auto b = ndb.ReadBlock(top);
  if (!b) return b.error();
  BlockData keep = *b;
  std::string d = *keep;
  if (!IsInternalBid(top)) {
    if (leaf != 0 || at + bytes.size() > d.size()) return MakeError("PST: a table row lies outside its block");
    std::memcpy(d.data() + at, bytes.data(), bytes.size());
    return tx.WriteBlock(d, false);
  }
  if (d.size() < 8) return MakeError(fmt::format("PST: data tree block {:#x} is too short", top));
  const size_t w = ndb.unicode() ? 8 : 4;  // the width of an id
  auto idAt = [&](size_t i) -> Bid {
    return w == 8 ? disk::Load<uint64_t>(d.data() + 8 + i * w) : disk::Load<uint32_t>(d.data() + 8 + i * w);
  };
  auto h = disk::Load<disk::InternalBlockHeader>(d.data());
  if (h.btype != disk::kBlockTypeData || (h.cLevel != 1 && h.cLevel != 2) || 8 + size_t{h.cEnt} * w > d.size())
    return MakeError(fmt::format("PST: block {:#x} is not a data tree block", top));
  size_t pick = SIZE_MAX, inner = 0;
  if (h.cLevel == 1) {
    pick = leaf;
  } else {
    size_t before = 0;
    for (size_t i = 0; i < h.cEnt && pick == SIZE_MAX; ++i) {
      auto x = ndb.ReadBlock(idAt(i));
      if (!x) return x.error();
      if ((*x)->size() < 8) return MakeError("PST: an XBLOCK is too short");
      size_t n = disk::Load<disk::InternalBlockHeader>((*x)->data()).cEnt;
      if (leaf < before + n) pick = i, inner = leaf - before;
      before += n;
    }
  }
  if (pick >= h.cEnt) return MakeError("PST: a table row lies past its data tree");
  auto fresh = PatchTree(tx, idAt(pick), h.cLevel == 1 ? 0 : inner, at, bytes);
  if (!fresh) return fresh.error();
  for (size_t i = 0; i < h.cEnt; ++i)
    if (i != pick) {
      if (auto r = tx.AddRef(idAt(i)); !r) return r.error();
    }
  std::memcpy(d.data() + 8 + pick * w, &*fresh, w);  // little-endian: the low bytes
  return tx.WriteBlock(d, true);
}

// Where heap item hid starts in its (decoded) heap block.
Result<size_t> HeapItemOffset(const std::string& block, uint32_t hid) {
  size_t index = (hid >> 5) & 0x7FF;
  if (block.size() < 2 || index == 0) return MakeError("PST: a heap id is out of range");
  size_t map = disk::Load<uint16_t>(block.data());
  if (map + 4 > block.size()) return MakeError("PST: a heap block has its map outside the block");
  size_t count = disk::Load<uint16_t>(block.data() + map);
  if (index > count || map + 4 + (index + 1) * 2 > block.size()) return MakeError("PST: a heap id is not allocated");
  return size_t{disk::Load<uint16_t>(block.data() + map + 4 + (index - 1) * 2)};
}

// Sets fixed cells of message nid's row in its folder's contents table.
Result<void> PatchContentsRow(NdbTransaction& tx, Nid tableNid, Nid nid,
                              const std::vector<std::pair<uint32_t, std::string>>& cells) {
  Ndb& ndb = tx.ndb();
  auto node = ndb.FindNode(tableNid);
  if (!node) return node.error();
  if (!*node) return Ok();  // no table lists it
  auto tc = TableContext::Open(ndb, (*node)->bidData, (*node)->bidSub);
  if (!tc) return tc.error();
  std::optional<uint64_t> index;
  std::string row;
  // The row index says where the row is; a row index that does not agree
  // with the rows (a damaged one) leaves the rows to be searched.
  auto hint = tc->FindRow(nid);
  if (hint && *hint && **hint < tc->rowCount()) {
    auto r = tc->ReadRow(**hint);
    if (r && r->id == nid) index = **hint, row = r->cells;
  }
  for (uint64_t i = 0; i < tc->rowCount() && !index; ++i) {
    auto r = tc->ReadRow(i);
    if (!r) return r.error();
    if (r->id == nid) index = i, row = r->cells;
  }
  if (!index) return Ok();  // not listed: nothing to keep in step
  for (const auto& [tag, bytes] : cells) {
    const TableContext::Column* c = tc->FindColumn(tag);
    if (!c || c->cb != bytes.size()) continue;
    std::memcpy(row.data() + c->ib, bytes.data(), bytes.size());
    row[tc->bitmapOffset() + c->bit / 8] = static_cast<char>(row[tc->bitmapOffset() + c->bit / 8] | (0x80 >> (c->bit % 8)));
  }
  NodeEntry n = **node;
  uint32_t hnid = tc->rowsHnid();
  if (IsHid(hnid)) {
    auto heap = DataTree::Open(ndb, n.bidData);
    if (!heap) return heap.error();
    auto block = heap->Block(hnid >> 16);
    if (!block) return block.error();
    auto start = HeapItemOffset(**block, hnid);
    if (!start) return start.error();
    auto fresh = PatchTree(tx, n.bidData, hnid >> 16, *start + *index * tc->rowSize(), row);
    if (!fresh) return fresh.error();
    if (auto r = tx.Release(n.bidData); !r) return r;
    n.bidData = *fresh;
  } else {
    std::vector<SubnodeEntry> subs;
    if (auto r = tc->subnodes().ForEach([&](const SubnodeEntry& e) { subs.push_back(e); return true; }); !r) return r;
    bool found = false;
    for (auto& e : subs) {
      if (e.nid != hnid) {
        if (auto r = tx.AddRef(e.bidData); !r) return r;
        if (auto r = tx.AddRef(e.bidSub); !r) return r;
        continue;
      }
      found = true;
      size_t per = tc->rowsPerBlock();
      auto fresh = PatchTree(tx, e.bidData, static_cast<size_t>(*index / per), static_cast<size_t>(*index % per) * tc->rowSize(), row);
      if (!fresh) return fresh.error();
      e.bidData = *fresh;
      if (auto r = tx.AddRef(e.bidSub); !r) return r;
    }
    if (!found) return MakeError("PST: the rows of a contents table are missing");
    auto sub = tx.WriteSubnodes(subs);
    if (!sub) return sub.error();
    if (auto r = tx.Release(n.bidSub); !r) return r;
    n.bidSub = *sub;
  }
  tx.SetNode(n);
  return Ok();
}

uint64_t StoredSize(const std::vector<PropBytes>& props) {
  uint64_t n = 0;
  for (const auto& p : props) n += p.bytes.size();
  return n;
}

// One message's update inside one transaction, in the order UpdateMessage
// runs the steps. Each step fails with the first error it meets; the
// transaction is then dropped and the file is unchanged.
class MessageUpdate {
 public:
  MessageUpdate(Ndb& ndb, NdbTransaction& tx, Nid nid, const MessageChanges& changes)
      : mNdb(ndb), mTx(tx), mNid(nid), mChanges(changes), mAnsi(!ndb.unicode()),
        mStringType(mAnsi ? tags::PT_STRING8 : tags::PT_UNICODE) {}

  // The message's node, its properties and its sub-nodes; every sub-node kept
  // is used by the new sub-node list as well as the old.
  Result<void> Open() {
    if (NidTypeOf(mNid) != kNidTypeNormalMessage && NidTypeOf(mNid) != kNidTypeAssocMessage)
      return MakeError(fmt::format("PST: {:#x} is not a message", mNid));
    auto node = mNdb.GetNode(mNid);
    if (!node) return node.error();
    mNode = *node;
    auto pc = PropertyContext::Open(mNdb, mNode.bidData, mNode.bidSub);
    if (!pc) return pc.error();
    mPc = std::move(*pc);
    if (auto r = mPc.subnodes().ForEach([&](const SubnodeEntry& e) { mSubs.push_back(e); return true; }); !r)
      return r.error();
    for (const auto& e : mSubs) {
      if (auto r = mTx.AddRef(e.bidData); !r) return r.error();
      if (auto r = mTx.AddRef(e.bidSub); !r) return r.error();
    }
    for (const auto& e : mSubs) {
      mNextLocal = std::max(mNextLocal, NidIndexOf(e.nid) + 1);
      if (NidTypeOf(e.nid) == kNidTypeAttachment) mNextAttachment = std::max(mNextAttachment, NidIndexOf(e.nid) + 1);
    }
    return Ok();
  }

  // The attachment table: the message's own, else (when references are to
  // be added) the columns of the file's template table.
  Result<void> ReadAttachmentTable() {
    if (auto it = FindSub(kNidAttachmentTable); it != mSubs.end()) {
      auto t = ReadTable(mNdb, it->bidData, it->bidSub);
      if (!t) return t.error();
      mTable = std::move(*t);
      mHadTable = true;
    } else if (!mChanges.addReferences.empty()) {
      auto tmpl = mNdb.FindNode(kNidAttachmentTable);
      if (!tmpl) return tmpl.error();
      if (*tmpl) {
        auto t = ReadTable(mNdb, (*tmpl)->bidData, (*tmpl)->bidSub);
        if (!t) return t.error();
        mTable.columns = t->columns;
      }
      if (mTable.columns.empty())
        mTable.columns = {tags::PR_ATTACH_SIZE, StringTag(tags::PR_ATTACH_FILENAME), tags::PR_ATTACH_METHOD,
                          tags::PR_RENDERING_POSITION};
    }
    return Ok();
  }

  // A deleted attachment takes its row, its sub-node and its PR_ATTACH_SIZE
  // away from the message.
  Result<void> DeleteAttachments() {
    for (Nid a : mChanges.deleteAttachments) {
      auto row = std::find_if(mTable.rows.begin(), mTable.rows.end(), [&](auto& r) { return r.first == a; });
      if (row == mTable.rows.end())
        return MakeError(fmt::format("PST: message {:#x} has no attachment {:#x}", mNid, a));
      if (auto c = Column(tags::PR_ATTACH_SIZE); c && row->second[*c] && row->second[*c]->size() >= 4)
        mSizeDelta -= disk::Load<uint32_t>(row->second[*c]->data());
      mTable.rows.erase(row);
      if (auto r = DropSub(a); !r) return r.error();
    }
    return Ok();
  }

  // One attachment by reference per path, with a row in the table; their ids
  // go to `added`.
  Result<void> AddReferences(std::vector<Nid>& added) {
    for (const auto& path : mChanges.addReferences) {
      // A new id, never one a deleted attachment had: a scan's identifiers of
      // attachments must not come to name another one.
      Nid anid = 0;
      do anid = MakeNid(kNidTypeAttachment, mTx.TakeNidIndex(kNidTypeAttachment, mNextAttachment));
      while (FindSub(anid) != mSubs.end());
      std::string name = BaseName(path);
      std::vector<PropBytes> props = {
          {tags::PR_ATTACH_METHOD, Raw(tags::ATTACH_BY_REFERENCE)},
          {StringTag(tags::PR_ATTACH_PATHNAME), Text(path)},
          {StringTag(tags::PR_ATTACH_LONG_PATHNAME), Text(path)},
          {StringTag(tags::PR_ATTACH_FILENAME), Text(name)},
          {StringTag(tags::PR_ATTACH_LONG_FILENAME), Text(name)},
          {StringTag(tags::PR_DISPLAY_NAME), Text(name)},
          {tags::PR_RENDERING_POSITION, Raw(uint32_t{0xFFFFFFFF})},
          {tags::PR_RECORD_KEY, RandomKey()},
          {tags::PR_CREATION_TIME, Raw(mNow)},
          {tags::PR_LAST_MODIFICATION_TIME, Raw(mNow)},
          {tags::PR_OBJECT_TYPE, Raw(tags::MAPI_ATTACH)},
          {tags::PR_ATTACH_NUM, Raw(static_cast<uint32_t>(mTable.rows.size()))},
      };
      // PR_ATTACH_SIZE: the stored bytes of the attachment's properties, itself included.
      auto attachSize = static_cast<uint32_t>(StoredSize(props) + 4);
      props.push_back({tags::PR_ATTACH_SIZE, Raw(attachSize)});
      NodeBuilder an(mTx, disk::kClientPc);
      auto e = WritePropertyContext(an, anid, props);
      if (!e) return e.error();
      mSubs.push_back(*e);
      std::vector<std::optional<std::string>> values(mTable.columns.size());
      for (const auto& p : props)
        if (auto c = Column(p.tag)) values[*c] = p.bytes;
      mTable.rows.emplace_back(anid, std::move(values));
      mSizeDelta += attachSize;
      added.push_back(anid);
    }
    return Ok();
  }

  // The table written anew when it changed; none when no row is left.
  Result<void> WriteAttachmentTable() {
    if (mHadTable || !mTable.rows.empty()) {
      if (auto r = DropSub(kNidAttachmentTable); !r) return r.error();
      if (!mTable.rows.empty()) {
        std::vector<std::vector<bool>> absent;
        TableRows rows = ToRows(mTable, absent);
        auto t = WriteTableContext(mTx, kNidAttachmentTable, rows, &absent);
        if (!t) return t.error();
        mSubs.push_back(*t);
      }
    }
    mHasAttachments = !mTable.rows.empty();
    return Ok();
  }

  // The message's own properties, written anew: heap values copied, values
  // in sub-nodes kept where they are; the new text, flags, size and
  // modification time.
  Result<void> WriteMessage() {
    NodeBuilder mn(mTx, disk::kClientPc);
    mn.ReserveSubnodeIndex(mNextLocal);
    uint32_t bthHeader = mn.AddItem(std::string(sizeof(disk::BthHeader), '\0'));
    std::map<uint16_t, disk::PcEntry> records;
    std::optional<uint32_t> oldSize;
    for (const auto& e : mPc.entries()) {
      if (e.id == tags::PropId(tags::PR_MESSAGE_FLAGS)) mFlags = e.value;
      if (e.id == tags::PropId(tags::PR_MESSAGE_SIZE)) oldSize = e.value;
      if (e.id == tags::PropId(tags::PR_BODY) && mChanges.body) {
        auto old = mPc.ValueSize(e);
        if (!old) return old.error();
        mSizeDelta -= static_cast<int64_t>(*old);
        if (!IsHid(e.value)) {
          if (auto r = DropSub(e.value); !r) return r.error();
        }
        continue;
      }
      size_t fixed = FixedSize(e.type);
      uint32_t value = e.value;
      if (!(fixed != 0 && fixed <= 4) && IsHid(e.value) && e.value != 0) {
        auto bytes = mPc.RawValue(e, kMaxHeapItem);
        if (!bytes) return bytes.error();
        value = mn.AddItem(std::move(*bytes));
      }
      records[e.id] = disk::PcEntry{e.type, value};
    }
    auto setFixed = [&](uint32_t tag, uint32_t v) { records[tags::PropId(tag)] = disk::PcEntry{tags::PropType(tag), v}; };
    if (mChanges.body) {
      std::string stored = Text(*mChanges.body);
      mSizeDelta += static_cast<int64_t>(stored.size());
      uint32_t hnid = 0;
      if (stored.size() <= kMaxHeapItem) {
        hnid = mn.AddItem(stored);
      } else {
        auto bid = mTx.WriteStream(stored);
        if (!bid) return bid.error();
        hnid = mn.NewSubnodeNid(kNidTypeLtp);
        mSubs.push_back({hnid, *bid, 0});
      }
      records[tags::PropId(tags::PR_BODY)] = disk::PcEntry{mStringType, hnid};
    }
    mFlags = mHasAttachments ? (mFlags | tags::MSGFLAG_HASATTACH) : (mFlags & ~tags::MSGFLAG_HASATTACH);
    setFixed(tags::PR_MESSAGE_FLAGS, mFlags);
    if (records.count(tags::PropId(tags::PR_HASATTACH))) setFixed(tags::PR_HASATTACH, mHasAttachments ? 1 : 0);
    mSize = static_cast<uint32_t>(
        std::clamp<int64_t>(static_cast<int64_t>(oldSize.value_or(0)) + mSizeDelta, 0, INT32_MAX));
    setFixed(tags::PR_MESSAGE_SIZE, mSize);
    records[tags::PropId(tags::PR_LAST_MODIFICATION_TIME)] = disk::PcEntry{tags::PT_SYSTIME, mn.AddItem(Raw(mNow))};
    std::vector<std::pair<uint64_t, std::string>> bth;
    for (const auto& [id, e] : records) bth.emplace_back(id, Raw(e));
    WriteBth(mn, 2, 6, std::move(bth), bthHeader);
    for (const auto& e : mSubs) mn.AddSubnode(e);
    auto written = mn.Finish(mNid, bthHeader);
    if (!written) return written.error();
    if (auto r = mTx.Release(mNode.bidData); !r) return r.error();
    if (auto r = mTx.Release(mNode.bidSub); !r) return r.error();
    mTx.SetNode({mNid, written->bidData, written->bidSub, mNode.nidParent});
    return Ok();
  }

  // The folder's row of the message.
  Result<void> PatchFolderRow() {
    std::vector<std::pair<uint32_t, std::string>> cells = {
        {tags::PR_MESSAGE_FLAGS, Raw(mFlags)},
        {tags::PR_MESSAGE_SIZE, Raw(mSize)},
        {tags::PR_LAST_MODIFICATION_TIME, Raw(mNow)},
        {tags::PR_HASATTACH, std::string(1, mHasAttachments ? '\1' : '\0')}};
    return PatchContentsRow(mTx, ContentsTable(), mNid, cells);
  }

  // The new state must show the message with every property, the attachment
  // table with as many rows, each with its sub-node, and the folder's row.
  Result<void> Check(Ndb& next) const {
    auto fail = [&](const Error& e) {
      return MakeError(fmt::format("PST: message {:#x} would not read: {}", mNid,
                                   e.description.rfind("PST: ", 0) == 0 ? e.description.substr(5) : e.description));
    };
    const size_t wantRows = mTable.rows.size();
    auto n = next.GetNode(mNid);
    if (!n) return fail(n.error());
    auto read = PropertyContext::Open(next, n->bidData, n->bidSub);
    if (!read) return fail(read.error());
    for (const auto& e : read->entries())
      if (auto v = read->ValueSize(e); !v) return fail(v.error());
    auto at = read->subnodes().Find(kNidAttachmentTable);
    if (!at) return fail(at.error());
    if (!*at && wantRows > 0) return fail(Error{0, "its attachment table is missing", {}});
    if (*at) {
      auto t = ReadTable(next, (*at)->bidData, (*at)->bidSub);
      if (!t) return fail(t.error());
      if (t->rows.size() != wantRows) return fail(Error{0, "its attachment table has other rows", {}});
      for (const auto& row : t->rows) {
        auto sub = read->subnodes().Find(row.first);
        if (!sub) return fail(sub.error());
        if (!*sub) return fail(Error{0, fmt::format("attachment {:#x} has no sub-node", row.first), {}});
      }
    }
    auto listing = next.FindNode(ContentsTable());
    if (!listing) return fail(listing.error());
    if (*listing) {
      auto tc = TableContext::Open(next, (*listing)->bidData, (*listing)->bidSub);
      if (!tc) return fail(tc.error());
      auto hint = tc->FindRow(mNid);
      if (!hint) return fail(hint.error());
      if (*hint) {
        auto row = tc->ReadRow(**hint);
        if (!row) return fail(row.error());
      }
    }
    return Ok();
  }

 private:
  // Strings as the file stores them: UTF-16 in Unicode files, Windows-1252 in ANSI ones.
  std::string Text(const std::string& utf8) const { return mAnsi ? Utf8ToAnsi(utf8) : Utf8ToUtf16(utf8); }
  uint32_t StringTag(uint32_t tag) const { return tags::PropTag(tags::PropId(tag), mStringType); }

  std::vector<SubnodeEntry>::iterator FindSub(Nid n) {
    return std::find_if(mSubs.begin(), mSubs.end(), [&](auto& e) { return e.nid == n; });
  }
  Result<void> DropSub(Nid n) {
    auto it = FindSub(n);
    if (it == mSubs.end()) return Ok();
    if (auto r = mTx.Release(it->bidData); !r) return r;
    if (auto r = mTx.Release(it->bidSub); !r) return r;
    mSubs.erase(it);
    return Ok();
  }
  std::optional<size_t> Column(uint32_t tag) const {
    for (size_t i = 0; i < mTable.columns.size(); ++i)
      if (SameTag(mTable.columns[i], tag)) return i;
    return std::nullopt;
  }
  Nid ContentsTable() const {
    return WithType(mNode.nidParent,
                    NidTypeOf(mNid) == kNidTypeAssocMessage ? kNidTypeAssocContentsTable : kNidTypeContentsTable);
  }

  Ndb& mNdb;
  NdbTransaction& mTx;
  const Nid mNid;
  const MessageChanges& mChanges;
  const bool mAnsi;
  const uint16_t mStringType;
  const uint64_t mNow = NowFiletime();
  NodeEntry mNode{};
  PropertyContext mPc;
  std::vector<SubnodeEntry> mSubs;
  uint32_t mNextLocal = 0, mNextAttachment = 0;
  // The message's size: what its properties and attachments state. A deleted
  // attachment takes its PR_ATTACH_SIZE away, a new one adds its own, a new
  // text replaces the old text's stored bytes.
  int64_t mSizeDelta = 0;
  RawTable mTable;
  bool mHadTable = false;
  bool mHasAttachments = false;
  uint32_t mFlags = 0;
  uint32_t mSize = 0;
};

}  // namespace

Result<MessageUpdateResult> UpdateMessage(PstFile& file, Nid nid, const MessageChanges& changes) {
  file.StopReadAhead();  // no worker reads what the transaction writes
  MessageUpdateResult result;
  if (changes.empty()) return result;
  auto began = NdbTransaction::Begin(file.ndb(), file.path());
  if (!began) return began.error();
  MessageUpdate update(file.ndb(), **began, nid, changes);
  if (auto r = update.Open(); !r) return r.error();
  if (auto r = update.ReadAttachmentTable(); !r) return r.error();
  if (auto r = update.DeleteAttachments(); !r) return r.error();
  if (auto r = update.AddReferences(result.added); !r) return r.error();
  if (auto r = update.WriteAttachmentTable(); !r) return r.error();
  if (auto r = update.WriteMessage(); !r) return r.error();
  if (auto r = update.PatchFolderRow(); !r) return r.error();
  auto stats = (*began)->Commit([&](Ndb& next) { return update.Check(next); });
  if (!stats) return stats.error();
  result.stats = *stats;
  if (auto r = file.Reload(); !r) return r.error();
  return result;
}

}  // namespace vnex::pst
