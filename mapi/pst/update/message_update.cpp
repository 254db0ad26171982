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

bool SameTag(uint32_t a, uint32_t b) { return TagId(a) == TagId(b) && TypeMatches(TagType(a), TagType(b)); }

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
    if (TagId(c.tag) == TagId(kLtpRowId) || TagId(c.tag) == TagId(kLtpRowVer)) continue;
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

}  // namespace

Result<MessageUpdateResult> UpdateMessage(PstFile& file, Nid nid, const MessageChanges& changes) {
  MessageUpdateResult result;
  if (changes.empty()) return result;
  Ndb& ndb = file.ndb();
  auto began = NdbTransaction::Begin(ndb, file.path());
  if (!began) return began.error();
  NdbTransaction& tx = **began;
  // Strings as the file stores them: UTF-16 in Unicode files, Windows-1252 in ANSI ones.
  const bool ansi = !ndb.unicode();
  const uint16_t stringType = ansi ? kPtString8 : kPtUnicode;
  auto text = [&](const std::string& utf8) { return ansi ? Utf8ToAnsi(utf8) : Utf8ToUtf16(utf8); };
  auto stringTag = [&](uint32_t tag) { return MakeTag(TagId(tag), stringType); };
  if (NidTypeOf(nid) != kNidTypeNormalMessage && NidTypeOf(nid) != kNidTypeAssocMessage)
    return MakeError(fmt::format("PST: {:#x} is not a message", nid));
  auto node = ndb.GetNode(nid);
  if (!node) return node.error();
  auto pc = PropertyContext::Open(ndb, node->bidData, node->bidSub);
  if (!pc) return pc.error();
  std::vector<SubnodeEntry> subs;
  if (auto r = pc->subnodes().ForEach([&](const SubnodeEntry& e) { subs.push_back(e); return true; }); !r) return r.error();
  auto findSub = [&](Nid n) { return std::find_if(subs.begin(), subs.end(), [&](auto& e) { return e.nid == n; }); };
  // Every sub-node kept is used by the new sub-node list as well as the old.
  for (const auto& e : subs) {
    if (auto r = tx.AddRef(e.bidData); !r) return r.error();
    if (auto r = tx.AddRef(e.bidSub); !r) return r.error();
  }
  auto dropSub = [&](Nid n) -> Result<void> {
    auto it = findSub(n);
    if (it == subs.end()) return Ok();
    if (auto r = tx.Release(it->bidData); !r) return r;
    if (auto r = tx.Release(it->bidSub); !r) return r;
    subs.erase(it);
    return Ok();
  };
  uint32_t nextLocal = 0, nextAttachment = 0;
  for (const auto& e : subs) {
    nextLocal = std::max(nextLocal, NidIndexOf(e.nid) + 1);
    if (NidTypeOf(e.nid) == kNidTypeAttachment) nextAttachment = std::max(nextAttachment, NidIndexOf(e.nid) + 1);
  }

  // The message's size: what its properties and attachments state. A deleted
  // attachment takes its PR_ATTACH_SIZE away, a new one adds its own, a new
  // text replaces the old text's stored bytes.
  int64_t sizeDelta = 0;

  // The attachment table.
  RawTable table;
  bool hadTable = false;
  if (auto it = findSub(kNidAttachmentTable); it != subs.end()) {
    auto t = ReadTable(ndb, it->bidData, it->bidSub);
    if (!t) return t.error();
    table = std::move(*t);
    hadTable = true;
  } else if (!changes.addReferences.empty()) {
    auto tmpl = ndb.FindNode(kNidAttachmentTable);
    if (!tmpl) return tmpl.error();
    if (*tmpl) {
      auto t = ReadTable(ndb, (*tmpl)->bidData, (*tmpl)->bidSub);
      if (!t) return t.error();
      table.columns = t->columns;
    }
    if (table.columns.empty())
      table.columns = {tags::PR_ATTACH_SIZE, stringTag(tags::PR_ATTACH_FILENAME), tags::PR_ATTACH_METHOD, tags::PR_RENDERING_POSITION};
  }
  auto column = [&](uint32_t tag) -> std::optional<size_t> {
    for (size_t i = 0; i < table.columns.size(); ++i)
      if (SameTag(table.columns[i], tag)) return i;
    return std::nullopt;
  };
  for (Nid a : changes.deleteAttachments) {
    auto row = std::find_if(table.rows.begin(), table.rows.end(), [&](auto& r) { return r.first == a; });
    if (row == table.rows.end()) return MakeError(fmt::format("PST: message {:#x} has no attachment {:#x}", nid, a));
    if (auto c = column(tags::PR_ATTACH_SIZE); c && row->second[*c] && row->second[*c]->size() >= 4)
      sizeDelta -= disk::Load<uint32_t>(row->second[*c]->data());
    table.rows.erase(row);
    if (auto r = dropSub(a); !r) return r.error();
  }
  uint64_t now = NowFiletime();
  for (const auto& path : changes.addReferences) {
    // A new id, never one a deleted attachment had: a scan's identifiers of
    // attachments must not come to name another one.
    Nid anid = 0;
    do anid = MakeNid(kNidTypeAttachment, tx.TakeNidIndex(kNidTypeAttachment, nextAttachment));
    while (findSub(anid) != subs.end());
    std::string name = BaseName(path);
    std::vector<PropBytes> props = {
        {tags::PR_ATTACH_METHOD, Raw(tags::ATTACH_BY_REFERENCE)},
        {stringTag(tags::PR_ATTACH_PATHNAME), text(path)},
        {stringTag(tags::PR_ATTACH_LONG_PATHNAME), text(path)},
        {stringTag(tags::PR_ATTACH_FILENAME), text(name)},
        {stringTag(tags::PR_ATTACH_LONG_FILENAME), text(name)},
        {stringTag(tags::PR_DISPLAY_NAME), text(name)},
        {tags::PR_RENDERING_POSITION, Raw(uint32_t{0xFFFFFFFF})},
        {tags::PR_RECORD_KEY, RandomKey()},
        {tags::PR_CREATION_TIME, Raw(now)},
        {tags::PR_LAST_MODIFICATION_TIME, Raw(now)},
        {tags::PR_OBJECT_TYPE, Raw(tags::MAPI_ATTACH)},
        {tags::PR_ATTACH_NUM, Raw(static_cast<uint32_t>(table.rows.size()))},
    };
    // PR_ATTACH_SIZE: the stored bytes of the attachment's properties, itself included.
    auto attachSize = static_cast<uint32_t>(StoredSize(props) + 4);
    props.push_back({tags::PR_ATTACH_SIZE, Raw(attachSize)});
    NodeBuilder an(tx, disk::kClientPc);
    auto e = WritePropertyContext(an, anid, props);
    if (!e) return e.error();
    subs.push_back(*e);
    std::vector<std::optional<std::string>> values(table.columns.size());
    for (const auto& p : props)
      if (auto c = column(p.tag)) values[*c] = p.bytes;
    table.rows.emplace_back(anid, std::move(values));
    sizeDelta += attachSize;
    result.added.push_back(anid);
  }
  if (hadTable || !table.rows.empty()) {
    if (auto r = dropSub(kNidAttachmentTable); !r) return r.error();
    if (!table.rows.empty()) {
      std::vector<std::vector<bool>> absent;
      TableRows rows = ToRows(table, absent);
      auto t = WriteTableContext(tx, kNidAttachmentTable, rows, &absent);
      if (!t) return t.error();
      subs.push_back(*t);
    }
  }
  bool hasAttachments = !table.rows.empty();

  // The message's own properties, written anew: heap values copied, values
  // in sub-nodes kept where they are.
  NodeBuilder mn(tx, disk::kClientPc);
  mn.ReserveSubnodeIndex(nextLocal);
  uint32_t bthHeader = mn.AddItem(std::string(sizeof(disk::BthHeader), '\0'));
  std::map<uint16_t, disk::PcEntry> records;
  uint32_t flags = 0;
  std::optional<uint32_t> oldSize;
  for (const auto& e : pc->entries()) {
    if (e.id == TagId(tags::PR_MESSAGE_FLAGS)) flags = e.value;
    if (e.id == TagId(tags::PR_MESSAGE_SIZE)) oldSize = e.value;
    if (e.id == TagId(tags::PR_BODY) && changes.body) {
      auto old = pc->ValueSize(e);
      if (!old) return old.error();
      sizeDelta -= static_cast<int64_t>(*old);
      if (!IsHid(e.value)) {
        if (auto r = dropSub(e.value); !r) return r.error();
      }
      continue;
    }
    size_t fixed = FixedSize(e.type);
    uint32_t value = e.value;
    if (!(fixed != 0 && fixed <= 4) && IsHid(e.value) && e.value != 0) {
      auto bytes = pc->RawValue(e, kMaxHeapItem);
      if (!bytes) return bytes.error();
      value = mn.AddItem(std::move(*bytes));
    }
    records[e.id] = disk::PcEntry{e.type, value};
  }
  auto setFixed = [&](uint32_t tag, uint32_t v) { records[TagId(tag)] = disk::PcEntry{TagType(tag), v}; };
  if (changes.body) {
    std::string stored = text(*changes.body);
    sizeDelta += static_cast<int64_t>(stored.size());
    uint32_t hnid = 0;
    if (stored.size() <= kMaxHeapItem) {
      hnid = mn.AddItem(stored);
    } else {
      auto bid = tx.WriteStream(stored);
      if (!bid) return bid.error();
      hnid = mn.NewSubnodeNid(kNidTypeLtp);
      subs.push_back({hnid, *bid, 0});
    }
    records[TagId(tags::PR_BODY)] = disk::PcEntry{stringType, hnid};
  }
  flags = hasAttachments ? (flags | tags::MSGFLAG_HASATTACH) : (flags & ~tags::MSGFLAG_HASATTACH);
  setFixed(tags::PR_MESSAGE_FLAGS, flags);
  if (records.count(TagId(tags::PR_HASATTACH))) setFixed(tags::PR_HASATTACH, hasAttachments ? 1 : 0);
  auto size = static_cast<uint32_t>(std::clamp<int64_t>(static_cast<int64_t>(oldSize.value_or(0)) + sizeDelta, 0, INT32_MAX));
  setFixed(tags::PR_MESSAGE_SIZE, size);
  records[TagId(tags::PR_LAST_MODIFICATION_TIME)] = disk::PcEntry{kPtSysTime, mn.AddItem(Raw(now))};
  std::vector<std::pair<uint64_t, std::string>> bth;
  for (const auto& [id, e] : records) bth.emplace_back(id, Raw(e));
  WriteBth(mn, 2, 6, std::move(bth), bthHeader);
  for (const auto& e : subs) mn.AddSubnode(e);
  auto written = mn.Finish(nid, bthHeader);
  if (!written) return written.error();
  if (auto r = tx.Release(node->bidData); !r) return r.error();
  if (auto r = tx.Release(node->bidSub); !r) return r.error();
  tx.SetNode({nid, written->bidData, written->bidSub, node->nidParent});

  // The folder's row of the message.
  Nid contents = WithType(node->nidParent, NidTypeOf(nid) == kNidTypeAssocMessage ? kNidTypeAssocContentsTable
                                                                                  : kNidTypeContentsTable);
  std::vector<std::pair<uint32_t, std::string>> cells = {{tags::PR_MESSAGE_FLAGS, Raw(flags)},
                                                         {tags::PR_MESSAGE_SIZE, Raw(size)},
                                                         {tags::PR_LAST_MODIFICATION_TIME, Raw(now)},
                                                         {tags::PR_HASATTACH, std::string(1, hasAttachments ? '\1' : '\0')}};
  if (auto r = PatchContentsRow(tx, contents, nid, cells); !r) return r.error();

  // The new state must show the message with every property, the attachment
  // table with as many rows, each with its sub-node, and the folder's row.
  const size_t wantRows = table.rows.size();
  auto check = [&](Ndb& next) -> Result<void> {
    auto fail = [&](const Error& e) {
      return MakeError(fmt::format("PST: message {:#x} would not read: {}", nid,
                                   e.description.rfind("PST: ", 0) == 0 ? e.description.substr(5) : e.description));
    };
    auto n = next.GetNode(nid);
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
    auto listing = next.FindNode(contents);
    if (!listing) return fail(listing.error());
    if (*listing) {
      auto tc = TableContext::Open(next, (*listing)->bidData, (*listing)->bidSub);
      if (!tc) return fail(tc.error());
      auto hint = tc->FindRow(nid);
      if (!hint) return fail(hint.error());
      if (*hint) {
        auto row = tc->ReadRow(**hint);
        if (!row) return fail(row.error());
      }
    }
    return Ok();
  };
  auto stats = tx.Commit(check);
  if (!stats) return stats.error();
  result.stats = *stats;
  if (auto r = file.Reload(); !r) return r.error();
  return result;
}

}  // namespace vnex::pst
