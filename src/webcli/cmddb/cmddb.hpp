#pragma once
// The "db" command tree of the web terminal: backups of the main SQLite
// database, restoring one in its place, and an SQL console on the main
// database.
//
//   db backup [-o DIR] [-n NAME]   zip archive of the database
//   db restore -f FILE             put an archive's database in place
//   db sql                         ask the client for the SQL dialog
//   db sql-exec QUERY...           run statements, print tables
//
// Backup directories and restored archives lie beneath one directory (the
// core app's data directory in the server): a relative path is taken
// beneath it, an absolute one only when it lies there, and the kernel
// refuses links that lead out (files::OpenBeneath). Archives are written
// 0600: they hold every stored secret.
//
// The console runs each statement on its own, without a transaction;
// statements that open, close or mark transactions are refused, since a
// transaction left open on a shared connection would hold up every other
// user of the database, and so is COPY, which would leave its connection
// waiting for a data stream.

#include <string>
#include <string_view>

#include "context/context.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "webcli/helpers/dialog.hpp"

namespace webcli::cmddb {

/// The dialog "db sql" asks for.
helpers::Dialog SQLDialog();

struct RunOptions {
  /// The directory backups go to by default and beneath which every backup
  /// directory and restored archive must lie. Created (0700) when missing.
  std::string backup_root;
  /// Statements stop when it ends (the request's context); none: they run
  /// to their end.
  const context::Context* ctx = nullptr;
};

/// Runs one trimmed line that starts with "db" and returns the text to
/// print. Every failure is output text. Reads the main database at the
/// moment of use. Thread-safe; backup and restore exclude each other.
std::string Run(std::string_view line, const RunOptions& o);

/// The console: runs the statements of `query` on `h` in order, printing
/// each result table or affected-row count followed by a line of 48 "-",
/// into `out`. Fails with "query is empty" for a blank query, with the
/// database's error at the first failing statement (those before it stay
/// applied), and before running anything when a statement controls
/// transactions or is a COPY (whose data stream the console cannot serve).
global::Error ExecSQL(const db::DB& h, std::string_view query, std::string& out);

/// The text of one cell in a result table: "NULL", the bytes of a text or
/// blob, integers in decimal, floats in their shortest form, true/false.
std::string CellText(const db::Value& v);

}  // namespace webcli::cmddb
