#include "client/results/results_store.h"

#include "client/results/schema.h"
#include "client/results/time_text.h"

namespace vnex::results {
namespace {

Value Opt(const std::optional<double>& d) { return d ? Value(*d) : Value(); }
Value Text(const std::string& s) { return Value(s); }
Value TextOrNull(const std::string& s) { return s.empty() ? Value() : Value(s); }
std::optional<double> OptDate(const Value& v) {
  if (IsNull(v)) return std::nullopt;
  return AsDouble(v);
}

// Rows per INSERT of records: few round trips to a server, few statements.
constexpr size_t kRecordsPerInsert = 100;
constexpr int kRecordColumns = 13;

std::string RecordInsert(size_t rows) {
  std::string sql =
      "INSERT INTO record (run_id, folder_seq, ord, uid, owner, owner2, ext, filename, modified, created, "
      "last_access, size, file_type) VALUES ";
  for (size_t r = 0; r < rows; ++r) {
    sql += r ? ",(" : "(";
    for (int c = 0; c < kRecordColumns; ++c) sql += c ? ",?" : "?";
    sql += ")";
  }
  return sql;
}

const char* kRunColumns =
    "id, kind, server, account, scope, pst_path, file_size, file_mtime, display_path, full_scan, started, ended, "
    "version, host, status, exit_code, folders, records, size, attachments, messages, job_id";

RunSummary RunOf(const Row& r) {
  RunSummary s;
  s.id = AsInt(r[0]);
  s.kind = AsText(r[1]);
  s.server = AsText(r[2]);
  s.account = AsText(r[3]);
  s.scope = AsText(r[4]);
  s.pstPath = AsText(r[5]);
  s.fileSize = IsNull(r[6]) ? -1 : AsInt(r[6]);
  s.fileMtime = AsText(r[7]);
  s.displayPath = AsText(r[8]);
  s.full = AsInt(r[9]) != 0;
  s.started = AsText(r[10]);
  s.ended = AsText(r[11]);
  s.version = AsText(r[12]);
  s.host = AsText(r[13]);
  s.status = AsText(r[14]);
  s.exitCode = static_cast<int>(AsInt(r[15]));
  s.folders = AsInt(r[16]);
  s.records = AsInt(r[17]);
  s.size = AsInt(r[18]);
  s.attachments = AsInt(r[19]);
  s.messages = AsInt(r[20]);
  s.jobId = AsInt(r[21]);
  return s;
}

}  // namespace

std::string RunSummary::Source() const {
  if (kind == "pst") return pstPath;
  return "server " + server + " account " + account + (scope.empty() || scope == "mailboxes" ? "" : " (" + scope + ")");
}

Result<std::unique_ptr<ResultsStore>> ResultsStore::Open(const std::string& target) {
  auto db = OpenDatabase(target);
  if (!db) return db.error();
  if (auto v = MigrateSchema(**db); !v) return v.error();
  return std::make_unique<ResultsStore>(std::move(*db));
}

Result<int64_t> ResultsStore::BeginRun(const RunStart& s) {
  int64_t id = 0;
  auto r = InTransaction(*mDb, [&]() -> Result<void> {
    auto rows = mDb->Query(
        "INSERT INTO run (kind, server, account, scope, pst_path, file_size, file_mtime, display_path, full_scan, "
        "started, version, host, status, job_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'running', ?) RETURNING id",
        {Text(s.kind), TextOrNull(s.server), TextOrNull(s.account), TextOrNull(s.scope), TextOrNull(s.pstPath),
         s.fileSize < 0 ? Value() : Value(s.fileSize), TextOrNull(s.fileMtime), TextOrNull(s.displayPath),
         int64_t{s.full}, NowIsoText(), Text(s.version), TextOrNull(s.host), s.jobId ? Value(s.jobId) : Value()});
    if (!rows) return rows.error();
    if (rows->empty()) return MakeError("the new run has no id", "vnex results");
    id = AsInt((*rows)[0][0]);
    return Ok();
  });
  if (!r) return r.error();
  return id;
}

Result<void> ResultsStore::AddRecords(int64_t run, int64_t folderSeq, int64_t firstOrd,
                                      const std::vector<RecordValues>& records) {
  std::vector<Value> params;
  params.reserve(kRecordsPerInsert * kRecordColumns);
  for (size_t start = 0; start < records.size(); start += kRecordsPerInsert) {
    size_t n = std::min(kRecordsPerInsert, records.size() - start);
    params.clear();
    for (size_t i = start; i < start + n; ++i) {
      const RecordValues& r = records[i];
      params.insert(params.end(), {Value(run), Value(folderSeq), Value(firstOrd + static_cast<int64_t>(i)), Text(r.uid),
                                   Text(r.owner), Text(r.owner2), Text(r.ext), Text(r.filename), Opt(r.modified),
                                   Opt(r.created), Opt(r.lastAccess), Value(r.size),
                                   Value(static_cast<int64_t>(r.fileType))});
    }
    if (auto e = mDb->Exec(RecordInsert(n), params); !e) return e;
  }
  return Ok();
}

Result<void> ResultsStore::BeginFolder(int64_t run, const FolderBatch& b, const WriteGuard& guard) {
  if (auto t = mDb->Begin(); !t) return t;
  auto r = [&]() -> Result<void> {
    if (guard) {
      if (auto g = guard(*mDb); !g) return g;
    }
    const FolderValues& f = b.folder;
    return mDb->Exec(
        "INSERT INTO folder (run_id, seq, parent_seq, path, size, avg_size, show_flag, dir_index_above, dir_level, "
        "create_date, update_date, date_most_recent, dir_index, owner, attributes, cnt_files, cnt_msgs, size_on_disk) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {Value(run), Value(b.seq), b.parentSeq ? Value(*b.parentSeq) : Value(), Text(f.path), Value(f.size),
         Value(f.avgSize), Value(int64_t{f.show}), Value(f.dirIndexAbove), Value(int64_t{f.dirLevel}),
         Opt(f.createDate), Opt(f.updateDate), Opt(f.dateMostRecent), Value(f.dirIndex), Text(f.owner),
         Value(int64_t{f.attributes}), Value(f.cntFiles), Value(f.cntMsgs), Value(f.sizeOnDisk)});
  }();
  if (!r) mDb->Rollback();
  return r;
}

Result<void> ResultsStore::EndFolder(int64_t run, const FolderValues& f, int64_t records) {
  // The run counts the folder only with the commit that holds all of it.
  auto e = mDb->Exec(
      "UPDATE run SET folders = folders + 1, records = records + ?, size = size + ?, attachments = attachments + ?, "
      "messages = messages + ? WHERE id = ?",
      {Value(records), Value(f.size), Value(f.cntFiles), Value(f.cntMsgs), Value(run)});
  if (e) e = mDb->Commit();
  if (!e) mDb->Rollback();
  return e;
}

void ResultsStore::AbortFolder() { mDb->Rollback(); }

Result<void> ResultsStore::WriteFolder(int64_t run, const FolderBatch& b, const WriteGuard& guard) {
  if (auto r = BeginFolder(run, b, guard); !r) return r;
  if (auto r = AddRecords(run, b.seq, 1, b.records); !r) {
    AbortFolder();
    return r;
  }
  return EndFolder(run, b.folder, static_cast<int64_t>(b.records.size()));
}

Result<void> ResultsStore::AddError(int64_t run, std::optional<int64_t> folderSeq, const std::string& kind,
                                    const std::string& message) {
  return InTransaction(*mDb, [&]() -> Result<void> {
    return mDb->Exec(
        "INSERT INTO run_error (run_id, ord, folder_seq, kind, message) "
        "VALUES (?, (SELECT COALESCE(MAX(ord), 0) + 1 FROM run_error WHERE run_id = ?), ?, ?, ?)",
        {Value(run), Value(run), folderSeq ? Value(*folderSeq) : Value(), Text(kind), Text(message)});
  });
}

Result<void> ResultsStore::EndRun(int64_t run, const RunEnd& end, const WriteGuard& guard) {
  return InTransaction(*mDb, [&]() -> Result<void> {
    if (guard) {
      if (auto g = guard(*mDb); !g) return g;
    }
    if (!end.lastError.empty()) {
      auto e = mDb->Exec(
          "INSERT INTO run_error (run_id, ord, folder_seq, kind, message) "
          "VALUES (?, (SELECT COALESCE(MAX(ord), 0) + 1 FROM run_error WHERE run_id = ?), NULL, 'last_error', ?)",
          {Value(run), Value(run), Text(end.lastError)});
      if (!e) return e;
    }
    return mDb->Exec("UPDATE run SET ended = ?, status = ?, exit_code = ? WHERE id = ?",
                     {NowIsoText(), Text(end.exitCode == 0 ? "complete" : "failed"),
                      Value(static_cast<int64_t>(end.exitCode)), Value(run)});
  });
}

Result<void> ResultsStore::DeleteRun(int64_t run) {
  for (const char* sql : {"DELETE FROM record WHERE run_id = ?", "DELETE FROM folder WHERE run_id = ?",
                          "DELETE FROM run_error WHERE run_id = ?", "DELETE FROM run WHERE id = ?"}) {
    if (auto e = mDb->Exec(sql, {Value(run)}); !e) return e;
  }
  return Ok();
}

Result<std::vector<RunSummary>> ResultsStore::Runs(int64_t limit) {
  std::string sql = std::string("SELECT ") + kRunColumns + " FROM run ORDER BY id DESC";
  // All runs: a limit no database holds more of.
  sql += " LIMIT ?";
  auto rows = mDb->Query(sql, {Value(limit > 0 ? limit : INT64_MAX)});
  if (!rows) return rows.error();
  std::vector<RunSummary> out;
  for (const Row& r : *rows) out.push_back(RunOf(r));
  return out;
}

Result<std::optional<RunSummary>> ResultsStore::Run(int64_t id) {
  auto rows = mDb->Query(std::string("SELECT ") + kRunColumns + " FROM run WHERE id = ?", {Value(id)});
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<RunSummary>();
  return std::optional<RunSummary>(RunOf((*rows)[0]));
}

Result<std::optional<int64_t>> ResultsStore::LatestRun() {
  auto rows = mDb->Query("SELECT MAX(id) FROM run");
  if (!rows) return rows.error();
  if (rows->empty() || IsNull((*rows)[0][0])) return std::optional<int64_t>();
  return std::optional<int64_t>(AsInt((*rows)[0][0]));
}

Result<std::vector<StoredFolder>> ResultsStore::Folders(int64_t run) {
  auto rows = mDb->Query(
      "SELECT seq, parent_seq, path, size, avg_size, show_flag, dir_index_above, dir_level, create_date, update_date, "
      "date_most_recent, dir_index, owner, attributes, cnt_files, cnt_msgs, size_on_disk FROM folder "
      "WHERE run_id = ? ORDER BY seq",
      {Value(run)});
  if (!rows) return rows.error();
  std::vector<StoredFolder> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    StoredFolder s;
    s.seq = AsInt(r[0]);
    if (!IsNull(r[1])) s.parentSeq = AsInt(r[1]);
    FolderValues& f = s.values;
    f.path = AsText(r[2]);
    f.size = AsInt(r[3]);
    f.avgSize = AsDouble(r[4]);
    f.show = AsInt(r[5]) != 0;
    f.dirIndexAbove = AsInt(r[6]);
    f.dirLevel = static_cast<int>(AsInt(r[7]));
    f.createDate = OptDate(r[8]);
    f.updateDate = OptDate(r[9]);
    f.dateMostRecent = OptDate(r[10]);
    f.dirIndex = AsInt(r[11]);
    f.owner = AsText(r[12]);
    f.attributes = static_cast<int32_t>(AsInt(r[13]));
    f.cntFiles = AsInt(r[14]);
    f.cntMsgs = AsInt(r[15]);
    f.sizeOnDisk = AsInt(r[16]);
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<StoredRecord>> ResultsStore::Records(int64_t run, bool attachmentsOnly) {
  std::string sql =
      "SELECT folder_seq, uid, owner, owner2, ext, filename, modified, created, last_access, size, file_type "
      "FROM record WHERE run_id = ?";
  if (attachmentsOnly) sql += " AND file_type = 0";
  sql += " ORDER BY folder_seq, ord";
  auto rows = mDb->Query(sql, {Value(run)});
  if (!rows) return rows.error();
  std::vector<StoredRecord> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    StoredRecord s;
    s.folderSeq = AsInt(r[0]);
    RecordValues& v = s.values;
    v.uid = AsText(r[1]);
    v.owner = AsText(r[2]);
    v.owner2 = AsText(r[3]);
    v.ext = AsText(r[4]);
    v.filename = AsText(r[5]);
    v.modified = OptDate(r[6]);
    v.created = OptDate(r[7]);
    v.lastAccess = OptDate(r[8]);
    v.size = AsInt(r[9]);
    v.fileType = static_cast<int>(AsInt(r[10]));
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<StoredError>> ResultsStore::Errors(int64_t run) {
  auto rows = mDb->Query("SELECT folder_seq, kind, message FROM run_error WHERE run_id = ? ORDER BY ord", {Value(run)});
  if (!rows) return rows.error();
  std::vector<StoredError> out;
  for (const Row& r : *rows) {
    StoredError e;
    if (!IsNull(r[0])) e.folderSeq = AsInt(r[0]);
    e.kind = AsText(r[1]);
    e.message = AsText(r[2]);
    out.push_back(std::move(e));
  }
  return out;
}

std::string MailboxOf(const std::string& path) {
  // Up to and including the n-th backslash of `path` after `from`.
  auto upTo = [&](size_t from, int n) -> std::string {
    size_t at = from;
    for (int i = 0; i < n; ++i) {
      at = path.find('\\', at);
      if (at == std::string::npos) return path;
      ++at;
    }
    return path.substr(0, at);
  };
  if (path.starts_with("ex:\\\\")) {
    size_t server = 5;  // after "ex:\\"
    size_t afterServer = path.find('\\', server);
    if (afterServer == std::string::npos) return path;
    if (path.compare(afterServer + 1, 10, "Mailboxes\\") == 0) return upTo(afterServer + 11, 1);
    return upTo(afterServer + 1, 1);
  }
  return upTo(0, 1);
}

}  // namespace vnex::results
