// Files.Copy on a mailbox of an IMAP server through the real vnexchanged and
// vnex, as a user runs them: a private Dovecot serves the sample server, and
// the mail server's address leads through a small proxy of this test, which
// can hold back the expunge of a rewrite so that the server process is
// killed between the APPEND of the new copy and the removal of the old one.
// A scan whose connection a proxy cuts partway says what it could not read.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "mapi/imap/client.h"
#include "mapi/imap/decoders.h"
#include "mapi/maildir/maildir_provider.h"
#include "tests/client/server_process.h"
#include "tests/client/vnex_runner.h"
#include "tests/loopback_listener.h"
#include "tests/mapi/imap/cutting_proxy.h"
#include "tests/mapi/imap/dovecot_server.h"
#include "tests/needs.h"

namespace vnex::mapi::imap::test {
namespace {

namespace fs = std::filesystem;
using client::testing::ReadFile;
using client::testing::Vnex;

// Forwards loopback connections to `target`, one at a time. Armed, it stops
// forwarding when the client sends a command that sets \Deleted, and says so.
class HoldingProxy {
 public:
  explicit HoldingProxy(int target) : mTarget(target) {}
  int port() const { return mAcceptor.port(); }
  void Arm(bool on) { mArmed = on; }
  bool Held() const { return mHeld; }

 private:
  void Serve(int client) {
    int server = vnex::testing::ConnectToLoopback(mTarget);
    if (server >= 0) {
      Pump(client, server);
      ::close(server);
    }
    ::close(client);
  }
  void Pump(int client, int server) {
    std::string recent;  // the client's last bytes, to see a command across reads
    auto stopping = [this] { return mAcceptor.Stopping(); };
    const bool held = vnex::testing::ForwardBetween(
        client, server, stopping, [&](bool fromClient, const char* data, size_t count) {
          if (fromClient && mArmed) {
            recent.append(data, count);
            if (recent.size() > 4096) recent.erase(0, recent.size() - 4096);
            if (recent.find("+FLAGS.SILENT (\\Deleted)") != std::string::npos) return vnex::testing::ChunkVerdict{0, true};
          }
          return vnex::testing::ChunkVerdict{count};
        });
    if (!held) return;
    mHeld = true;
    vnex::testing::DrainUntilClosed(client, stopping);  // nothing more goes through; the client's end closes when it dies
  }
  int mTarget;
  std::atomic<bool> mArmed{false}, mHeld{false};
  vnex::testing::LoopbackAcceptor mAcceptor{8, [this](int client) { Serve(client); }};
};

using Rec = client::testing::AttachmentRecord;

class ImapThroughTheServer : public ::testing::Test {
 protected:
  void SetUp() override {
    VNEX_NEED(!vnex::testing::DovecotFixtureDir().empty(), "the Dovecot fixture in ../shared/fixtures/dovecot");
    ::setenv("XDG_STATE_HOME", (mHome.Root() / "state").c_str(), 1);  // where rewrites in flight are recorded
    std::string tmpl = (fs::temp_directory_path() / "vnex-imap-server-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    mTree = tmpl;
    ::chmod(mTree.c_str(), 0755);  // Dovecot's mail processes run as another user when we are root
    auto o = Vnex({"sample", "server", (mTree / "srv").string(), "--name", "LOCAL"});
    ASSERT_EQ(o.rc, 0) << o.err;
    auto accounts = maildir::ListAccounts(mTree / "srv");
    ASSERT_TRUE(accounts.ok());
    vnex::testing::DovecotOptions options;
    options.tree = mTree / "srv";
    options.accounts = *accounts;
    auto dovecot = vnex::testing::DovecotServer::Start(options);
    ASSERT_TRUE(dovecot.ok()) << dovecot.error().description;
    mDovecot = std::move(*dovecot);
    fs::create_directories(mHome.Root() / "config/vnexchange");
    std::ofstream(mHome.Root() / "config/vnexchange/credentials") << "127.0.0.1 admin masterpw\n";
    ::chmod((mHome.Root() / "config/vnexchange/credentials").c_str(), 0600);
    mProxy = std::make_unique<HoldingProxy>(mDovecot->port());
    o = Vnex({"mapi-server", "add", "IMAP1",
              "imap://127.0.0.1:" + std::to_string(mProxy->port()) + ";tls=off;admin=admin;timeout=20"});
    ASSERT_EQ(o.rc, 0) << o.err;
    mServer = std::make_unique<client::testing::ServerProcess>(mHome.SocketPath());
    ASSERT_TRUE(mServer->Running());
  }
  void TearDown() override {
    mServer.reset();
    mProxy.reset();
    mDovecot.reset();
    std::error_code ec;
    if (!mTree.empty()) fs::remove_all(mTree, ec);
  }

  std::vector<Rec> Scan() {
    auto o = Vnex({"scan", "--server", "IMAP1", "--account", "bwong", "--json"});
    EXPECT_EQ(o.rc, 0) << o.err;
    return client::testing::AttachmentRecords(o.out);
  }
  client::testing::Outcome Attachment(const std::string& action, const std::string& uid, const fs::path& dest = {}) {
    std::vector<std::string> args{"attachment", action, uid, "--server", "IMAP1", "--account", "bwong"};
    if (!dest.empty()) {
      args.push_back("--dest");
      args.push_back(dest.string());
    }
    return Vnex(args);
  }

  // Every message of bwong's mailboxes straight from Dovecot: mailbox and
  // UID -> the whole message.
  std::map<std::pair<std::string, uint32_t>, std::string> Messages() {
    std::map<std::pair<std::string, uint32_t>, std::string> out;
    auto address = ParseAddress("imap", "//127.0.0.1:" + std::to_string(mDovecot->port()) + ";tls=off");
    auto c = ImapClient::Connect(*address, std::chrono::seconds(10));
    EXPECT_TRUE(c.ok());
    if (!c.ok() || !(*c)->Logon("bwong", Credential{"admin", "masterpw"}).ok()) return out;
    std::vector<std::string> boxes;
    (void)(*c)->Run("LIST \"\" \"*\"", [&](Response& r) -> Result<void> {
      auto e = DecodeList(r);
      if (e && !e->HasFlag("\\NOSELECT")) boxes.push_back(e->name);
      return Ok();
    });
    for (const auto& box : boxes) {
      if (!(*c)->Run({CommandPiece{"EXAMINE "}, Quote(box)}).ok()) continue;
      (void)(*c)->Run("UID FETCH 1:* (UID BODY.PEEK[])", [&](Response& r) -> Result<void> {
        if (r.name != "FETCH") return Ok();
        auto f = DecodeFetch(r);
        if (!f || !f->uid) return Ok();
        for (auto& [name, v] : f->sections) out[{box, *f->uid}] = v.text;
        return Ok();
      });
    }
    return out;
  }

  client::testing::PrivateHome mHome;
  fs::path mTree;
  std::unique_ptr<vnex::testing::DovecotServer> mDovecot;
  std::unique_ptr<HoldingProxy> mProxy;
  std::unique_ptr<client::testing::ServerProcess> mServer;
};

TEST_F(ImapThroughTheServer, FilesCopyKeepsTheBytesTheNoteTheOtherUidsAndSurvivesAKill) {
  auto before = Scan();
  // A message with three attachments or more, and one attachment of another message.
  std::map<std::string, std::vector<Rec>> byMessage;
  for (const auto& r : before) {
    if (r.size > 0) byMessage[r.message].push_back(r);
  }
  const std::vector<Rec>* many = nullptr;
  const Rec* other = nullptr;
  for (const auto& [m, recs] : byMessage) {
    if (!many && recs.size() >= 3) many = &recs;
  }
  ASSERT_NE(many, nullptr);
  for (const auto& [m, recs] : byMessage) {
    if (m != (*many)[0].message) other = &recs[0];
  }
  ASSERT_NE(other, nullptr);
  const Rec a = (*many)[0], b = (*many)[1], c = (*many)[2];
  const fs::path out = mHome.Root() / "out";
  fs::create_directories(out);
  std::map<std::string, std::string> ref;
  for (const Rec* r : {&a, &b, &c, other}) {
    auto o = Attachment("copy", r->uid, out / ("ref-" + r->uid));
    ASSERT_EQ(o.rc, 0) << o.err;
    ref[r->uid] = ReadFile(out / ("ref-" + r->uid));
    ASSERT_EQ(static_cast<int64_t>(ref[r->uid].size()), r->size) << r->filename;
  }
  const auto stored = Messages();

  // A move: the file holds the attachment's bytes; the message, rewritten,
  // carries the note and no longer the attachment.
  auto moved = Attachment("move", a.uid, out / "moved");
  ASSERT_EQ(moved.rc, 0) << moved.err;
  EXPECT_EQ(ReadFile(out / "moved"), ref[a.uid]);
  auto afterMove = Messages();
  ASSERT_EQ(afterMove.size(), stored.size());
  int rewritten = 0;
  for (const auto& [where, bytes] : afterMove) {
    if (stored.count(where)) {
      EXPECT_EQ(stored.at(where), bytes) << "an untouched message changed";
      continue;
    }
    ++rewritten;
    EXPECT_NE(bytes.find("X-VnEx-Replaces: "), std::string::npos);
    EXPECT_NE(bytes.find("[attachment \"" + a.filename + "\" deleted by "), std::string::npos);
  }
  EXPECT_EQ(rewritten, 1);

  // The UIDs of the scan before still lead to the attachments: of the
  // rewritten message and of another.
  for (const Rec* r : {&b, other}) {
    auto o = Attachment("copy", r->uid, out / ("again-" + r->uid));
    ASSERT_EQ(o.rc, 0) << r->filename << ": " << o.err;
    EXPECT_EQ(ReadFile(out / ("again-" + r->uid)), ref[r->uid]);
  }

  // Killed between the APPEND of the new copy and the expunge of the old one.
  const size_t count = Messages().size();
  mProxy->Arm(true);
  client::testing::Outcome killed;
  std::thread run([&] { killed = Attachment("delete", b.uid); });
  for (int i = 0; i < 400 && !mProxy->Held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(mProxy->Held());
  ASSERT_EQ(::kill(mServer->Pid(), SIGKILL), 0);
  run.join();
  EXPECT_NE(killed.rc, 0);
  mServer.reset();
  // Both copies are there: nothing lost.
  auto both = Messages();
  EXPECT_EQ(both.size(), count + 1);

  // The next logon (through a new server process) finishes it.
  mProxy->Arm(false);
  mServer = std::make_unique<client::testing::ServerProcess>(mHome.SocketPath());
  ASSERT_TRUE(mServer->Running());
  auto after = Scan();
  EXPECT_EQ(Messages().size(), count);
  // A rewritten message has a new id; its attachments keep their keys.
  auto has = [&](const Rec& want) {
    for (const auto& r : after) {
      if (r.filename == want.filename && r.uid.substr(r.uid.find('-')) == want.uid.substr(want.uid.find('-'))) return true;
    }
    return false;
  };
  EXPECT_FALSE(has(a));
  EXPECT_FALSE(has(b));
  EXPECT_TRUE(has(c));
  EXPECT_TRUE(has(*other));
  auto last = Attachment("copy", c.uid, out / "c-after");
  ASSERT_EQ(last.rc, 0) << last.err;
  EXPECT_EQ(ReadFile(out / "c-after"), ref[c.uid]);
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The lines of `command`'s stdout; its exit status in `rc`.
std::string Output(const std::string& command, int& rc) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    rc = -1;
    return out;
  }
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  rc = ::pclose(p);
  return out;
}

// The logon's only connection (connections=1) is cut partway through a scan.
// With a fresh logon the scan reads on and gives what a whole scan gives,
// each record once. Where the server takes no new logon, the folders it
// could not read are named as read losses, not reported as empty folders of
// a scan that went well; vnex says so and exits 3 when part of the mailbox
// was read, 2 when nothing was, and the records it did give are those of a
// whole scan, each once.
TEST_F(ImapThroughTheServer, AScanWhoseConnectionIsCutNamesWhatItCouldNotRead) {
  auto whole = Vnex({"scan", "--server", "IMAP1", "--account", "bwong", "--json"});
  ASSERT_EQ(whole.rc, 0) << whole.err;
  std::set<std::string> allUids;
  int64_t allItems = 0;
  for (const auto& j : client::testing::JsonLines(whole.out)) {
    if (j.value("type", "") == "record") allUids.insert(j.value("uid", ""));
    if (j.value("type", "") == "folder") allItems += j.value("attachments", int64_t{0});
  }
  ASSERT_GT(allUids.size(), 20u);

  // The first loss names the break itself, the later ones the connection it left.
  auto namesTheBreak = [](const std::string& text) {
    return text.find("The IMAP server closed the connection") != std::string::npos ||
           text.find("The connection to the IMAP server IMAP2 was lost; log on again") != std::string::npos;
  };
  // Past the first folders' answers, well before the last folder's.
  constexpr size_t kPartway = 150000;
  struct Case {
    const char* what;
    size_t after;  // bytes of answers that go through after the first EXAMINE
    bool refuse;   // no new logon after the cut
    bool again;    // the new logon is cut as well
    int rc;
    const char* said;  // on stderr; null: nothing is said
    bool tree;         // also printed as the tree
  };
  const Case cases[] = {
      {"cut at the first folder", 0, true, false, 2, "vnex: the scan failed: Scan: ", false},
      {"cut partway", kPartway, true, false, 3, "vnex: the scan partly failed: Scan: ", true},
      {"cut partway, logged on again", kPartway, false, false, 0, nullptr, false},
      // One new logon per scan: after the second cut the rest is named as not read.
      {"cut partway, and the new logon too", kPartway, false, true, 3, "vnex: the scan partly failed: Scan: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool tree : {false, true}) {
      if (tree && !c.tree) continue;
      CuttingProxy proxy(mDovecot->port(), 1, "EXAMINE ", c.after, false);
      if (c.refuse) proxy.RefuseAfterCut();
      if (c.again) proxy.CutLaterOnesToo();
      auto added = Vnex({"mapi-server", "add", "IMAP2",
                         "imap://127.0.0.1:" + std::to_string(proxy.port()) +
                             ";tls=off;admin=admin;timeout=5;connections=1"});
      ASSERT_EQ(added.rc, 0) << added.err;
      std::vector<std::string> args{"scan", "--server", "IMAP2", "--account", "bwong", "--logging"};
      if (!tree) args.push_back("--json");
      const fs::path log = mHome.Root() / "Documents" / "Vantora" / "vanlog.log";
      fs::remove(log);
      auto o = Vnex(args);
      (void)Vnex({"mapi-server", "remove", "IMAP2"});
      EXPECT_TRUE(proxy.Cut());
      EXPECT_EQ(o.rc, c.rc) << o.err;
      // The scan's logon, at most one new logon, and vnex's own look at the store.
      EXPECT_LE(proxy.Made(), 3);
      // The new logon has its line in the diagnostic log, under the folder it was made in.
      const std::string logged = ReadFile(log);
      const std::string renewed = "): The connection to the IMAP server IMAP2 was lost; logged on again (ex:\\\\IMAP2\\";
      EXPECT_EQ(Occurrences(logged, renewed), c.refuse ? 0u : 1u) << logged;
      if (c.said) {
        EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(" of the mailbox could not be read ("), std::string::npos) << o.err;
        EXPECT_TRUE(namesTheBreak(o.err)) << o.err;
      } else {
        EXPECT_EQ(o.err.find("vnex: "), std::string::npos) << o.err;
      }
      if (tree) {
        // Under the totals.
        EXPECT_NE(o.out.find("\nincomplete: "), std::string::npos) << o.out;
        EXPECT_NE(o.out.find(" of the mailbox could not be read ("), std::string::npos) << o.out;
        continue;
      }
      std::set<std::string> uids;
      int64_t items = 0;
      for (const auto& j : client::testing::JsonLines(o.out)) {
        if (j.value("type", "") == "folder") items += j.value("attachments", int64_t{0});
        if (j.value("type", "") != "record") continue;
        const std::string uid = j.value("uid", "");
        EXPECT_TRUE(uids.insert(uid).second) << "twice: " << uid;
        EXPECT_TRUE(allUids.count(uid)) << "not in the whole scan: " << uid;
      }
      EXPECT_EQ(static_cast<int64_t>(uids.size()), items);
      if (c.rc == 0) {
        EXPECT_EQ(uids, allUids);
        EXPECT_EQ(items, allItems);
      } else {
        EXPECT_LT(items, allItems);
        if (c.rc == 3) EXPECT_GT(items, 0);
        else EXPECT_EQ(items, 0);
      }
    }
  }

  // The Python client reads the same LastError.
  CuttingProxy proxy(mDovecot->port(), 1, "EXAMINE ", kPartway, false);
  proxy.RefuseAfterCut();
  ASSERT_EQ(Vnex({"mapi-server", "add", "IMAP2",
                  "imap://127.0.0.1:" + std::to_string(proxy.port()) + ";tls=off;admin=admin;timeout=5;connections=1"})
                .rc,
            0);
  const std::string script =
      "import sys, vnexchange\n"
      "f = vnexchange.connect(sys.argv[1], start=False).Dispatch('VnExchange.Folder')\n"
      "for event in f.scan('bwong', 'IMAP2'):\n"
      "    pass\n"
      "print(f.LastError)\n";
  std::ofstream(mHome.Root() / "lasterror.py") << script;
  int rc = -1;
  std::string said = Output("PYTHONPATH='" VNEX_SOURCE_DIR "/clients/python' python3 '" +
                                (mHome.Root() / "lasterror.py").string() + "' '" + mHome.SocketPath().string() + "'",
                            rc);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(said.starts_with("Scan: ")) << said;
  EXPECT_NE(said.find(" of the mailbox could not be read ("), std::string::npos) << said;
  EXPECT_TRUE(namesTheBreak(said)) << said;
}

}  // namespace
}  // namespace vnex::mapi::imap::test
