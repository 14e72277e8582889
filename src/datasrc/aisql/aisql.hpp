#pragma once
// Read-only SQL for an AI model over an app's tables, scoped to one user.
//
// An app lists its tables in a `Schema`: scoped tables, whose rows belong
// to users through a `user_id` column and of which a user sees only their
// own, and shared tables that every user sees whole. `New` builds the engine
// for the app's database; `RunQuery` runs one statement for one user and
// returns at most `RowLimit` rows.
//
//   auto eng = aisql::New("sqlite", "/data/taxes.db", {.Schema = schema});
//   auto res = (*eng)->RunQuery(ctx, user_id, "SELECT * FROM trades");
//
// SQLite: every statement gets a private in-memory database that holds
// copies of the user's rows of the scoped tables and views of the shared
// ones; the source file is attached read-only as "src" and an authorizer
// lets the statement read only those.
//
// PostgreSQL: the engine logs in as a reader role of its own, which
// `EnsurePostgresRLS` makes (with a fresh password that only this process
// knows) and which may read only the listed tables; the scoped tables carry
// row-level security policies that match `user_id` against the user bound
// to the statement's transaction. Until `EnsurePostgresRLS` has run, a
// PostgreSQL engine refuses every statement.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "db/db.hpp"
#include "db/value.hpp"
#include "global/error.hpp"

namespace aisql {

/// The tables a statement may read.
struct Schema {
  /// Tables with a `user_id` column; a user sees only the rows with their ID.
  std::vector<std::string> ScopedTables;
  /// Tables that every user sees whole.
  std::vector<std::string> SharedTables;
};

inline constexpr int kDefaultRowLimit = 500;
inline constexpr std::chrono::seconds kDefaultTimeout{30};

struct Config {
  aisql::Schema Schema;
  /// Rows returned at most; 0 or less means kDefaultRowLimit.
  int RowLimit = 0;
  /// Time a statement may take (on clk::Default()); 0 or less means
  /// kDefaultTimeout.
  std::chrono::nanoseconds Timeout{0};
};

/// The answer to one statement.
struct Result {
  /// Column names in the statement's order.
  std::vector<std::string> Columns;
  /// Rows of values in column order: integers, floats, booleans (PostgreSQL),
  /// text (byte strings are given as text) and null.
  std::vector<std::vector<db::Value>> Rows;
  /// True when the statement had more rows than the row limit.
  bool Truncated = false;
};

/// One engine serves any number of statements at once, from any thread.
class Engine {
 public:
  virtual ~Engine() = default;
  /// Runs one statement (no parameters) for `user_id` under the time-out,
  /// which also ends when `c` does. Failures begin with "aisql: ".
  virtual global::Result<Result> RunQuery(const context::Context& c, std::uint64_t user_id,
                                          std::string_view statement) = 0;
  /// Releases what the engine holds (the PostgreSQL pool). Statements after
  /// it fail.
  virtual global::Error Close() = 0;
};

/// Builds the engine of `dialect`: "sqlite" (`connection` is the path of the
/// database file; nothing is opened yet) or "postgres" (`connection` is the
/// app's connection string; the engine later logs in with the same server,
/// database and options under its own reader role). Fails with "aisql:
/// unsupported dialect: <dialect>" or "aisql: invalid scoped|shared table
/// name %q" (names are ASCII letters, digits and underscores, not starting
/// with a digit).
global::Result<std::unique_ptr<Engine>> New(std::string_view dialect, std::string_view connection, Config config);

/// Sets up a PostgreSQL engine's protection, through the app's own handle
/// `owner` (the role that owns the tables; it needs CREATEROLE), in one
/// transaction:
/// - the reader role (LOGIN, not superuser, NOBYPASSRLS, no other role's
///   member, owning nothing) with a fresh password, kept in `engine` only;
/// - the binding table "aisql_bindings" (reader: SELECT and INSERT);
/// - per scoped table that is an ordinary or partitioned table: ROW LEVEL
///   SECURITY enabled and forced, one policy "<table>_aisql_user_isolation"
///   (made anew on every call), SELECT for the reader; scoped names that are
///   views or missing are passed over and not granted;
/// - SELECT for the reader on each existing shared table.
/// The owner keeps seeing every row in its own sessions. Call it after `New`
/// and again whenever the process starts; calling it twice is harmless.
/// Fails with "aisql: inspect relation %s: %w", "aisql: rls %s: %w",
/// "aisql: grant %s: %w" (a shared table), or
/// "aisql: reader role: %w".
global::Error EnsurePostgresRLS(const context::Context& c, const db::DB& owner, Engine& engine);

}  // namespace aisql
