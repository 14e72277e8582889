#pragma once
// A thin layer over DuckDB's C API for the program's candle files: one
// shared database handle with a pool of connections (each set to
// TimeZone='UTC', so instants are written and read the same whatever the
// process zone is), statements with bound parameters, reads through data
// chunks, the data-chunk appender, transactions, interruption from a
// context, the one quoter for the few statements that cannot bind (COPY,
// read_csv), and the bulk upsert through a staging table.
//
//   auto db = duck::Database::Open(path);            // Result<shared_ptr>
//   auto conn = (*db)->Acquire();                    // back to the pool on exit
//   auto rows = conn->Query("SELECT x FROM t WHERE k = ?", {duck::Text(key)});
//   while (rows->Next()) use(rows->Int64(0));
//
// A `Database` is shared by any number of threads; a `Conn` is used by one
// thread at a time and goes back to the pool when it ends. Errors carry
// DuckDB's own message.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "context/context.hpp"
#include "global/error.hpp"

struct _duckdb_database;
struct _duckdb_connection;
struct _duckdb_data_chunk;
struct _duckdb_appender;
struct _duckdb_prepared_statement;

namespace duck {

/// An instant bound to or read from a TIMESTAMPTZ column: microseconds since
/// 1970-01-01T00:00:00Z.
struct Micros {
  std::int64_t us = 0;
  static Micros FromUnix(std::int64_t sec) { return {sec * 1'000'000}; }
  /// Whole seconds, rounded toward minus infinity.
  std::int64_t Unix() const { return us >= 0 ? us / 1'000'000 : -((-us + 999'999) / 1'000'000); }
};

/// A bound parameter: NULL, an integer, a double, a text (viewed, so it must
/// outlive the call) or an instant (TIMESTAMPTZ).
using Param = std::variant<std::nullptr_t, std::int64_t, double, std::string_view, Micros>;
inline Param Text(std::string_view s) { return Param(s); }

/// `text` as an SQL string literal: in single quotes with every single quote
/// doubled. The one way outside text enters a statement that cannot bind it.
/// Refuses a text holding a NUL byte, which would end the statement early:
/// "text holds a NUL byte".
global::Result<std::string> QuoteLiteral(std::string_view text);

/// Column types the appender writes.
enum class ColumnType { kVarchar, kBigint, kDouble, kTimestampTz };

/// The rows of one query, read a data chunk at a time. Getters read the
/// current row; a NULL reads as empty text, 0 or nullopt. Move-only.
class Rows {
 public:
  struct Result;  // the C result, owned
  /// Takes a finished C result; `failed` when the call reported an error.
  static global::Result<Rows> From(std::unique_ptr<Result> res, bool failed);
  Rows() = default;
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  std::size_t ColumnCount() const { return types_.size(); }
  /// Moves to the next row; false at the end.
  bool Next();
  bool IsNull(std::size_t col) const;
  /// VARCHAR as text; integers and doubles in their plain text form.
  std::string Text(std::size_t col) const;
  std::string_view TextView(std::size_t col) const;
  /// BIGINT, INTEGER, HUGEINT (low word), TIMESTAMP(TZ) as micros, DOUBLE truncated.
  std::int64_t Int64(std::size_t col) const;
  double Double(std::size_t col) const;
  /// TIMESTAMP or TIMESTAMPTZ; nullopt for NULL.
  std::optional<Micros> Instant(std::size_t col) const;
  /// Number of rows a statement changed (INSERT, UPDATE, DELETE).
  std::int64_t RowsChanged() const { return changed_; }

 private:
  friend class Conn;
  friend class Stmt;
  std::unique_ptr<Result> result_;
  _duckdb_data_chunk* chunk_ = nullptr;
  std::size_t row_ = 0, size_ = 0;
  bool started_ = false;
  std::vector<int> types_;
  std::vector<void*> data_;
  std::vector<std::uint64_t*> valid_;
  std::int64_t changed_ = 0;
  void Load();
  void Free();
};

class Conn;

/// A prepared statement of one connection; bind, run, run again.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&&) noexcept;
  Stmt& operator=(Stmt&&) noexcept;
  ~Stmt();
  /// Binds `params` in order and runs the statement.
  global::Result<Rows> Run(std::span<const Param> params);
  global::Result<Rows> Run(std::initializer_list<Param> params) {
    return Run(std::span<const Param>(params.begin(), params.size()));
  }

 private:
  friend class Conn;
  _duckdb_prepared_statement* stmt_ = nullptr;
};

/// Rows written straight into a table (or a temporary one) through data
/// chunks of the given column types, in table column order. Values are
/// copied into the chunk, so texts need not outlive the call. `Close`
/// writes what is buffered; an appender that is not closed discards it.
class Appender {
 public:
  Appender() = default;
  Appender(Appender&&) noexcept;
  Appender& operator=(Appender&&) noexcept;
  ~Appender();
  /// Appends one row; its values in column order, of the column types.
  global::Error Row(std::span<const Param> values);
  global::Error Row(std::initializer_list<Param> values) {
    return Row(std::span<const Param>(values.begin(), values.size()));
  }
  /// Writes the buffered rows and ends the appender.
  global::Error Close();

 private:
  friend class Conn;
  global::Error FlushChunk();
  global::Error Failure(std::string_view what);
  _duckdb_appender* app_ = nullptr;
  _duckdb_data_chunk* chunk_ = nullptr;
  std::vector<ColumnType> types_;
  std::size_t rows_ = 0, cap_ = 0;
};

class Database;

/// One pooled connection. Not thread-safe; returns to its database's pool
/// when destroyed (unless a statement left it broken).
class Conn {
 public:
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) = delete;
  ~Conn();

  /// Runs one or more statements without parameters; with `ctx` one
  /// statement, which the context's end stops (the error then wraps the
  /// context's: "duckdb: statement interrupted: context canceled").
  global::Error Exec(std::string_view sql, const context::Context* ctx = nullptr);
  /// Runs one statement with bound parameters and returns its rows.
  global::Result<Rows> Query(std::string_view sql, std::span<const Param> params,
                             const context::Context* ctx = nullptr);
  global::Result<Rows> Query(std::string_view sql, std::initializer_list<Param> params = {},
                             const context::Context* ctx = nullptr) {
    return Query(sql, std::span<const Param>(params.begin(), params.size()), ctx);
  }
  /// Query and RowsChanged in one.
  global::Result<std::int64_t> ExecParams(std::string_view sql, std::initializer_list<Param> params);
  global::Result<Stmt> Prepare(std::string_view sql);
  /// An appender into `table` (in the main schema, or a temporary table),
  /// whose columns have `types` in order.
  global::Result<Appender> Append(std::string_view table, std::vector<ColumnType> types);

  /// Transactions; a connection that ends inside one rolls it back before
  /// it goes back to the pool.
  global::Error Begin();
  global::Error Commit();
  /// Rolls back; a failure is ignored.
  void Rollback();

  /// Interrupts the statement running on this connection (any thread).
  void Interrupt();

 private:
  friend class Database;
  Conn(std::shared_ptr<Database> db, _duckdb_connection* c) : db_(std::move(db)), conn_(c) {}
  std::shared_ptr<Database> db_;
  _duckdb_connection* conn_ = nullptr;
  bool in_tx_ = false;
};

/// Options of `Database::Open`.
struct OpenOptions {
  /// Idle connections kept for reuse.
  std::size_t max_idle = 16;
  /// DuckDB's worker threads (its own, kept while the database is open),
  /// started by the database's first Query or Prepare: opening, schema
  /// statements and appends alone start none. 0: the CPUs this process may
  /// use, at most kDefaultMaxThreads.
  std::size_t threads = 0;
};

/// The default ceiling of a database's worker threads: the candle files'
/// queries are range scans of one market, which more threads do not speed
/// up, while every thread stays for the life of the process.
inline constexpr std::size_t kDefaultMaxThreads = 4;

/// One open database file (":memory:" or an empty path for memory). Safe
/// for concurrent use; connections come from a pool.
class Database : public std::enable_shared_from_this<Database> {
 public:
  /// Opens (creating) the file. The error is DuckDB's message.
  static global::Result<std::shared_ptr<Database>> Open(const std::string& path, OpenOptions options = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  /// A connection with TimeZone 'UTC' set, from the pool or new.
  global::Result<Conn> Acquire();
  /// Runs `sql` on a pooled connection.
  global::Error Exec(std::string_view sql);
  const std::string& Path() const { return path_; }

 private:
  friend class Conn;
  Database() = default;
  void Release(_duckdb_connection* c);
  /// Raises the database's threads to `threads_` on the first call.
  void StartWorkers(_duckdb_connection* c);
  std::string path_;
  OpenOptions options_;
  std::size_t threads_ = 1;
  std::atomic<bool> workers_started_{false};
  _duckdb_database* db_ = nullptr;
  std::mutex mu_;
  std::vector<_duckdb_connection*> idle_;
};

/// Writes rows into `table` in one statement through a temporary staging
/// table `staging` with the same columns: the staging table is created if
/// missing and emptied, `fill` appends the rows to it, and one
/// "INSERT OR REPLACE INTO table SELECT * FROM staging" moves them. The
/// rows must not repeat a key of `table`. Runs in the connection's current
/// transaction, if any.
global::Error UpsertThroughStaging(Conn& conn, std::string_view table, std::string_view staging,
                                   const std::vector<ColumnType>& types,
                                   const std::function<global::Error(Appender&)>& fill);

/// A one-shot signal with a kept error: work started in the background
/// (`Start`) fires it when it ends, and waiters read its error. Thread-safe.
class Ready {
 public:
  Ready() = default;
  /// Waits for the work to end.
  ~Ready();
  Ready(const Ready&) = delete;
  Ready& operator=(const Ready&) = delete;

  /// Runs `work` on a new thread; its error is kept and the signal fires
  /// when it returns. Call once.
  void Start(std::function<global::Error()> work);
  bool IsReady() const;
  /// The kept error once the work ended, or the context's error if the
  /// context ends first.
  global::Error Wait(const context::Context& ctx) const;
  /// Blocks until the work ended; its error.
  global::Error Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool ready_ = false;
  global::Error err_;
  std::thread thread_;
};

}  // namespace duck
