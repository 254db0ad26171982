// The sample local mail server served by Dovecot and read through the IMAP
// provider gives what the local provider gives from the same files: the
// same folders, message counts, attachment names and keys. Sizes differ by
// line ends: IMAP counts CRLF, the files have LF (a message's RFC822.SIZE is
// its file size plus its number of lines).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>

#include "mapi/maildir/maildir_provider.h"
#include "tests/mapi/imap/imap_fixture.h"

namespace vnex::mapi::imap::test {
namespace {

struct FolderView {
  int32_t messages = 0;
  std::multiset<std::pair<std::string, std::string>> attachments;  // file name, record key
  std::multiset<std::string> subjects;
  int64_t messageBytes = 0, attachmentBytes = 0;
};

// Every folder below `root` by its path of names.
std::map<std::string, FolderView> Walk(const std::shared_ptr<Store>& store) {
  std::map<std::string, FolderView> out;
  FolderView* v = nullptr;
  StoreWalk visit;
  visit.folder = [&](Folder&, const std::string& path) { v = &out[path]; };
  visit.listed = [&](int32_t count) { v->messages = count; };
  visit.message = [&](Message& m) {
    v->subjects.insert(*m.Subject());
    v->messageBytes += *m.Size();
  };
  visit.attachment = [&](Attachment& a, const automation::Bytes& key) {
    v->attachments.insert({*a.FileName(), std::string(key.begin(), key.end())});
    v->attachmentBytes += *a.Size();
  };
  WalkStore(store, visit);
  return out;
}

TEST(ImapScan, DovecotServesWhatTheLocalServerHolds) {
  Fixture* fx = TheFixture();
  ASSERT_NE(fx, nullptr);
  int64_t folders = 0, attachments = 0;
  for (const auto& account : fx->accounts) {
    SCOPED_TRACE(account);
    auto local = maildir::OpenMailbox(fx->tree, account, "IMAP1");
    ASSERT_TRUE(local.ok()) << local.error().description;
    auto remote = OpenImap(fx->PlainLocation(), account);
    ASSERT_TRUE(remote.ok()) << remote.error().description;
    ASSERT_EQ(remote->size(), local->size());
    for (size_t s = 0; s < local->size(); ++s) {
      if (s == 1 && account != fx->accounts.front()) continue;  // one public store is enough
      EXPECT_EQ(*(*remote)[s]->AttributeCode(), *(*local)[s]->AttributeCode());
      EXPECT_EQ(*(*remote)[s]->Name(), *(*local)[s]->Name());
      auto l = Walk((*local)[s]);
      auto r = Walk((*remote)[s]);
      std::vector<std::string> lp, rp;
      for (auto& [p, v] : l) lp.push_back(p);
      for (auto& [p, v] : r) rp.push_back(p);
      ASSERT_EQ(rp, lp);
      for (auto& [path, lv] : l) {
        SCOPED_TRACE(path);
        const FolderView& rv = r[path];
        EXPECT_EQ(rv.messages, lv.messages);
        EXPECT_EQ(rv.subjects, lv.subjects);
        EXPECT_EQ(rv.attachments, lv.attachments);
        // CRLF: never smaller, and no more than one CR per 20 bytes or so.
        EXPECT_GE(rv.messageBytes, lv.messageBytes);
        EXPECT_LE(rv.messageBytes, lv.messageBytes + lv.messageBytes / 10 + 64 * lv.messages);
        // Decoded sizes: estimated within a few bytes of the local decode.
        EXPECT_NEAR(static_cast<double>(rv.attachmentBytes), static_cast<double>(lv.attachmentBytes),
                    3.0 * static_cast<double>(lv.attachments.size()));
        ++folders;
        attachments += static_cast<int64_t>(lv.attachments.size());
      }
    }
  }
  std::printf("compared %lld folders, %lld attachments\n", static_cast<long long>(folders), static_cast<long long>(attachments));
  EXPECT_GT(folders, 40);
  EXPECT_GT(attachments, 300);
}

}  // namespace
}  // namespace vnex::mapi::imap::test
