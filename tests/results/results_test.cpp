// The results database on both engines (a private PostgreSQL server started
// once for this program, and SQLite files), and `vnex scan/pst --db`,
// `vnex runs` and `vnex diff` against a real server and sample mail.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "client/results/results_store.h"
#include "client/results/run_writer.h"
#include "client/results/schema.h"
#include "client/cli/tools/sample_server.h"
#include "tests/client/server_process.h"
#include "tests/client/vnex_runner.h"
#include "tests/results/private_postgres.h"

namespace vnex::results {
namespace {

namespace fs = std::filesystem;
using client::testing::PrivateHome;
using client::testing::RunCommand;
using client::testing::ServerProcess;

testing::PrivatePostgres* gPostgres = nullptr;
int gDatabases = 0;

// A fresh database of `engine`: an SQLite file under `dir`, or a new
// database on the private server.
std::string FreshTarget(Engine engine, const fs::path& dir) {
  std::string name = "t" + std::to_string(++gDatabases);
  if (engine == Engine::Sqlite) return (dir / (name + ".sqlite")).string();
  EXPECT_TRUE(gPostgres && gPostgres->Running()) << (gPostgres ? gPostgres->Failure() : "");
  return gPostgres && gPostgres->Running() ? gPostgres->CreateDatabase(name) : "";
}

using client::testing::JsonLines;
using client::testing::Vnex;

FolderValues Folder(const std::string& path, int level, int64_t index, int64_t above, int64_t size) {
  FolderValues f;
  f.path = path;
  f.dirLevel = level;
  f.dirIndex = index;
  f.dirIndexAbove = above;
  f.size = f.sizeOnDisk = size;
  f.owner = "Unix User\\o'neil";
  f.createDate = 45000.5;
  f.updateDate = 45001.25;
  f.attributes = 3;
  return f;
}

RecordValues Record(const std::string& uid, const std::string& name, int64_t size, int type) {
  RecordValues r;
  r.uid = uid;
  r.filename = name;
  r.ext = type == 0 ? "pdf" : "";
  r.owner = "Bobby'); DROP TABLE run; --";
  r.owner2 = "Zoë \"Z\" ümlaut 中文";
  r.size = size;
  r.fileType = type;
  r.created = 44000.0;
  r.modified = 44000.75;
  return r;
}

RunStart PstStart() {
  RunStart s;
  s.kind = "pst";
  s.pstPath = "/data/o'brien.pst";
  s.fileSize = 271360;
  s.fileMtime = "2024-05-01T10:00:00.000Z";
  s.version = "6.0.203";
  s.full = true;
  return s;
}

class Store : public ::testing::TestWithParam<Engine> {
 protected:
  std::string Target() { return FreshTarget(GetParam(), mHome.Root()); }
  PrivateHome mHome;
};

TEST_P(Store, KeepsEveryValueOfAFolderEventAndItsRecordsAndParents) {
  std::string target = Target();
  ASSERT_FALSE(target.empty());
  auto store = ResultsStore::Open(target);
  ASSERT_TRUE(store) << store.error().description;
  auto writer = RunWriter::Start(std::move(*store), PstStart());
  ASSERT_TRUE(writer) << writer.error().description;
  // Root (not reported), A, A1 below A, B beside A; a path that is also SQL.
  const std::string evil = "x.pst\\'); DELETE FROM folder; --\\";
  std::vector<FolderValues> folders = {Folder("x.pst\\A\\", 2, 11, 10, 100), Folder("x.pst\\A\\A1\\", 3, 12, 11, 50),
                                       Folder(evil, 2, 13, 10, 7)};
  folders[0].avgSize = 33.3333;
  folders[0].cntFiles = 1;
  folders[0].cntMsgs = 2;
  folders[0].dateMostRecent = 45002.0;
  std::vector<RecordValues> recs = {Record("AB01", "Subject 'one'", 60, 30), Record("AB01-7F", "a.pdf", 20, 0),
                                    Record("AB02", "two", 40, 30)};
  recs[0].lastAccess = 44000.0;
  (*writer)->AddFolder(folders[0], recs);
  (*writer)->AddFolder(folders[1], {});
  (*writer)->AddFolder(folders[2], {Record("CC", "c", 7, 30)});
  int64_t run = (*writer)->RunId();
  ASSERT_TRUE((*writer)->Finish({0, "RecurseFolders: a reason"}));
  auto back = (*writer)->TakeStore();

  auto stored = back->Folders(run);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const FolderValues& want = folders[i];
    const FolderValues& got = (*stored)[i].values;
    EXPECT_EQ(got.path, want.path);
    EXPECT_EQ(got.size, want.size);
    EXPECT_DOUBLE_EQ(got.avgSize, want.avgSize);
    EXPECT_EQ(got.show, want.show);
    EXPECT_EQ(got.dirIndexAbove, want.dirIndexAbove);
    EXPECT_EQ(got.dirLevel, want.dirLevel);
    EXPECT_EQ(got.createDate, want.createDate);
    EXPECT_EQ(got.updateDate, want.updateDate);
    EXPECT_EQ(got.dateMostRecent, want.dateMostRecent);
    EXPECT_EQ(got.dirIndex, want.dirIndex);
    EXPECT_EQ(got.owner, want.owner);
    EXPECT_EQ(got.attributes, want.attributes);
    EXPECT_EQ(got.cntFiles, want.cntFiles);
    EXPECT_EQ(got.cntMsgs, want.cntMsgs);
    EXPECT_EQ(got.sizeOnDisk, want.sizeOnDisk);
  }
  // A's parent was never reported; A1 is A's child; the third is a root again.
  EXPECT_FALSE((*stored)[0].parentSeq);
  EXPECT_EQ((*stored)[1].parentSeq, std::optional<int64_t>((*stored)[0].seq));
  EXPECT_FALSE((*stored)[2].parentSeq);

  auto records = back->Records(run);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    const RecordValues& got = (*records)[i].values;
    EXPECT_EQ((*records)[i].folderSeq, 1);
    EXPECT_EQ(got.uid, recs[i].uid);
    EXPECT_EQ(got.filename, recs[i].filename);
    EXPECT_EQ(got.owner, recs[i].owner);
    EXPECT_EQ(got.owner2, recs[i].owner2);
    EXPECT_EQ(got.ext, recs[i].ext);
    EXPECT_EQ(got.size, recs[i].size);
    EXPECT_EQ(got.fileType, recs[i].fileType);
    EXPECT_EQ(got.created, recs[i].created);
    EXPECT_EQ(got.modified, recs[i].modified);
    EXPECT_EQ(got.lastAccess, recs[i].lastAccess);
  }
  EXPECT_EQ(back->Records(run, true)->size(), 1u);

  auto summary = back->Run(run);
  ASSERT_TRUE(summary && *summary);
  EXPECT_EQ((*summary)->status, "complete");
  EXPECT_EQ((*summary)->pstPath, "/data/o'brien.pst");
  EXPECT_EQ((*summary)->fileSize, 271360);
  EXPECT_EQ((*summary)->folders, 3);
  EXPECT_EQ((*summary)->records, 4);
  EXPECT_EQ((*summary)->size, 157);
  EXPECT_FALSE((*summary)->started.empty());
  EXPECT_FALSE((*summary)->ended.empty());
  auto errors = back->Errors(run);
  ASSERT_TRUE(errors);
  ASSERT_EQ(errors->size(), 1u);
  EXPECT_EQ((*errors)[0].message, "RecurseFolders: a reason");
}

TEST_P(Store, AKilledRunKeepsItsWrittenFoldersAndAFailedFolderIsNotHalfWritten) {
  std::string target = Target();
  ASSERT_FALSE(target.empty());
  int64_t run = 0;
  {
    auto store = ResultsStore::Open(target);
    ASSERT_TRUE(store) << store.error().description;
    // The guard fails on the third folder, like a worker whose lease was taken.
    auto calls = std::make_shared<int>(0);
    auto writer = RunWriter::Start(std::move(*store), PstStart(), [calls](Database& db) -> Result<void> {
      if (++*calls == 3) return MakeError("lease lost");
      return Ok();
    });
    ASSERT_TRUE(writer);
    run = (*writer)->RunId();
    std::vector<RecordValues> many;
    for (int i = 0; i < 250; ++i) many.push_back(Record("M" + std::to_string(i), "m", 10, 30));
    (*writer)->AddFolder(Folder("x\\A\\", 2, 1, 0, 2500), many);
    (*writer)->AddFolder(Folder("x\\B\\", 2, 2, 0, 2500), many);
    (*writer)->AddFolder(Folder("x\\C\\", 2, 3, 0, 2500), many);
    auto end = (*writer)->Finish({0, ""});
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().description, "lease lost");
  }
  {
    // A run whose process ended without Finish (the writer went away).
    auto store = ResultsStore::Open(target);
    ASSERT_TRUE(store);
    auto writer = RunWriter::Start(std::move(*store), PstStart());
    ASSERT_TRUE(writer);
    (*writer)->AddFolder(Folder("y\\A\\", 2, 1, 0, 5), {Record("Y", "y", 5, 30)});
  }
  auto store = ResultsStore::Open(target);
  ASSERT_TRUE(store);
  auto runs = (*store)->Runs();
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].status, "running");
  EXPECT_EQ((*runs)[0].folders, 1);
  EXPECT_EQ((*runs)[0].records, 1);
  EXPECT_EQ((*runs)[1].id, run);
  EXPECT_EQ((*runs)[1].status, "running");  // never ended
  EXPECT_EQ((*runs)[1].folders, 2);
  EXPECT_EQ((*runs)[1].records, 500);
  EXPECT_EQ((*store)->Folders(run)->size(), 2u);
  EXPECT_EQ((*store)->Records(run)->size(), 500u);
}

TEST_P(Store, AFolderWrittenInChunksIsTheSameAsAtOnceAndCountsOnlyWhenEnded) {
  std::vector<RecordValues> many;
  for (int i = 0; i < 23; ++i) many.push_back(Record("R" + std::to_string(i), "r" + std::to_string(i), i + 1, i % 3 ? 30 : 0));
  auto recordsOf = [](ResultsStore& s, int64_t run) {
    std::vector<std::string> out;
    auto rows = s.db().Query("SELECT folder_seq, ord, uid, filename, size, file_type FROM record WHERE run_id = ? "
                             "ORDER BY folder_seq, ord",
                             {Value(run)});
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (const Row& r : *rows) {
      std::string line;
      for (const Value& v : r) line += AsText(v) + "|";
      out.push_back(line);
    }
    return out;
  };
  std::string target = Target();
  ASSERT_FALSE(target.empty());
  auto open = [&] {
    auto store = ResultsStore::Open(target);
    EXPECT_TRUE(store) << store.error().description;
    auto w = RunWriter::Start(std::move(*store), PstStart());
    EXPECT_TRUE(w) << w.error().description;
    return std::move(*w);
  };
  int64_t whole = 0, chunked = 0, abandoned = 0, aborted = 0;
  {
    auto w = open();
    whole = w->RunId();
    w->AddFolder(Folder("x\\A\\", 2, 1, 0, 276), many);
    w->AddFolder(Folder("x\\B\\", 2, 2, 0, 1), {Record("B", "b", 1, 30)});
    ASSERT_TRUE(w->Finish({0, ""}));
  }
  {
    auto w = open();
    chunked = w->RunId();
    w->BeginFolder(Folder("x\\A\\", 2, 1, 0, 276));
    for (size_t at = 0; at < many.size(); at += 10) {
      w->AddRecords(std::vector<RecordValues>(many.begin() + at, many.begin() + std::min(at + 10, many.size())));
    }
    w->EndFolder();
    w->BeginFolder(Folder("x\\B\\", 2, 2, 0, 1));
    w->AddRecords({Record("B", "b", 1, 30)});
    w->EndFolder();
    ASSERT_TRUE(w->Finish({0, ""}));
  }
  {
    // The process goes away in the middle of a folder.
    auto w = open();
    abandoned = w->RunId();
    w->AddFolder(Folder("x\\A\\", 2, 1, 0, 276), many);
    w->BeginFolder(Folder("x\\B\\", 2, 2, 0, 1));
    w->AddRecords({Record("B", "b", 1, 30)});
  }
  {
    // The records of a folder could not all be had.
    auto w = open();
    aborted = w->RunId();
    w->BeginFolder(Folder("x\\A\\", 2, 1, 0, 276));
    w->AddRecords(many);
    w->AbortFolder(MakeError("the spool could not be read"));
    w->AddFolder(Folder("x\\B\\", 2, 2, 0, 1), {Record("B", "b", 1, 30)});
    auto end = w->Finish({0, ""});
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().description, "the spool could not be read");
  }
  auto store = ResultsStore::Open(target);
  ASSERT_TRUE(store);
  auto a = recordsOf(**store, whole), b = recordsOf(**store, chunked);
  ASSERT_EQ(a.size(), 24u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a[22], "1|23|R22|r22|23|30|");
  auto run = [&](int64_t id) { return *(*store)->Run(id).value(); };
  EXPECT_EQ(run(chunked).records, 24);
  EXPECT_EQ(run(chunked).folders, 2);
  EXPECT_EQ(run(chunked).status, "complete");
  EXPECT_EQ(run(abandoned).status, "running");
  EXPECT_EQ(run(abandoned).folders, 1);
  EXPECT_EQ(run(abandoned).records, 23);
  EXPECT_EQ((*store)->Folders(abandoned)->size(), 1u);
  EXPECT_EQ(recordsOf(**store, abandoned).size(), 23u);
  EXPECT_EQ(run(aborted).status, "running");
  EXPECT_EQ(run(aborted).folders, 0);
  EXPECT_TRUE((*store)->Folders(aborted)->empty());
  EXPECT_TRUE(recordsOf(**store, aborted).empty());
}

TEST_P(Store, AnOlderSchemaIsMigratedInPlaceAndANewerOneRefused) {
  std::string target = Target();
  ASSERT_FALSE(target.empty());
  {
    auto db = OpenDatabase(target);
    ASSERT_TRUE(db);
    auto v = MigrateSchema(**db, 1);
    ASSERT_TRUE(v) << v.error().description;
    EXPECT_EQ(*v, 1);
    ResultsStore old(std::move(*db));
    // A run as the first version wrote it (no job column yet).
    ASSERT_TRUE(old.db().Exec(
        "INSERT INTO run (kind, pst_path, full_scan, started, version, status) VALUES ('pst', 'old.pst', 0, "
        "'2024-01-01T00:00:00.000Z', '6.0.200', 'complete')"));
  }
  auto store = ResultsStore::Open(target);
  ASSERT_TRUE(store) << store.error().description;
  auto runs = (*store)->Runs();
  ASSERT_TRUE(runs) << runs.error().description;
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].pstPath, "old.pst");
  EXPECT_EQ((*runs)[0].jobId, 0);
  auto versions = (*store)->db().Query("SELECT version FROM schema_version ORDER BY version");
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), static_cast<size_t>(LatestSchemaVersion()));
  // Opening again changes nothing.
  ASSERT_TRUE(ResultsStore::Open(target));
  EXPECT_EQ((*store)->db().Query("SELECT version FROM schema_version")->size(), versions->size());

  ASSERT_TRUE((*store)->db().Exec("INSERT INTO schema_version (version, applied) VALUES (99, 'later')"));
  auto newer = ResultsStore::Open(target);
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().description.find("newer than this vnex knows"), std::string::npos)
      << newer.error().description;
}

TEST_P(Store, ManyProcessesOpeningANewDatabaseAtOnceMigrateItOnce) {
  std::string target = Target();
  ASSERT_FALSE(target.empty());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto s = ResultsStore::Open(target);
      if (!s) {
        ADD_FAILURE() << s.error().description;
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto store = ResultsStore::Open(target);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->db().Query("SELECT version FROM schema_version")->size(),
            static_cast<size_t>(LatestSchemaVersion()));
}

INSTANTIATE_TEST_SUITE_P(Engines, Store, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         [](const auto& info) { return info.param == Engine::Sqlite ? "Sqlite" : "Postgres"; });

TEST(Target, APasswordIsNeverShown) {
  EXPECT_EQ(SafeTargetText("postgresql://u:secret@h:5432/db"), "postgresql://u@h:5432/db");
  EXPECT_EQ(SafeTargetText("postgres://h/db?password=secret&x=1"), "postgres://h/db?password=...");
  EXPECT_EQ(SafeTargetText("/tmp/a:b@c.sqlite"), "/tmp/a:b@c.sqlite");
  auto db = OpenDatabase("postgresql://u:secret@127.0.0.1:1/db?connect_timeout=2");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().description.find("secret"), std::string::npos) << db.error().description;
}

TEST(Mailbox, OfAFolderPath) {
  EXPECT_EQ(MailboxOf("ex:\\\\T1\\Mailboxes\\jdoe\\Top of Information Store\\Inbox\\"), "ex:\\\\T1\\Mailboxes\\jdoe\\");
  EXPECT_EQ(MailboxOf("ex:\\\\T1\\Mailboxes\\jdoe\\"), "ex:\\\\T1\\Mailboxes\\jdoe\\");
  EXPECT_EQ(MailboxOf("ex:\\\\T1\\Public Folders\\HR\\"), "ex:\\\\T1\\Public Folders\\");
  EXPECT_EQ(MailboxOf("archive.pst\\Inbox\\"), "archive.pst\\");
}

// The command line against a real server with the sample mail server.
class Cli : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    mServer = std::make_unique<ServerProcess>(mHome.SocketPath());
    ASSERT_TRUE(mServer->Running());
    auto o = Vnex({"sample", "server", (mHome.Root() / "srv").string(), "--name", "T1"});
    ASSERT_EQ(o.rc, 0) << o.err;
    mTarget = FreshTarget(GetParam(), mHome.Root());
    ASSERT_FALSE(mTarget.empty());
  }
  nlohmann::json RunsJson() {
    auto o = Vnex({"runs", "--db", mTarget, "--json"});
    EXPECT_EQ(o.rc, 0) << o.err;
    return JsonLines(o.out);
  }
  PrivateHome mHome;
  std::unique_ptr<ServerProcess> mServer;
  std::string mTarget;
};

// Every folder and record the scan printed is in the database, in order.
void ExpectStoredAsPrinted(ResultsStore& store, int64_t run, const std::vector<nlohmann::json>& printed) {
  auto folders = store.Folders(run);
  auto records = store.Records(run);
  ASSERT_TRUE(folders && records);
  size_t f = 0, r = 0;
  for (const auto& j : printed) {
    if (j["type"] == "folder") {
      ASSERT_LT(f, folders->size());
      const FolderValues& v = (*folders)[f++].values;
      EXPECT_EQ(v.path, j["path"]);
      EXPECT_EQ(v.size, j["size"].get<double>());
      EXPECT_EQ(v.dirLevel, j["level"]);
      EXPECT_EQ(v.cntFiles, j["attachments"]);
      // Not counted (without --full): the store keeps the component's 0.
      EXPECT_EQ(v.cntMsgs, j["messages"].is_null() ? nlohmann::json(0) : j["messages"]);
      EXPECT_EQ(v.owner, j["owner"]);
      EXPECT_EQ(v.dirIndex, j["dirIndex"].get<double>());
      EXPECT_EQ(v.dirIndexAbove, j["dirIndexAbove"].get<double>());
    } else if (j["type"] == "record") {
      ASSERT_LT(r, records->size());
      const StoredRecord& s = (*records)[r++];
      EXPECT_EQ(s.values.uid, j["uid"]);
      EXPECT_EQ(s.values.filename, j["filename"]);
      EXPECT_EQ(s.values.size, j["size"].get<double>());
      EXPECT_EQ(s.values.fileType, j["fileType"]);
      // The record belongs to the folder printed next (its records come first).
      EXPECT_EQ(s.folderSeq, static_cast<int64_t>(f + 1));
    }
  }
  EXPECT_EQ(f, folders->size());
  EXPECT_EQ(r, records->size());
}

TEST_P(Cli, ScanAndPstKeepEachRunAsPrintedAndDiffShowsGrowth) {
  auto first = Vnex({"scan", "--server", "T1", "--account", "jdoe", "--full", "--json", "--db", mTarget});
  ASSERT_EQ(first.rc, 0) << first.err;
  auto firstLines = JsonLines(first.out);
  fs::path pst = mHome.Root() / "s.pst";
  ASSERT_EQ(Vnex({"sample", "pst", pst.string()}).rc, 0);
  auto p = Vnex({"pst", pst.string(), "--json", "--db", mTarget});
  ASSERT_EQ(p.rc, 0) << p.err;

  auto runs = RunsJson();
  ASSERT_EQ(runs.size(), 2u);
  const nlohmann::json pstRun = runs[0], mailRun = runs[1];
  EXPECT_EQ(pstRun["kind"], "pst");
  EXPECT_EQ(pstRun["status"], "complete");
  EXPECT_EQ(pstRun["pstPath"], pst.string());
  struct stat st {};
  ASSERT_EQ(::stat(pst.c_str(), &st), 0);
  EXPECT_EQ(pstRun["fileSize"], static_cast<int64_t>(st.st_size));
  EXPECT_FALSE(pstRun["fileMtime"].get<std::string>().empty());
  EXPECT_EQ(mailRun["source"], "server T1 account jdoe");
  EXPECT_EQ(mailRun["version"], "6.0.203");
  EXPECT_TRUE(mailRun["full"].get<bool>());
  {
    auto store = ResultsStore::Open(mTarget);
    ASSERT_TRUE(store);
    ExpectStoredAsPrinted(**store, mailRun["id"], firstLines);
    ExpectStoredAsPrinted(**store, pstRun["id"], JsonLines(p.out));
  }

  // One more message in Sent Items, then a second run of the same mailbox.
  fs::path cur = mHome.Root() / "srv" / "mailboxes" / "jdoe" / ".Sent Items" / "cur";
  fs::path some;
  for (auto& e : fs::directory_iterator(cur)) some = e.path();
  ASSERT_FALSE(some.empty());
  fs::copy_file(some, cur / ("1999999999.M1P1.copy,S=" + std::to_string(fs::file_size(some)) + ":2,S"));
  auto second = Vnex({"scan", "--server", "T1", "--account", "jdoe", "--full", "--json", "--db", mTarget});
  ASSERT_EQ(second.rc, 0) << second.err;
  runs = RunsJson();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_NE(runs[0]["id"], mailRun["id"]);  // a new run

  // What the scans printed says how much Sent Items grew.
  auto sizeOf = [](const std::vector<nlohmann::json>& lines, const std::string& suffix) {
    for (const auto& j : lines) {
      if (j["type"] == "folder" && j["path"].get<std::string>().ends_with(suffix)) return j["size"].get<double>();
    }
    return -1.0;
  };
  double before = sizeOf(firstLines, "\\Sent Items\\"), after = sizeOf(JsonLines(second.out), "\\Sent Items\\");
  ASSERT_GT(after, before);
  auto d = Vnex({"diff", "--db", mTarget, std::to_string(mailRun["id"].get<int64_t>()),
                 std::to_string(runs[0]["id"].get<int64_t>()), "--json"});
  ASSERT_EQ(d.rc, 0) << d.err;
  auto diff = nlohmann::json::parse(d.out);
  ASSERT_EQ(diff["folders"].size(), 1u) << d.out;  // only Sent Items changed
  EXPECT_TRUE(diff["folders"][0]["folder"].get<std::string>().ends_with("\\Sent Items\\"));
  EXPECT_EQ(diff["folders"][0]["growth"], static_cast<int64_t>(after - before));
  // The copied message is whichever the folder listed last: it adds itself and its attachments.
  auto itemsOf = [](const std::vector<nlohmann::json>& lines, const std::string& suffix) -> int64_t {
    for (const auto& j : lines) {
      if (j["type"] == "folder" && j["path"].get<std::string>().ends_with(suffix))
        return j["messages"].get<int64_t>() + j["attachments"].get<int64_t>();
    }
    return -1;
  };
  int64_t itemsBefore = itemsOf(firstLines, "\\Sent Items\\"), itemsAfter = itemsOf(JsonLines(second.out), "\\Sent Items\\");
  ASSERT_GT(itemsAfter, itemsBefore);
  EXPECT_EQ(diff["folders"][0]["items1"].get<int64_t>(), itemsBefore);
  EXPECT_EQ(diff["folders"][0]["items2"].get<int64_t>(), itemsAfter);
  ASSERT_EQ(diff["mailboxes"].size(), 1u);
  EXPECT_EQ(diff["mailboxes"][0]["mailbox"], "ex:\\\\T1\\Mailboxes\\jdoe\\");
  EXPECT_EQ(diff["mailboxes"][0]["growth"], static_cast<int64_t>(after - before));

  auto text = Vnex({"runs", "--db", mTarget});
  EXPECT_EQ(text.rc, 0);
  EXPECT_NE(text.out.find("server T1 account jdoe"), std::string::npos) << text.out;
  auto missing = Vnex({"diff", "--db", mTarget, "1", "999"});
  EXPECT_EQ(missing.rc, 1);
  EXPECT_NE(missing.err.find("no run 999"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, Cli, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         [](const auto& info) { return info.param == Engine::Sqlite ? "Sqlite" : "Postgres"; });

TEST(CliKill, AScanKilledMidwayLeavesWholeFoldersAndShowsIncomplete) {
  PrivateHome home;
  ServerProcess server(home.SocketPath());
  ASSERT_TRUE(server.Running());
  cli::tools::LargeServerOptions big;
  big.accounts = 1;
  big.foldersPerAccount = 40;
  big.messages = 8000;
  big.attachments = 800;
  auto written = cli::tools::WriteLargeServer(home.Root() / "big", big);
  ASSERT_TRUE(written) << written.error().description;
  ASSERT_EQ(Vnex({"mapi-server", "add", "BIG", written->address}).rc, 0);
  const std::string db = (home.Root() / "r.sqlite").string();

  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(VNEX_PATH, VNEX_PATH, "--no-start", "scan", "--server", "BIG", "--account", "user1", "--full", "--db",
            db.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Kill it once a few folders are in.
  bool killed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(db)) {
      auto store = ResultsStore::Open(db);
      if (store) {
        auto runs = (*store)->Runs();
        if (runs && !runs->empty() && (*runs)[0].folders >= 3) {
          ::kill(pid, SIGKILL);
          killed = true;
          break;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(killed);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the scan ended before it could be killed";

  auto store = ResultsStore::Open(db);
  ASSERT_TRUE(store);
  auto runs = (*store)->Runs();
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  const RunSummary run = (*runs)[0];
  EXPECT_EQ(run.status, "running");
  EXPECT_GE(run.folders, 3);
  EXPECT_LT(run.folders, 42);
  // Each folder is whole: all its records, and the run's totals agree.
  auto folders = (*store)->Folders(run.id);
  auto records = (*store)->Records(run.id);
  ASSERT_TRUE(folders && records);
  std::map<int64_t, int64_t> perFolder;
  for (const auto& r : *records) perFolder[r.folderSeq]++;
  int64_t total = 0;
  for (const auto& f : *folders) {
    EXPECT_EQ(perFolder[f.seq], f.values.cntFiles + f.values.cntMsgs) << f.values.path;
    total += f.values.cntFiles + f.values.cntMsgs;
  }
  EXPECT_EQ(run.records, total);
  auto shown = Vnex({"runs", "--db", db, "--json"});
  EXPECT_NE(shown.out.find("\"status\":\"incomplete\""), std::string::npos) << shown.out;

  // A rerun is a new, complete run.
  auto again = Vnex({"scan", "--server", "BIG", "--account", "user1", "--full", "--db", db});
  ASSERT_EQ(again.rc, 0) << again.err;
  runs = (*store)->Runs();
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].status, "complete");
  EXPECT_EQ((*runs)[0].records, 8800);
}

}  // namespace
}  // namespace vnex::results

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // One server for the whole program; the tests that need it fail without it.
  vnex::results::testing::PrivatePostgres pg;
  if (!pg.Running()) std::fprintf(stderr, "private PostgreSQL: %s\n", pg.Failure().c_str());
  vnex::results::gPostgres = &pg;
  return RUN_ALL_TESTS();
}
