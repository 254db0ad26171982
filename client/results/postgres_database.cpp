// The PostgreSQL backend over libpq: statements prepared once per
// connection, values sent as text parameters, results typed by column.
#include <libpq-fe.h>

#include <cstdlib>
#include <unordered_map>

#include "client/results/database.h"
#include "client/results/engines.h"

namespace vnex::results {
namespace {

constexpr const char* kSource = "vnex results (PostgreSQL)";

// Type ids of the built-in types we read (pg_type.oid).
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kFloat4 = 700, kFloat8 = 701, kNumeric = 1700;

std::string Numbered(const std::string& sql) {
  std::string out;
  int n = 0;
  bool quoted = false;
  for (char c : sql) {
    if (c == '\'') quoted = !quoted;
    if (c == '?' && !quoted) out += "$" + std::to_string(++n);
    else out += c;
  }
  return out;
}

std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class PostgresDatabase : public Database {
 public:
  explicit PostgresDatabase(PGconn* conn) : mConn(conn) {}
  ~PostgresDatabase() override { PQfinish(mConn); }
  Engine engine() const override { return Engine::Postgres; }

  Result<Rows> Query(const std::string& sql, const std::vector<Value>& params) override {
    auto name = Prepare(sql, static_cast<int>(params.size()));
    if (!name) return name.error();
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (size_t i = 0; i < params.size(); ++i) {
      const Value& v = params[i];
      if (std::holds_alternative<int64_t>(v)) texts[i] = std::to_string(std::get<int64_t>(v));
      else if (std::holds_alternative<double>(v)) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", std::get<double>(v));
        texts[i] = buf;
      } else if (std::holds_alternative<std::string>(v)) texts[i] = std::get<std::string>(v);
      else continue;
      values[i] = texts[i].c_str();
    }
    PGresult* res = PQexecPrepared(mConn, name->c_str(), static_cast<int>(params.size()), values.data(), nullptr,
                                   nullptr, 0);
    auto status = PQresultStatus(res);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      std::string why = Trimmed(PQresultErrorMessage(res));
      if (why.empty()) why = Trimmed(PQerrorMessage(mConn));
      PQclear(res);
      return MakeError("statement failed: " + why, kSource);
    }
    Rows rows;
    int nrows = PQntuples(res), ncols = PQnfields(res);
    rows.reserve(static_cast<size_t>(nrows));
    for (int r = 0; r < nrows; ++r) {
      Row row;
      row.reserve(static_cast<size_t>(ncols));
      for (int c = 0; c < ncols; ++c) {
        if (PQgetisnull(res, r, c)) {
          row.emplace_back(std::monostate{});
          continue;
        }
        const char* text = PQgetvalue(res, r, c);
        switch (PQftype(res, c)) {
          case kInt2: case kInt4: case kInt8: row.emplace_back(static_cast<int64_t>(std::strtoll(text, nullptr, 10))); break;
          case kFloat4: case kFloat8: case kNumeric: row.emplace_back(std::strtod(text, nullptr)); break;
          case kBool: row.emplace_back(static_cast<int64_t>(text[0] == 't')); break;
          default: row.emplace_back(std::string(text, static_cast<size_t>(PQgetlength(res, r, c))));
        }
      }
      rows.push_back(std::move(row));
    }
    PQclear(res);
    return rows;
  }

  Result<void> Begin(bool) override { return Simple("BEGIN"); }
  Result<void> Commit() override { return Simple("COMMIT"); }
  void Rollback() override { (void)Simple("ROLLBACK"); }

 private:
  Result<void> Simple(const char* sql) {
    PGresult* res = PQexec(mConn, sql);
    bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    std::string why = ok ? "" : Trimmed(PQresultErrorMessage(res));
    // A COMMIT of a transaction that failed answers ROLLBACK, without an error.
    if (ok && std::string(sql) == "COMMIT" && std::string(PQcmdStatus(res)) == "ROLLBACK") {
      ok = false;
      why = "the transaction had failed and was rolled back";
    }
    PQclear(res);
    if (!ok) return MakeError(std::string(sql) + ": " + why, kSource);
    return Ok();
  }

  Result<std::string> Prepare(const std::string& sql, int nparams) {
    if (auto it = mStatements.find(sql); it != mStatements.end()) return it->second;
    std::string name = "s" + std::to_string(mStatements.size() + 1);
    PGresult* res = PQprepare(mConn, name.c_str(), Numbered(sql).c_str(), nparams, nullptr);
    bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    std::string why = ok ? "" : Trimmed(PQresultErrorMessage(res));
    PQclear(res);
    if (!ok) return MakeError("cannot prepare a statement: " + why, kSource);
    mStatements.emplace(sql, name);
    return name;
  }

  PGconn* mConn;
  std::unordered_map<std::string, std::string> mStatements;
};

}  // namespace

Result<std::unique_ptr<Database>> OpenPostgres(const std::string& uri) {
  PGconn* conn = PQconnectdb(uri.c_str());
  if (!conn || PQstatus(conn) != CONNECTION_OK) {
    std::string why = conn ? Trimmed(PQerrorMessage(conn)) : "out of memory";
    PQfinish(conn);
    return MakeError("cannot connect to " + SafeTargetText(uri) + ": " + why, kSource);
  }
  // Notices (a table that already exists...) are ours to handle, not stderr's.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<Database>(std::make_unique<PostgresDatabase>(conn));
}

}  // namespace vnex::results
