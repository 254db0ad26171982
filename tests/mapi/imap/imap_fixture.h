// The test program's Dovecot and what it serves: the sample local mail
// server (written once), its accounts, a credentials file for the master
// user, and the state folder for rewrite records.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mapi/objects.h"
#include "tests/mapi/imap/dovecot_server.h"

namespace vnex::mapi::imap::test {

struct Fixture {
  std::filesystem::path dir;    // everything of the test program
  std::filesystem::path tree;   // the sample server Dovecot serves
  std::filesystem::path actionsMaildir;  // the Maildir of the user "actions", outside the tree
  // The user "parts": kPartsMessages messages with attachments in its INBOX,
  // in two shapes (one attachment, two), outside the tree.
  static constexpr int kPartsMessages = 240;
  std::vector<std::string> accounts;
  std::unique_ptr<vnex::testing::DovecotServer> dovecot;
  // "//127.0.0.1:PORT;tls=off;admin=admin" and friends
  std::string PlainLocation(const std::string& extra = "") const;
};

// The fixture, set up by Environment; null before.
Fixture* TheFixture();

class Environment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

// The subfolder of `folder` named `name`; null when there is none.
std::shared_ptr<Folder> ChildNamed(const std::shared_ptr<Folder>& folder, const std::string& name);

// Opens the stores of `account` through the IMAP provider (imap: scheme).
Result<std::vector<std::shared_ptr<Store>>> OpenImap(const std::string& location, const std::string& account);

// What a walk of a store meets, in the order a scan meets it: a folder
// (`path`: its names below the root, each after a "\\"; "" for the root),
// how many messages it lists, each message and each one's attachments with
// their record keys; then its subfolders. Callbacks left empty are skipped.
// A list that cannot be read is a test failure, and what it holds is left out.
struct StoreWalk {
  std::function<void(Folder& folder, const std::string& path)> folder;  // before its messages are listed
  std::function<void(int32_t count)> listed;
  std::function<void(Message& message)> message;
  std::function<void(Attachment& attachment, const automation::Bytes& recordKey)> attachment;
};
void WalkStore(const std::shared_ptr<Store>& store, const StoreWalk& visit);

// The owner SID of a folder's PR_NT_SECURITY_DESCRIPTOR; empty when the
// folder has none.
std::string OwnerSid(const std::shared_ptr<Folder>& folder);

// The record key of an attachment, as a scan gives it.
std::string KeyOf(const std::shared_ptr<Attachment>& attachment);

// What Files.Copy does with the attachment `key` of message `id` of
// `account`: save it to `dest` (Copy), save and remove it with a note in the
// text (Move), remove it (Delete), or save it and leave a shortcut (Archive).
enum class Action { Move, Copy, Delete, Archive };
Result<void> ActOnAttachment(const std::string& location, const std::string& account, const std::string& id,
                             const std::string& key, Action action, const std::filesystem::path& dest);

}  // namespace vnex::mapi::imap::test
