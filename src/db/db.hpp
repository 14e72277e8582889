#pragma once
// The database handle: a pool of connections to one SQLite file or one
// PostgreSQL server, statements with "?" placeholders, transactions, and the
// mapping of described records (global/rec.hpp) to rows.
//
//   auto h = db::Open({.dialect = db::Dialect::kSQLite, .dsn = path});
//   if (auto err = h->Insert(user)) return err;
//   auto u = h->First<User>("username = ?", {"ann"});   // errs::kNotFound
//   h->Transaction([&](const db::DB& tx) { ...; return global::Error{}; });
//
// Column forms: bool INTEGER 0/1 on SQLite and BOOLEAN on PostgreSQL;
// integers, unsigned integers and durations (nanoseconds) INTEGER / BIGINT;
// floats REAL / DOUBLE PRECISION; strings and text-like types (decimals)
// TEXT; times TEXT in UTC with nine fraction digits (see TimeText), so that
// comparing and ordering the text compares the times; lists, maps, records
// and any-JSON values as JSON text.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "db/dialect.hpp"
#include "db/value.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"

namespace db {

/// A statement broke a unique or primary-key constraint. The error returned
/// carries the driver's message and wraps this sentinel: `err.Is(kUniqueViolation)`.
extern const global::Error kUniqueViolation;

/// Carried by the error of a statement the server refused (PostgreSQL):
/// the server's message alone, without severity, detail or position, for
/// callers that show it to whoever wrote the statement.
/// `if (const auto* m = err.As<db::ServerMessage>()) show(m->primary);`
struct ServerMessage {
  std::string primary;
};

class DB;

/// How a handle is opened.
struct OpenOptions {
  Dialect dialect = Dialect::kSQLite;
  /// SQLite: a file path, optionally followed by "?_journal_mode=WAL&
  /// _busy_timeout=5000&_synchronous=NORMAL&_txlock=immediate" (parsed here).
  /// PostgreSQL: a URL ("postgres://...") or key=value connection string.
  std::string dsn;
  /// 0: unlimited.
  int max_open = 0;
  int max_idle = 2;
  /// Set-up of every connection the pool makes, before its first use (the
  /// search path, a role, session settings): `conn` runs its statements on
  /// the new connection, outside any transaction, and is of no use after
  /// the call. An error closes the connection and fails the call that
  /// needed it (Open, for the first).
  std::function<global::Error(const DB& conn)> on_connect;
};

/// The rows of QueryLimited: at most the asked number, and whether the
/// statement had more.
struct LimitedRows {
  Rows rows;
  bool truncated = false;
};

/// Counters that the metrics hooks add to (see metrics.hpp).
struct OpCounters {
  std::atomic<std::int64_t> reads{0};
  std::atomic<std::int64_t> writes{0};
};

/// Kinds of operations as the counting hooks see them.
enum class OpKind { kQuery, kRow, kCreate, kUpdate, kDelete, kRaw };

/// Options of Find.
struct FindOptions {
  std::string order;  // ORDER BY text written by the server, e.g. "\"id\" DESC"
  int limit = 0;      // 0: no limit
  int offset = 0;
  bool unscoped = false;  // include soft-deleted rows
};

/// Options of Delete.
struct DeleteOptions {
  bool hard = false;  // remove the row even when the record has a soft-delete field
};

namespace internal {
struct Pool;
struct TxState;
class Conn;
class RowSink;
}  // namespace internal

/// A handle to one database. Copies share the pool; a copy made by
/// `WithAbort` or handed to a transaction callback also carries its abort
/// hook or its transaction. Thread-safe, except that a transaction handle
/// belongs to the thread running the callback.
class DB {
 public:
  /// A null handle; every call fails.
  DB() = default;

  explicit operator bool() const { return pool_ != nullptr; }
  Dialect GetDialect() const;
  /// "sqlite" or "postgres".
  std::string_view DialectName() const;

  /// A copy whose calls are interrupted when `should_abort` returns true
  /// (checked while a statement runs; SQLite via its progress handler,
  /// PostgreSQL via PQcancel). Interrupted calls fail wrapping
  /// global::errs::kCanceled.
  DB WithAbort(std::function<bool()> should_abort) const;
  /// A copy for work done on behalf of `c` (a request's context, say):
  /// its statements fail wrapping global::errs::kCanceled once `c` is
  /// done, and `c`'s cancellation wakes a statement that waits: a SQLite
  /// statement waiting on another connection's lock stops waiting, a
  /// PostgreSQL statement is cancelled with PQcancel. Transactions begun
  /// on the copy honour it too, up to their COMMIT or ROLLBACK.
  DB WithContext(const context::Context& c) const;

  /// Runs a statement; returns the number of rows it changed. Counts as a
  /// raw operation (a write).
  global::Result<std::int64_t> Exec(std::string_view sql, const Args& args = {}) const;
  /// Runs a query and reads all its rows. Counts as a row operation (a read).
  global::Result<Rows> Query(std::string_view sql, const Args& args = {}) const;

  /// Runs one statement exactly as written, in the server's own dialect
  /// (no placeholders are rewritten and no arguments bound: the form for
  /// SQL that a user or a model wrote), and keeps at most `max_rows` of its
  /// rows. The rows are read as they arrive and the statement ends as soon
  /// as one more is there, so a huge result is never read in full:
  /// PostgreSQL cancels the statement and closes the connection instead of
  /// pooling it (the cancel may land late); SQLite stops stepping. On
  /// failure `out` keeps the rows read before it. Counts as a row
  /// operation.
  global::Error QueryLimited(std::string_view statement, std::size_t max_rows, LimitedRows& out) const;

  /// Runs `fn` in a transaction on one connection that is rolled back
  /// whatever `fn` returns: for work that must leave nothing behind (a
  /// statement of a user's own under row-level security, say). After the
  /// rollback, PostgreSQL also drops what the statements may have left in
  /// the session (advisory locks, prepared statements). The connection is
  /// closed instead of pooled when that clean-up fails, when a statement on
  /// it was cut short, and when this handle's context has ended (a cancel
  /// may still be on its way to the server). Returns `fn`'s error, else the
  /// rollback's. Not inside a transaction.
  global::Error RolledBack(const std::function<global::Error(const DB& tx)>& fn) const;

  /// Runs `fn` in a transaction (BEGIN IMMEDIATE on SQLite): committed when
  /// `fn` returns no error, rolled back otherwise; the error is returned. A
  /// transaction inside a transaction becomes a savepoint.
  global::Error Transaction(const std::function<global::Error(const DB& tx)>& fn) const;
  /// On a transaction handle: waits until no other transaction holds the
  /// lock named by `scope` and `key` (a user ID, say) and keeps it until
  /// this transaction ends, so that a check ("has the user room?") and the
  /// write that relies on it form one step. PostgreSQL, whose transactions
  /// read committed rows only: a transaction-scoped advisory lock (keys
  /// that share their low 32 bits share it; the wait honours the handle's
  /// context). SQLite: nothing, its transactions are serializable and begin
  /// IMMEDIATE, holding the write lock already. Fails outside a transaction
  /// ("lock %q taken outside a transaction"), where it would hold nothing.
  global::Error LockInTransaction(std::string_view scope, std::uint64_t key) const;

  /// Closes idle connections and refuses new ones. Connections in use close
  /// when they are returned.
  global::Error Close() const;
  /// Close, then waits up to `timeout` until every connection still in use
  /// (running statements, open transactions) has come back and is closed.
  /// Fails with "database still in use" when some are still out at the
  /// deadline; the handle stays closed either way.
  global::Error CloseAndWait(std::chrono::milliseconds timeout) const;

  /// Adds `counters` to the counters every operation of this pool updates.
  void AddCounters(std::shared_ptr<OpCounters> counters) const;

  /// A number that moves whenever a change may have been committed to the
  /// database: two calls that return the same number saw no commit between
  /// them, by this program or by any other process. Lets a reader keep a
  /// row in memory and still see a change written straight into the table
  /// at once: take the stamp, read the row, keep both, and read again when
  /// the stamp differs. SQLite files: SQLite's data version, read on a
  /// connection kept for it (a few microseconds, no disk access); ":memory:"
  /// databases: a count of the handle's own writes and transactions.
  /// PostgreSQL, a closed or null handle, or a failed read: nullopt (read
  /// the row every time). Thread-safe.
  std::optional<std::uint64_t> ChangeStamp() const;

  // ---- records ----

  /// Inserts the record; an auto-increment primary key that is zero is
  /// assigned by the database and written back into `r`.
  template <rec::Described T>
  global::Error Insert(T& r) const { return InsertRecord(rec::Info<T>(), &r); }
  /// Inserts every record of `rows` with one multi-row INSERT (several, in
  /// one transaction, when the rows carry more values than one statement
  /// may bind). Auto-increment keys that are zero in every row are assigned
  /// by the database and written back, in row order; rows that mix zero and
  /// given keys are refused before anything is written. No rows: nothing is
  /// run. On failure nothing is inserted.
  template <rec::Described T>
  global::Error InsertMany(std::vector<T>& rows) const {
    std::vector<void*> records;
    records.reserve(rows.size());
    for (auto& r : rows) records.push_back(&r);
    return InsertRecords(rec::Info<T>(), records);
  }
  /// Inserts or, when a row with the same primary key exists, replaces it.
  template <rec::Described T>
  global::Error Save(T& r) const { return SaveRecord(rec::Info<T>(), &r); }
  /// Writes every column of the row with the record's primary key; returns
  /// the number of rows changed (0 when none has that key).
  template <rec::Described T>
  global::Result<std::int64_t> Update(const T& r) const { return UpdateRecord(rec::Info<T>(), &r); }
  /// Deletes the row with the record's primary key: sets its soft-delete
  /// column when the record has one (unless `hard`), else removes it.
  /// Returns the number of rows affected.
  template <rec::Described T>
  global::Result<std::int64_t> Delete(const T& r, DeleteOptions o = {}) const {
    return DeleteRecord(rec::Info<T>(), &r, o);
  }
  /// Deletes the rows matching `where` (soft when the record has a
  /// soft-delete field, unless `hard`).
  template <rec::Described T>
  global::Result<std::int64_t> DeleteWhere(std::string_view where, const Args& args = {},
                                           DeleteOptions o = {}) const {
    return DeleteWhereRecord(rec::Info<T>(), where, args, o);
  }
  /// The first row matching `where` (by primary key order), skipping
  /// soft-deleted rows; global::errs::kNotFound when there is none.
  template <rec::Described T>
  global::Result<T> First(std::string_view where = {}, const Args& args = {}) const {
    struct Target {
      T out{};
      bool found = false;
    } target;
    auto err = ScanRecords(rec::Info<T>(), where, args, FindOptions{.limit = 1}, &target, [](void* p) -> void* {
      auto* t = static_cast<Target*>(p);
      t->found = true;
      return &t->out;
    });
    if (err) return err;
    if (!target.found) return global::errs::kNotFound;
    return std::move(target.out);
  }
  /// Every row matching `where` (empty: all rows), skipping soft-deleted
  /// rows unless `o.unscoped`.
  template <rec::Described T>
  global::Result<std::vector<T>> Find(std::string_view where = {}, const Args& args = {},
                                      const FindOptions& o = {}) const {
    std::vector<T> out;
    auto err = ScanRecords(rec::Info<T>(), where, args, o, &out, [](void* p) -> void* {
      return &static_cast<std::vector<T>*>(p)->emplace_back();
    });
    if (err) return err;
    return out;
  }
  /// The number of rows matching `where`, skipping soft-deleted rows.
  template <rec::Described T>
  global::Result<std::int64_t> Count(std::string_view where = {}, const Args& args = {}) const {
    return CountRecords(rec::Info<T>(), where, args);
  }

  // Untyped forms behind the templates.
  global::Error InsertRecord(const rec::RecordInfo& info, void* r) const;
  global::Error InsertRecords(const rec::RecordInfo& info, const std::vector<void*>& rows) const;
  global::Error SaveRecord(const rec::RecordInfo& info, void* r) const;
  global::Result<std::int64_t> UpdateRecord(const rec::RecordInfo& info, const void* r) const;
  global::Result<std::int64_t> DeleteRecord(const rec::RecordInfo& info, const void* r, DeleteOptions o) const;
  global::Result<std::int64_t> DeleteWhereRecord(const rec::RecordInfo& info, std::string_view where,
                                                 const Args& args, DeleteOptions o) const;
  /// Calls `emit` once per row, after the statement has read every row;
  /// `emit` gets a function that fills a record.
  global::Error FindRecords(
      const rec::RecordInfo& info, std::string_view where, const Args& args, const FindOptions& o,
      const std::function<global::Error(const std::function<global::Error(void*)>& fill)>& emit) const;
  /// Fills records straight from the driver's rows while the statement
  /// runs: for each row `next(state)` returns the record to fill, or null
  /// to skip the row. `next` must not use the database (the connection is
  /// busy until the last row). A row that cannot be read into its record
  /// fails the call; rows filled before stay filled.
  global::Error ScanRecords(const rec::RecordInfo& info, std::string_view where, const Args& args,
                            const FindOptions& o, void* state, void* (*next)(void* state)) const;
  global::Result<std::int64_t> CountRecords(const rec::RecordInfo& info, std::string_view where,
                                            const Args& args) const;

 private:
  friend global::Result<DB> Open(const OpenOptions& o);
  friend struct internal::Pool;

  /// Runs one statement on the transaction's connection or a pooled one,
  /// handing its rows to `sink` (none: they are dropped). Returns the
  /// number of rows changed. `known_match`: the caller built the text and
  /// knows that its placeholders match `args`, so they are not counted
  /// again.
  global::Result<std::int64_t> Run(OpKind kind, std::string_view sql, const Args& args, internal::RowSink* sink,
                                   bool known_match = false) const;
  /// Runs a statement whose text and arguments already suit the driver.
  global::Result<std::int64_t> RunPrepared(OpKind kind, std::string_view sql, const Args& args,
                                           internal::RowSink* sink) const;
  /// Runs one statement on `conn` with this handle's abort function and
  /// context.
  global::Result<std::int64_t> RunOn(internal::Conn& conn, std::string_view sql, const Args& args,
                                     internal::RowSink* sink) const;
  void Count(OpKind kind) const;

  std::shared_ptr<internal::Pool> pool_;
  std::shared_ptr<internal::TxState> tx_;
  std::function<bool()> abort_;
  std::optional<context::Context> ctx_;  // set by WithContext
};

/// Opens a handle. The first connection is made at once, so a wrong path or
/// an unreachable server fails here with the driver's error.
global::Result<DB> Open(const OpenOptions& o);

}  // namespace db
