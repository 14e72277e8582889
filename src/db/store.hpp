#pragma once
// The main database and the per-app stores: dialects, opening, the
// process-wide main handle, table creation, PostgreSQL schemas and search
// paths.

#include <string>
#include <string_view>

#include "db/db.hpp"
#include "db/schema.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/rec.hpp"
#include "global/slot.hpp"

namespace db {

/// The SQLite parameters appended to every SQLite path.
inline constexpr std::string_view kSQLiteParams = "?_journal_mode=WAL&_busy_timeout=5000&_synchronous=NORMAL&_txlock=immediate";

/// A database kind and its connection string. Plain value, thread-safe.
class ExtendedDialector {
 public:
  ExtendedDialector() = default;
  ExtendedDialector(std::string type, std::string dsn) : type_(std::move(type)), dsn_(std::move(dsn)) {}
  /// "sqlite" or "postgres".
  const std::string& GetType() const { return type_; }
  /// The connection string as the caller gave it (the bare SQLite path).
  const std::string& GetDSN() const { return dsn_; }
  /// What the driver receives: the SQLite path with kSQLiteParams, or the
  /// PostgreSQL string unchanged.
  std::string DriverDSN() const;

 private:
  std::string type_;
  std::string dsn_;
};

/// The dialect for "sqlite" or "postgres" (case-sensitive). Any other type
/// is fatal: "Unsupported database type: <type>". When the fatal handler
/// returns (tests), the returned dialect makes LoadDB fail.
ExtendedDialector GetDialect(std::string_view type, std::string_view dsn);

/// Logs "Connecting to %s database (dsn=%s)..." with the password masked and
/// opens a handle: SQLite with at most 16 open and 16 idle connections,
/// PostgreSQL with the pool defaults. The open error is returned unchanged.
global::Result<DB> LoadDB(const ExtendedDialector& d);

/// LoadDB, then records the handle, type and DSN as the main database. On
/// failure the previous state stays.
global::Error LoadMainDB(const ExtendedDialector& d);

/// The main handle (null before LoadMainDB). Thread-safe; read it at the
/// moment of use, a restore may replace it.
DB MainDB();
/// "sqlite" or "postgres"; empty before LoadMainDB.
std::string MainDBType();
/// The bare SQLite path or the PostgreSQL connection string.
std::string MainDSN();
/// Records type and DSN without a handle (commands that need only these).
void SetMainDBInfo(std::string type, std::string dsn);
/// What MainDB, MainDBType and MainDSN read: the handle, type and DSN.
struct MainState;
/// A fresh main-database state, installed until the returned owner ends
/// (start-up's services; tests). The handle is not closed by it.
global::Installed<MainState> InstallMainState();

/// Creates or updates the table of T on `h` (the main handle when null).
/// Failure is fatal: "AutoMigrate failed for %T: %v".
void EnsureTableInfo(const rec::RecordInfo& info, const DB* h);
template <rec::Described T>
void EnsureTable(const DB* h = nullptr) {
  EnsureTableInfo(rec::Info<T>(), h);
}

/// The store of one app: the directory AppDataDir(app_id) is created (also
/// on PostgreSQL); on PostgreSQL the schema `store_name` on the main server
/// with the search path set to it, else the SQLite file `file_name` in that
/// directory. Errors: "ensure app dir: %w", "ensure postgres %s schema: %w",
/// "open %s db: %w".
global::Result<DB> OpenAppStore(std::string_view app_id, std::string_view store_name, std::string_view file_name);

/// Creates the schema on the main PostgreSQL server if missing, over a
/// temporary connection. The name must be a plain identifier. Errors:
/// "connect for schema setup: %w", "create schema: %w",
/// "close schema setup connection: %w".
global::Error EnsurePostgresSchema(std::string_view schema);

/// `dsn` with the search path limited to `schema`: URL form gets
/// "?options=-c+search_path%3D<schema>" ("&" when it has a query already),
/// key=value form gets " options='-c search_path=<schema>'".
std::string AppendSearchPath(std::string_view dsn, std::string_view schema);

}  // namespace db
