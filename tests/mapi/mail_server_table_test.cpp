#include "client/cli/tools/mail_server_table.h"

#include <gtest/gtest.h>

#include "mapi/property_tags.h"
#include "tests/mapi/temp_dir.h"

namespace vnex::mapi {
namespace {

using namespace cli::tools;

TEST(MapiMailServerTable, AddListRemove) {
  test::TempDir dir;
  ProfileStore store(dir / "profiles.json");
  EXPECT_EQ(*MailServerListText(store), "No mail servers are registered.\n");
  ASSERT_TRUE(AddMailServer(store, "EXCH1", "maildir:/srv/a").ok());
  ASSERT_TRUE(AddMailServer(store, "exch1", "maildir:/srv/a").ok());  // the same again
  ASSERT_TRUE(AddMailServer(store, "EXCH2", "maildir:/srv/b").ok());
  EXPECT_EQ(*MailServerListText(store), "EXCH1\tmaildir:/srv/a\nEXCH2\tmaildir:/srv/b\n");

  struct Case {
    std::string name, address, expected;
  } bad[] = {{"EXCH1", "maildir:/srv/other", "already registered for maildir:/srv/a"},
             {"", "maildir:/x", "needs a name"},
             {"X", "maildir:relative", "absolute path"},
             {"X", "/srv/x", "names no provider"}};
  for (const auto& c : bad) {
    auto r = AddMailServer(store, c.name, c.address);
    ASSERT_FALSE(r.ok()) << c.address;
    EXPECT_NE(r.error().description.find(c.expected), std::string::npos) << r.error().description;
  }
  ASSERT_TRUE(RemoveMailServer(store, "Exch1").ok());
  EXPECT_FALSE(RemoveMailServer(store, "EXCH1").ok());
  EXPECT_EQ(*MailServerListText(store), "EXCH2\tmaildir:/srv/b\n");
}

TEST(MapiMailServerTable, ProfileListing) {
  test::TempDir dir;
  ProfileStore store(dir / "profiles.json");
  EXPECT_EQ(*ProfileListText(store), "No MAPI profiles.\n");
  ASSERT_TRUE(store.Update([](ProfileData& d) -> Result<void> {
    ServiceRecord s{NewRecordUid(), "MSPST MS", "PSTFILE", {{PR_PST_PATH, automation::Variant("/a.pst")}}};
    d.profiles.push_back({NewRecordUid(), "Vantora", {s}});
    d.profiles.push_back({NewRecordUid(), "Outlook", {}});
    d.defaultProfile = "Outlook";
    return Ok();
  }).ok());
  EXPECT_EQ(*ProfileListText(store),
            "Vantora\n  MSPST MS (PSTFILE)\n    0x6700001E = /a.pst\nOutlook (default)\n");
}

}  // namespace
}  // namespace vnex::mapi
