#pragma once
// The connection pool behind a handle and the state of one transaction.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "db/db.hpp"
#include "db/internal/conn.hpp"

namespace db::internal {

struct Pool : std::enable_shared_from_this<Pool> {
  Dialect dialect = Dialect::kSQLite;
  OpenOptions options;
  SQLiteConfig sqlite;  // for SQLite handles

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Conn>> idle;
  int open = 0;
  bool closed = false;

  // Replaced as a whole (copy on write) so that every operation reads it
  // with one plain atomic load (an atomic shared_ptr takes a lock). Every
  // list made stays in `counter_lists` until the pool goes, so a reader
  // never sees one freed; counters are added a handful of times at most.
  using CounterList = std::vector<std::shared_ptr<OpCounters>>;
  std::vector<std::unique_ptr<const CounterList>> counter_lists;  // under mu
  std::atomic<const CounterList*> counters{nullptr};

  // Written by ChangeStamp: the connection that reads SQLite's data version
  // (it never writes, so every commit of another connection moves it), and
  // the count of this pool's own writes for ":memory:" databases.
  std::mutex watch_mu;
  std::unique_ptr<Conn> watch;
  bool watch_closed = false;
  // The watching connection's WAL index (null: not WAL, or not yet looked
  // up), read without watch_mu; wal_mu keeps it mapped while it is read.
  std::shared_mutex wal_mu;
  const volatile unsigned char* wal_index = nullptr;
  bool wal_looked_up = false;  // under watch_mu
  std::atomic<std::uint64_t> own_writes{0};

  // SQLite files: checkpoints of the log off the committing connections;
  // stopped by Close.
  std::shared_ptr<WalCheckpointer> checkpointer;

  /// An idle connection, a new one while under max_open, else waits for
  /// one to come back; a cancelled `ctx` ends the wait with its error.
  global::Result<std::unique_ptr<Conn>> Acquire(const context::Context* ctx = nullptr);
  void Release(std::unique_ptr<Conn> c);
  /// A new connection, set up by the options' on_connect.
  global::Result<std::unique_ptr<Conn>> Dial();
};

struct TxState {
  std::shared_ptr<Pool> pool;
  std::unique_ptr<Conn> conn;
  std::mutex mu;     // one statement at a time on the connection
  int savepoints = 0;
  bool done = false;  // committed or rolled back: further use fails
};

}  // namespace db::internal
