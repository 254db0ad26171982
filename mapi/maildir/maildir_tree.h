// The folder tree of one store of the local mail server, read once when the
// store is opened (as a hierarchy table is): the Maildir++ folder
// directories of the store's root, placed in an Exchange-like tree.
//
// Folder keys: "@root" (the store's root folder), "@top" (the mailbox's "Top
// of Information Store"), "" (the Maildir++ root: "Inbox" of a mailbox,
// "IPM_SUBTREE" of the public folders), and "." + the Maildir++ name of a
// folder (".Projects.2024"). A folder whose directory is missing but whose
// subfolders exist (".A.B" without ".A") is in the tree with no directory.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "mapi/maildir/maildir_ids.h"
#include "platform/base/result.h"

namespace vnex::mapi::maildir {

struct FolderNode {
  std::string key;
  std::string name;          // display name, UTF-8
  bool hasDirectory = false;  // false for virtual folders and missing parents
  std::vector<size_t> children;  // indexes into FolderTree::nodes, in order
};

struct FolderTree {
  std::vector<FolderNode> nodes;  // nodes[0] is the root folder ("@root")

  // Reads the tree of the Maildir++ root `dir`. Fails when `dir` cannot be
  // listed. Names that are not valid modified UTF-7 are shown as they are.
  static Result<FolderTree> Read(const std::filesystem::path& dir, StoreKind kind);

  // Index of the node with `key`, or -1.
  long Find(const std::string& key) const;
};

}  // namespace vnex::mapi::maildir
