// The SQLite backend: one connection, statements prepared once and kept.
#include <sqlite3.h>

#include <chrono>
#include <thread>
#include <unordered_map>

#include "client/results/database.h"
#include "client/results/engines.h"

namespace vnex::results {
namespace {

constexpr const char* kSource = "vnex results (SQLite)";

class SqliteDatabase : public Database {
 public:
  explicit SqliteDatabase(sqlite3* db) : mDb(db) {}
  ~SqliteDatabase() override {
    for (auto& [sql, stmt] : mStatements) sqlite3_finalize(stmt);
    sqlite3_close(mDb);
  }
  Engine engine() const override { return Engine::Sqlite; }

  Result<Rows> Query(const std::string& sql, const std::vector<Value>& params) override {
    auto stmt = Prepare(sql);
    if (!stmt) return stmt.error();
    sqlite3_stmt* s = *stmt;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    for (size_t i = 0; i < params.size(); ++i) {
      int at = static_cast<int>(i + 1), rc = SQLITE_OK;
      const Value& v = params[i];
      if (std::holds_alternative<int64_t>(v)) rc = sqlite3_bind_int64(s, at, std::get<int64_t>(v));
      else if (std::holds_alternative<double>(v)) rc = sqlite3_bind_double(s, at, std::get<double>(v));
      else if (std::holds_alternative<std::string>(v)) {
        const auto& t = std::get<std::string>(v);
        rc = sqlite3_bind_text(s, at, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
      } else rc = sqlite3_bind_null(s, at);
      if (rc != SQLITE_OK) return Fail("cannot bind a value");
    }
    Rows rows;
    for (;;) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        auto e = Fail("statement failed");
        sqlite3_reset(s);
        return e;
      }
      int n = sqlite3_column_count(s);
      Row row;
      row.reserve(static_cast<size_t>(n));
      for (int c = 0; c < n; ++c) {
        switch (sqlite3_column_type(s, c)) {
          case SQLITE_INTEGER: row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(s, c))); break;
          case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(s, c)); break;
          case SQLITE_NULL: row.emplace_back(std::monostate{}); break;
          default: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
            row.emplace_back(std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(s, c))));
          }
        }
      }
      rows.push_back(std::move(row));
    }
    sqlite3_reset(s);
    return rows;
  }

  Result<void> Begin(bool forWrite) override { return Simple(forWrite ? "BEGIN IMMEDIATE" : "BEGIN"); }
  Result<void> Commit() override { return Simple("COMMIT"); }
  void Rollback() override { (void)Simple("ROLLBACK"); }

  Result<void> Simple(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(mDb, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = msg ? msg : sqlite3_errmsg(mDb);
      sqlite3_free(msg);
      return MakeError(std::string(sql) + ": " + text, kSource);
    }
    return Ok();
  }

 private:
  Result<sqlite3_stmt*> Prepare(const std::string& sql) {
    if (auto it = mStatements.find(sql); it != mStatements.end()) return it->second;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(mDb, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
      return Fail("cannot prepare a statement");
    }
    mStatements.emplace(sql, s);
    return s;
  }
  Error Fail(const std::string& what) { return MakeError(what + ": " + sqlite3_errmsg(mDb), kSource); }

  sqlite3* mDb;
  std::unordered_map<std::string, sqlite3_stmt*> mStatements;
};

}  // namespace

Result<std::unique_ptr<Database>> OpenSqlite(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return MakeError("cannot open " + path + ": " + why, kSource);
  }
  auto out = std::make_unique<SqliteDatabase>(db);
  // WAL: readers (vnex runs, report) never wait for a running scan; NORMAL
  // sync keeps every committed folder across a crash of the process.
  sqlite3_busy_timeout(db, 10000);
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
    // Switching a new file to WAL while other processes open it can report
    // busy without calling the busy handler: wait for them as it would.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      char* message = nullptr;
      rc = sqlite3_exec(db, pragma, nullptr, nullptr, &message);
      std::string why = message ? message : sqlite3_errstr(rc);
      sqlite3_free(message);
      if (rc == SQLITE_OK) break;
      if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) return MakeError("cannot use " + path + ": " + why, kSource);
      if (std::chrono::steady_clock::now() >= until) return MakeError("cannot use " + path + ": " + why, kSource);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return std::unique_ptr<Database>(std::move(out));
}

}  // namespace vnex::results
