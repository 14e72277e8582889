#pragma once
// Maintenance on whole database files: a zip backup of the main SQLite
// database, restoring such a backup in its place, and moving an app's old
// SQLite store into its PostgreSQL schema.
//
// All three run in the caller's task. Backup and Restore exclude each
// other; Restore waits for the users of the old main handle (see Restorer).

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"

namespace db {

/// The name of the database entry in a backup archive.
inline constexpr std::string_view kBackupEntryName = "terminal.db";

/// Copies the main SQLite database (VACUUM INTO) into a new zip archive in
/// `output_dir` with the single Deflate entry "terminal.db". `file_name`
/// empty: "backup_<YYYYMMDD>_<HHMMSS>.zip" in local time; ".zip" is
/// appended when missing (case-sensitive). The name must be a plain file
/// name: one with a path separator, "." or ".." is refused ("invalid
/// backup file name %q"). Returns the archive's path. Fails with "backup
/// only supported for sqlite" on PostgreSQL and "failed to create db dump:
/// %w" when the copy fails; the scratch copy "backup_temp.db" is always
/// removed.
global::Result<std::string> Backup(const std::string& output_dir, const std::string& file_name = "");

/// Puts the database of a backup archive in place of the main SQLite
/// database and reopens it.
class Restorer {
 public:
  /// How long Restore waits for statements and transactions still running
  /// on the old main handle before it gives up.
  std::chrono::milliseconds wait_for_users{std::chrono::seconds(30)};

  /// Chooses the entry "terminal.db", else the first entry ending in ".db"
  /// ("no database file found in archive"). Then: checkpoints the live
  /// database, closes the main handle (new users are refused) and waits for
  /// its users; moves the "-wal"/"-shm" companions aside with the old file
  /// (to "<db>.bak", "<db>.bak-wal", "<db>.bak-shm"); extracts the entry to
  /// "<db>.restore_temp", checks that it is an SQLite database, swaps it in
  /// and reopens the main handle. Whenever a step after the close fails, the
  /// original file is put back untouched and reopened, and the failure is
  /// returned ("failed to close db: %w", "failed to extract backup: %w",
  /// "failed to replace db file: %w", "failed to reopen db: %w"). Success
  /// message: "Database restored successfully".
  global::Result<std::string> Restore(const std::string& archive_path) const;
};

/// Moves the rows of an app's old SQLite store at `legacy_path` into the
/// tables of `models` on `dest` (the app's PostgreSQL store, schema
/// `schema`), keeping their IDs, then brings the ID sequences up to date and
/// renames the file to "<path>.imported". Returns false without error when
/// the file is missing, holds no rows, or a destination table already holds
/// rows (then it logs a warning and leaves the file for manual resolution).
/// `schema` and the tables come from the server, never from outside input.
global::Result<bool> ImportLegacySQLiteFile(const DB& dest, const std::string& legacy_path, std::string_view schema,
                                            const std::vector<const rec::RecordInfo*>& models);

}  // namespace db
