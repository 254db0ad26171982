// A scan through the server to the C++ client: the records a handler reads
// come with the events, and a call that may change them drops that copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "client/connection.h"
#include "client/scan_records.h"
#include "mapi/profile_store.h"
#include "client/cli/tools/mail_server_table.h"
#include "client/cli/tools/maildir_writer.h"
#include "tests/client/server_process.h"
#include "tests/many_records_pst.h"
#include "tests/needs.h"

using namespace vnex;
using automation::Variant;

namespace {
Result<std::shared_ptr<client::Connection>> Connect(const client::testing::PrivateHome& home,
                                                    int protocol = client::kProtocolVersion) {
  client::ConnectOptions o;
  o.socketPath = home.SocketPath().string();
  o.startServer = false;
  o.protocol = protocol;
  return client::Connection::Open(o);
}
}  // namespace

TEST(ClientScan, RecordsReadInsideHandlersMatchTheServersAnswers) {
  client::testing::PrivateHome home;
  auto root = home.Root() / "srv";
  cli::tools::MaildirWriter w(root / "mailboxes" / "ann");
  auto inbox = w.Folder({"Inbox"});
  ASSERT_TRUE(inbox.ok());
  for (int i = 0; i < 130; ++i) {
    cli::tools::MessageSpec m;
    m.fromName = "Ann";
    m.fromAddress = "ann@example.org";
    m.subject = "m" + std::to_string(i);
    m.date = 1700000000 + i;
    m.body = "x\n";
    ASSERT_TRUE(w.Deliver(*inbox, cli::tools::BuildMessage(m), 1700000000 + i, false).ok());
  }
  mapi::ProfileStore store(home.ProfileStorePath());
  ASSERT_TRUE(cli::tools::AddMailServer(store, "EXCH1", "maildir:" + root.string()).ok());
  client::testing::ServerProcess server(home.SocketPath());
  ASSERT_TRUE(server.Running());
  auto conn = Connect(home);
  ASSERT_TRUE(conn.ok()) << conn.error().description;
  auto folder = (*conn)->Create("VnExchange.Folder");
  ASSERT_TRUE(folder.ok());
  std::vector<std::string> uids;
  int filesets = 0, stale = 0;
  ASSERT_TRUE((*conn)->Advise(**folder, [&](client::Event& e) -> Result<void> {
    if (e.name != "NewFileset" && e.name != "NewFolder") return Ok();
    if (e.name == "NewFileset") ++filesets;
    for (int i = 1; i <= 101; ++i) {
      auto r = (*folder)->Get("Files", {Variant(i)});
      if (!r || r->type() != automation::VT::Object || !r->AsObject()) break;
      auto uid = static_cast<client::RemoteObject&>(*r->AsObject()).Get("UID");
      if (uid && uid->type() == automation::VT::Str) uids.push_back(uid->AsStr());
    }
    if (e.name == "NewFolder" && e.args.size() == 15 && e.args[0].type() == automation::VT::Str &&
        e.args[0].AsStr().ends_with("Inbox\\")) {
      // Clear empties the file list: what was sent with the event must not answer any more.
      (void)(*folder)->Call("Clear");
      auto after = (*folder)->Get("Files", {Variant(1)});
      if (!after || after->type() != automation::VT::Object || after->AsObject()) ++stale;
    }
    return Ok();
  }).ok());
  ASSERT_TRUE((*folder)->Call("ScanBackground", {Variant("ann"), Variant("EXCH1"), Variant(false), Variant(false),
                                                 Variant(0), Variant(0)}).ok());
  for (int n = 0; n < 1000; ++n) {
    auto s = (*folder)->Get("State");
    ASSERT_TRUE(s.ok());
    if (s->ToI4().value_or(-9) == 0) break;
    ASSERT_TRUE((*conn)->Pump(std::chrono::milliseconds(20)).ok());
  }
  EXPECT_EQ(filesets, 1);
  EXPECT_EQ(uids.size(), 130u);
  EXPECT_EQ(std::set<std::string>(uids.begin(), uids.end()).size(), 130u);
  EXPECT_EQ(stale, 0);
}

TEST(ClientScan, ASynchronousScanKeepsOnlyAnEventsWorthOfRecordsAlive) {
  // 3000 messages and 300 attachments: 33 events of up to 100 records each,
  // all within one ScanPST call. The handler reads only what came with its
  // event and sends nothing itself, so on protocol 1 only the event replies
  // can carry the releases of the records it dropped; on protocol 2 the
  // records come as rows and the server hands out no reference for them.
  client::testing::PrivateHome home;
  const std::string pst = (home.Root() / "many.pst").string();
  ASSERT_TRUE(vnex::testing::WriteManyRecordsPst(pst, 3000).ok());
  client::testing::ServerProcess server(home.SocketPath());
  ASSERT_TRUE(server.Running());
  for (int protocol : {1, 2}) {
    SCOPED_TRACE(protocol);
    auto conn = Connect(home, protocol);
    ASSERT_TRUE(conn.ok()) << conn.error().description;
    ASSERT_EQ((*conn)->Protocol(), protocol);
    auto folder = (*conn)->Create("VnExchange.Folder");
    ASSERT_TRUE(folder.ok());
    ASSERT_TRUE((*folder)->Put("Abbreviated", Variant(false)).ok());  // messages are records too
    size_t records = 0, events = 0;
    ASSERT_TRUE((*conn)->Advise(**folder, [&](client::Event&) -> Result<void> {
      ++events;
      for (int i = 1; i <= 100; ++i) {
        auto r = (*folder)->Get("Files", {Variant(i)});
        if (!r || r->type() != automation::VT::Object || !r->AsObject()) break;
        if (static_cast<client::RemoteObject&>(*r->AsObject()).Get("UID").ok()) ++records;
      }
      return Ok();
    }).ok());
    ASSERT_TRUE(
        (*folder)->Call("ScanPST", {Variant(pst), Variant("PST:\\many\\"), Variant(0), Variant(int16_t{1})}).ok());
    EXPECT_EQ(records, 3300u);
    EXPECT_GE(events, 33u);
    auto ping = (*conn)->Request("ping", automation::Json::object());
    ASSERT_TRUE(ping.ok());
    if (protocol == 1) {
      // The folder and the records of at most two events (the one handled and
      // the one whose releases are on their way).
      EXPECT_LE((*ping)["peakObjects"].get<size_t>(), 201u) << "records stayed alive through the scan";
      EXPECT_GE((*ping)["peakObjects"].get<size_t>(), 100u);  // the count itself works
    } else {
      EXPECT_EQ((*ping)["peakObjects"].get<size_t>(), 1u);  // the folder alone
    }
    EXPECT_EQ((*ping)["objects"].get<size_t>(), 1u);  // only the folder once the handler's records went
  }
}

TEST(ClientScan, ScanRecordsGivesEachFolderAllItsRecordsAndItsArgumentsByName) {
  // 250 messages, 25 of them with an attachment: three filesets of the one
  // folder reach the handler together with its NewFolder. The same scan with
  // a few records in memory (the rest waiting on disk) gives the same records
  // in the same order, and so does the scan that hands over each record as
  // its fileset arrives (each folder's records before its handler runs).
  client::testing::PrivateHome home;
  const std::string pst = (home.Root() / "many.pst").string();
  ASSERT_TRUE(vnex::testing::WriteManyRecordsPst(pst, 250).ok());
  client::testing::ServerProcess server(home.SocketPath());
  ASSERT_TRUE(server.Running());
  auto conn = Connect(home);
  ASSERT_TRUE(conn.ok()) << conn.error().description;
  auto folder = (*conn)->Create("VnExchange.Folder");
  ASSERT_TRUE(folder.ok());
  std::vector<client::ScanFolder> folders;
  std::vector<std::vector<client::ScanRecord>> byFolder;
  std::vector<client::ScanRecord> inMemory;  // the first run's records, none spilled
  const std::vector<std::pair<size_t, bool>> runs{{client::RecordSpool::kDefaultMemoryRecords, false},
                                                  {16, false},
                                                  {1, false},
                                                  {client::RecordSpool::kDefaultMemoryRecords, true}};
  for (auto [memoryRecords, oneByOne] : runs) {
    SCOPED_TRACE(std::to_string(memoryRecords) + (oneByOne ? " one by one" : ""));
    folders.clear();
    byFolder.clear();
    {
      client::ScanRecords scan(**conn, **folder);
      scan.SetMemoryRecords(memoryRecords);
      std::vector<client::ScanRecord> arrived;  // one by one, since the last folder
      if (oneByOne) scan.OnRecord([&](const client::ScanRecord& r) { arrived.push_back(r); });
      scan.OnFolder([&](const client::ScanFolder& f, const client::RecordSpool& records) {
        folders.push_back(f);
        byFolder.emplace_back(std::move(arrived));
        arrived.clear();
        if (oneByOne) {
          EXPECT_TRUE(records.empty());
          return;
        }
        // Read twice, as a report and its results listener do.
        std::vector<client::ScanRecord> again;
        EXPECT_TRUE(records.ForEach([&](const client::ScanRecord& r) { byFolder.back().push_back(r); }));
        EXPECT_TRUE(records.ForEach([&](const client::ScanRecord& r) { again.push_back(r); }));
        EXPECT_EQ(again, byFolder.back());
        EXPECT_EQ(records.size(), byFolder.back().size());
      });
      client::ScanSource source;
      source.pstFile = pst;
      source.displayPath = "PST:\\many\\";
      source.abbreviated = false;
      auto run = scan.Run(source);
      ASSERT_TRUE(run.ok()) << run.error().description;
      EXPECT_EQ(scan.Folders(), static_cast<int64_t>(folders.size()));
    }
    std::vector<client::ScanRecord> all;
    for (const auto& rows : byFolder) all.insert(all.end(), rows.begin(), rows.end());
    if (inMemory.empty()) inMemory = all;
    else EXPECT_EQ(all, inMemory);
  }
  std::set<std::string> uids;
  size_t messages = 0;
  for (size_t i = 0; i < folders.size(); ++i) {
    for (const auto& r : byFolder[i]) {
      EXPECT_EQ(r.folder, folders[i].path);
      uids.insert(r.uid);
      messages += r.fileType == 30;
    }
  }
  size_t at = 0;
  while (at < folders.size() && folders[at].path != "PST:\\many\\Inbox\\") ++at;
  ASSERT_LT(at, folders.size());
  const client::ScanFolder& inbox = folders[at];
  EXPECT_EQ(inbox.messages, 250);
  EXPECT_EQ(inbox.attachments, 25);
  EXPECT_EQ(inbox.level, 2);
  EXPECT_GT(inbox.size, 0);
  EXPECT_EQ(inbox.sizeOnDisk, inbox.size);
  ASSERT_TRUE(inbox.mostRecent.has_value());
  EXPECT_EQ(byFolder[at].size(), 275u);
  EXPECT_EQ(uids.size(), 275u);
  EXPECT_EQ(messages, 250u);
  // Detached with the ScanRecords: a second scan reaches no handler.
  const size_t reported = folders.size();
  size_t later = 0;
  ASSERT_TRUE((*conn)->Advise(**folder, [&](client::Event&) -> Result<void> {
    ++later;
    return Ok();
  }).ok());
  ASSERT_TRUE((*folder)->Call("ScanPST", {Variant(pst), Variant("x\\"), Variant(0), Variant(int16_t{1})}).ok());
  EXPECT_GT(later, 0u);
  EXPECT_EQ(folders.size(), reported);
}

TEST(ClientScan, RecordsReadFromTheirRowsEqualRecordsReadAsObjects) {
  // Protocol 2 sends the records as rows, which ScanRecords reads from their
  // text; protocol 1 sends them as objects, read member by member. Both give
  // the same folders and records, on a built PST and on the samples (names
  // beyond ASCII, missing dates and owners, attachments without names).
  client::testing::PrivateHome home;
  std::vector<std::string> files{(home.Root() / "many.pst").string()};
  ASSERT_TRUE(vnex::testing::WriteManyRecordsPst(files[0], 230).ok());
  const std::filesystem::path samples = VNEX_PST_SAMPLES;
  for (const char* name : {"hughbe__PstReader__backup_with_rules.pst", "emk__pstsdk__sample1.pst",
                           "simiden__pst2john__97_outlook_pass12345.pst",
                           "simiden__pst2john__2003_high-encryption_quickquick.pst"}) {
    VNEX_NEED(std::filesystem::exists(samples / name), "the sample PST files (/work/shared/samples/pst)");
    files.push_back((samples / name).string());
  }
  client::testing::ServerProcess server(home.SocketPath());
  ASSERT_TRUE(server.Running());
  for (const std::string& pst : files) {
    SCOPED_TRACE(pst);
    std::vector<client::ScanRecord> records[2];
    std::vector<std::string> folders[2];
    for (int protocol : {1, 2}) {
      auto conn = Connect(home, protocol);
      ASSERT_TRUE(conn.ok()) << conn.error().description;
      auto folder = (*conn)->Create("VnExchange.Folder");
      ASSERT_TRUE(folder.ok());
      client::ScanRecords scan(**conn, **folder);
      scan.OnFolder([&](const client::ScanFolder& f, const client::RecordSpool& rs) {
        folders[protocol - 1].push_back(f.path + " " + f.owner + " " + std::to_string(f.size));
        EXPECT_TRUE(rs.ForEach([&](const client::ScanRecord& r) { records[protocol - 1].push_back(r); }));
      });
      client::ScanSource source;
      source.pstFile = pst;
      source.abbreviated = false;
      auto run = scan.Run(source);
      ASSERT_TRUE(run.ok()) << run.error().description;
    }
    EXPECT_GT(records[0].size(), 0u);
    EXPECT_EQ(folders[1], folders[0]);
    ASSERT_EQ(records[1].size(), records[0].size());
    for (size_t i = 0; i < records[0].size(); ++i) EXPECT_EQ(records[1][i], records[0][i]) << "record " << i;
  }
}
