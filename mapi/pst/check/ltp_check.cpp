// The table half of the check: from the root folder down, every folder's
// property context and its hierarchy, contents and associated contents
// tables, every row against the node it names, and each message's
// attachment table against its attachment sub-nodes. Read through the
// engine's readers (heap, BTree-on-heap, table and property contexts).
#include <fmt/format.h>

#include <optional>
#include <set>
#include <unordered_set>

#include "mapi/pst/check/check_parts.h"
#include "mapi/pst/disk/disk.h"
#include "mapi/pst/ltp/property_context.h"
#include "mapi/pst/ltp/table_context.h"
#include "platform/base/property_tags.h"
#include "mapi/pst/ndb/subnodes.h"

namespace vnex::pst::check {
namespace {

constexpr int kMaxFolderDepth = 64;
constexpr int kMaxEmbeddedDepth = 16;

class LtpChecker {
 public:
  LtpChecker(Ndb& ndb, const NdbFacts& facts, ProblemSink& sink, CheckReport& report)
      : mNdb(ndb), mFacts(facts), mSink(sink), mReport(report) {}

  void Run();

 private:
  void CheckFolder(Nid nid, Nid listedBy, int depth);
  // Opens the table of node nid (either form the reader knows); nullopt, with a problem, when it cannot.
  std::optional<TableContext> OpenTable(Nid nid, Bid bidData, Bid bidSub, ProblemKind kind, const std::string& where,
                                        const char* what);
  // Checks a contents-table row's message; true when the row names a
  // message node of this folder.
  bool CheckMessage(Nid nid, Nid folder, bool associated);
  // The rows of a folder's contents table (or its associated one) against
  // the message nodes; stated: the count the folder's properties give.
  void CheckContents(Nid nid, std::optional<TableContext> tc, bool associated, std::optional<uint32_t> stated);
  // depth: how many attachments hold the message (0: a folder's).
  void CheckAttachments(Nid message, PropertyContext& pc, int depth);
  void CheckEmbedded(Nid message, Nid attachment, PropertyContext& apc, int depth);
  std::optional<uint32_t> Count(PropertyContext& pc, uint32_t tag);
  void Folder(Nid nid, std::string text) { mSink.Add(ProblemKind::kFolder, 0, fmt::format("folder {:#x}", nid), std::move(text)); }
  void Message(Nid nid, std::string text) { mSink.Add(ProblemKind::kMessage, 0, fmt::format("message {:#x}", nid), std::move(text)); }

  Ndb& mNdb;
  const NdbFacts& mFacts;
  ProblemSink& mSink;
  CheckReport& mReport;
  std::unordered_set<Nid> mSeenFolders;
};

void LtpChecker::Run() {
  for (Nid special : {kNidMessageStore, kNidNameToIdMap}) {
    auto node = mNdb.FindNode(special);
    std::string where = special == kNidMessageStore ? "message store" : "named-property map";
    if (!node) {
      mSink.Add(ProblemKind::kFolder, 0, where, node.error().description);
    } else if (!*node) {
      mSink.Add(ProblemKind::kFolder, 0, where, fmt::format("node {:#x} is missing", special));
    } else if (auto pc = PropertyContext::Open(mNdb, (*node)->bidData, (*node)->bidSub); !pc) {
      mSink.Add(ProblemKind::kFolder, 0, where, "cannot be read: " + pc.error().description);
    }
  }
  CheckFolder(kNidRootFolder, kNidRootFolder, 0);
}

std::optional<uint32_t> LtpChecker::Count(PropertyContext& pc, uint32_t tag) {
  auto v = pc.Get(tag);
  if (!v || !*v) return std::nullopt;
  return static_cast<uint32_t>((*v)->integer);
}

std::optional<TableContext> LtpChecker::OpenTable(Nid nid, Bid bidData, Bid bidSub, ProblemKind kind,
                                                  const std::string& where, const char* what) {
  auto tc = TableContext::Open(mNdb, bidData, bidSub);
  if (tc) return std::move(*tc);
  mSink.Add(kind, 0, where, fmt::format("its {} (node {:#x}) cannot be read: {}", what, nid, tc.error().description));
  return std::nullopt;
}

void LtpChecker::CheckFolder(Nid nid, Nid listedBy, int depth) {
  std::string where = fmt::format("folder {:#x}", nid);
  if (depth > kMaxFolderDepth) {
    Folder(nid, "lies deeper than any folder tree goes (a loop in the hierarchy)");
    return;
  }
  if (!mSeenFolders.insert(nid).second) {
    Folder(nid, fmt::format("is listed again by folder {:#x} (a loop or a shared folder)", listedBy));
    return;
  }
  auto node = mNdb.FindNode(nid);
  if (!node) {
    Folder(nid, node.error().description);
    return;
  }
  if (!*node) {
    Folder(nid, fmt::format("is listed by folder {:#x} but has no node", listedBy));
    return;
  }
  if (nid != kNidRootFolder && (*node)->nidParent != listedBy)
    Folder(nid, fmt::format("is listed by folder {:#x} but its node gives parent {:#x}", listedBy, (*node)->nidParent));
  auto pc = PropertyContext::Open(mNdb, (*node)->bidData, (*node)->bidSub);
  if (!pc) {
    Folder(nid, "its properties cannot be read: " + pc.error().description);
    return;
  }
  ++mReport.counts.folders;
  if (NidTypeOf(nid) == kNidTypeSearchFolder) return;  // its results are other folders' messages
  std::optional<uint32_t> contentCount = Count(*pc, tags::PR_CONTENT_COUNT);

  auto table = [&](uint32_t type, const char* what) -> std::optional<TableContext> {
    Nid t = WithType(nid, type);
    auto n = mNdb.FindNode(t);
    if (!n) {
      Folder(nid, fmt::format("its {} (node {:#x}) cannot be looked up: {}", what, t, n.error().description));
      return std::nullopt;
    }
    if (!*n) {
      Folder(nid, fmt::format("has no {} (node {:#x})", what, t));
      return std::nullopt;
    }
    return OpenTable(t, (*n)->bidData, (*n)->bidSub, ProblemKind::kFolder, where, what);
  };

  if (auto h = table(kNidTypeHierarchyTable, "hierarchy table")) {
    for (uint64_t i = 0; i < h->rowCount(); ++i) {
      auto row = h->ReadRow(i);
      if (!row) {
        Folder(nid, fmt::format("hierarchy table row {} cannot be read: {}", i, row.error().description));
        break;
      }
      uint32_t type = NidTypeOf(row->id);
      if (row->id == nid) {
        Folder(nid, "lists itself as its own subfolder");
      } else if (type != kNidTypeNormalFolder && type != kNidTypeSearchFolder) {
        Folder(nid, fmt::format("hierarchy table row {} names {:#x}, which is not a folder", i, row->id));
      } else {
        CheckFolder(row->id, nid, depth + 1);
      }
    }
  }

  CheckContents(nid, table(kNidTypeContentsTable, "contents table"), false, contentCount);
  CheckContents(nid, table(kNidTypeAssocContentsTable, "associated contents table"), true, std::nullopt);
}

void LtpChecker::CheckContents(Nid nid, std::optional<TableContext> tc, bool associated, std::optional<uint32_t> stated) {
  if (!tc) return;
  const char* what = associated ? "associated contents table" : "contents table";
  uint32_t want = associated ? kNidTypeAssocMessage : kNidTypeNormalMessage;
  uint64_t ours = 0;
  for (uint64_t i = 0; i < tc->rowCount(); ++i) {
    auto row = tc->ReadRow(i);
    if (!row) {
      Folder(nid, fmt::format("{} row {} cannot be read: {}", what, i, row.error().description));
      break;
    }
    if (NidTypeOf(row->id) != want) {
      Folder(nid, fmt::format("{} row {} names {:#x}, which is not {}", what, i, row->id,
                              associated ? "an associated message" : "a message"));
      continue;
    }
    if (CheckMessage(row->id, nid, associated)) ++ours;
  }
  // Only the normal count: files exported from a server keep the server's
  // PR_ASSOC_CONTENT_COUNT although the hidden items stayed behind.
  if (stated && *stated != tc->rowCount())
    Folder(nid, fmt::format("gives {} messages, its {} lists {}", *stated, what, tc->rowCount()));
  if (mFacts.nodeTreeComplete) {
    const auto& byParent = associated ? mFacts.associatedByParent : mFacts.messagesByParent;
    auto it = byParent.find(nid);
    uint64_t nodes = it == byParent.end() ? 0 : it->second;
    if (nodes > ours) Folder(nid, fmt::format("has {} message nodes that its {} does not list", nodes - ours, what));
  }
}

bool LtpChecker::CheckMessage(Nid nid, Nid folder, bool associated) {
  auto node = mNdb.FindNode(nid);
  if (!node) {
    Message(nid, node.error().description);
    return false;
  }
  if (!*node) {
    Folder(folder, fmt::format("its {}contents table lists message {:#x}, which has no node", associated ? "associated " : "", nid));
    return false;
  }
  bool ours = (*node)->nidParent == folder;
  if (!ours)
    Message(nid, fmt::format("is listed by folder {:#x} but its node gives parent {:#x}", folder, (*node)->nidParent));
  auto pc = PropertyContext::Open(mNdb, (*node)->bidData, (*node)->bidSub);
  if (!pc) {
    Message(nid, "its properties cannot be read: " + pc.error().description);
    return ours;
  }
  ++(associated ? mReport.counts.associated : mReport.counts.messages);
  CheckAttachments(nid, *pc, 0);
  return ours;
}

void LtpChecker::CheckEmbedded(Nid message, Nid attachment, PropertyContext& apc, int depth) {
  auto method = apc.Get(tags::PR_ATTACH_METHOD);
  if (!method || !*method || (*method)->integer != tags::ATTACH_EMBEDDED_MSG) return;
  const PropertyContext::Entry* obj = apc.Find(tags::PR_ATTACH_DATA_OBJ);
  if (!obj) return;  // an embedded message may also be stored as bytes (not an object)
  std::string where = fmt::format("attachment {:#x} of message {:#x}", attachment, message);
  if (depth >= kMaxEmbeddedDepth) {
    Message(message, fmt::format("attachment {:#x} holds messages nested deeper than any file needs (a loop)", attachment));
    return;
  }
  auto raw = apc.RawValue(*obj, 64);
  if (!raw || raw->size() < 4) {
    Message(message, fmt::format("attachment {:#x} names its embedded message unreadably", attachment));
    return;
  }
  Nid nid = disk::Load<uint32_t>(raw->data());
  auto sub = apc.subnodes().Find(nid);
  if (!sub || !*sub) {
    Message(message, fmt::format("attachment {:#x} names embedded message {:#x}, which its sub-nodes lack", attachment, nid));
    return;
  }
  auto pc = PropertyContext::Open(mNdb, (*sub)->bidData, (*sub)->bidSub);
  if (!pc) {
    Message(message, fmt::format("the embedded message of attachment {:#x} cannot be read: {}", attachment, pc.error().description));
    return;
  }
  ++mReport.counts.embedded;
  CheckAttachments(nid, *pc, depth + 1);
}

void LtpChecker::CheckAttachments(Nid message, PropertyContext& pc, int depth) {
  std::string where = fmt::format("message {:#x}", message);
  std::optional<SubnodeEntry> table;
  std::set<Nid> subAttachments;
  auto walk = pc.subnodes().ForEach([&](const SubnodeEntry& e) {
    if (e.nid == kNidAttachmentTable) table = e;
    if (NidTypeOf(e.nid) == kNidTypeAttachment) subAttachments.emplace(e.nid);
    return true;
  });
  if (!walk) {
    Message(message, "its sub-nodes cannot be read: " + walk.error().description);
    return;
  }
  if (!table) {
    if (!subAttachments.empty())
      Message(message, fmt::format("has {} attachment sub-nodes but no attachment table", subAttachments.size()));
    return;
  }
  auto tc = OpenTable(kNidAttachmentTable, table->bidData, table->bidSub, ProblemKind::kMessage, where, "attachment table");
  if (!tc) return;
  std::set<Nid> listed;
  for (uint64_t i = 0; i < tc->rowCount(); ++i) {
    auto row = tc->ReadRow(i);
    if (!row) {
      Message(message, fmt::format("attachment table row {} cannot be read: {}", i, row.error().description));
      return;
    }
    listed.insert(row->id);
    auto sub = pc.subnodes().Find(row->id);
    if (!sub) {
      Message(message, fmt::format("attachment {:#x} cannot be looked up: {}", row->id, sub.error().description));
      continue;
    }
    if (!*sub) {
      Message(message, fmt::format("its attachment table lists attachment {:#x}, which its sub-nodes lack", row->id));
      continue;
    }
    auto apc = PropertyContext::Open(mNdb, (*sub)->bidData, (*sub)->bidSub);
    if (!apc) {
      Message(message, fmt::format("attachment {:#x} cannot be read: {}", row->id, apc.error().description));
      continue;
    }
    ++mReport.counts.attachments;
    CheckEmbedded(message, row->id, *apc, depth);
  }
  for (Nid a : subAttachments)
    if (!listed.count(a)) Message(message, fmt::format("attachment sub-node {:#x} is missing from its attachment table", a));
}

}  // namespace

void CheckLtp(Ndb& ndb, const NdbFacts& facts, ProblemSink& sink, CheckReport& report) {
  LtpChecker checker(ndb, facts, sink, report);
  checker.Run();
}

}  // namespace vnex::pst::check
