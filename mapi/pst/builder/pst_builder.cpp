/*
 * Builds a mail store in two phases. Messages go to disk as soon as they are added, and only their
 * table rows and the folder tree stay in memory; folders are written by Finish, because their
 * counts and tables depend on everything added before. A message is built from the inside out:
 * recipients and attachments become sub-nodes first, embedded messages by recursion, and its own
 * property context comes last, once its size is known. Finish also writes the store object, the
 * name map and the empty template tables, then passes the next free node indexes to the writer,
 * after which nothing more can be added.
 */
#include "mapi/pst/builder/pst_builder.h"

#include <fmt/format.h>

#include <cstring>
#include <random>

#include "mapi/pst/disk/disk.h"
#include "mapi/pst/ltp/prop_value.h"
#include "mapi/pst/messaging/pst_file.h"
#include "mapi/pst/ndb/crc.h"

namespace vnex::pst {
namespace {

// Gives the value's bytes in memory order, which matches the file only on a little-endian host and
// for types laid out as on disk.
template <class T>
std::string Raw(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}
std::string U32(uint32_t v) { return Raw(v); }
std::string U64(uint64_t v) { return Raw(v); }
std::string Bool(bool v) { return std::string(1, v ? '\1' : '\0'); }
std::string W(const std::string& utf8) { return Utf8ToUtf16(utf8); }

// In a property tag the high 16 bits are the property id and the low 16 the type: 0x001F is a
// Unicode string, 0x0003 a 32-bit integer.
constexpr uint32_t kSentRepresentingEmail = 0x0065001F;
constexpr uint32_t kSentRepresentingAddrType = 0x0064001F;
constexpr uint32_t kRowId = 0x30000003;
constexpr uint32_t kSmtpAddress = 0x39FE001F;
constexpr uint32_t kDisplayType = 0x39000003;
constexpr uint32_t kNameidBucketCount = 0x00010003;

// Rows carry their cells by position, so the order here must match the rows built in WriteFolder.
const std::vector<uint32_t> kHierarchyColumns = {tags::PR_DISPLAY_NAME, tags::PR_CONTENT_COUNT, tags::PR_CONTENT_UNREAD,
                                                 tags::PR_SUBFOLDERS, tags::PR_CONTAINER_CLASS};
// Same order as the cells pushed for each attachment in WriteMessageNode.
const std::vector<uint32_t> kAttachmentColumns = {tags::PR_ATTACH_SIZE, tags::PR_ATTACH_FILENAME, tags::PR_ATTACH_METHOD,
                                                  tags::PR_RENDERING_POSITION};
// Same order as the nine cells WriteMessageNode gives for each recipient; a column added here
// needs a cell there.
const std::vector<uint32_t> kRecipientColumns = {tags::PR_RECIPIENT_TYPE, tags::PR_DISPLAY_NAME, tags::PR_EMAIL_ADDRESS,
                                                 tags::PR_ADDRTYPE, kRowId, tags::PR_RECIPIENT_DISPLAY_NAME, kSmtpAddress,
                                                 tags::PR_OBJECT_TYPE, kDisplayType};

// Joins the store's record key with a node id, so the key must be the one written as the store's
// PR_RECORD_KEY. A shorter key leaves the rest of the uid zero.
std::string EntryId(const std::string& recordKey, Nid nid) {
  disk::EntryIdHead e{};
  std::memcpy(e.uid, recordKey.data(), std::min<size_t>(16, recordKey.size()));
  e.nid = nid;
  return Raw(e);
}

// Takes only recipients of type 1 (To), in their given order: names A, B and C with types 1, 2 and
// 1 give "A; C".
std::string DisplayTo(const BuildMessage& m) {
  std::string to;
  for (const auto& r : m.recipients) {
    if (r.type != 1) continue;
    if (!to.empty()) to += "; ";
    to += r.name;
  }
  return to;
}

// A time of 0 means not set, and the property is then left out instead of being stored as a date.
void AddTime(std::vector<PropBytes>& props, uint32_t tag, uint64_t t) {
  if (t != 0) props.push_back({tag, U64(t)});
}

// A name map with the names Outlook itself registers first (readers insist
// on a map with entries): three numeric names of PSETID_Common and the
// string name "Keywords" of PS_PUBLIC_STRINGS, with their hash buckets.
std::vector<PropBytes> NameMapProps() {
  constexpr uint32_t kBuckets = 251;
  // The length is given because the bytes contain zeros, where a plain C string would end.
  const std::string psetidCommon("\x08\x20\x06\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16);
  std::string entries, strings;
  std::map<uint32_t, std::string> buckets;
  uint16_t idx = 0;
  for (uint32_t lid : {0x8510u, 0x8516u, 0x8517u}) {
    // The low bit of the second field tells a numeric name (0) from a string name (1), and the
    // bits above it pick the property set: 3 is the first GUID of the stream below, 2 is
    // PS_PUBLIC_STRINGS. idx numbers the names in the order of the entry stream.
    disk::NameIdEntry e{lid, static_cast<uint16_t>(3 << 1), idx++};
    entries += Raw(e);
    // For 0x8510 the bucket is (0x8510 ^ 6) % 251 = 185, stored as property 0x10B9. Names that
    // share a bucket are appended to the same value.
    buckets[(lid ^ (3u << 1)) % kBuckets] += Raw(e);
  }
  std::string name = W("Keywords");
  // The offset is read before the string is appended, so it points at the length prefix, here 0.
  disk::NameIdEntry e{static_cast<uint32_t>(strings.size()), static_cast<uint16_t>(2 << 1 | 1), idx++};
  // Strings are stored as a byte length and the UTF-16 text, padded to 4 bytes so that a following
  // one would start aligned.
  strings += U32(static_cast<uint32_t>(name.size())) + name;
  while (strings.size() % 4) strings += '\0';
  entries += Raw(e);
  buckets[(ComputeCrc(name.data(), name.size()) ^ (2u << 1 | 1)) % kBuckets] += Raw(e);
  std::vector<PropBytes> props = {{kNameidBucketCount, U32(kBuckets)},
                                  {tags::PropTag(2, tags::PT_BINARY), psetidCommon},
                                  {tags::PropTag(3, tags::PT_BINARY), entries},
                                  {tags::PropTag(4, tags::PT_BINARY), strings}};
  for (auto& [b, bytes] : buckets) props.push_back({tags::PropTag(static_cast<uint16_t>(0x1000 + b), tags::PT_BINARY), bytes});
  return props;
}

}  // namespace

// The cells of the rows kept by AddMessage follow this order, so both must change together.
// WriteFolder and the templates in Finish use the same list, which keeps the template equal to the
// real tables.
const std::vector<uint32_t>& ContentsTableColumns() {
  static const std::vector<uint32_t> cols = {
      tags::PR_IMPORTANCE,      tags::PR_MESSAGE_CLASS,        tags::PR_SUBJECT,      tags::PR_CLIENT_SUBMIT_TIME,
      tags::PR_SENT_REPRESENTING_NAME, tags::PR_DISPLAY_TO,      tags::PR_MESSAGE_DELIVERY_TIME, tags::PR_MESSAGE_FLAGS,
      tags::PR_MESSAGE_SIZE,     tags::PR_MSG_STATUS,       tags::PR_CREATION_TIME, tags::PR_LAST_MODIFICATION_TIME};
  return cols;
}

// Sets up the fixed folders in memory only. Each one is linked both ways, by its parent id and by
// the parent's list of children; the root is its own parent.
Result<std::unique_ptr<PstBuilder>> PstBuilder::Create(const std::string& path, BuildOptions options) {
  auto w = NdbWriter::Create(path, options.cryptMethod);
  if (!w) return w.error();
  std::unique_ptr<PstBuilder> b(new PstBuilder());
  b->mWriter = std::move(*w);
  b->mOptions = std::move(options);
  b->mFolders[kNidRootFolder] = Folder{kNidRootFolder, kNidRootFolder, "", {}, {}, {}, 0};
  b->mFolders[kIpmSubtree] = Folder{kIpmSubtree, kNidRootFolder, "Top of Personal Folders", {}, {}, {}, 0};
  b->mFolders[kSearchRoot] = Folder{kSearchRoot, kNidRootFolder, "Search Root", {}, {}, {}, 0};
  b->mFolders[kDeletedItems] = Folder{kDeletedItems, kIpmSubtree, "Deleted Items", {}, {}, {}, 0};
  b->mFolders[kNidRootFolder].children = {kIpmSubtree, kSearchRoot};
  b->mFolders[kIpmSubtree].children = {kDeletedItems};
  return b;
}

// The parent must already exist and must not be the root. Nothing is written yet: the folder
// reaches the disk in Finish.
Result<Nid> PstBuilder::AddFolder(Nid parent, const std::string& name, const BuildFolderProps& props) {
  auto it = mFolders.find(parent);
  if (mFinished || it == mFolders.end() || parent == kNidRootFolder)
    return MakeError(fmt::format("PST: cannot add a folder under {:#x}", parent));
  Nid nid = MakeNid(kNidTypeNormalFolder, mNextFolder++);
  mFolders[nid] = Folder{nid, parent, name, props, {}, {}, 0};
  mFolders[parent].children.push_back(nid);
  return nid;
}

// Writes everything below the message and then its property context, and returns the entry without
// registering it: AddMessage makes it a node, while the recursive call makes it a sub-node of an
// attachment. size is set only on success.
Result<SubnodeEntry> PstBuilder::WriteMessageNode(Nid nid, const BuildMessage& m, NdbWriter& w, uint32_t& size) {
  // The growth of this counter up to the size calculation is what the sub-nodes took.
  uint64_t before = w.blockBytes();
  NodeBuilder node(w, disk::kClientPc);
  // Recipients.
  TableRows recipients{kRecipientColumns, {}};
  // The index serves both as row id and as the kRowId cell, so the two agree. The table is written
  // even without recipients.
  for (size_t i = 0; i < m.recipients.size(); ++i) {
    const auto& r = m.recipients[i];
    recipients.rows.push_back({static_cast<uint32_t>(i),
                               {U32(r.type), W(r.name), W(r.email), W("SMTP"), U32(static_cast<uint32_t>(i)), W(r.name),
                                W(r.email), U32(6), U32(0)}});
  }
  auto rt = WriteTableContext(w, kNidRecipientTable, recipients);
  if (!rt) return rt.error();
  node.AddSubnode(*rt);
  // Attachments: each its own property context, listed in the attachment table.
  if (!m.attachments.empty()) {
    TableRows table{kAttachmentColumns, {}};
    for (size_t i = 0; i < m.attachments.size(); ++i) {
      const auto& a = m.attachments[i];
      Nid anid = MakeNid(kNidTypeAttachment, 0x400 + static_cast<uint32_t>(i));
      // Attachment ids start again at 0x400 in every message, so this keeps the highest one used
      // for the counter Finish stores.
      mNextAttachment = std::max(mNextAttachment, NidIndexOf(anid) + 1);
      NodeBuilder an(w, disk::kClientPc);
      // 4 + 4 + 8 bytes make a 16-byte key that differs between the attachments of one message.
      std::string recordKey = U32(nid) + U32(static_cast<uint32_t>(i) + 1) + std::string(8, '\x5A');
      uint32_t method = a.embedded ? tags::ATTACH_EMBEDDED_MSG : tags::ATTACH_BY_VALUE;
      uint32_t attachSize = static_cast<uint32_t>(a.data.size());
      std::vector<PropBytes> props = {
          {tags::PR_ATTACH_METHOD, U32(method)},
          {tags::PR_ATTACH_FILENAME, W(a.filename)},
          {tags::PR_ATTACH_LONG_FILENAME, W(a.filename)},
          {tags::PR_DISPLAY_NAME, W(a.filename)},
          {tags::PR_RENDERING_POSITION, U32(0xFFFFFFFF)},
          {tags::PR_RECORD_KEY, recordKey},
          {tags::PR_OBJECT_TYPE, U32(7)},
          {tags::PR_ATTACH_NUM, U32(static_cast<uint32_t>(i))},
      };
      if (a.embedded) {
        // The message is a sub-node of the attachment, named by PR_ATTACH_DATA_OBJ.
        Nid inner = MakeNid(kNidTypeNormalMessage, 1);
        uint32_t innerSize = 0;
        // The inner message is written in full before the attachment's properties, as both its
        // entry and its size are needed for them.
        auto e = WriteMessageNode(inner, *a.embedded, w, innerSize);
        if (!e) return e.error();
        an.AddSubnode(*e);
        attachSize = innerSize;
        props.push_back({tags::PR_ATTACH_DATA_OBJ, U32(inner) + U32(innerSize)});
      } else {
        props.push_back({tags::PR_ATTACH_DATA_BIN, a.data});
      }
      // Added after the branch because an embedded message's size is known only once it is
      // written. The table row below repeats the same value.
      props.push_back({tags::PR_ATTACH_SIZE, U32(attachSize)});
      auto pc = WritePropertyContext(an, anid, std::move(props));
      if (!pc) return pc.error();
      node.AddSubnode(*pc);
      table.rows.push_back({anid, {U32(attachSize), W(a.filename), U32(method), U32(0xFFFFFFFF)}});
    }
    auto at = WriteTableContext(w, kNidAttachmentTable, table);
    if (!at) return at.error();
    node.AddSubnode(*at);
  }
  // The attachment flag is set from the actual list, whatever the caller passed. AddMessage
  // computes it the same way, so row and message agree.
  uint32_t flags = m.flags | (m.attachments.empty() ? 0 : tags::MSGFLAG_HASATTACH);
  std::vector<PropBytes> props = {
      {tags::PR_MESSAGE_CLASS, W(m.messageClass)},
      {tags::PR_SUBJECT, W(m.subject)},
      {tags::PR_MESSAGE_FLAGS, U32(flags)},
      {tags::PR_IMPORTANCE, U32(1)},
      {tags::PR_MSG_STATUS, U32(0)},
      {tags::PR_HASATTACH, Bool(!m.attachments.empty())},
      {tags::PR_MESSAGE_CODEPAGE, U32(65001)},
  };
  if (!m.senderName.empty() || !m.senderEmail.empty()) {
    props.push_back({tags::PR_SENDER_NAME, W(m.senderName)});
    props.push_back({tags::PR_SENDER_EMAIL_ADDRESS, W(m.senderEmail)});
    props.push_back({tags::PR_SENDER_ADDRTYPE, W("SMTP")});
    props.push_back({tags::PR_SENT_REPRESENTING_NAME, W(m.senderName)});
    props.push_back({kSentRepresentingEmail, W(m.senderEmail)});
    props.push_back({kSentRepresentingAddrType, W("SMTP")});
  }
  // Written whenever there are recipients, so a message with only Cc or Bcc ones gets an empty
  // string.
  if (!m.recipients.empty()) props.push_back({tags::PR_DISPLAY_TO, W(DisplayTo(m))});
  if (!m.body.empty()) props.push_back({tags::PR_BODY, W(m.body)});
  if (!m.securityDescriptor.empty())
    props.push_back({tags::PR_NT_SECURITY_DESCRIPTOR, SecurityDescriptorProperty(m.securityDescriptor)});
  AddTime(props, tags::PR_CLIENT_SUBMIT_TIME, m.submitTime);
  AddTime(props, tags::PR_MESSAGE_DELIVERY_TIME, m.deliveryTime);
  AddTime(props, tags::PR_CREATION_TIME, m.creationTime);
  AddTime(props, tags::PR_LAST_MODIFICATION_TIME, m.modificationTime);
  // The message's size: what its sub-nodes took, plus its own properties.
  uint64_t own = 256;
  // Estimates the message's own part as 256 bytes plus 8 per property. If the sub-nodes took 1024
  // bytes and there were two properties of 10 bytes, the size would be 1024 + 256 + 36 = 1316.
  // Larger results stop at UINT32_MAX.
  for (const auto& p : props) own += p.bytes.size() + 8;
  size = static_cast<uint32_t>(std::min<uint64_t>(UINT32_MAX, w.blockBytes() - before + own));
  // Pushed after the sum, so the size property does not count itself.
  props.push_back({tags::PR_MESSAGE_SIZE, U32(size)});
  return WritePropertyContext(node, nid, std::move(props));
}

// Writes the message at once and keeps only its table row. If writing fails, the id is used up but
// the folder gets no node, row or unread count.
Result<Nid> PstBuilder::AddMessage(Nid folder, const BuildMessage& m) {
  auto it = mFolders.find(folder);
  if (mFinished || it == mFolders.end() || folder == kNidRootFolder || folder == kSearchRoot)
    return MakeError(fmt::format("PST: cannot add a message to {:#x}", folder));
  Nid nid = MakeNid(kNidTypeNormalMessage, mNextMessage++);
  uint32_t size = 0;
  auto e = WriteMessageNode(nid, m, *mWriter, size);
  if (!e) return e.error();
  mWriter->AddNode({nid, e->bidData, e->bidSub, folder});
  uint32_t flags = m.flags | (m.attachments.empty() ? 0 : tags::MSGFLAG_HASATTACH);
  // An unset time becomes an empty cell, matching the property that AddTime leaves out.
  auto time = [](uint64_t t) { return t ? U64(t) : std::string(); };
  it->second.contents.push_back(
      {nid,
       {U32(1), W(m.messageClass), W(m.subject), time(m.submitTime), W(m.senderName), W(DisplayTo(m)),
        time(m.deliveryTime), U32(flags), U32(size), U32(0), time(m.creationTime), time(m.modificationTime)}});
  if (!(flags & tags::MSGFLAG_READ)) ++it->second.unread;
  return nid;
}

// Writes one folder as four nodes: its properties, the list of subfolders, the list of messages
// and an associated contents table without rows. It reads the final counts, so no message may be
// added afterwards.
Result<void> PstBuilder::WriteFolder(const Folder& f) {
  NdbWriter& w = *mWriter;
  NodeBuilder node(w, disk::kClientPc);
  std::vector<PropBytes> props = {
      {tags::PR_DISPLAY_NAME, W(f.name)},
      {tags::PR_CONTENT_COUNT, U32(static_cast<uint32_t>(f.contents.size()))},
      {tags::PR_CONTENT_UNREAD, U32(f.unread)},
      {tags::PR_SUBFOLDERS, Bool(!f.children.empty())},
  };
  if (f.nid != kNidRootFolder && !f.props.containerClass.empty())
    props.push_back({tags::PR_CONTAINER_CLASS, W(f.props.containerClass)});
  AddTime(props, tags::PR_CREATION_TIME, f.props.creationTime);
  AddTime(props, tags::PR_LAST_MODIFICATION_TIME, f.props.modificationTime);
  if (!f.props.securityDescriptor.empty())
    props.push_back({tags::PR_NT_SECURITY_DESCRIPTOR, SecurityDescriptorProperty(f.props.securityDescriptor)});
  auto pc = WritePropertyContext(node, f.nid, std::move(props));
  if (!pc) return pc.error();
  w.AddNode({f.nid, pc->bidData, pc->bidSub, f.parent});

  TableRows hierarchy{kHierarchyColumns, {}};
  // The child's name and counts are copied into the parent's row, so they must equal those in the
  // child's own property context; both come from the same Folder.
  for (Nid c : f.children) {
    const Folder& child = mFolders.at(c);
    hierarchy.rows.push_back({c, {W(child.name), U32(static_cast<uint32_t>(child.contents.size())), U32(child.unread),
                                  Bool(!child.children.empty()), W(child.props.containerClass)}});
  }
  // Table ids keep the folder's index and change only the type, which is how readers find them:
  // folder 0x122 has its hierarchy table at 0x12D.
  auto ht = WriteTableContext(w, WithType(f.nid, kNidTypeHierarchyTable), hierarchy);
  if (!ht) return ht.error();
  w.AddNode({ht->nid, ht->bidData, ht->bidSub, 0});
  TableRows contents{ContentsTableColumns(), f.contents};
  auto ct = WriteTableContext(w, WithType(f.nid, kNidTypeContentsTable), contents);
  if (!ct) return ct.error();
  w.AddNode({ct->nid, ct->bidData, ct->bidSub, 0});
  auto at = WriteTableContext(w, WithType(f.nid, kNidTypeAssocContentsTable), TableRows{ContentsTableColumns(), {}});
  if (!at) return at.error();
  w.AddNode({at->nid, at->bidData, at->bidSub, 0});
  return Ok();
}

Result<void> PstBuilder::Finish() {
  if (mFinished) return MakeError("PST: the builder has already finished");
  // Set before any writing, so a failed attempt cannot be repeated and nothing can be added after
  // it.
  mFinished = true;
  NdbWriter& w = *mWriter;
  std::string recordKey(16, '\0');
  std::random_device rd;
  // Fills the 16-byte key from four 32-bit random values. The entry ids below need this same key.
  for (size_t i = 0; i < 16; i += 4) {
    uint32_t v = rd();
    std::memcpy(recordKey.data() + i, &v, 4);
  }
  {
    NodeBuilder node(w, disk::kClientPc);
    // The mask 0x89 is 0x01, 0x08 and 0x80: the subtree, wastebasket and finder ids given here. It
    // must change if one of them is added or dropped.
    auto pc = WritePropertyContext(node, kNidMessageStore,
                                   {{tags::PR_RECORD_KEY, recordKey},
                                    {tags::PR_DISPLAY_NAME, W(mOptions.displayName)},
                                    {tags::PR_IPM_SUBTREE_ENTRYID, EntryId(recordKey, kIpmSubtree)},
                                    {tags::PR_IPM_WASTEBASKET_ENTRYID, EntryId(recordKey, kDeletedItems)},
                                    {tags::PR_FINDER_ENTRYID, EntryId(recordKey, kSearchRoot)},
                                    {tags::PR_VALID_FOLDER_MASK, U32(0x89)}});
    if (!pc) return pc.error();
    w.AddNode({kNidMessageStore, pc->bidData, pc->bidSub, 0});
  }
  {
    NodeBuilder node(w, disk::kClientPc);
    auto pc = WritePropertyContext(node, kNidNameToIdMap, NameMapProps());
    if (!pc) return pc.error();
    w.AddNode({kNidNameToIdMap, pc->bidData, pc->bidSub, 0});
  }
  // Empty tables with the same columns as the real ones. The pairs hold pointers to avoid copying
  // the lists, which outlive the loop.
  for (auto [nid, cols] : {std::pair{kNidHierarchyTableTemplate, &kHierarchyColumns},
                           std::pair{kNidContentsTableTemplate, &ContentsTableColumns()},
                           std::pair{kNidAssocContentsTableTemplate, &ContentsTableColumns()},
                           std::pair{kNidSearchContentsTableTemplate, &ContentsTableColumns()},
                           std::pair{kNidAttachmentTable, &kAttachmentColumns},
                           std::pair{kNidRecipientTable, &kRecipientColumns}}) {
    auto t = WriteTableContext(w, nid, TableRows{*cols, {}});
    if (!t) return t.error();
    w.AddNode({nid, t->bidData, t->bidSub, 0});
  }
  for (const auto& [nid, f] : mFolders)
    if (auto r = WriteFolder(f); !r) return r;
  uint32_t next[32];
  // There is one counter for each of the 32 node types. Types without a live counter here get
  // 0x400, and the three types this class numbers are overwritten below.
  for (auto& n : next) n = 0x400;
  next[kNidTypeNormalFolder] = mNextFolder;
  next[kNidTypeNormalMessage] = mNextMessage;
  next[kNidTypeAttachment] = mNextAttachment;
  return w.Finish(next);
}

}  // namespace vnex::pst
