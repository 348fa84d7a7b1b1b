// The shop's database layout. initDB creates whatever is missing and leaves
// an existing database unchanged; it never alters a table.
#pragma once

#include "base/status.h"
#include "storage/db.h"

namespace pos {

// Runs the connection settings and the CREATE ... IF NOT EXISTS statements in
// order; the first failure is returned ("SQLite %d: %s") and the rest are not run.
Status initDB(DB& db);

}  // namespace pos
