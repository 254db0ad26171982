// The results schema: one for SQLite and PostgreSQL, versioned in the table
// schema_version and brought up to date by numbered steps, each in its own
// transaction, so that a database written by an older vnex is migrated in
// place and one written by a newer vnex is refused rather than misread.
#pragma once

#include "client/results/database.h"

namespace vnex::results {

// The version this program writes.
int LatestSchemaVersion();

// Applies the missing steps up to `upTo` (tests stop early to migrate an
// old database); returns the version the database has after it. Safe when
// several processes open one database at once.
Result<int> MigrateSchema(Database& db, int upTo = 1 << 30);

}  // namespace vnex::results
