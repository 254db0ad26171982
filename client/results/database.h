// Database: the little of SQL that the results store needs, over SQLite
// (a file path) or PostgreSQL (a postgresql:// or postgres:// URI).
//
// Statements are written once with `?` placeholders; every value travels as
// a bound parameter, never inside the SQL text. A Database is used by one
// thread at a time; open one per thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/result.h"

namespace vnex::results {

// A parameter or a column value: NULL, an integer, a double or a text.
using Value = std::variant<std::monostate, int64_t, double, std::string>;
using Row = std::vector<Value>;
using Rows = std::vector<Row>;

enum class Engine { Sqlite, Postgres };

class Database {
 public:
  virtual ~Database() = default;
  virtual Engine engine() const = 0;

  // Runs one statement with its `?` placeholders bound to `params` in order;
  // returns the rows it produced (none for a statement without result).
  virtual Result<Rows> Query(const std::string& sql, const std::vector<Value>& params = {}) = 0;
  Result<void> Exec(const std::string& sql, const std::vector<Value>& params = {});

  // Transactions. Begin(true) takes the write lock at once (SQLite's
  // BEGIN IMMEDIATE), so that two writers never deadlock on an upgrade.
  virtual Result<void> Begin(bool forWrite = true) = 0;
  virtual Result<void> Commit() = 0;
  // Never fails the caller: a rollback after an error is best effort.
  virtual void Rollback() = 0;
};

// Opens `target`: a postgresql:// or postgres:// URI, else the path of an
// SQLite file (created when missing). The error never shows a password the
// URI holds.
Result<std::unique_ptr<Database>> OpenDatabase(const std::string& target);

// Whether `target` names a PostgreSQL database.
bool IsPostgresTarget(const std::string& target);

// `target` as it may be shown: a URI without its password.
std::string SafeTargetText(const std::string& target);

// Accessors that read a column as a number or a text (0 or "" for NULL).
int64_t AsInt(const Value& v);
double AsDouble(const Value& v);
std::string AsText(const Value& v);
bool IsNull(const Value& v);

// Runs `work` inside one transaction: commits when it succeeds, rolls back
// when it or the commit fails.
template <class F>
Result<void> InTransaction(Database& db, F&& work) {
  if (auto b = db.Begin(); !b) return b;
  Result<void> r = work();
  if (!r) {
    db.Rollback();
    return r;
  }
  if (auto c = db.Commit(); !c) {
    db.Rollback();
    return c;
  }
  return Ok();
}

}  // namespace vnex::results
