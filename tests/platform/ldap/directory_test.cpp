// The directory layer against the private slapd (see slapd_server.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/ascii.h"
#include "platform/ldap/ado_command.h"
#include "platform/ldap/ado_connection.h"
#include "platform/ldap/gc_namespace.h"
#include "platform/ldap/root_dse.h"
#include "platform/ldap/sid_search.h"
#include "tests/platform/ldap/slapd_server.h"
#include "tests/platform/os/sd_builder.h"

namespace vnex::ldap {
namespace {

using vnex::testing::TestSlapd;

constexpr const char* kDomain = "DC=corp,DC=example,DC=com";

Result<Recordset> RunCommand(const std::string& command) {
  AdoConnection c;
  c.SetProvider("ADsDSOObject");
  auto opened = c.Open("ADs Provider", "", "");
  if (!opened.ok()) return opened.error();
  return c.Execute(command);
}

TEST(DirectoryTest, RootDseGivesTheNamingContexts) {
  auto dse = RootDse::Bind("LDAP://RootDSE");
  ASSERT_TRUE(dse.ok()) << dse.error().description;
  EXPECT_EQ(*dse->Get("configurationNamingContext"), std::string("CN=Configuration,") + kDomain);
  EXPECT_EQ(*dse->Get("DEFAULTNAMINGCONTEXT"), kDomain);
  EXPECT_FALSE(dse->Get("noSuchAttribute").ok());
  auto byServer = RootDse::Bind("LDAP://127.0.0.1:" + std::to_string(TestSlapd()->port()) + "/RootDSE");
  ASSERT_TRUE(byServer.ok()) << byServer.error().description;
  EXPECT_EQ(*byServer->Get("dnsHostName"), "dc1.corp.example.com");
  EXPECT_FALSE(RootDse::Bind("LDAP://DC=corp").ok());
}

TEST(DirectoryTest, RecordsetReadsRowsLikeAdo) {
  auto rs = RunCommand(std::string("<LDAP://CN=Configuration,") + kDomain +
                ">;(objectCategory=msExchExchangeServer);name,versionnumber;subtree");
  ASSERT_TRUE(rs.ok()) << rs.error().description;
  EXPECT_FALSE(rs->Eof());
  EXPECT_FALSE(rs->Bof());
  std::map<std::string, std::string> servers;
  while (!rs->Eof()) {
    servers[*rs->Text("NAME")] = *rs->Text("versionNumber");
    auto notAsked = rs->Text("cn");
    ASSERT_FALSE(notAsked.ok());
    EXPECT_EQ(notAsked.error().number, kAdoErrItemNotFound);
    ASSERT_TRUE(rs->MoveNext().ok());
  }
  EXPECT_EQ(servers, (std::map<std::string, std::string>{{"EXCH1", "6944"}, {"EXCH2", "1234"}}));
  EXPECT_FALSE(rs->MoveNext().ok());
  EXPECT_EQ(rs->Text("name").error().number, kAdoErrNoCurrentRecord);
}

TEST(DirectoryTest, CommandRunsThroughItsActiveConnection) {
  AdoCommand command;
  command.SetCommandText(std::string("<LDAP://") + kDomain + ">;(sAMAccountName=alice);cn;subtree");
  EXPECT_FALSE(command.Execute().ok());  // no connection yet
  AdoConnection connection;
  command.SetActiveConnection(&connection);
  EXPECT_FALSE(command.Execute().ok());  // not open
  connection.SetProvider("ADsDSOObject");
  ASSERT_TRUE(connection.Open("ADs Provider").ok());
  auto rs = command.Execute();
  ASSERT_TRUE(rs.ok()) << rs.error().description;
  EXPECT_EQ(*rs->Text("cn"), "Alice Smith");
}

TEST(DirectoryTest, EmptyResultIsAtBofAndEofAndAbsentValuesAreNull) {
  auto none = RunCommand(std::string("<LDAP://") + kDomain + ">;(sAMAccountName=nobody);cn;subtree");
  ASSERT_TRUE(none.ok()) << none.error().description;
  EXPECT_TRUE(none->Eof());
  EXPECT_TRUE(none->Bof());

  auto bob = RunCommand(std::string("<LDAP://") + kDomain +
                 ">;(sAMAccountName=bob);givenName,distinguishedName;subtree");
  ASSERT_TRUE(bob.ok());
  ASSERT_FALSE(bob->Eof());
  EXPECT_TRUE(bob->Values("givenName")->empty());  // bob has no givenName
  EXPECT_EQ(bob->Text("givenName").error().number, kErrInvalidUseOfNull);
  EXPECT_EQ(AsciiLower(*bob->Text("distinguishedName")),
            AsciiLower(std::string("CN=Bob Jones,CN=Users,") + kDomain));
}

TEST(DirectoryTest, SearchesArePagedWhenTheServerOffersIt) {
  // The fixture stops unpaged searches at 4 entries; it holds 8 users.
  DirectoryConfig config = CurrentDirectoryConfig();
  auto count = [&](int pageSize) -> Result<size_t> {
    DirectoryConfig c = config;
    c.pageSize = pageSize;
    auto conn = LdapConnection::Open(c.uri, c);
    if (!conn.ok()) return conn.error();
    auto rows = (*conn)->Search(kDomain, SearchScope::Subtree, "(objectClass=user)", {"cn"});
    if (!rows.ok()) return rows.error();
    return rows->size();
  };
  auto paged = count(2);
  ASSERT_TRUE(paged.ok()) << paged.error().description;
  EXPECT_EQ(*paged, 8u);
  auto unpaged = count(0);
  ASSERT_FALSE(unpaged.ok());
  EXPECT_NE(unpaged.error().description.find("Size limit"), std::string::npos)
      << unpaged.error().description;
}

TEST(DirectoryTest, ACursorReadsEveryPageInTheDirectorysOrder) {
  // Pages of 3 over the 8 users, past the fixture's limit of 4 for unpaged
  // searches; the same rows as one whole search, in the same order.
  DirectoryConfig c = CurrentDirectoryConfig();
  auto whole = LdapConnection::Open(c.uri, c);
  ASSERT_TRUE(whole.ok()) << whole.error().description;
  auto all = (*whole)->Search(kDomain, SearchScope::Subtree, "(objectClass=user)", {"cn", "givenName"});
  ASSERT_TRUE(all.ok()) << all.error().description;
  ASSERT_EQ(all->size(), 8u);

  c.pageSize = 3;
  auto conn = LdapConnection::Open(c.uri, c);
  ASSERT_TRUE(conn.ok());
  auto cursor = (*conn)->Cursor(kDomain, SearchScope::Subtree, "(objectClass=user)", {"cn", "givenName"});
  std::vector<std::string> dns;
  while (true) {
    auto next = cursor.Next();
    ASSERT_TRUE(next.ok()) << next.error().description;
    if (*next == nullptr) break;
    const LdapEntry& e = **next;
    ASSERT_LT(dns.size(), all->size());
    const LdapEntry& want = (*all)[dns.size()];
    EXPECT_EQ(e.dn, want.dn);
    EXPECT_EQ(e.First("CN"), want.First("cn"));
    // Only Alice has a given name: nothing is left over from the entry before.
    EXPECT_EQ(e.Find("givenName") != nullptr, e.First("cn") == "Alice Smith") << e.dn;
    EXPECT_EQ(e.attributes.size(), want.attributes.size()) << e.dn;
    dns.push_back(e.dn);
  }
  EXPECT_EQ(dns.size(), 8u);
  EXPECT_EQ(cursor.Position(), 8);
  auto after = cursor.Next();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, nullptr);
}

TEST(DirectoryTest, ACursorLeftEarlyLeavesTheConnectionUsableAndAFailureStays) {
  DirectoryConfig c = CurrentDirectoryConfig();
  c.pageSize = 2;
  auto conn = LdapConnection::Open(c.uri, c);
  ASSERT_TRUE(conn.ok());
  {
    auto first = (*conn)->Cursor(kDomain, SearchScope::Subtree, "(objectClass=user)", {"cn"});
    auto e = first.Next();
    ASSERT_TRUE(e.ok() && *e != nullptr);
  }  // abandoned in the middle of its first page
  auto rows = (*conn)->Search(kDomain, SearchScope::Subtree, "(sAMAccountName=alice)", {"cn"});
  ASSERT_TRUE(rows.ok()) << rows.error().description;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().First("cn"), "Alice Smith");

  auto nowhere = (*conn)->Cursor("CN=nowhere,DC=elsewhere", SearchScope::Subtree, "(cn=*)", {"cn"});
  auto failed = nowhere.Next();
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().description, ::testing::StartsWith("Search failed: "));
  auto again = nowhere.Next();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().description, failed.error().description);
}

TEST(DirectoryTest, GlobalCatalogNamespaceNamesTheForestRoot) {
  auto children = EnumerateGcNamespace();
  ASSERT_TRUE(children.ok()) << children.error().description;
  ASSERT_EQ(children->size(), 1u);
  EXPECT_EQ(children->front().adsPath, std::string("GC://") + kDomain);
  auto rs = RunCommand("<" + children->front().adsPath + ">;(sAMAccountName=alice);cn;subtree");
  ASSERT_TRUE(rs.ok()) << rs.error().description;
  EXPECT_EQ(*rs->Text("cn"), "Alice Smith");
}

TEST(DirectoryTest, SidSearchGivesAccountAndNetbiosDomain) {
  using vnex::testing::MakeSid;
  DirectoryConfig config = CurrentDirectoryConfig();
  struct Case {
    std::vector<uint8_t> sid;
    const char* name;
    const char* domain;
  };
  const Case cases[] = {
      {MakeSid(5, {21, 1004336348, 1177238915, 682003330, 1105}), "alice", "CORP"},
      {MakeSid(5, {21, 1004336348, 1177238915, 682003330, 1108}), "o(d)d*\\x", "CORP"},
      {MakeSid(5, {21, 111, 222, 333, 1107}), "carol", "SALESNET"},
  };
  for (const auto& c : cases) {
    auto found = SearchSid(config.uri, "", config, c.sid);
    ASSERT_TRUE(found.ok()) << found.error().description;
    ASSERT_TRUE(found->has_value()) << c.name;
    EXPECT_EQ((*found)->name, c.name);
    EXPECT_EQ((*found)->domain, c.domain);
    EXPECT_EQ((*found)->kind, DirectoryAccount::Kind::User);
  }
  auto unknown = SearchSid(config.uri, "", config, MakeSid(5, {21, 1, 2, 3, 9999}));
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown->has_value());
}

TEST(DirectoryTest, SimpleBindUsesTheGivenCredentials) {
  DirectoryConfig config = CurrentDirectoryConfig();
  std::string bob = std::string("CN=Bob Jones,CN=Users,") + kDomain;
  EXPECT_TRUE(LdapConnection::Open(config.uri, config, {bob, "fixture-only"}).ok());
  auto wrong = LdapConnection::Open(config.uri, config, {bob, "wrong"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().description.find("Invalid credentials"), std::string::npos);
}

TEST(DirectoryTest, SaslBindAsTheClientConfigurationSays) {
  DirectoryConfig config = CurrentDirectoryConfig();
  std::string ldapi = TestSlapd()->ldapiUri();
  auto anonymous = LdapConnection::Open(ldapi, config);
  ASSERT_TRUE(anonymous.ok()) << anonymous.error().description;
  EXPECT_EQ(*(*anonymous)->WhoAmI(), "");

  config.saslMech = "EXTERNAL";
  auto external = LdapConnection::Open(ldapi, config);
  ASSERT_TRUE(external.ok()) << external.error().description;
  auto who = (*external)->WhoAmI();
  ASSERT_TRUE(who.ok());
  EXPECT_NE(who->find("cn=peercred,cn=external,cn=auth"), std::string::npos) << *who;
}

TEST(DirectoryTest, BadFilterAndBaseFail) {
  EXPECT_FALSE(RunCommand(std::string("<LDAP://") + kDomain + ">;(cn=a(b);cn;subtree").ok());
  EXPECT_FALSE(RunCommand("<LDAP://CN=nowhere,DC=elsewhere>;(cn=*);cn;subtree").ok());
}

TEST(DirectoryTest, UnreachableOrSilentServersFailWithinTheTimeouts) {
  DirectoryConfig config = CurrentDirectoryConfig();
  config.networkTimeout = std::chrono::milliseconds(500);
  config.operationTimeout = std::chrono::milliseconds(500);

  std::string refused = "ldap://127.0.0.1:" + std::to_string(vnex::testing::FreeLoopbackPort()) + "/";
  EXPECT_FALSE(LdapConnection::Open(refused, config).ok());

  // A server that accepts the connection and never answers.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string silent = "ldap://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  auto start = std::chrono::steady_clock::now();
  auto conn = LdapConnection::Open(silent, config);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn.ok());
  EXPECT_LT(waited, std::chrono::seconds(5));  // bounded, not a hang

  // Remembered: the next attempt does not wait again.
  auto again = LdapConnection::Open(silent, config);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().description, conn.error().description + " (not retried yet)");
  EXPECT_EQ(conn.error().number, kErrServerNotOperational);
  EXPECT_EQ(again.error().number, kErrServerNotOperational);
  auto asSeen = LdapConnection::Open(silent, config, {}, RepeatedFailure::kAsFirstSeen);
  ASSERT_FALSE(asSeen.ok());
  EXPECT_EQ(asSeen.error().description, conn.error().description);
  config.unreachableRetryAfter = std::chrono::milliseconds(0);
  auto retried = LdapConnection::Open(silent, config);
  ASSERT_FALSE(retried.ok());
  EXPECT_EQ(retried.error().description, conn.error().description);
  close(fd);
}

}  // namespace
}  // namespace vnex::ldap
