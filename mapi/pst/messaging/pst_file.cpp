/*
 * Turns the nodes of a PST file into a store, folders, messages and attachments. Open and
 * OpenBytes build the Ndb and pass it to FromNdb, which reads the store's own properties; folders
 * and messages are then reached by node id through OpenContext and OpenTable. A message finds its
 * recipients, attachments and embedded messages among its sub-nodes rather than in the file's node
 * tree. Contexts and tables point at the file's Ndb, so the PstFile must outlive them.
 * PrefetchMessages may be called ahead of OpenMessage, which picks up a context that is already
 * open.
 */
#include "mapi/pst/messaging/pst_file.h"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <atomic>

#include "mapi/pst/disk/disk.h"
#include "platform/base/property_tags.h"

namespace vnex::pst {

std::string StripSubjectPrefix(std::string s) {
  // A stored subject may begin with U+0001 and a character giving the
  // length of its prefix ("RE: "); the subject itself follows.
  if (s.size() >= 2 && s[0] == '\x01') {
    // Only the marker and the length character go; the prefix text stays, so 01 04 followed by
    // "RE: Hi" becomes "RE: Hi". In UTF-8 a length of 0x80 or more takes several bytes, and the
    // lead byte tells how many: 0xC2 means 2, so 3 bytes are dropped in all. The min covers a
    // string that ends inside that character.
    size_t skip = 1;
    auto c = static_cast<unsigned char>(s[1]);
    skip += c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    s.erase(0, std::min(skip, s.size()));
  }
  return s;
}

namespace {

// Reads the bytes of a string or binary property through src. An absent property gives an empty
// string, so callers cannot tell it from an empty one.
template <class Source>
Result<std::string> Text(Source& src, uint32_t tag) {
  auto v = src(tag);
  if (!v) return v.error();
  return *v ? std::move((*v)->bytes) : std::string();
}

template <class Source, class T>
Result<void> Int(Source& src, uint32_t tag, T& out) {
  // An absent property leaves out as it was, so the caller's initial value is the default.
  auto v = src(tag);
  if (!v) return v.error();
  if (*v) out = static_cast<T>((*v)->integer);
  return Ok();
}

}  // namespace

bool MessageRow::hasAttachments() const { return (flags & tags::MSGFLAG_HASATTACH) != 0; }

// Drops the header in front of a stored security descriptor, if there is one. The first two bytes
// give the header's length: after 08 00 the descriptor must begin at byte 8 with its revision, 1.
// Anything that does not fit this pattern is returned whole. The result is a view into stored and
// lives no longer than it does.
std::string_view SecurityDescriptorOf(std::string_view stored) {
  if (stored.size() >= 8) {
    size_t header = disk::Load<uint16_t>(stored.data());
    // A descriptor itself starts with revision 1; the header with its length.
    if (header >= 8 && header < stored.size() && stored[0] != 1 && stored[header] == 1) return stored.substr(header);
  }
  return stored;
}

std::string SecurityDescriptorProperty(std::string_view descriptor) {
  // The explicit length is needed because the literal contains zero bytes, at which a plain C
  // string would end.
  std::string out("\x08\x00\x03\x00\x00\x00\x00\x00", 8);  // header length 8, version 3, no flags
  out.append(descriptor);
  return out;
}

Nid NidFromEntryId(std::string_view id) {
  // An entry id that is absent or too short gives node id 0, which callers must take as none.
  if (id.size() < sizeof(disk::EntryIdHead)) return 0;
  return disk::Load<disk::EntryIdHead>(id.data()).nid;
}

namespace {

// -1 means that no default has been set and the cores decide. It is atomic because the setting is
// shared by the whole process.
std::atomic<int> gDefaultWorkers{-1};

// A negative option asks for the process default. The result may be 0, which turns the workers
// off.
int WorkersOf(const NdbOptions& options) {
  int n = options.readAheadWorkers < 0 ? DefaultReadAheadWorkers() : options.readAheadWorkers;
  return std::clamp(n, 0, ReadAhead::kMaxWorkers);
}

}  // namespace

int DefaultReadAheadWorkers() {
  if (int n = gDefaultWorkers.load(); n >= 0) return n;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the cores this process may run on, not those of the machine. If the call fails, one
  // core is assumed, which gives no workers.
  int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  // One core is left for the caller: 1 core gives 0 workers, 2 give 1, and 8 give 2, the upper
  // bound.
  return std::clamp(cores - 1, 0, 2);
}

void SetDefaultReadAheadWorkers(int workers) {
  // A negative count brings back the choice by cores. Files that are already open keep the number
  // they took when they were opened.
  gDefaultWorkers.store(workers < 0 ? -1 : std::min(workers, ReadAhead::kMaxWorkers));
}

Result<std::unique_ptr<PstFile>> PstFile::Open(const std::string& path, NdbOptions options) {
  auto file = FileReader::Open(path);
  if (!file) return file.error();
  auto ndb = Ndb::Open(std::move(*file), options);
  if (!ndb) return ndb.error();
  auto f = FromNdb(std::move(*ndb));
  if (f) {
    (*f)->mPath = path;
    (*f)->mReadAheadWorkers = WorkersOf(options);
  }
  return f;
}

Result<void> PstFile::Reload() {
  // Contexts opened ahead and the name map belong to the file as it was, so both are dropped
  // before the Ndb reloads. A pointer obtained earlier from Names is invalid after this.
  StopReadAhead();
  mNames.reset();
  return mNdb->Reload();
}

Result<std::unique_ptr<PstFile>> PstFile::OpenBytes(std::string bytes, NdbOptions options) {
  auto ndb = Ndb::Open(FileReader::FromBytes(std::move(bytes)), options);
  if (!ndb) return ndb.error();
  auto f = FromNdb(std::move(*ndb));
  if (f) (*f)->mReadAheadWorkers = WorkersOf(options);
  return f;
}

// Builds the file object around an open Ndb. The message store must be readable, or the open fails
// as a whole; a property it merely lacks leaves an empty string or a node id of 0.
Result<std::unique_ptr<PstFile>> PstFile::FromNdb(std::unique_ptr<Ndb> ndb) {
  std::unique_ptr<PstFile> f(new PstFile());
  f->mNdb = std::move(ndb);
  f->mStore.unicode = f->mNdb->unicode();
  f->mStore.cryptMethod = f->mNdb->header().cryptMethod;
  auto pc = f->OpenContext(kNidMessageStore);
  if (!pc) return MakeError("PST: cannot read the message store: " + pc.error().description);
  auto get = [&](uint32_t tag) { return pc->Get(tag); };
  auto name = Text(get, tags::PR_DISPLAY_NAME);
  if (!name) return name.error();
  f->mStore.displayName = std::move(*name);
  auto key = Text(get, tags::PR_RECORD_KEY);
  if (!key) return key.error();
  f->mStore.recordKey = std::move(*key);
  // The two arrays run in parallel: each tag's entry id fills the field at the same index.
  Nid* ids[3] = {&f->mStore.ipmSubtree, &f->mStore.wastebasket, &f->mStore.finder};
  uint32_t idTags[3] = {tags::PR_IPM_SUBTREE_ENTRYID, tags::PR_IPM_WASTEBASKET_ENTRYID, tags::PR_FINDER_ENTRYID};
  for (int i = 0; i < 3; ++i) {
    auto v = Text(get, idTags[i]);
    if (!v) return v.error();
    *ids[i] = NidFromEntryId(*v);
  }
  return f;
}

// Looks the node up and opens its data as properties. The work is done at each call, so code that
// needs several properties should keep the context.
Result<PropertyContext> PstFile::OpenContext(Nid nid, CacheUse use) {
  auto node = mNdb->GetNode(nid);
  if (!node) return node.error();
  return PropertyContext::Open(*mNdb, node->bidData, node->bidSub, use);
}

Result<TableContext> PstFile::OpenTable(Nid nid) {
  auto node = mNdb->GetNode(nid);
  if (!node) return node.error();
  return TableContext::Open(*mNdb, node->bidData, node->bidSub);
}

// Reads a folder from its own properties, which include the times and the security descriptor.
// ForEachSubfolder fills the same type from the parent's table and leaves those fields at their
// defaults.
Result<FolderInfo> PstFile::Folder(Nid nid) {
  auto pc = OpenContext(nid);
  if (!pc) return pc.error();
  auto get = [&](uint32_t tag) { return pc->Get(tag); };
  FolderInfo f;
  f.nid = nid;
  auto name = Text(get, tags::PR_DISPLAY_NAME);
  if (!name) return name.error();
  f.name = std::move(*name);
  auto cls = Text(get, tags::PR_CONTAINER_CLASS);
  if (!cls) return cls.error();
  f.containerClass = std::move(*cls);
  if (auto r = Int(get, tags::PR_CONTENT_COUNT, f.contentCount); !r) return r.error();
  if (auto r = Int(get, tags::PR_CONTENT_UNREAD, f.unreadCount); !r) return r.error();
  if (auto r = Int(get, tags::PR_SUBFOLDERS, f.hasSubfolders); !r) return r.error();
  for (auto [tag, out] : {std::pair{tags::PR_CREATION_TIME, &f.creationTime},
                          std::pair{tags::PR_LAST_MODIFICATION_TIME, &f.modificationTime}}) {
    // The integer is the raw FILETIME; an absent time leaves the field untouched.
    auto v = pc->Get(tag);
    if (!v) return v.error();
    if (*v) *out = static_cast<uint64_t>((*v)->integer);
  }
  auto sd = Text(get, tags::PR_NT_SECURITY_DESCRIPTOR);
  if (!sd) return sd.error();
  // SecurityDescriptorOf returns a view into the local value, so the bytes are copied out before
  // it goes.
  f.securityDescriptor = std::string(SecurityDescriptorOf(*sd));
  return f;
}

Result<void> PstFile::ForEachSubfolder(Nid nid, const std::function<bool(const FolderInfo&)>& visit) {
  if (NidTypeOf(nid) == kNidTypeSearchFolder) return Ok();  // search folders have no subfolders
  // A folder and its tables share the index part of the node id and differ in the type part, so
  // the table's id is derived, not looked up.
  auto tc = OpenTable(WithType(nid, kNidTypeHierarchyTable));
  if (!tc) return tc.error();
  for (uint64_t i = 0; i < tc->rowCount(); ++i) {
    auto row = tc->ReadRow(i);
    // An unreadable row ends the walk with its error, after visit may have seen earlier rows.
    if (!row) return row.error();
    auto get = [&](uint32_t tag) { return tc->Get(*row, tag); };
    FolderInfo f;
    f.nid = row->id;
    if (f.nid == nid) continue;  // a folder listed under itself would make any walk endless
    auto name = Text(get, tags::PR_DISPLAY_NAME);
    if (!name) return name.error();
    f.name = std::move(*name);
    auto cls = Text(get, tags::PR_CONTAINER_CLASS);
    if (!cls) return cls.error();
    f.containerClass = std::move(*cls);
    if (auto r = Int(get, tags::PR_CONTENT_COUNT, f.contentCount); !r) return r;
    if (auto r = Int(get, tags::PR_CONTENT_UNREAD, f.unreadCount); !r) return r;
    if (auto r = Int(get, tags::PR_SUBFOLDERS, f.hasSubfolders); !r) return r;
    if (f.name.empty()) {
      // Some rows (search folders in older files) leave the name to the
      // folder's own properties.
      auto own = GetProperty(f.nid, tags::PR_DISPLAY_NAME);
      // A failure here is not passed on: the folder is still visited, with an empty name.
      if (own && *own) f.name = std::move((**own).bytes);
    }
    if (!visit(f)) break;
  }
  return Ok();
}

Result<TableContext> PstFile::OpenContentsTable(Nid nid, bool associated) {
  return OpenTable(WithType(nid, associated ? kNidTypeAssocContentsTable : kNidTypeContentsTable));
}

namespace {

// The fields of a MessageRow, read through `get`: from a contents-table row
// or from the message's own properties, which hold the same tags.
template <class Get>
Result<void> FillMessageRow(Get&& get, MessageRow& m) {
  // Stops at the first property that fails, so m may be partly filled; both callers then drop it.
  // Properties that are absent are no failure and leave the defaults.
  auto subject = Text(get, tags::PR_SUBJECT);
  if (!subject) return subject.error();
  m.subject = StripSubjectPrefix(std::move(*subject));
  auto cls = Text(get, tags::PR_MESSAGE_CLASS);
  if (!cls) return cls.error();
  m.messageClass = std::move(*cls);
  auto sender = Text(get, tags::PR_SENT_REPRESENTING_NAME);
  if (!sender) return sender.error();
  m.senderName = std::move(*sender);
  if (auto r = Int(get, tags::PR_MESSAGE_FLAGS, m.flags); !r) return r.error();
  auto size = get(tags::PR_MESSAGE_SIZE);
  if (!size) return size.error();
  if (*size) m.size = static_cast<uint32_t>((*size)->integer);
  for (auto [tag, out] : {std::pair{tags::PR_CREATION_TIME, &m.creationTime},
                          std::pair{tags::PR_LAST_MODIFICATION_TIME, &m.modificationTime},
                          std::pair{tags::PR_MESSAGE_DELIVERY_TIME, &m.deliveryTime},
                          std::pair{tags::PR_CLIENT_SUBMIT_TIME, &m.submitTime}}) {
    auto v = get(tag);
    if (!v) return v.error();
    if (*v) *out = static_cast<uint64_t>((*v)->integer);
  }
  return Ok();
}

}  // namespace

Result<MessageRow> MessageRowAt(TableContext& tc, uint64_t i) {
  // The row lives in the table's reused buffer. That is enough here, since the fields are filled
  // from it before the next row is read and m keeps no pointer to it.
  auto row = tc.ReadRowHere(i);
  if (!row) return row.error();
  MessageRow m;
  m.nid = (*row)->id;
  if (auto r = FillMessageRow([&](uint32_t tag) { return tc.Get(**row, tag); }, m); !r) return r.error();
  return m;
}

Result<MessageRow> MessageRowOf(Message& message) {
  MessageRow m;
  // The id comes from the message here, where MessageRowAt takes it from the row id.
  m.nid = message.nid();
  if (auto r = FillMessageRow([&](uint32_t tag) { return message.Get(tag); }, m); !r) return r.error();
  return m;
}

Result<void> PstFile::ForEachMessage(Nid nid, const std::function<bool(const MessageRow&)>& visit,
                                     bool associated) {
  // A search folder lists messages that live in other folders: none of its own.
  if (NidTypeOf(nid) == kNidTypeSearchFolder) return Ok();
  auto tc = OpenContentsTable(nid, associated);
  if (!tc) return tc.error();
  for (uint64_t i = 0; i < tc->rowCount(); ++i) {
    // A row that fails ends the walk with its error, and visit may have had earlier rows by then.
    // When visit returns false the walk ends too, but as a success.
    auto m = MessageRowAt(*tc, i);
    if (!m) return m.error();
    if (!visit(*m)) break;
  }
  return Ok();
}

Result<Message> PstFile::OpenMessage(Nid nid) {
  std::optional<Result<PropertyContext>> ahead;
  // A context opened ahead is used whatever its outcome: if it failed, its error is returned below
  // and the open is not tried again. Without one, the context is opened here in the same way as
  // the workers do it.
  if (mReadAhead) ahead = mReadAhead->Take(nid);
  // The message keeps its first block: caching it would only push out blocks read again.
  auto pc = ahead ? std::move(*ahead) : OpenContext(nid, CacheUse::kOnce);
  if (!pc) return pc.error();
  Message m;
  m.mNid = nid;
  m.mPc = std::move(*pc);
  return m;
}

void PstFile::StopReadAhead() {
  // The ReadAhead object itself is kept, so a later PrefetchMessages can queue on it again.
  if (mReadAhead) mReadAhead->Clear();
}

void PstFile::PrefetchMessages(const std::vector<Nid>& nids) {
  // The workers are set up with the first batch, so a file that never prefetches has none. Their
  // callback holds this object's address and reads through mNdb.
  if (mReadAheadWorkers > 0) {
    if (!mReadAhead)
      mReadAhead = std::make_unique<ReadAhead>(mReadAheadWorkers, [this](Nid nid) { return OpenContext(nid, CacheUse::kOnce); });
    mReadAhead->Queue(nids);
  }
  // From a disk, a few workers' reads at a time are not enough: the system
  // is asked for the whole batch too (not while the file is in the page
  // cache, when the lookups below would be for nothing).
  if (!mNdb->ReadAheadUseful()) return;
  std::vector<Bid> bids;
  // Two blocks for each message, its data and its sub-nodes.
  bids.reserve(nids.size() * 2);
  for (Nid nid : nids) {
    auto n = mNdb->FindNode(nid);
    // Prefetching is only a hint, so a node that cannot be found is passed over; opening the
    // message reports the problem.
    if (!n || !*n) continue;
    bids.push_back((*n)->bidData);
    bids.push_back((*n)->bidSub);
  }
  mNdb->Prefetch(bids);
}

Result<std::optional<PropValue>> PstFile::GetProperty(Nid nid, uint32_t tag) {
  // Opens the whole context for a single property; for several, OpenContext once is cheaper.
  auto pc = OpenContext(nid);
  if (!pc) return pc.error();
  return pc->Get(tag);
}

Result<const NameMap*> PstFile::Names() {
  // The map is loaded on first use and kept until Reload. A failed load is not remembered, so the
  // next call tries again.
  if (!mNames) {
    auto m = NameMap::Load(*mNdb);
    if (!m) return m.error();
    mNames = std::move(*m);
  }
  return &*mNames;
}

namespace {

// The attachment table's rows, read whole before any is handed out, so that
// a table that fails half way is not listed twice (here and by the fallback).
Result<std::vector<AttachmentRow>> ReadAttachmentTable(Ndb& ndb, const SubnodeEntry& table) {
  auto tc = TableContext::Open(ndb, table.bidData, table.bidSub);
  if (!tc) return tc.error();
  std::vector<AttachmentRow> rows;
  for (uint64_t i = 0; i < tc->rowCount(); ++i) {
    auto row = tc->ReadRow(i);
    // Any error discards the rows gathered so far; ForEachAttachment then turns to the sub-nodes.
    if (!row) return row.error();
    auto get = [&](uint32_t tag) { return tc->Get(*row, tag); };
    AttachmentRow a;
    a.nid = row->id;
    auto size = tc->Get(*row, tags::PR_ATTACH_SIZE);
    if (!size) return size.error();
    if (*size) a.size = static_cast<uint32_t>((*size)->integer);
    if (auto r = Int(get, tags::PR_ATTACH_METHOD, a.method); !r) return r.error();
    auto name = Text(get, tags::PR_ATTACH_FILENAME);
    if (!name) return name.error();
    a.filename = std::move(*name);
    rows.push_back(std::move(a));
  }
  return rows;
}

}  // namespace

// Finds the attachments by the type in their node ids, without the table. The walk over the
// sub-nodes only collects entries, and the contexts are opened after it ends. Only a failure of
// the walk itself is an error.
Result<std::vector<AttachmentRow>> Message::AttachmentsFromSubnodes() {
  std::vector<SubnodeEntry> found;
  auto r = mPc.subnodes().ForEach([&](const SubnodeEntry& e) {
    if (NidTypeOf(e.nid) == kNidTypeAttachment) found.push_back(e);
    return true;
  });
  if (!r) return r.error();
  std::vector<AttachmentRow> rows;
  for (const SubnodeEntry& e : found) {
    // An attachment whose own properties cannot be read is still listed: its
    // open then fails with the reason, and it is not left out of a count.
    AttachmentRow a;
    a.nid = e.nid;
    if (auto pc = PropertyContext::Open(mPc.ndb(), e.bidData, e.bidSub)) {
      auto get = [&](uint32_t tag) { return pc->Get(tag); };
      // Errors of single properties are dropped on purpose: each field that can be read is filled,
      // and the others keep their defaults.
      if (auto size = pc->Get(tags::PR_ATTACH_SIZE); size && *size) a.size = static_cast<uint32_t>((*size)->integer);
      (void)Int(get, tags::PR_ATTACH_METHOD, a.method);
      if (auto name = Text(get, tags::PR_ATTACH_FILENAME)) a.filename = std::move(*name);
    }
    rows.push_back(std::move(a));
  }
  return rows;
}

// Lists the attachments from the table, or from the sub-nodes if the table is absent or
// unreadable. When the sub-nodes had to stand in, the call still succeeds and mAttachmentProblem
// says why, so a caller that cares must look at it afterwards. It is cleared first, so it speaks
// of the latest call only.
Result<void> Message::ForEachAttachment(const std::function<bool(const AttachmentRow&)>& visit) {
  mAttachmentProblem.clear();
  auto e = mPc.subnodes().Find(kNidAttachmentTable);
  if (!e) return e.error();
  std::vector<AttachmentRow> rows;
  if (*e) {
    auto table = ReadAttachmentTable(mPc.ndb(), **e);
    if (table) {
      rows = std::move(*table);
    } else {
      // The attachments are the message's sub-nodes of the attachment type;
      // the table only lists them.
      auto subs = AttachmentsFromSubnodes();
      if (!subs)
        return MakeError(fmt::format("PST: the attachment table of message {:#x} cannot be read ({}), nor its "
                                     "sub-nodes ({})",
                                     mNid, table.error().description, subs.error().description));
      mAttachmentProblem = fmt::format("PST: the attachment table of message {:#x} cannot be read ({}); its {} "
                                       "attachments were found among its sub-nodes",
                                       mNid, table.error().description, subs->size());
      rows = std::move(*subs);
    }
  } else {
    // No table: no attachments, unless sub-nodes of the attachment type say otherwise.
    auto subs = AttachmentsFromSubnodes();
    if (!subs) return subs.error();
    if (!subs->empty())
      mAttachmentProblem = fmt::format("PST: message {:#x} has no attachment table; its {} attachments were found "
                                       "among its sub-nodes",
                                       mNid, subs->size());
    rows = std::move(*subs);
  }
  // The list is complete before the first visit, so an error can no longer turn up between two
  // visits.
  for (const AttachmentRow& a : rows)
    if (!visit(a)) break;
  return Ok();
}

Result<Attachment> Message::OpenAttachment(Nid attachNid) {
  // The id is looked up among this message's sub-nodes, so it must be one that ForEachAttachment
  // gave for the same message.
  auto e = mPc.subnodes().Find(attachNid);
  if (!e) return e.error();
  if (!*e) return MakeError(fmt::format("PST: attachment {:#x} of message {:#x} is missing", attachNid, mNid));
  auto pc = PropertyContext::Open(mPc.ndb(), (*e)->bidData, (*e)->bidSub);
  if (!pc) return pc.error();
  Attachment a;
  a.mPc = std::move(*pc);
  return a;
}

Result<Message> Message::OpenEmbedded(Attachment& attachment) {
  auto obj = attachment.Get(tags::PR_ATTACH_DATA_OBJ);
  if (!obj) return obj.error();
  if (!*obj || (*obj)->bytes.size() < 4) return MakeError("PST: the attachment holds no embedded message");
  // The object value begins with the node id of the message, least significant byte first: 24 00
  // 20 00 gives 0x200024.
  Nid nid = disk::Load<uint32_t>((*obj)->bytes.data());
  // That id is looked up among the attachment's own sub-nodes, not the outer message's. It has
  // meaning only there, so PstFile::OpenMessage is not the way to open it.
  auto e = attachment.properties().subnodes().Find(nid);
  if (!e) return e.error();
  if (!*e) return MakeError(fmt::format("PST: the embedded message {:#x} is missing", nid));
  auto pc = PropertyContext::Open(mPc.ndb(), (*e)->bidData, (*e)->bidSub);
  if (!pc) return pc.error();
  Message m;
  m.mNid = nid;
  m.mPc = std::move(*pc);
  return m;
}

Result<void> Message::ForEachRecipient(const std::function<bool(const std::string&, uint32_t)>& visit) {
  auto e = mPc.subnodes().Find(kNidRecipientTable);
  if (!e) return e.error();
  // A message without a recipient table has no recipients; that is not an error.
  if (!*e) return Ok();
  auto tc = TableContext::Open(mPc.ndb(), (*e)->bidData, (*e)->bidSub);
  if (!tc) return tc.error();
  for (uint64_t i = 0; i < tc->rowCount(); ++i) {
    auto row = tc->ReadRow(i);
    if (!row) return row.error();
    auto get = [&](uint32_t tag) { return tc->Get(*row, tag); };
    auto name = Text(get, tags::PR_DISPLAY_NAME);
    if (!name) return name.error();
    // A row without a recipient type is visited with 0.
    uint32_t type = 0;
    if (auto r = Int(get, tags::PR_RECIPIENT_TYPE, type); !r) return r;
    if (!visit(*name, type)) break;
  }
  return Ok();
}

// An empty string means that the message has no descriptor of its own. The result is a copy, since
// the view points into the local value.
Result<std::string> Message::SecurityDescriptor() {
  auto v = mPc.Get(tags::PR_NT_SECURITY_DESCRIPTOR);
  if (!v) return v.error();
  if (!*v) return std::string();
  return std::string(SecurityDescriptorOf((*v)->bytes));
}

Result<std::string> Attachment::FileName() {
  // The order is the preference: the long name, then the short one, then the display name. An
  // empty value counts as absent and the next is tried, but a read error ends the search.
  for (uint32_t tag : {tags::PR_ATTACH_LONG_FILENAME, tags::PR_ATTACH_FILENAME, tags::PR_DISPLAY_NAME}) {
    auto v = mPc.Get(tag);
    if (!v) return v.error();
    if (*v && !(*v)->bytes.empty()) return std::move((*v)->bytes);
  }
  return std::string();
}

Result<uint64_t> Attachment::DataSize() {
  const auto* e = mPc.Find(tags::PR_ATTACH_DATA_BIN);
  // No binary data gives 0, the same as data of length 0; an attachment that holds an object
  // instead also ends up here.
  if (!e) return uint64_t{0};
  return mPc.ValueSize(*e);
}

Result<void> Attachment::ReadData(const std::function<Result<void>(std::string_view)>& sink) {
  const auto* e = mPc.Find(tags::PR_ATTACH_DATA_BIN);
  // Without binary data the call succeeds and sink is never called.
  if (!e) return Ok();
  return mPc.Stream(*e, sink);
}

// The object and the binary data share one property id and differ only in type, so it is the type
// check in Find that tells them apart. The value is not read here; OpenEmbedded may still fail on
// it.
bool Attachment::isEmbeddedMessage() const { return mPc.Find(tags::PR_ATTACH_DATA_OBJ) != nullptr; }

}  // namespace vnex::pst
