/*
 * Counts the messages and sizes that a scan's report leaves out. ReadOutside counts the root
 * folder's own messages, then Walk goes down the tree, passing through reported folders without
 * counting them and handing each skipped subtree to AddSkipped. The PST and mailbox entry points
 * open their stores and end in ReadOutside, the mailbox one adding its stores together with Sum.
 * Folders or messages that can't be listed add nothing, while a missing root folder is an error.
 */
#include "client/cli/scan_outside.h"

#include <algorithm>

#include "mapi/objects.h"
#include "mapi/pst_provider/pst_provider.h"
#include "mapi/session.h"

namespace vnex::cli {
namespace {

// The names the walk passes by, with everything below them.
bool Skipped(const std::string& name) { return name == "Contacts" || name == "Calendar" || name == "Tasks"; }

constexpr int kMaxDepth = 128;  // as the store's own listing goes

// A message that gives no size still counts, with 0 bytes. Skipped folders pass null for
// `attachments`, since only the root folder's are reported.
void AddMessages(mapi::Folder& folder, int64_t& count, double& size, int64_t* attachments) {
  auto messages = folder.Messages();
  if (!messages) return;
  for (auto m : *messages) {
    if (!m || !*m) continue;
    ++count;
    size += static_cast<double>((*m)->Size().value_or(0));
    if (attachments) {
      if (auto a = (*m)->Attachments(); a) *attachments += a->Count();
    }
  }
}

// Every folder of the subtree at `folder` (itself included) counts as skipped.
void AddSkipped(mapi::Folder& folder, OutsideWalk& out, int depth) {
  // A folder at the depth limit is itself still counted; only what lies below it is left out.
  ++out.skippedFolders;
  AddMessages(folder, out.skippedMessages, out.skippedSize, nullptr);
  if (depth >= kMaxDepth) return;
  auto subs = folder.Folders();
  if (!subs) return;
  for (auto s : *subs) {
    if (s && *s) AddSkipped(**s, out, depth + 1);
  }
}

void Walk(mapi::Folder& folder, OutsideWalk& out, int depth) {
  if (depth >= kMaxDepth) return;
  // This folder isn't skipped itself: its direct children are, whatever their names, and
  // AddSkipped takes in everything under them.
  const bool below = folder.Name().value_or("") == "NON_IPM_SUBTREE";
  auto subs = folder.Folders();
  if (!subs) return;
  for (auto s : *subs) {
    if (!s || !*s) continue;
    std::string name = (*s)->Name().value_or("");
    if (below || Skipped(name)) {
      // The same name can turn up in several places, so the list is searched to keep it once.
      if (std::find(out.skippedNames.begin(), out.skippedNames.end(), name) == out.skippedNames.end())
        out.skippedNames.push_back(name);
      AddSkipped(**s, out, depth + 1);
    } else {
      Walk(**s, out, depth + 1);
    }
  }
}

void Sum(OutsideWalk& into, const OutsideWalk& w) {
  if (into.rootName.empty()) into.rootName = w.rootName;
  into.rootMessages += w.rootMessages;
  into.rootAttachments += w.rootAttachments;
  into.rootSize += w.rootSize;
  into.skippedFolders += w.skippedFolders;
  into.skippedMessages += w.skippedMessages;
  into.skippedSize += w.skippedSize;
  for (const auto& n : w.skippedNames) {
    if (std::find(into.skippedNames.begin(), into.skippedNames.end(), n) == into.skippedNames.end())
      into.skippedNames.push_back(n);
  }
}

}  // namespace

Result<OutsideWalk> ReadOutside(mapi::Store& store) {
  auto root = store.RootFolder();
  if (!root) return root.error();
  if (!*root) return MakeError("The store has no root folder");
  OutsideWalk out;
  out.rootName = (*root)->Name().value_or("");
  AddMessages(**root, out.rootMessages, out.rootSize, &out.rootAttachments);
  Walk(**root, out, 0);
  return out;
}

Result<OutsideWalk> ReadOutsidePst(const std::string& path) {
  auto store = mapi::pst_provider::OpenPstStore(path);
  if (!store) return store.error();
  return ReadOutside(**store);
}

Result<OutsideWalk> ReadOutsideMailbox(const std::string& account, const std::string& server, int32_t scope) {
  auto session = mapi::CreateSession();
  if (!session) return session.error();
  if (auto r = (*session)->LogonMailbox(account, server); !r) return r.error();
  auto stores = (*session)->Stores();
  if (!stores) return stores.error();
  OutsideWalk all;
  for (auto s : *stores) {
    if (!s || !*s) continue;
    int32_t code = (*s)->AttributeCode().value_or(0);
    // A store that gives no code gets 0 and counts as a non-mailbox store: scope 1 or 32 takes it,
    // scope 0 passes it by.
    const bool mailbox = code == 3 || code == 4;
    // The stores the scan reports for this scope.
    if (mailbox ? !(scope == 0 || scope == 32) : !(scope == 1 || scope == 32)) continue;
    auto w = ReadOutside(**s);
    // One store that can't be read fails the whole sum, so a partial figure is never returned.
    if (!w) return w.error();
    Sum(all, *w);
  }
  (void)(*session)->Logoff();
  return all;
}

}  // namespace vnex::cli
