// The failures of the small commands say why, with the documented exit code,
// and change nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "client/cli/tools/sample_server.h"
#include "tests/client/server_process.h"
#include "tests/client/vnex_runner.h"

namespace vnex::client {
namespace {

namespace fs = std::filesystem;
using testing::Vnex;

// Runs the command line against one private home and one server process, and judges each command
// by its exit code, stderr and what it leaves on disk. It first builds mail trees that are each
// broken in one way, then drives a table of commands over them. The checks after the table depend
// on what those rows left behind: the PST file's time and the registered servers. The last part
// changes LDAPURI in the test's own environment, so that the client's setting differs from the one
// the server started with.
TEST(VnexFailures, SayWhyWithTheirExitCode) {
  testing::PrivateHome home;
  testing::ServerProcess server(home.SocketPath());
  ASSERT_TRUE(server.Running());
  ASSERT_TRUE(cli::tools::WriteSampleServer(home.Root() / "srv", "CORP").ok());
  const fs::path root = home.Root();
  // Each tree lacks one thing: nopublic has a mailbox but no public, while nocur has public and a
  // mailbox u with new but no cur. That way each refusal can only name its own gap. The path none,
  // used in the table, is never created.
  fs::create_directories(root / "nopublic" / "mailboxes" / "u");
  fs::create_directories(root / "nocur" / "public");
  fs::create_directories(root / "nocur" / "mailboxes" / "u" / "new");
  // Dovecot's per-user Maildir, linked in as a mailbox.
  fs::create_directories(root / "dovecot" / "public");
  fs::create_directories(root / "dovecot" / "mailboxes");
  fs::create_directories(root / "home-u" / "Maildir");
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(root / "home-u" / "Maildir" / sub);
  // The mailbox u is a link to a complete Maildir elsewhere, so the DOVE row passes only if the
  // check for cur follows links.
  fs::create_directory_symlink(root / "home-u" / "Maildir", root / "dovecot" / "mailboxes" / "u");
  const std::string pst = (root / "kept.pst").string();
  ASSERT_EQ(Vnex({"sample", "pst", pst}).rc, 0);
  // Taken before the table runs, since its first row asks to write this same file without
  // --overwrite.
  const auto before = fs::last_write_time(pst);

  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string says;  // on stderr ("" for none)
  } cases[] = {
      {{"sample", "pst", pst}, 2, "exists; give --overwrite to replace it"},
      {{"mapi-server", "add", "NP", "maildir:" + (root / "nopublic").string()}, 2, "has no public/ folder"},
      {{"mapi-server", "add", "NC", "maildir:" + (root / "nocur").string()}, 2, "the mailbox u has no cur/ folder"},
      {{"mapi-server", "add", "NX", "maildir:" + (root / "none").string()}, 2, "is not a folder"},
      {{"mapi-server", "add", "DOVE", "maildir:" + (root / "dovecot").string()}, 0, ""},
      {{"accounts", "--server", "CORP", "--account", "jdoe", "--index", "99"}, 1, "--index 99 is out of range: CORP has 4 accounts"},
      {{"accounts", "--server", "CORP", "--account", "nobody"}, 2, "cannot list the accounts of CORP"},
      {{"accounts", "--server", "CORP", "--account", "jdoe", "--index", "2"}, 0, ""},
      {{"runs", "--db", (root / "no-such-dir" / "r.sqlite").string()}, 2, "cannot use the results database"},
      {{"runs", "--db", (root / "r.sqlite").string()}, 0, ""},
      {{"report", "--db", (root / "r.sqlite").string(), "--html", (root / "r.html").string()}, 2,
       "the results database holds no run"},
  };
  // The rows run in order and share state: DOVE stays registered for the list check below, and
  // report opens the same r.sqlite path as the runs row before it.
  for (const auto& c : cases) {
    auto o = Vnex(c.args);
    // The failure message reads args[1], so every row needs at least two arguments.
    EXPECT_EQ(o.rc, c.rc) << c.args[0] << " " << c.args[1] << ": " << o.err;
    // An empty text demands a silent stderr; any other needs only to appear somewhere in it.
    if (c.says.empty()) EXPECT_EQ(o.err, "") << c.args[0];
    else EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
  }
  EXPECT_EQ(fs::last_write_time(pst), before) << "the PST file was kept";
  // Comes after the time comparison, because a permitted overwrite may change the file's time.
  EXPECT_EQ(Vnex({"sample", "pst", pst, "--overwrite"}).rc, 0);
  auto list = Vnex({"mapi-server", "list"});
  EXPECT_NE(list.out.find("DOVE"), std::string::npos) << list.out;
  // NP was refused in the table, so it must have left no entry; the tab keeps the letters NP
  // inside other text from matching.
  EXPECT_EQ(list.out.find("NP\t"), std::string::npos) << list.out;

  // --logging makes its folder.
  ASSERT_FALSE(fs::exists(root / "Documents" / "Vantora"));
  EXPECT_EQ(Vnex({"scan", "--server", "CORP", "--account", "jdoe", "--logging"}).rc, 0);
  EXPECT_TRUE(fs::is_directory(root / "Documents" / "Vantora"));
  EXPECT_TRUE(fs::exists(root / "Documents" / "Vantora" / "vanlog.log"));

  // A directory that cannot be reached is no empty list of servers.
  // ...and a directory of ours that the running server does not use is named, with the way out.
  ::unsetenv("LDAPURI");
  // Client and server both have LDAPURI unset here, so no mismatch may be reported.
  auto same = Vnex({"folder"});
  EXPECT_EQ(same.err, "");
  ::setenv("LDAPURI", "ldap://127.0.0.1:1", 1);
  // Only this command sees the changed LDAPURI; the checks below read its saved outcome after the
  // variable is gone again.
  auto servers = Vnex({"servers"});
  ::unsetenv("LDAPURI");
  EXPECT_NE(servers.err.find("was started with LDAPURI=(unset) and keeps it; yours is ldap://127.0.0.1:1"),
            std::string::npos)
      << servers.err;
  // The advice must carry the process id of the very server this test started.
  EXPECT_NE(servers.err.find("kill " + std::to_string(server.Pid())), std::string::npos) << servers.err;
  EXPECT_EQ(servers.rc, 2) << servers.out;
  EXPECT_NE(servers.err.find("the directory cannot be reached"), std::string::npos) << servers.err;
  EXPECT_EQ(servers.out, "");
}

}  // namespace
}  // namespace vnex::client
