#include "client/results/database.h"

#include <string_view>

#include "client/results/engines.h"

namespace vnex::results {

Result<void> Database::Exec(const std::string& sql, const std::vector<Value>& params) {
  auto r = Query(sql, params);
  if (!r) return r.error();
  return Ok();
}

bool IsPostgresTarget(const std::string& target) {
  return target.starts_with("postgresql://") || target.starts_with("postgres://");
}

std::string SafeTargetText(const std::string& target) {
  if (!IsPostgresTarget(target)) return target;
  // scheme://user:password@host... -> scheme://user@host...
  size_t start = target.find("://") + 3;
  size_t at = target.find('@', start);
  size_t slash = target.find('/', start);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) {
    // A password may still come as a query parameter.
    size_t q = target.find("password=");
    return q == std::string::npos ? target : target.substr(0, q) + "password=...";
  }
  size_t colon = target.find(':', start);
  std::string out = target;
  if (colon != std::string::npos && colon < at) out = target.substr(0, colon) + target.substr(at);
  size_t q = out.find("password=");
  if (q != std::string::npos) out = out.substr(0, q) + "password=...";
  return out;
}

Result<std::unique_ptr<Database>> OpenDatabase(const std::string& target) {
  if (target.empty()) return MakeError("no database given", "vnex results");
  if (IsPostgresTarget(target)) return OpenPostgres(target);
  return OpenSqlite(target);
}

int64_t AsInt(const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&v)) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}
double AsDouble(const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* s = std::get_if<std::string>(&v)) return std::strtod(s->c_str(), nullptr);
  return 0;
}
std::string AsText(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return std::to_string(*d);
  return "";
}
bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

}  // namespace vnex::results
