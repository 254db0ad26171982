// The two backends of Database (database.h); OpenDatabase picks one.
#pragma once

#include <memory>
#include <string>

#include "client/results/database.h"

namespace vnex::results {

Result<std::unique_ptr<Database>> OpenSqlite(const std::string& path);
Result<std::unique_ptr<Database>> OpenPostgres(const std::string& uri);

}  // namespace vnex::results
