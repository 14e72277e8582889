#pragma once
// One driver connection. Used by one thread at a time (the pool hands it
// out exclusively).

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

#include "db/value.hpp"
#include "global/error.hpp"

namespace db::internal {

/// One cell of a result row as the driver holds it. Text and blob bytes
/// point into the driver's buffers: they stay valid only until the
/// RowSink::Row call that received them returns.
struct Cell {
  Value::Type type = Value::Type::kNull;  // a driver never gives kList
  std::int64_t i = 0;                     // kInt; kBool as 0 or 1
  double f = 0;                           // kFloat
  std::string_view s;                     // kText, kBlob

  bool IsNull() const { return type == Value::Type::kNull; }
  /// The cell as an owning value, of the same type.
  Value ToValue() const;
  /// A view of `v` (not a list); valid while `v` is.
  static Cell Of(const Value& v);
};

/// Receives the result of a statement while it runs. The connection is
/// busy for the whole time: a sink must not use the database.
class RowSink {
 public:
  virtual ~RowSink() = default;
  /// Whether Begin is wanted: reading the column names costs a little on
  /// every statement, and a sink that knows its columns can do without.
  virtual bool WantsNames() const { return false; }
  /// A result with columns begins; its rows follow. Called only when
  /// WantsNames; the names are valid during the call only.
  virtual void Begin(std::span<const char* const> names) { (void)names; }
  /// One row, as many cells as Begin had names. After an error the sink is
  /// not called again; the statement still runs to its end, and the error
  /// is returned unless the statement itself failed.
  virtual global::Error Row(std::span<const Cell> row) = 0;
  /// Whether the rows are wanted as the server sends them (PostgreSQL's
  /// single-row mode) instead of once the whole result has arrived: for a
  /// sink that may end the statement early with kEnoughRows.
  virtual bool Streams() const { return false; }
};

/// Returned by RowSink::Row to end the statement: no further row is read
/// and the statement counts as done, without an error. SQLite stops
/// stepping; PostgreSQL cancels the statement, and the connection is not
/// pooled again (the cancel may reach the server after the statement).
extern const global::Error kEnoughRows;

/// A sink that keeps the whole result as Rows (the last result with
/// columns, when a statement has several).
class RowsSink final : public RowSink {
 public:
  bool WantsNames() const override { return true; }
  void Begin(std::span<const char* const> names) override;
  global::Error Row(std::span<const Cell> row) override;
  Rows rows;
};

/// Returns true to interrupt the running statement; may be empty.
using AbortFn = std::function<bool()>;

class WalCheckpointer;

class Conn {
 public:
  virtual ~Conn() = default;
  /// Runs one statement whose placeholders already suit the driver ("?" on
  /// SQLite, "$n" on PostgreSQL) with flat arguments (no lists), handing
  /// its rows to `sink` (none: the rows are dropped). Returns the number of
  /// rows the statement changed.
  virtual global::Result<std::int64_t> Run(std::string_view sql, const Args& args, const AbortFn& abort,
                                           RowSink* sink) = 0;
  /// Called from another thread while Run may be waiting: a waiting Run
  /// looks at its abort function at once instead of at its next poll. Must
  /// be quick and safe at any moment; the default waits for the poll.
  virtual void Wake() {}
  /// False once the connection is unusable and must not return to the pool.
  virtual bool Healthy() const = 0;
  /// SQLite's data version of this connection (moves when another
  /// connection commits); nullopt where the driver has none or it failed.
  virtual std::optional<std::uint64_t> DataVersion() { return std::nullopt; }
  /// SQLite in WAL mode: the start of the file's WAL index, the memory that
  /// every connection of every process shares (its header changes with
  /// each commit). Null otherwise. Valid while this connection is open.
  virtual const volatile unsigned char* WalIndex() { return nullptr; }
  /// SQLite in WAL mode: hands the log's checkpoints to `checkpointer`
  /// instead of running them inside the commit that grew the log (see
  /// WalCheckpointer). Nothing for other connections.
  virtual void CheckpointInBackground(std::shared_ptr<WalCheckpointer> checkpointer) { (void)checkpointer; }
};

/// SQLite settings parsed from the connection-string suffix.
struct SQLiteConfig {
  std::string path;
  std::string journal_mode;  // "" keeps the default
  // A handle opened on a bare path waits for another writer as the program's
  // own stores do; "_busy_timeout=0" asks for an immediate refusal.
  int busy_timeout_ms = 5000;
  std::string synchronous;
  bool txlock_immediate = false;
};

/// Copies a WAL database's log back into the file on a thread of its own,
/// woken by the commits that find the log past a threshold, so that those
/// commits do not pay for the copy. A commit that finds the log far past
/// it (the thread cannot keep up, or has stopped) still checkpoints itself,
/// so the log stays bounded. The thread and its connection start with the
/// first wake and end with Stop.
class WalCheckpointer {
 public:
  /// Pages in the log from which a commit wakes the thread, and from which
  /// it checkpoints itself.
  static constexpr int kWakePages = 1000;
  static constexpr int kInlinePages = 16000;

  explicit WalCheckpointer(SQLiteConfig cfg) : cfg_(std::move(cfg)) {}
  ~WalCheckpointer() { Stop(); }
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  /// Asks for a checkpoint soon; never blocks. False once stopped.
  bool Wake();
  /// Ends the thread after the checkpoint under way, closing its
  /// connection; later wakes do nothing. Idempotent.
  void Stop();
  /// Checkpoints the thread has completed (for tests).
  std::uint64_t Completed() const { return completed_.load(); }

 private:
  void Run();

  const SQLiteConfig cfg_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // under mu_
  bool stopped_ = false;  // under mu_
  std::thread thread_;    // started under mu_
  std::atomic<std::uint64_t> completed_{0};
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
