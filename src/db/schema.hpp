#pragma once
// Tables from record descriptions: created when missing, brought up to date
// by adding missing columns and indexes. Nothing is ever dropped or changed.

#include "db/db.hpp"
#include "global/rec.hpp"

namespace db {

/// Creates the table of `info` if missing, adds missing columns and
/// indexes, in one transaction. Index names: the declared name, else
/// "idx_<table>_<column>" for the default "idx_<column>" (unique indexes too) and "uni_<table>_<column>"
/// for unique columns. Table and column names must be plain identifiers.
/// A column added to an existing table is added without NOT NULL unless it
/// has a default (SQLite cannot add one otherwise).
global::Error Migrate(const DB& h, const rec::RecordInfo& info);

/// True when `table` exists: on SQLite in the main schema, on PostgreSQL in
/// the current schema of the search path.
global::Result<bool> TableExists(const DB& h, const std::string& table);

}  // namespace db
