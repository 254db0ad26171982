// The parts of the directory components that need no directory: home-server
// paths, the release table, server addresses and the command-line output.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "directory/home_server.h"
#include "directory/release_table.h"
#include "client/cli/tools/directory_output.h"
#include "mapi/ldap_ab/directory_address.h"

namespace vnex::directory {
namespace {

TEST(HomeServer, TakesTheNameAfterTheServersMarker) {
  const std::string longName(300, 'x');
  const std::string longUtf8 = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "\xC3\xA9";  // é
    return s;
  }();
  struct Case {
    std::string path, server;
  } cases[] = {
      {"/o=Corp/ou=AG/cn=Configuration/cn=Servers/cn=EXCH1/cn=Microsoft Private MDB", "EXCH1"},
      {"/o=Corp/ou=AG/cn=Configuration/cn=Servers/cn=exch1", "exch1"},
      {"/o=Corp/cn=Configuration/cn=Servers/cn=A/cn=Configuration/cn=Servers/cn=B", "A"},
      {"/o=Corp/ou=AG/cn=configuration/cn=servers/cn=EXCH1", ""},
      {"/o=Corp/ou=AG/cn=Configuration/cn=Servers/cn=", ""},
      {"", ""},
      {"/cn=Configuration/cn=Servers/cn=" + longName + "/x", std::string(255, 'x')},
      {"/cn=Configuration/cn=Servers/cn=" + longUtf8, longUtf8.substr(0, 510)},
  };
  for (const auto& c : cases) EXPECT_EQ(HomeServerOf(c.path), c.server) << c.path;
}

TEST(ReleaseTable, NamesTheReleaseOfABuild) {
  struct Case {
    const char* version;
    const char* release;
  } cases[] = {
      {"4417", "Exchange 2000 RTM"},
      {"4419", "Exchange 2000 RPC Patch"},
      {"4712", "Exchange 2000 SP1"},
      {"5762", "Exchange 2000 SP2"},
      {"6249", "Exchange 2000 SP3"},
      {"6487", "Exchange 2000 SP3 Rollup Patch (September 2003)"},
      {"6556", "Exchange 2000 SP3 Rollup Patch (April 2004)"},
      {"6603", "Exchange 2000 SP3 Rollup Patch (August 2004)"},
      {"1960", "Exchange 5.5 RTM"},
      {"2232", "Exchange 5.5 SP1"},
      {"2448", "Exchange 5.5 SP2"},
      {"2650", "Exchange 5.5 SP3"},
      {"2653", "Exchange 5.5 SP4"},
      {"6944", "Exchange 2003 RTM"},
      {"6980", "Exchange 2003 CDO Patch (Aug 2003)"},
      {"7226", "Exchange 2003 SP1"},
      {"06944", "Exchange 2003 RTM"},  // the same number
      {"+7226", "Exchange 2003 SP1"},
      {"8206", "Exchange"},
      {"", "Exchange"},
      {"6944 ", "Exchange"},  // text, not a number
      {"6944.0", "Exchange"},
      {"99999999999999999999", "Exchange"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReleaseText(c.version), c.release) << "[" << c.version << "]";
}

TEST(ServerAddress, NamesADirectoryOnlyWithAnLdapUrl) {
  using mapi::ldap_ab::SplitServerAddress;
  struct Case {
    const char* address;
    const char* store;
    const char* directory;
  } cases[] = {
      {"maildir:/srv/mail/exch1", "maildir:/srv/mail/exch1", ""},
      {"maildir:/srv/mail/exch1;directory=ldap://dc1:389/", "maildir:/srv/mail/exch1", "ldap://dc1:389/"},
      {"maildir:/srv/a;directory=x;directory=LDAPS://dc1/", "maildir:/srv/a;directory=x", "LDAPS://dc1/"},
      {"maildir:/srv/a;directory=/not/a/url", "maildir:/srv/a;directory=/not/a/url", ""},
      {"maildir:/srv/a;directory=ldapi://%2Frun%2Fslapd", "maildir:/srv/a", "ldapi://%2Frun%2Fslapd"},
  };
  for (const auto& c : cases) {
    auto a = SplitServerAddress(c.address);
    EXPECT_EQ(a.store, c.store) << c.address;
    EXPECT_EQ(a.directory, c.directory) << c.address;
  }
}

TEST(DirectoryOutput, ServersInEveryForm) {
  using namespace cli::tools;
  const std::vector<ServerRow> rows = {{"EXCH1", "6944", "Exchange 2003 RTM"},
                                       {"ODD,\"1\"", "2653", "Exchange 5.5 SP4"}};
  EXPECT_EQ(FormatServers(rows, OutputForm::Text),
            "Name     Version  Description\n"
            "EXCH1    6944     Exchange 2003 RTM\n"
            "ODD,\"1\"  2653     Exchange 5.5 SP4\n");
  EXPECT_EQ(FormatServers(rows, OutputForm::Csv),
            "Name,Version,Description\r\nEXCH1,6944,Exchange 2003 RTM\r\n\"ODD,\"\"1\"\"\",2653,Exchange 5.5 SP4\r\n");
  EXPECT_EQ(FormatServers({}, OutputForm::Text), "No servers were reported.\n");
  auto json = nlohmann::json::parse(FormatServers(rows, OutputForm::Json));
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[1]["name"], "ODD,\"1\"");
  EXPECT_EQ(json[0]["description"], "Exchange 2003 RTM");
}

TEST(DirectoryOutput, AccountsInEveryForm) {
  using namespace cli::tools;
  const std::vector<AccountRow> rows = {{1, "Alice Smith", "EXCH1"}, {2, "Odd (Name)", "Exch1"}};
  EXPECT_EQ(FormatAccounts("EXCH1", rows, OutputForm::Text),
            "#  Account      Homeserver\n"
            "1  Alice Smith  EXCH1\n"
            "2  Odd (Name)   Exch1\n");
  EXPECT_EQ(FormatAccounts("EXCH1", rows, OutputForm::Csv),
            "Index,Account,Homeserver\r\n1,Alice Smith,EXCH1\r\n2,Odd (Name),Exch1\r\n");
  EXPECT_EQ(FormatAccounts("EXCH9", {}, OutputForm::Text), "No accounts on EXCH9.\n");
  auto json = nlohmann::json::parse(FormatAccounts("EXCH1", rows, OutputForm::Json));
  EXPECT_EQ(json["server"], "EXCH1");
  EXPECT_EQ(json["accounts"][1]["index"], 2);
  EXPECT_EQ(json["accounts"][1]["account"], "Odd (Name)");
}

}  // namespace
}  // namespace vnex::directory
