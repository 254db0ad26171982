#include "client/cli/tools/sample_server.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "mapi/maildir/maildir_provider.h"
#include "client/cli/tools/mail_server_table.h"
#include "tests/mapi/maildir/maildir_fixture.h"

namespace vnex::mapi {
namespace {

using namespace cli::tools;

using maildir::test::Children;

TEST(MaildirSampleServer, WritesARealisticServerAndRegistersIt) {
  test::TempDir dir;
  ProfileStore store(dir / "profiles.json");
  auto summary = WriteSampleServer(dir / "srv", "EXCH1", store);
  ASSERT_TRUE(summary.ok()) << summary.error().description;
  EXPECT_EQ(summary->address, "maildir:" + (dir / "srv").string());
  EXPECT_EQ((*ListMailServers(store))[0].address, summary->address);

  auto accounts = maildir::ListAccounts(dir / "srv");
  ASSERT_TRUE(accounts.ok());
  EXPECT_GE(accounts->size(), 3u);
  std::set<std::string> folderNames, extensions;
  int64_t messages = 0, attachments = 0, largestFolder = 0;
  std::function<void(const std::shared_ptr<Folder>&)> walk = [&](const std::shared_ptr<Folder>& f) {
    folderNames.insert(*f->Name());
    auto list = f->Messages();
    ASSERT_TRUE(list.ok());
    largestFolder = std::max<int64_t>(largestFolder, list->Count());
    for (auto m : *list) {
      ++messages;
      auto atts = (*m)->Attachments();
      ASSERT_TRUE(atts.ok());
      for (auto a : *atts) {
        ++attachments;
        std::string name = *(*a)->FileName();
        auto dot = name.rfind('.');
        extensions.insert(dot == std::string::npos ? "" : name.substr(dot + 1));
      }
    }
    for (auto& c : Children(f)) walk(c);
  };
  for (const auto& account : *accounts) {
    auto stores = maildir::OpenMailbox(dir / "srv", account, "EXCH1");
    ASSERT_TRUE(stores.ok());
    walk(*(*stores)[0]->RootFolder());
    if (account == accounts->front()) walk(*(*stores)[1]->RootFolder());
  }
  for (const char* name : {"Contacts", "Calendar", "Tasks", "NON_IPM_SUBTREE", "Été 2025", "R&D", "IPM_SUBTREE"}) {
    EXPECT_TRUE(folderNames.count(name)) << name;
  }
  EXPECT_GE(largestFolder, 300);
  EXPECT_EQ(messages, summary->messages);
  EXPECT_EQ(attachments, summary->attachments);
  EXPECT_GE(extensions.size(), 8u);
}

TEST(MaildirSampleServer, RefusesToOverwriteOrToStealAName) {
  test::TempDir dir;
  ProfileStore store(dir / "profiles.json");
  maildir::test::WriteFileAt(dir / "full/something", "x");
  auto full = WriteSampleServer(dir / "full", "EXCH1", store);
  ASSERT_FALSE(full.ok());
  EXPECT_NE(full.error().description.find("not empty"), std::string::npos);

  ASSERT_TRUE(AddMailServer(store, "EXCH1", "maildir:/elsewhere").ok());
  auto clash = WriteSampleServer(dir / "srv", "exch1", store);
  ASSERT_FALSE(clash.ok());
  EXPECT_NE(clash.error().description.find("already registered"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "srv"));  // checked before writing
}

}  // namespace
}  // namespace vnex::mapi
