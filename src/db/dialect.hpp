#pragma once
// What differs between SQLite and PostgreSQL, in one place: identifier
// quoting, placeholders, case-insensitive comparison and ordering, date and
// time functions, GREATEST/MAX, upserts and row locks.
//
// Every function is pure and thread-safe. Identifiers passed to these
// helpers are server-declared names; names that could come from outside are
// checked with `ValidIdentifier` (or `QuoteIdentifier`) first.

#include <string>
#include <string_view>
#include <vector>

#include "db/value.hpp"
#include "global/error.hpp"

namespace db {

enum class Dialect { kSQLite, kPostgres };

/// "sqlite" or "postgres".
std::string_view DialectName(Dialect d);

/// True for a plain SQL identifier: a letter or "_" followed by letters,
/// digits and "_", at most 63 bytes. Anything else (quotes, spaces, dots,
/// semicolons) is refused.
bool ValidIdentifier(std::string_view name);

/// The identifier in double quotes, or an error for a name that
/// `ValidIdentifier` refuses: "invalid SQL identifier %q".
global::Result<std::string> QuoteIdentifier(std::string_view name);

/// Double-quotes a server-declared name (reserved words such as "order" or
/// "key" become usable column names). Embedded quotes are doubled.
std::string Quote(std::string_view name);

/// Rewrites a statement written with "?" placeholders for `d`: a list
/// argument becomes one placeholder per element ("NULL" for an empty list),
/// and on PostgreSQL the placeholders become $1, $2, ... . A "?" inside a
/// string literal, a quoted identifier or a comment is left alone. Fails when
/// the number of placeholders and arguments differ.
global::Error RewritePlaceholders(Dialect d, std::string_view sql, const Args& args, std::string& out_sql,
                                  Args& out_args);

/// False when RewritePlaceholders would return `sql` and `args` unchanged:
/// SQLite with no list argument. Such a statement needs only
/// CheckPlaceholders, which spares copying the text and the arguments.
bool NeedsRewrite(Dialect d, const Args& args);
/// The checks of RewritePlaceholders without the rewrite: fails, with the
/// same messages, when the number of placeholders and arguments differ.
global::Error CheckPlaceholders(std::string_view sql, const Args& args);

/// "col LIKE ?" matching without regard to case: ILIKE on PostgreSQL, LIKE
/// (ASCII case-insensitive) on SQLite.
std::string CaseInsensitiveLike(Dialect d, std::string_view column_sql);
/// "col = ?" without regard to case.
std::string CaseInsensitiveEquals(Dialect d, std::string_view column_sql);
/// An ORDER BY term without regard to case, ascending or descending.
std::string OrderNoCase(Dialect d, std::string_view column_sql, bool desc = false);
/// A decimal text column as a number for comparing and ordering: REAL on
/// SQLite; DOUBLE PRECISION on PostgreSQL, whose REAL holds only 4 bytes and
/// where an empty text does not cast (it counts as NULL there).
std::string NumericExpr(Dialect d, std::string_view column_sql);
/// The current time as an SQL expression.
std::string NowExpr(Dialect d);
/// The calendar date (YYYY-MM-DD) of a stored RFC 3339 text.
std::string DateExpr(Dialect d, std::string_view expr);
/// The UTC hour (0 to 23) and weekday (0 = Sunday to 6) of a stored RFC 3339
/// text, as integers.
std::string HourExpr(Dialect d, std::string_view expr);
std::string WeekdayExpr(Dialect d, std::string_view expr);
/// The larger / smaller of two expressions (GREATEST / MAX on SQLite).
std::string GreatestExpr(Dialect d, std::string_view a, std::string_view b);
std::string LeastExpr(Dialect d, std::string_view a, std::string_view b);
/// The row-lock suffix of a SELECT inside a transaction: " FOR UPDATE" on
/// PostgreSQL, nothing on SQLite (whose transactions begin IMMEDIATE and so
/// hold the write lock already).
std::string ForUpdate(Dialect d);

/// "INSERT INTO t (cols) VALUES (?...) ON CONFLICT (keys) DO UPDATE SET
/// c = excluded.c ..." (DO NOTHING when `update_columns` is empty). All
/// names are quoted.
std::string UpsertSQL(std::string_view table, const std::vector<std::string>& columns,
                      const std::vector<std::string>& conflict_columns,
                      const std::vector<std::string>& update_columns);

}  // namespace db
