#pragma once
// One driver connection. Used by one thread at a time (the pool hands it
// out exclusively).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "db/value.hpp"
#include "global/error.hpp"

namespace db::internal {

struct StmtResult {
  std::int64_t rows_affected = 0;
  Rows rows;
};

/// Returns true to interrupt the running statement; may be empty.
using AbortFn = std::function<bool()>;

class Conn {
 public:
  virtual ~Conn() = default;
  /// Runs one statement whose placeholders already suit the driver ("?" on
  /// SQLite, "$n" on PostgreSQL) with flat arguments (no lists).
  virtual global::Result<StmtResult> Run(std::string_view sql, const Args& args, const AbortFn& abort) = 0;
  /// Called from another thread while Run may be waiting: a waiting Run
  /// looks at its abort function at once instead of at its next poll. Must
  /// be quick and safe at any moment; the default waits for the poll.
  virtual void Wake() {}
  /// False once the connection is unusable and must not return to the pool.
  virtual bool Healthy() const = 0;
};

/// SQLite settings parsed from the connection-string suffix.
struct SQLiteConfig {
  std::string path;
  std::string journal_mode;  // "" keeps the default
  int busy_timeout_ms = 0;
  std::string synchronous;
  bool txlock_immediate = false;
};

/// Splits "path?_journal_mode=WAL&_busy_timeout=5000&..." into its parts.
/// Unknown parameters are refused so that a misspelt one does not silently
/// change nothing.
global::Result<SQLiteConfig> ParseSQLiteDSN(std::string_view dsn);

global::Result<std::unique_ptr<Conn>> OpenSQLite(const SQLiteConfig& cfg);
global::Result<std::unique_ptr<Conn>> OpenPostgres(const std::string& dsn);
/// The connection string as libpq reads it: "+" in a URL's query becomes
/// "%20" (form encoding); everything else is passed unchanged.
std::string LibpqConninfo(std::string_view dsn);

/// The error for an interrupted statement: wraps global::errs::kCanceled.
global::Error Interrupted();

}  // namespace db::internal
