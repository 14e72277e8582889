#include "db/db.hpp"
#include "db/storage_full.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <exception>
#include <span>
#include <string_view>
#include <vector>

#include "db/internal/pool.hpp"
#include "global/format.hpp"

namespace db {

const global::Error kUniqueViolation = global::Error::New("duplicated key not allowed");
const global::Error kStorageFull = global::Error::New("storage full");

namespace internal {

global::Result<std::unique_ptr<Conn>> Pool::Dial() {
  auto c = dialect == Dialect::kSQLite ? OpenSQLite(sqlite) : OpenPostgres(options.dsn);
  if (!c.ok()) return c;
  if (!options.on_connect) {
    (*c)->CheckpointInBackground(checkpointer);
    return c;
  }
  // The set-up's handle runs on the new connection as a transaction's does,
  // without BEGIN; once done, the handle refuses further use.
  auto st = std::make_shared<TxState>();
  st->pool = shared_from_this();
  st->conn = std::move(c).value();
  DB conn;
  conn.pool_ = st->pool;
  conn.tx_ = st;
  global::Error err = options.on_connect(conn);
  std::lock_guard lock(st->mu);
  st->done = true;
  if (err) return global::Errorf("sql: connection set-up: %w", err);
  // After the set-up, which may have chosen the journal mode.
  st->conn->CheckpointInBackground(checkpointer);
  return std::move(st->conn);
}

global::Result<std::unique_ptr<Conn>> Pool::Acquire(const context::Context* ctx) {
  // A request that goes away stops waiting for a connection at once.
  context::Registration wake;
  if (ctx) {
    wake = ctx->OnCancel([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  for (;;) {
    if (closed) return global::Errorf("sql: database is closed");
    if (!idle.empty()) {
      auto c = std::move(idle.back());
      idle.pop_back();
      return c;
    }
    if (options.max_open <= 0 || open < options.max_open) break;
    if (ctx && ctx->IsDone()) return ctx->Err();
    cv.wait(lock);
  }
  ++open;
  lock.unlock();
  // Connect outside the lock: a slow server must not block the other users.
  auto c = Dial();
  if (!c.ok()) {
    std::lock_guard relock(mu);
    --open;
    cv.notify_one();
  }
  return c;
}

void Pool::Release(std::unique_ptr<Conn> c) {
  {
    std::lock_guard lock(mu);
    if (c && c->Healthy() && !closed && static_cast<int>(idle.size()) < options.max_idle) {
      idle.push_back(std::move(c));
      cv.notify_one();
      return;
    }
  }
  // Close outside the lock, and count the connection as gone only once it
  // is: CloseAndWait promises that no connection touches the files anymore.
  c.reset();
  std::lock_guard lock(mu);
  --open;
  cv.notify_all();
}

}  // namespace internal

global::Result<DB> Open(const OpenOptions& o) {
  auto pool = std::make_shared<internal::Pool>();
  pool->dialect = o.dialect;
  pool->options = o;
  if (o.dialect == Dialect::kSQLite) {
    auto cfg = internal::ParseSQLiteDSN(o.dsn);
    if (!cfg.ok()) return cfg.error();
    pool->sqlite = *cfg;
    // Every connection to ":memory:" is a database of its own: keep one.
    if (cfg->path == ":memory:") {
      pool->options.max_open = 1;
      pool->options.max_idle = 1;
    } else {
      pool->checkpointer = std::make_shared<internal::WalCheckpointer>(*cfg);
    }
  }
  // Connect once now so a wrong path or server fails at open.
  auto c = pool->Acquire();
  if (!c.ok()) return c.error();
  pool->Release(std::move(c).value());
  DB h;
  h.pool_ = std::move(pool);
  return h;
}

Dialect DB::GetDialect() const { return pool_ ? pool_->dialect : Dialect::kSQLite; }

std::string_view DB::DialectName() const { return db::DialectName(GetDialect()); }

DB DB::WithAbort(std::function<bool()> should_abort) const {
  DB copy = *this;
  copy.abort_ = std::move(should_abort);
  copy.ctx_.reset();
  return copy;
}

DB DB::WithContext(const context::Context& c) const {
  DB copy = WithAbort([c] { return c.IsDone(); });
  copy.ctx_ = c;
  return copy;
}

global::Result<std::int64_t> DB::RunOn(internal::Conn& conn, std::string_view sql, const Args& args,
                                       internal::RowSink* sink) const {
  // The context's cancellation wakes a statement that waits (on a lock, on
  // the server); the registration ends before the connection goes back.
  context::Registration wake;
  if (ctx_) wake = ctx_->OnCancel([&conn] { conn.Wake(); });
  return conn.Run(sql, args, abort_, sink);
}

void DB::AddCounters(std::shared_ptr<OpCounters> counters) const {
  if (!pool_) return;
  std::lock_guard lock(pool_->mu);
  const internal::Pool::CounterList* current = pool_->counters.load(std::memory_order_acquire);
  auto next = std::make_unique<internal::Pool::CounterList>(current ? *current : internal::Pool::CounterList{});
  next->push_back(std::move(counters));
  pool_->counters.store(next.get(), std::memory_order_release);
  pool_->counter_lists.push_back(std::move(next));
}

void DB::Count(OpKind kind) const {
  const internal::Pool::CounterList* list = pool_->counters.load(std::memory_order_acquire);
  if (list == nullptr) return;
  bool read = kind == OpKind::kQuery || kind == OpKind::kRow;
  for (const auto& c : *list) (read ? c->reads : c->writes).fetch_add(1, std::memory_order_relaxed);
}

namespace {

// The stamp read from a WAL index header: the header as SQLite itself reads
// it, both copies alike (a writer updates the second, then the first), mixed
// into 63 bits with the top bit set so it never equals a data version.
// Every commit changes the header (transaction counter, frame count; the
// salts when the log starts over).
std::optional<std::uint64_t> WalHeaderStamp(const volatile unsigned char* index) {
  // The header's two copies, read a word at a time: the index is a mapping
  // of the "-shm" file, so its start is page-aligned.
  constexpr std::size_t kWords = 48 / sizeof(std::uint64_t);
  const auto* words = reinterpret_cast<const volatile std::uint64_t*>(index);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::uint64_t first[kWords], second[kWords];
    for (std::size_t i = 0; i < kWords; ++i) first[i] = words[i];
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (std::size_t i = 0; i < kWords; ++i) second[i] = words[kWords + i];
    // Byte 12 is the header's "initialised" flag.
    unsigned char initialised = 0;
    std::memcpy(&initialised, reinterpret_cast<const unsigned char*>(first) + 12, 1);
    if (std::memcmp(first, second, sizeof first) != 0 || initialised == 0) continue;  // being written, or not set up
    // FNV-1a over the header's words; fields that never change add nothing.
    std::uint64_t h = 14695981039346656037ull;
    for (std::uint64_t w : first) h = (h ^ w) * 1099511628211ull;
    return (h >> 1) | (std::uint64_t{1} << 63);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> DB::ChangeStamp() const {
  if (!pool_ || pool_->dialect != Dialect::kSQLite) return std::nullopt;
  if (pool_->sqlite.path == ":memory:") {
    // One connection, no other process: the handle's own writes are all.
    std::lock_guard lock(pool_->mu);
    if (pool_->closed) return std::nullopt;
    return pool_->own_writes.load(std::memory_order_acquire);
  }
  // In WAL mode the header of the shared index tells without a lock or a
  // statement: the I/O threads ask on every request.
  {
    std::shared_lock lock(pool_->wal_mu);
    if (pool_->wal_index != nullptr) {
      if (auto stamp = WalHeaderStamp(pool_->wal_index)) return stamp;
    }
  }
  std::lock_guard lock(pool_->watch_mu);
  if (pool_->watch_closed) return std::nullopt;
  if (!pool_->watch) {
    auto c = pool_->Dial();
    if (!c.ok()) return std::nullopt;
    pool_->watch = std::move(c).value();
  }
  if (!pool_->wal_looked_up) {
    pool_->wal_looked_up = true;
    const volatile unsigned char* index = pool_->watch->WalIndex();
    {
      std::unique_lock wal(pool_->wal_mu);
      pool_->wal_index = index;
    }
    // From now on the header answers (without this lock).
    if (index != nullptr) {
      if (auto stamp = WalHeaderStamp(index)) return stamp;
    }
  }
  auto v = pool_->watch->DataVersion();
  if (!v) {
    // Made again on the next call.
    std::unique_lock wal(pool_->wal_mu);
    pool_->wal_index = nullptr;
    pool_->wal_looked_up = false;
    pool_->watch.reset();
    return std::nullopt;
  }
  return *v & ~(std::uint64_t{1} << 63);
}

namespace {

// The store as an operator finds it: the SQLite file, or the PostgreSQL
// database (its DSN may hold a password and is not shown).
std::string StoreLabel(const internal::Pool& pool) {
  if (pool.dialect == Dialect::kSQLite) return "SQLite store " + pool.sqlite.path;
  return "PostgreSQL store";
}

// The statement's verb and table ("INSERT INTO users", "UPDATE settings",
// "COMMIT"): up to three words, at most 80 bytes.
std::string StatementHead(std::string_view sql) {
  std::string out;
  int words = 0;
  std::size_t i = 0;
  while (i < sql.size() && words < 3 && out.size() < 80) {
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    std::size_t start = i;
    while (i < sql.size() && !std::isspace(static_cast<unsigned char>(sql[i])) && sql[i] != '(') ++i;
    if (i == start) break;
    std::string word(sql.substr(start, i - start));
    std::erase(word, '"');
    if (!out.empty()) out += ' ';
    out += word;
    ++words;
    std::string upper = out;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // "UPDATE x" and single-word statements end early.
    if ((words == 2 && upper.starts_with("UPDATE ")) || (words == 1 && (upper == "COMMIT" || upper == "BEGIN"))) break;
  }
  return out.substr(0, 80);
}

}  // namespace

global::Result<std::int64_t> DB::Run(OpKind kind, std::string_view sql, const Args& args, internal::RowSink* sink,
                                     bool known_match) const {
  if (!pool_) return global::Errorf("sql: null database handle");
  // Most statements reach the driver as written: only PostgreSQL numbers
  // and list arguments need a rewritten copy of the text and arguments.
  std::string text;
  Args flat;
  std::string_view run_sql = sql;
  const Args* run_args = &args;
  global::Error bad;
  if (NeedsRewrite(pool_->dialect, args)) {
    bad = RewritePlaceholders(pool_->dialect, sql, args, text, flat);
    run_sql = text;
    run_args = &flat;
  } else if (!known_match) {
    bad = CheckPlaceholders(sql, args);
  }
  if (bad) {
    Count(kind);
    if (!tx_ && kind != OpKind::kQuery) pool_->own_writes.fetch_add(1, std::memory_order_acq_rel);
    return bad;
  }
  return RunPrepared(kind, run_sql, *run_args, sink);
}

global::Result<std::int64_t> DB::RunPrepared(OpKind kind, std::string_view run_sql, const Args& run_args,
                                             internal::RowSink* sink) const {
  if (!pool_) return global::Errorf("sql: null database handle");
  global::Result<std::int64_t> r = global::Error{};
  if (tx_) {
    std::lock_guard lock(tx_->mu);
    if (tx_->done) {
      r = global::Errorf("sql: transaction has already been committed or rolled back");
    } else {
      r = RunOn(*tx_->conn, run_sql, run_args, sink);
    }
  } else {
    auto c = pool_->Acquire(ctx_ ? &*ctx_ : nullptr);
    if (!c.ok()) {
      r = c.error();
    } else {
      // A sink runs the caller's code while the connection is out. Should
      // that code throw, the connection is closed (a statement may still be
      // reading results on it) and its place in the pool given back.
      struct GiveBack {
        internal::Pool& pool;
        std::unique_ptr<internal::Conn>& conn;
        int exceptions = std::uncaught_exceptions();
        ~GiveBack() {
          if (std::uncaught_exceptions() > exceptions) conn.reset();
          pool.Release(std::move(conn));
        }
      } give_back{*pool_, *c};
      r = RunOn(**c, run_sql, run_args, sink);
    }
  }
  // A full disk refuses every write of every store alike: the error says
  // which store and which statement, so the log tells them apart.
  if (!r.ok() && r.error().Is(kStorageFull)) {
    r = global::Errorf("%s: %s refused: %w", StoreLabel(*pool_), StatementHead(run_sql), r.error());
  }
  // Every operation counts once, whether it succeeded or not. A statement
  // outside a transaction may have written as soon as it ran; one inside
  // counts when its transaction ends.
  Count(kind);
  if (!tx_ && kind != OpKind::kQuery) pool_->own_writes.fetch_add(1, std::memory_order_acq_rel);
  return r;
}

global::Result<std::int64_t> DB::Exec(std::string_view sql, const Args& args) const {
  return Run(OpKind::kRaw, sql, args, nullptr);
}

global::Result<Rows> DB::Query(std::string_view sql, const Args& args) const {
  internal::RowsSink sink;
  auto r = Run(OpKind::kRow, sql, args, &sink);
  if (!r.ok()) return r.error();
  return std::move(sink.rows);
}

namespace {

// Keeps the first `max` rows; the one after them ends the statement.
class LimitedSink final : public internal::RowSink {
 public:
  explicit LimitedSink(std::size_t max) : max_(max) {}
  bool WantsNames() const override { return true; }
  bool Streams() const override { return true; }
  void Begin(std::span<const char* const> names) override {
    out.rows.columns.assign(names.begin(), names.end());
    out.rows.rows.clear();
    out.truncated = false;
  }
  global::Error Row(std::span<const internal::Cell> row) override {
    if (out.rows.rows.size() >= max_) {
      out.truncated = true;
      return internal::kEnoughRows;
    }
    auto& r = out.rows.rows.emplace_back();
    r.reserve(row.size());
    for (const auto& c : row) r.push_back(c.ToValue());
    return {};
  }
  LimitedRows out;

 private:
  std::size_t max_;
};

}  // namespace

global::Error DB::QueryLimited(std::string_view statement, std::size_t max_rows, LimitedRows& out) const {
  LimitedSink sink(max_rows);
  auto r = RunPrepared(OpKind::kRow, statement, {}, &sink);
  out = std::move(sink.out);
  return r.ok() ? global::Error{} : r.error();
}

global::Error DB::RolledBack(const std::function<global::Error(const DB& tx)>& fn) const {
  if (!pool_) return global::Errorf("sql: null database handle");
  if (tx_) return global::Errorf("sql: a rolled-back transaction cannot run inside a transaction");
  auto c = pool_->Acquire(ctx_ ? &*ctx_ : nullptr);
  if (!c.ok()) return c.error();
  auto st = std::make_shared<internal::TxState>();
  st->pool = pool_;
  st->conn = std::move(c).value();
  global::Error err;
  {
    std::lock_guard lock(st->mu);
    auto begun = RunOn(*st->conn, "BEGIN", {}, nullptr);
    if (!begun.ok()) err = begun.error();
  }
  if (!err) {
    DB tx = *this;
    tx.tx_ = st;
    err = fn(tx);
  }
  // The clean-up runs whatever happened, without the context: it must reach
  // the server even after a deadline.
  bool clean = true;
  global::Error end;
  {
    std::lock_guard lock(st->mu);
    st->done = true;
    std::vector<std::string_view> steps = {"ROLLBACK"};
    if (pool_->dialect == Dialect::kPostgres) {
      steps.push_back("SELECT pg_catalog.pg_advisory_unlock_all()");
      steps.push_back("DEALLOCATE ALL");
    }
    // A connection given up (a statement cut short) is closed, which ends
    // its session on the server, transaction and locks included.
    if (!st->conn->Healthy()) {
      clean = false;
      steps.clear();
    }
    for (std::string_view sql : steps) {
      auto r = st->conn->Run(sql, {}, nullptr, nullptr);
      if (!r.ok()) {
        clean = false;
        if (!end) end = r.error();
        break;
      }
    }
  }
  if (!clean || (ctx_ && ctx_->IsDone())) st->conn.reset();
  pool_->Release(std::move(st->conn));
  if (err) return err;
  return end ? global::Errorf("sql: rollback: %w", end) : global::Error{};
}

global::Error DB::Transaction(const std::function<global::Error(const DB& tx)>& fn) const {
  if (!pool_) return global::Errorf("sql: null database handle");
  auto control = [&](internal::TxState& st, const std::string& sql) -> global::Error {
    std::lock_guard lock(st.mu);
    auto r = st.conn->Run(sql, {}, nullptr, nullptr);
    if (!r.ok() && r.error().Is(kStorageFull)) {
      return global::Errorf("%s: %s refused: %w", StoreLabel(*pool_), sql, r.error());
    }
    return r.ok() ? global::Error{} : r.error();
  };

  if (tx_) {
    // Nested: a savepoint on the same connection.
    std::string name = "sp" + std::to_string(++tx_->savepoints);
    if (auto err = control(*tx_, "SAVEPOINT " + name)) return err;
    global::Error err = fn(*this);
    if (err) {
      if (auto rb = control(*tx_, "ROLLBACK TO SAVEPOINT " + name)) return global::Errorf("%w (rollback failed: %v)", err, rb);
      control(*tx_, "RELEASE SAVEPOINT " + name);
      return err;
    }
    return control(*tx_, "RELEASE SAVEPOINT " + name);
  }

  auto c = pool_->Acquire(ctx_ ? &*ctx_ : nullptr);
  if (!c.ok()) return c.error();
  auto st = std::make_shared<internal::TxState>();
  st->pool = pool_;
  st->conn = std::move(c).value();
  bool immediate = pool_->dialect == Dialect::kSQLite && pool_->sqlite.txlock_immediate;
  // BEGIN may wait for the write lock: it honours this handle's context.
  global::Error begun;
  {
    std::lock_guard lock(st->mu);
    auto r = RunOn(*st->conn, immediate ? "BEGIN IMMEDIATE" : "BEGIN", {}, nullptr);
    if (!r.ok()) begun = r.error();
  }
  if (auto err = begun) {
    pool_->Release(std::move(st->conn));
    return err;
  }
  DB tx = *this;
  tx.tx_ = st;
  global::Error err = fn(tx);
  global::Error end;
  if (err) {
    end = control(*st, "ROLLBACK");
  } else {
    end = control(*st, "COMMIT");
    if (end) control(*st, "ROLLBACK");
  }
  {
    std::lock_guard lock(st->mu);
    st->done = true;
  }
  pool_->own_writes.fetch_add(1, std::memory_order_acq_rel);
  pool_->Release(std::move(st->conn));
  if (err) return end ? global::Errorf("%w (rollback failed: %v)", err, end) : err;
  return end;
}

global::Error DB::LockInTransaction(std::string_view scope, std::uint64_t key) const {
  if (!pool_) return global::Errorf("sql: null database handle");
  if (!tx_) return global::Errorf("lock %q taken outside a transaction", scope);
  if (pool_->dialect != Dialect::kPostgres) return {};
  // The two-key form keeps each scope's keys apart from every other scope's;
  // the key's low 32 bits travel as a signed int4.
  auto locked = Query("SELECT pg_advisory_xact_lock(hashtext(?), ?)",
                      {std::string(scope), static_cast<std::int32_t>(static_cast<std::uint32_t>(key))});
  if (!locked.ok()) return global::Errorf("lock %q for %d: %w", scope, key, locked.error());
  return {};
}

global::Error DB::Close() const {
  if (!pool_) return {};
  if (pool_->checkpointer) pool_->checkpointer->Stop();
  {
    std::lock_guard lock(pool_->watch_mu);
    pool_->watch_closed = true;
    {
      // No reader may still be looking at the index when it is unmapped.
      std::unique_lock wal(pool_->wal_mu);
      pool_->wal_index = nullptr;
    }
    pool_->watch.reset();
  }
  std::vector<std::unique_ptr<internal::Conn>> drop;
  {
    std::lock_guard lock(pool_->mu);
    pool_->closed = true;
    drop.swap(pool_->idle);
    pool_->cv.notify_all();
  }
  const int closed = static_cast<int>(drop.size());
  drop.clear();
  std::lock_guard lock(pool_->mu);
  pool_->open -= closed;
  pool_->cv.notify_all();
  return {};
}

global::Error DB::CloseAndWait(std::chrono::milliseconds timeout) const {
  if (!pool_) return {};
  if (auto err = Close()) return err;
  std::unique_lock lock(pool_->mu);
  if (!pool_->cv.wait_for(lock, timeout, [&] { return pool_->open <= 0; })) {
    return global::Errorf("database still in use");
  }
  return {};
}

}  // namespace db
