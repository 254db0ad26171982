// IMAP addresses in the mail-server table and the credentials file: what is
// accepted, and that no secret can go into the table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "mapi/imap/imap_address.h"
#include "client/cli/tools/mail_server_table.h"
#include "tests/mapi/temp_dir.h"

namespace vnex::mapi::imap {
namespace {

TEST(ImapAddress, AddressesAndTheirOptions) {
  struct Case {
    const char* scheme;
    const char* location;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"imap", "//mail.corp.example.com", true, "mail.corp.example.com", 143},
      {"imaps", "//mail.corp.example.com:1993;admin=root", true, "mail.corp.example.com", 1993},
      {"imap", "//[::1]:1143;tls=off", true, "::1", 1143},
      {"imap", "//127.0.0.1:1143;tls=off;timeout=5;cafile=/etc/ca.pem;auth=xoauth2", true, "127.0.0.1", 1143},
      {"imap", "//mail.example.com;tls=off", false, "", 0},      // clear text off the machine
      {"imaps", "//127.0.0.1;tls=off", false, "", 0},
      {"imap", "//admin:secret@mail.example.com", false, "", 0},  // a secret in the table
      {"imap", "//mail.example.com;password=x", false, "", 0},
      {"imap", "//mail.example.com;verify=no", false, "", 0},     // no option turns verification off
      {"imap", "//mail.example.com:0", false, "", 0},
      {"imap", "//mail.example.com:70000", false, "", 0},
      {"imap", "//mail.example.com;cafile=relative.pem", false, "", 0},
      {"imap", "mail.example.com", false, "", 0},
      {"imap", "//", false, "", 0},
      {"imap", "//mail.example.com;connections=8", true, "mail.example.com", 143},
      {"imap", "//mail.example.com;connections=0", false, "", 0},
      {"imap", "//mail.example.com;connections=9", false, "", 0},
      {"imap", "//mail.example.com;connections=12", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto a = ParseAddress(c.scheme, c.location);
    ASSERT_EQ(a.ok(), c.ok) << (a.ok() ? "" : a.error().description);
    if (!c.ok) {
      std::string loc = c.location;
      if (loc.find('@') != std::string::npos || loc.find("password") != std::string::npos) {
        EXPECT_NE(a.error().description.find("secret"), std::string::npos) << a.error().description;
      }
      continue;
    }
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
  auto full = ParseAddress("imap", "//127.0.0.1:1143;tls=off;timeout=5;cafile=/etc/ca.pem;auth=xoauth2;admin=a");
  ASSERT_TRUE(full.ok());
  EXPECT_TRUE(full->tlsOff);
  EXPECT_TRUE(full->xoauth2);
  EXPECT_EQ(full->caFile, "/etc/ca.pem");
  EXPECT_EQ(full->admin, "a");
  EXPECT_EQ(full->timeout.count(), 5000);
  EXPECT_EQ(full->connections, 4);
  EXPECT_EQ((*ParseAddress("imap", "//mail.example.com;connections=1")).connections, 1);

  // The table takes IMAP addresses (a directory too) and refuses secrets in them.
  test::TempDir dir;
  ProfileStore store(dir.path() / "profiles.json");
  EXPECT_TRUE(
      cli::tools::AddMailServer(store, "CORP", "imaps://mail.corp.example.com;admin=vnex;directory=ldap://dc1/").ok());
  auto refused = cli::tools::AddMailServer(store, "BAD", "imap://admin:pw@mail.corp.example.com");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().description.find("credentials file"), std::string::npos);
  EXPECT_EQ((*cli::tools::ListMailServers(store)).size(), 1u);
}

TEST(ImapAddress, TheCredentialsFileMustBePrivate) {
  test::TempDir dir;
  auto path = dir.path() / "credentials";
  std::ofstream(path) << "# comment\n\nmail.example.com:993 admin s3cret with spaces\nmail.example.com root env:VNEX_TEST_SECRET\n";
  ServerAddress a = *ParseAddress("imaps", "//mail.example.com");
  ::chmod(path.c_str(), 0644);
  auto open = FindCredential(path, a, "admin");
  ASSERT_FALSE(open.ok());
  EXPECT_NE(open.error().description.find("chmod 600"), std::string::npos);
  EXPECT_EQ(open.error().description.find("s3cret"), std::string::npos);
  ::chmod(path.c_str(), 0600);
  auto found = FindCredential(path, a, "admin");
  ASSERT_TRUE(found.ok()) << found.error().description;
  EXPECT_EQ(found->secret, "s3cret with spaces");
  ::unsetenv("VNEX_TEST_SECRET");
  EXPECT_FALSE(FindCredential(path, a, "root").ok());
  ::setenv("VNEX_TEST_SECRET", "from-env", 1);
  EXPECT_EQ(FindCredential(path, a, "root")->secret, "from-env");
  auto none = FindCredential(path, a, "nobody");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().description.find("s3cret"), std::string::npos);
  // A link to the file is not followed.
  auto link = dir.path() / "link";
  std::filesystem::create_symlink(path, link);
  EXPECT_FALSE(FindCredential(link, a, "admin").ok());
}

}  // namespace
}  // namespace vnex::mapi::imap
