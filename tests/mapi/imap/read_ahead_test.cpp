// A scan reads windows and folders ahead on spare connections: what it
// gives, and in which order, is what one connection gives, also when the
// server refuses the spare connections' logons.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/cli/tools/sample_server.h"
#include "mapi/entry_id.h"
#include "mapi/maildir/maildir_provider.h"
#include "mapi/mapi_utils.h"
#include "mapi/property_tags.h"
#include "tests/mapi/imap/imap_fixture.h"

namespace vnex::mapi::imap::test {
namespace {

namespace fs = std::filesystem;

struct Read {
  std::vector<std::string> records;  // in the order the walk met them
  size_t largestFolder = 0;
};

// Folder paths and dates, messages and attachments (name, record key) as a
// scan walks them: a folder's dates, its messages, then its subfolders.
Read WalkInOrder(const std::shared_ptr<Store>& store) {
  Read out;
  MAPIUtils utils;
  StoreWalk visit;
  visit.folder = [&](Folder& f, const std::string& path) {
    std::string dates;
    for (uint32_t tag : {PR_LAST_MODIFICATION_TIME, PR_CREATION_TIME}) {
      auto d = utils.HrGetOneProp(*f.MapiObject(), tag);
      EXPECT_TRUE(d.ok()) << path << ": " << (d.ok() ? "" : d.error().description);
      dates += " " + (d.ok() && !d->IsEmpty() ? std::to_string(d->ToDate()->days) : std::string("none"));
    }
    out.records.push_back("folder " + path + dates);
  };
  visit.listed = [&](int32_t count) { out.largestFolder = std::max(out.largestFolder, static_cast<size_t>(count)); };
  visit.message = [&](Message& m) { out.records.push_back(*m.Id() + " " + *m.Subject()); };
  visit.attachment = [&](Attachment& a, const automation::Bytes& key) {
    out.records.push_back("  " + *a.FileName() + " " + EntryIdToText(key));
  };
  WalkStore(store, visit);
  return out;
}

Read ReadAll(int port, const std::string& account, int connections) {
  auto stores = OpenImap("//127.0.0.1:" + std::to_string(port) + ";tls=off;admin=admin;timeout=10;connections=" +
                             std::to_string(connections),
                         account);
  EXPECT_TRUE(stores.ok()) << stores.error().description;
  if (!stores.ok()) return {};
  Read all;
  for (auto& s : *stores) {
    Read r = WalkInOrder(s);
    all.records.insert(all.records.end(), r.records.begin(), r.records.end());
    all.largestFolder = std::max(all.largestFolder, r.largestFolder);
  }
  return all;
}

TEST(ImapReadAhead, RecordsComeInOrderWithSpareConnectionsAndWhenTheirLogonsAreRefused) {
  Fixture* fx = TheFixture();  // the credentials file for "admin"
  ASSERT_NE(fx, nullptr);
  // Folders of several windows of messages each.
  cli::tools::LargeServerOptions large;
  large.accounts = 1;
  large.foldersPerAccount = 3;
  large.messages = 2400;
  large.attachments = 480;
  const fs::path tree = fx->dir / "read-ahead";
  ASSERT_TRUE(cli::tools::WriteLargeServer(tree, large).ok());
  auto accounts = maildir::ListAccounts(tree);
  ASSERT_TRUE(accounts.ok() && accounts->size() == 1);

  struct Case {
    int maxUserConnections;  // 0: Dovecot's default (10)
    int connections;
  };
  // With one connection a user, every spare logon is refused: Dovecot counts
  // a user's sessions when a logon asks, so spares logging on at once could
  // all pass a higher limit.
  for (Case c : {Case{0, 4}, Case{1, 4}}) {
    SCOPED_TRACE("a user may hold " + std::to_string(c.maxUserConnections) + " connections");
    vnex::testing::DovecotOptions options;
    options.tree = tree;
    options.accounts = *accounts;
    options.maxUserConnections = c.maxUserConnections;
    auto dovecot = vnex::testing::DovecotServer::Start(options);
    ASSERT_TRUE(dovecot.ok()) << dovecot.error().description;
    const int port = (*dovecot)->port();
    Read one = ReadAll(port, accounts->front(), 1);
    if (c.maxUserConnections > 0) {
      // The scan's own logon must not count the session just closed.
      bool gone = false;
      for (int i = 0; i < 500 && !gone; ++i) {
        auto sessions = (*dovecot)->Sessions(accounts->front());
        ASSERT_TRUE(sessions.ok()) << sessions.error().description;
        gone = *sessions == 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_TRUE(gone) << "the first read's session did not end";
    }
    Read many = ReadAll(port, accounts->front(), c.connections);
    EXPECT_GT(one.largestFolder, 500u);
    EXPECT_GT(one.records.size(), 2400u + 480u);
    EXPECT_EQ(many.records, one.records);
    if (c.maxUserConnections > 0) {
      // The log process writes what a login process reports a while later.
      const std::string refused = "mail_max_userip_connections=" + std::to_string(c.maxUserConnections);
      std::string log;
      for (int i = 0; i < 500 && log.find(refused) == std::string::npos; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in((*dovecot)->root() / "log/dovecot.log");
        std::stringstream text;
        text << in.rdbuf();
        log = text.str();
      }
      EXPECT_NE(log.find(refused), std::string::npos) << "the server refused no spare connection";
    }
  }
}

// The spare connections are made at the logon but log on only when a walk
// starts: a logon that only acts on a message holds one session of the
// user, a walk all of them, and the end of the logon ends them all.
TEST(ImapReadAhead, SpareConnectionsLogOnOnlyWhenAWalkStarts) {
  Fixture* fx = TheFixture();
  ASSERT_NE(fx, nullptr);
  const std::string account = fx->accounts.back();
  // Waits until the server counts `want` sessions of the account (its
  // count follows the connections with a delay).
  auto sessionsBecome = [&](int want) {
    int now = -1;
    for (int i = 0; i < 250 && now != want; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto sessions = fx->dovecot->Sessions(account);
      if (!sessions.ok()) return -1;
      now = *sessions;
    }
    return now;
  };
  ASSERT_EQ(sessionsBecome(0), 0);
  {
    auto stores = OpenImap(fx->PlainLocation(";connections=4"), account);
    ASSERT_TRUE(stores.ok()) << stores.error().description;
    // Time for the spare connections to have logged on, had they not waited.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sessionsBecome(1), 1);
    auto root = (*stores)[0]->RootFolder();
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(sessionsBecome(4), 4);
  }
  EXPECT_EQ(sessionsBecome(0), 0);
}

}  // namespace
}  // namespace vnex::mapi::imap::test
