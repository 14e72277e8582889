#include "apps/market_proxy/storage.hpp"

#include <fcntl.h>

#include <algorithm>
#include <thread>
#include <limits>
#include <unordered_set>

#include "apps/market_proxy/bucket.hpp"
#include "apps/market_proxy/internal/log.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "scheduler/scheduler.hpp"
#include "ws/ws.hpp"

namespace market_proxy {

using global::Error;
using global::Errorf;
using global::Sprintf;

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS candles (symbol TEXT, openTime TIMESTAMPTZ, open TEXT, high TEXT, low TEXT, "
    "close TEXT, volume TEXT, PRIMARY KEY (symbol, openTime))";
constexpr const char* kCreateIndex = "CREATE INDEX IF NOT EXISTS idx_candles_fast ON candles (symbol, openTime)";
constexpr const char* kInsertRow =
    "INSERT OR REPLACE INTO candles (symbol, openTime, open, high, low, close, volume) VALUES (?, to_timestamp(?), "
    "?, ?, ?, ?, ?)";
constexpr const char* kMetadataQuery = "SELECT count(*), min(openTime), max(openTime) FROM candles WHERE symbol = ?";
constexpr std::size_t kChunk = 512;

const std::vector<duck::ColumnType> kCandleColumns = {
    duck::ColumnType::kVarchar, duck::ColumnType::kTimestampTz, duck::ColumnType::kVarchar,
    duck::ColumnType::kVarchar, duck::ColumnType::kVarchar,     duck::ColumnType::kVarchar,
    duck::ColumnType::kVarchar};

global::Time FromMicros(const std::optional<duck::Micros>& m) {
  if (!m) return global::Time{};
  std::int64_t sec = m->Unix();
  return global::Time::FromUnix(sec, (m->us - sec * 1'000'000) * 1000).UTC();
}

duck::Micros ToMicros(const global::Time& t) {
  // Times beyond what microseconds since 1970 can hold are clamped; the
  // zero time and far futures still compare as the caller meant.
  constexpr std::int64_t kMaxSec = std::numeric_limits<std::int64_t>::max() / 1'000'000 - 1;
  std::int64_t sec = std::clamp<std::int64_t>(t.Unix(), -kMaxSec, kMaxSec);
  return duck::Micros{sec * 1'000'000 + t.Nanosecond() / 1000};
}

std::string RFC3339(const global::Time& t) { return t.UTC().Format(global::kRFC3339); }

global::Result<std::vector<Candle>> ScanCandles(duck::Rows& rows) {
  std::vector<Candle> out;
  while (rows.Next()) {
    Candle c;
    c.Symbol = rows.Text(0);
    c.OpenTime = rows.Int64(1);
    c.Open = rows.Text(2);
    c.High = rows.Text(3);
    c.Low = rows.Text(4);
    c.Close = rows.Text(5);
    c.Volume = rows.Text(6);
    out.push_back(std::move(c));
  }
  return out;
}

// The aggregate columns shared by history reads and exports.
constexpr const char* kAggregates =
    "arg_min(open, openTime) AS open, CAST(max(CAST(high AS DOUBLE)) AS VARCHAR) AS high, "
    "CAST(min(CAST(low AS DOUBLE)) AS VARCHAR) AS low, arg_max(close, openTime) AS close, "
    "CAST(sum(CAST(volume AS DOUBLE)) AS VARCHAR) AS volume";

}  // namespace

// The scheduler keeps its callbacks for its own life; they reach the store
// through this, which the store empties when it ends.
struct Storage::Alive {
  std::shared_mutex mu;
  Storage* store = nullptr;
};

Storage::Storage(StorageOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : clk::Default()),
      log_(market_proxy::Log()),
      alive_(std::make_shared<Alive>()) {
  alive_->store = this;
}

Storage::~Storage() {
  stop_.request_stop();  // an opening waiting to retry gives up
  std::shared_ptr<duck::Ready> opening;
  {
    std::lock_guard lk(open_mu_);
    opening = opening_;
  }
  if (opening) (void)opening->Wait();
  std::unique_lock lk(alive_->mu);
  alive_->store = nullptr;
}

std::shared_ptr<duck::Ready> Storage::Opening() const {
  std::lock_guard lk(open_mu_);
  // A running or successful opening is shared; a failed one was reported
  // to the callers that waited for it, and the next caller tries again.
  if (opening_ && (!opening_->IsReady() || !opening_->Wait())) return opening_;
  opening_ = std::make_shared<duck::Ready>();
  auto* self = const_cast<Storage*>(this);
  opening_->Start([self] {
    Error err = self->Open();
    if (!err) self->open_.store(true, std::memory_order_release);
    return err;
  });
  return opening_;
}

global::Time Storage::Now() const { return global::Time::FromSys(clock_.Now()); }

Error Storage::Open() {
  log_.Infof("Opening DuckDB at %s ...", options_.path);
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
  auto fail = [&](Error err) {
    log_.Errorf("%v", err);
    db_.reset();
    return err;
  };
  auto db = duck::Database::Open(options_.path);
  if (!db.ok()) return fail(Errorf("failed to open duckdb: %w", db.error()));
  db_ = *db;
  log_.Infof("DuckDB opened in %v", std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed()));
  if (auto err = db_->Exec(kCreateTable)) return fail(Errorf("failed to init schema: %w", err));
  if (auto err = db_->Exec(kCreateIndex)) return fail(Errorf("failed to init schema: %w", err));

  scheduler::Scheduler* sched = options_.scheduler != nullptr ? options_.scheduler : scheduler::Main();
  if (sched == nullptr) return fail(Errorf("failed to register flush callback: %w", Error::New("no scheduler")));
  std::weak_ptr<Alive> alive = alive_;
  auto flush = [alive](const context::Context&, const std::string&, const scheduler::TaskData&) -> Error {
    if (auto a = alive.lock()) {
      std::shared_lock lk(a->mu);
      if (a->store != nullptr) a->store->Flush();
    }
    return {};
  };
  // A later opening after a failed one finds the callbacks registered.
  if (!flush_callback_) {
    if (auto err = sched->RegisterCallback(std::string(kFlushTaskID), flush)) {
      return fail(Errorf("failed to register flush callback: %w", err));
    }
    flush_callback_ = true;
  }
  // Without its tasks the store would keep candles in memory only: the
  // opening waits out a busy main database instead of giving up on it.
  auto retry = [&](std::string_view what) {
    return scheduler::CreateRetry{
        .clock = &clock_,
        .stop = stop_.get_token(),
        .on_retry = [this, what](const Error& err, int n, std::chrono::milliseconds wait) {
          log_.Warnf("failed to schedule %s task (try %d): %v; trying again in %v", std::string(what), n, err,
                     std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
        }};
  };
  if (auto err = scheduler::CreateTaskRetrying(
          [&] { return sched->CreateRepeatingTask(std::string(kFlushTaskID), "Market Proxy Data Flush", "10 * * * * *"); },
          retry("flush"))) {
    return fail(Errorf("failed to schedule flush task: %w", err));
  }
  auto checkpoint = [alive](const context::Context& ctx, const std::string&, const scheduler::TaskData&) -> Error {
    auto a = alive.lock();
    if (!a) return {};
    std::shared_lock lk(a->mu);
    Storage* s = a->store;
    if (s == nullptr || !s->open_.load(std::memory_order_acquire)) return {};
    auto conn = s->db_->Acquire();
    Error err = conn.ok() ? conn->Exec("CHECKPOINT", &ctx) : conn.error();
    if (err) s->log_.Warnf("WAL checkpoint failed: %v", err);
    return err;
  };
  if (!checkpoint_callback_) {
    if (auto err = sched->RegisterCallback(std::string(kCheckpointTaskID), checkpoint)) {
      return fail(Errorf("failed to register checkpoint callback: %w", err));
    }
    checkpoint_callback_ = true;
  }
  if (auto err = scheduler::CreateTaskRetrying(
          [&] {
            return sched->CreateRepeatingTaskWithInterval(std::string(kCheckpointTaskID), "Market Proxy WAL Checkpoint",
                                                          std::chrono::seconds(300));
          },
          retry("checkpoint"))) {
    return fail(Errorf("failed to schedule checkpoint task: %w", err));
  }
  log_.Infof("DuckDB fully initialised in %v", std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed()));
  return {};
}

bool Storage::IsReady() const {
  std::lock_guard lk(open_mu_);
  return opening_ && opening_->IsReady();
}

Error Storage::WaitReady(const context::Context& ctx) const { return Opening()->Wait(ctx); }

Error Storage::Wait() const {
  if (closed_.load(std::memory_order_acquire)) return Error::New("candle store closed");
  // Producers pass here for every candle: no lock once the store is open.
  if (open_.load(std::memory_order_acquire)) return {};
  return Opening()->Wait();
}

bool Storage::Started() const {
  std::lock_guard lk(open_mu_);
  return opening_ != nullptr;
}

Error Storage::Close() {
  // A store nobody used closes without opening its file.
  if (!Started()) {
    closed_.store(true, std::memory_order_release);
    std::unique_lock lk(alive_->mu);
    alive_->store = nullptr;
    return {};
  }
  if (Wait()) return {};
  Flush();
  closed_.store(true, std::memory_order_release);
  std::unique_lock lk(alive_->mu);
  alive_->store = nullptr;
  // The handle stays until the store ends: callers still inside an
  // operation keep using it; the file closes with the last connection.
  return {};
}

// ---- queue ----

Storage::Shard& Storage::ThreadShard() {
  // Thread IDs are aligned addresses and hash poorly; number the threads.
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return shards_[slot % kShards];
}

void Storage::QueueCandle(Candle candle) {
  if (Wait()) return;
  const std::uint64_t seq = seq_.fetch_add(1, std::memory_order_relaxed);
  Shard& s = ThreadShard();
  std::lock_guard lk(s.mu);
  if (s.chunks.empty() || s.chunks.back().size() == kChunk) {
    s.chunks.emplace_back();
    s.chunks.back().reserve(kChunk);
  }
  s.chunks.back().push_back(Entry{seq, std::move(candle)});
}

namespace {
template <class Batch>
std::size_t CountOf(const Batch& b) {
  std::size_t n = 0;
  for (const auto& c : b) n += c.size();
  return n;
}
}  // namespace

std::size_t Storage::QueuedCount() const {
  std::size_t n = 0;
  for (const auto& s : shards_) {
    std::lock_guard lk(s.mu);
    n += CountOf(s.chunks);
  }
  std::lock_guard lk(retry_mu_);
  return n + CountOf(retry_);
}

Storage::Batch Storage::TakeBatch() {
  Batch batch;
  {
    std::lock_guard lk(retry_mu_);
    batch.swap(retry_);
  }
  for (auto& s : shards_) {
    Batch taken;
    {
      std::lock_guard lk(s.mu);
      taken.swap(s.chunks);
    }
    for (auto& c : taken) batch.push_back(std::move(c));
  }
  return batch;
}

void Storage::Flush() {
  // Candles are queued only once the file is open: nothing to write before.
  if (!Started() || Wait()) return;
  std::lock_guard flush_lock(flush_mu_);
  int tries_before;
  {
    std::lock_guard lk(retry_mu_);
    tries_before = retry_.empty() ? 0 : retry_tries_;
  }
  Batch batch = TakeBatch();
  if (batch.empty()) return;
  if (WriteBatch(batch)) {
    std::lock_guard lk(retry_mu_);
    retry_tries_ = 0;
    return;
  }
  // The batch goes back to the head of the queue: the gap filling would
  // not fetch these minutes again once newer ones are stored.
  std::lock_guard lk(retry_mu_);
  retry_tries_ = tries_before + 1;
  if (retry_tries_ >= kMaxFlushTries) {
    log_.Errorf("Dropped %d queued candles after %d failed flushes", CountOf(batch), retry_tries_);
    retry_tries_ = 0;
    return;
  }
  // Candles queued meanwhile sit in the shards and carry later sequences.
  retry_ = std::move(batch);
}

global::Result<std::int64_t> Storage::NewestStored(duck::Conn& conn, const std::string& symbol) {
  {
    std::lock_guard lk(newest_mu_);
    if (auto it = newest_.find(symbol); it != newest_.end()) return it->second;
  }
  auto rows = conn.Query("SELECT MAX(openTime) FROM candles WHERE symbol = ?", {duck::Text(symbol)});
  if (!rows.ok()) return rows.error();
  std::int64_t newest = std::numeric_limits<std::int64_t>::min();
  if (rows->Next()) {
    if (auto m = rows->Instant(0)) newest = m->Unix();
  }
  std::lock_guard lk(newest_mu_);
  newest_[symbol] = newest;
  return newest;
}

bool Storage::WriteBatch(const Batch& batch) {
  // The last queued state of each symbol and minute wins.
  struct Key {
    std::string_view symbol;
    std::int64_t minute;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<std::string_view>{}(k.symbol) * 31 + std::hash<std::int64_t>{}(k.minute);
    }
  };
  std::unordered_map<Key, const Entry*, KeyHash> last;
  last.reserve(CountOf(batch));
  for (const Chunk& chunk : batch) {
    for (const Entry& e : chunk) {
      auto [it, fresh] = last.try_emplace(Key{e.candle.Symbol, e.candle.OpenTime}, &e);
      if (!fresh && it->second->seq < e.seq) it->second = &e;
    }
  }
  std::vector<const Candle*> rows;
  rows.reserve(last.size());
  for (const Chunk& chunk : batch) {
    for (const Entry& e : chunk) {
      if (last[Key{e.candle.Symbol, e.candle.OpenTime}] == &e) rows.push_back(&e.candle);
    }
  }
  std::unordered_map<std::string, std::int64_t> batch_newest;
  for (const Candle* c : rows) {
    auto [it, fresh] = batch_newest.try_emplace(c->Symbol, c->OpenTime);
    if (!fresh) it->second = std::max(it->second, c->OpenTime);
  }

  auto conn = db_->Acquire();
  if (!conn.ok()) {
    log_.Errorf("Failed to begin transaction: %v", conn.error());
    return false;
  }
  if (auto err = conn->Begin()) {
    log_.Errorf("Failed to begin transaction: %v", err);
    return false;
  }

  // Minutes after the symbol's newest stored one cannot collide with a
  // stored row: they go through the appender. The others replace rows
  // through a staging table and one statement.
  Error bulk_err;
  std::vector<const Candle*> fresh, older;
  for (const Candle* c : rows) {
    auto newest = NewestStored(*conn, c->Symbol);
    if (!newest.ok()) {
      bulk_err = newest.error();
      break;
    }
    (c->OpenTime > *newest ? fresh : older).push_back(c);
  }
  auto write = [](duck::Appender& app, const std::vector<const Candle*>& list) -> Error {
    for (const Candle* c : list) {
      if (auto err = app.Row({duck::Text(c->Symbol), duck::Micros::FromUnix(c->OpenTime), duck::Text(c->Open),
                              duck::Text(c->High), duck::Text(c->Low), duck::Text(c->Close),
                              duck::Text(c->Volume)})) {
        return err;
      }
    }
    return {};
  };
  if (!bulk_err && !fresh.empty()) {
    auto app = conn->Append("candles", kCandleColumns);
    if (!app.ok()) {
      bulk_err = app.error();
    } else {
      bulk_err = write(*app, fresh);
      if (!bulk_err) bulk_err = app->Close();
    }
  }
  if (!bulk_err && !older.empty()) {
    bulk_err = duck::UpsertThroughStaging(*conn, "candles", "candles_staging", kCandleColumns,
                                          [&](duck::Appender& app) { return write(app, older); });
  }
  if (bulk_err) {
    // Start again one row at a time, so the failing candle is named and
    // the others are still written.
    log_.Warnf("Bulk write of %d candles failed, writing them one by one: %v", rows.size(), bulk_err);
    conn->Rollback();
    {
      std::lock_guard lk(newest_mu_);
      for (const auto& [symbol, _] : batch_newest) newest_.erase(symbol);
    }
    if (auto err = conn->Begin()) {
      log_.Errorf("Failed to begin transaction: %v", err);
      return false;
    }
    if (!WriteRowByRow(*conn, rows)) return false;
  }
  Error commit_err = options_.before_commit ? options_.before_commit() : Error();
  if (commit_err) {
    conn->Rollback();
  } else {
    commit_err = conn->Commit();
  }
  if (auto err = commit_err) {
    log_.Errorf("Failed to commit transaction: %v", err);
    std::lock_guard lk(newest_mu_);
    for (const auto& [symbol, _] : batch_newest) newest_.erase(symbol);
    return false;
  }
  {
    std::lock_guard lk(newest_mu_);
    for (const auto& [symbol, t] : batch_newest) {
      auto it = newest_.find(symbol);
      if (it != newest_.end()) it->second = std::max(it->second, t);
    }
  }
  for (const auto& [symbol, _] : batch_newest) RefreshMetadata(symbol);
  return true;
}

bool Storage::WriteRowByRow(duck::Conn& conn, const std::vector<const Candle*>& rows) {
  std::vector<const Candle*> todo = rows;
  while (true) {
    auto stmt = conn.Prepare(kInsertRow);
    if (!stmt.ok()) {
      log_.Errorf("Failed to prepare statement: %v", stmt.error());
      conn.Rollback();
      return false;
    }
    bool restarted = false;
    for (std::size_t i = 0; i < todo.size(); ++i) {
      const Candle* c = todo[i];
      auto res = stmt->Run({duck::Text(c->Symbol), c->OpenTime, duck::Text(c->Open), duck::Text(c->High),
                            duck::Text(c->Low), duck::Text(c->Close), duck::Text(c->Volume)});
      if (res.ok()) continue;
      log_.Errorf("Failed to insert candle for market '%s': %v", c->Symbol, res.error());
      // A failed statement aborts DuckDB's transaction: run it again
      // without the failing row.
      todo.erase(todo.begin() + static_cast<std::ptrdiff_t>(i));
      conn.Rollback();
      if (auto err = conn.Begin()) {
        log_.Errorf("Failed to begin transaction: %v", err);
        return false;
      }
      restarted = true;
      break;
    }
    if (!restarted) return true;
  }
}

// ---- metadata ----

global::Result<MarketMetadata> Storage::GetMarketMetadata(const std::string& symbol) {
  if (auto err = Wait()) return err;
  auto conn = db_->Acquire();
  if (!conn.ok()) return conn.error();
  auto rows = conn->Query(kMetadataQuery, {duck::Text(symbol)});
  if (!rows.ok()) return rows.error();
  MarketMetadata m;
  if (rows->Next()) {
    m.Count = rows->Int64(0);
    m.OldestTime = FromMicros(rows->Instant(1));
    m.NewestTime = FromMicros(rows->Instant(2));
  }
  return m;
}

void Storage::StoreMetadata(const std::string& symbol, const MarketMetadata& m) {
  std::unique_lock lk(metadata_mu_);
  auto& e = metadata_cache_[symbol];
  e.value = m;
  ++e.stamp;
}

void Storage::DropMetadata(const std::string& symbol) {
  std::unique_lock lk(metadata_mu_);
  auto& e = metadata_cache_[symbol];
  e.value.reset();
  ++e.stamp;
}

void Storage::BroadcastData(const std::string& symbol, const MarketMetadata& m) {
  json::Value data = {{"symbol", symbol},
                      {"candleCount", m.Count},
                      {"oldest", RFC3339(m.OldestTime)},
                      {"newest", RFC3339(m.NewestTime)}};
  if (options_.broadcast) {
    options_.broadcast(kDataUpdatedEvent, data);
  } else {
    ws::Broadcast("admin", kDataUpdatedEvent, data);
  }
}

void Storage::RefreshMetadata(const std::string& symbol) {
  auto m = GetMarketMetadata(symbol);
  if (!m.ok()) {
    log_.Errorf("Failed to update metadata cache for %s: %v", symbol, m.error());
    return;
  }
  m->LastUpdated = Now();
  StoreMetadata(symbol, *m);
  BroadcastData(symbol, *m);
}

global::Result<MarketMetadata> Storage::GetCachedMetadata(const std::string& symbol) {
  std::uint64_t stamp = 0;
  {
    std::shared_lock lk(metadata_mu_);
    if (auto it = metadata_cache_.find(symbol); it != metadata_cache_.end()) {
      if (it->second.value) return *it->second.value;
      stamp = it->second.stamp;
    }
  }
  auto m = GetMarketMetadata(symbol);
  if (!m.ok()) return m.error();
  if (options_.after_metadata_count) options_.after_metadata_count(symbol);
  m->LastUpdated = Now();
  std::unique_lock lk(metadata_mu_);
  auto& e = metadata_cache_[symbol];
  // A flush that refreshed the figures meanwhile knows better; after an
  // import or truncation this count may predate it, so it is not kept.
  if (e.value) return *e.value;
  if (e.stamp == stamp) e.value = *m;
  return m;
}

global::Result<global::Time> Storage::GetMaxTime(const std::string& symbol) {
  if (auto err = Wait()) return err;
  auto conn = db_->Acquire();
  if (!conn.ok()) return conn.error();
  auto rows = conn->Query("SELECT MAX(openTime) FROM candles WHERE symbol = ?", {duck::Text(symbol)});
  if (!rows.ok()) return rows.error();
  return rows->Next() ? FromMicros(rows->Instant(0)) : global::Time{};
}

global::Result<global::Time> Storage::GetMinTime(const std::string& symbol) {
  if (auto err = Wait()) return err;
  auto conn = db_->Acquire();
  if (!conn.ok()) return conn.error();
  auto rows = conn->Query("SELECT MIN(openTime) FROM candles WHERE symbol = ?", {duck::Text(symbol)});
  if (!rows.ok()) return rows.error();
  return rows->Next() ? FromMicros(rows->Instant(0)) : global::Time{};
}

// ---- reads ----

global::Result<std::vector<Candle>> Storage::GetCandles(const std::string& symbol, const global::Time& from,
                                                        const global::Time& to, std::string_view sort,
                                                        std::int64_t limit) {
  if (auto err = Wait()) return err;
  std::string sql =
      "SELECT symbol, CAST(epoch(openTime) as BIGINT) as openTime, open, high, low, close, volume FROM candles "
      "WHERE symbol = ? AND openTime >= ? AND openTime <= ? ";
  sql += sort == "desc" ? "ORDER BY openTime DESC" : "ORDER BY openTime ASC";
  if (limit > 0) sql += Sprintf(" LIMIT %d", limit);
  auto conn = db_->Acquire();
  if (!conn.ok()) return conn.error();
  auto rows = conn->Query(sql, {duck::Text(symbol), ToMicros(from), ToMicros(to)});
  if (!rows.ok()) return rows.error();
  return ScanCandles(*rows);
}

global::Result<std::vector<Candle>> Storage::GetAggregatedCandles(const std::string& symbol,
                                                                  const global::Time& from, const global::Time& to,
                                                                  const Timeframe& tf,
                                                                  std::int64_t limit, std::string_view sort) {
  if (sort.empty()) sort = "asc";
  if (IsOneMinute(tf)) return GetCandles(symbol, from, to, sort, limit);
  if (auto err = Wait()) return err;
  auto bucket = BucketExpression(tf, BucketStyle::kHistory);
  if (!bucket.ok()) return Errorf("aggregation query failed: %w", bucket.error());
  std::string sql = "SELECT symbol, CAST(epoch(bucket) AS BIGINT) AS openTime, ";
  sql += kAggregates;
  sql += " FROM (SELECT *, " + *bucket +
         " AS bucket FROM candles WHERE symbol = ? AND openTime >= ? AND openTime <= ?) GROUP BY symbol, bucket ";
  sql += sort == "desc" ? "ORDER BY bucket DESC" : "ORDER BY bucket ASC";
  if (limit > 0) sql += Sprintf(" LIMIT %d", limit);
  auto conn = db_->Acquire();
  if (!conn.ok()) return Errorf("aggregation query failed: %w", conn.error());
  auto rows = conn->Query(sql, {duck::Text(symbol), ToMicros(from), ToMicros(to)});
  if (!rows.ok()) return Errorf("aggregation query failed: %w", rows.error());
  return ScanCandles(*rows);
}

// ---- files ----

global::Result<std::string> Storage::ConfinedPath(const std::string& path, bool for_writing, files::UniqueFd& fd) {
  if (options_.data_dir.empty()) return Error::New("no data directory for candle files");
  const std::string root = files::CleanPath(options_.data_dir);
  std::string rel = path;
  if (!path.empty() && path.front() == '/') {
    std::string clean = files::CleanPath(path);
    if (clean.rfind(root + "/", 0) != 0) {
      return Errorf("path %q is not beneath the data directory: %w", path, files::kErrOutsideRoot);
    }
    rel = clean.substr(root.size() + 1);
  }
  auto dir = files::OpenDirectory(root);
  if (!dir.ok()) return dir.error();
  int flags = for_writing ? (O_WRONLY | O_CREAT | O_TRUNC) : O_RDONLY;
  auto f = files::OpenBeneath(dir->Get(), rel, flags, 0644);
  if (!f.ok()) return f.error();
  fd = std::move(*f);
  // DuckDB opens the file itself: hand it the descriptor that the confined
  // open resolved, so no link swapped in later can redirect it.
  return Sprintf("/proc/self/fd/%d", fd.Get());
}

Error Storage::ExportMarketData(const std::string& symbol, const std::string& path, const ExportOptions& options) {
  if (auto err = Wait()) return err;
  auto sym = duck::QuoteLiteral(symbol);
  if (!sym.ok()) return sym.error();
  std::string where = "symbol = " + *sym;
  if (options.StartTime) {
    auto lit = duck::QuoteLiteral(options.StartTime->Format(global::kRFC3339Nano));
    if (!lit.ok()) return lit.error();
    where += " AND openTime >= " + *lit;
  }
  if (options.EndTime) {
    auto lit = duck::QuoteLiteral(options.EndTime->Format(global::kRFC3339Nano));
    if (!lit.ok()) return lit.error();
    where += " AND openTime <= " + *lit;
  }
  const bool desc = options.Sort == "desc";
  std::string select;
  if (IsOneMinute(options.Timeframe)) {
    select = "SELECT openTime, open, high, low, close, volume FROM candles WHERE " + where + " ORDER BY openTime " +
             (desc ? "DESC" : "ASC");
  } else {
    auto bucket = BucketExpression(options.Timeframe, BucketStyle::kExport);
    if (!bucket.ok()) return bucket.error();
    select = "SELECT CAST(bucket AS TIMESTAMP) AS openTime, " + std::string(kAggregates) + " FROM (SELECT *, " +
             *bucket + " AS bucket FROM candles WHERE " + where + ") GROUP BY bucket ORDER BY bucket " +
             (desc ? "DESC" : "ASC");
  }
  files::UniqueFd fd;
  auto target = ConfinedPath(path, true, fd);
  if (!target.ok()) return target.error();
  auto target_lit = duck::QuoteLiteral(*target);
  if (!target_lit.ok()) return target_lit.error();
  const bool csv = options.Format == "csv" || options.Format == "excel";
  // The file is already created beneath the data directory; DuckDB writes
  // it in place rather than through a temporary file beside it.
  std::string sql = "COPY (" + select + ") TO " + *target_lit +
                    (csv ? " (HEADER, DELIMITER ',', USE_TMP_FILE false)" : " (FORMAT PARQUET, USE_TMP_FILE false)");
  auto conn = db_->Acquire();
  if (!conn.ok()) return conn.error();
  return conn->Exec(sql);
}

Error Storage::ExportMarket(const std::string& symbol, const std::string& path) {
  return ExportMarketData(symbol, path, {.Timeframe = {.Value = 1, .Unit = "m"}, .Sort = "asc", .Format = "parquet"});
}

Error Storage::ExportMarketRange(const std::string& symbol, const std::string& path, const global::Time& start,
                                 const global::Time& end) {
  return ExportMarketData(symbol, path,
                          {.Timeframe = {.Value = 1, .Unit = "m"},
                           .StartTime = start,
                           .EndTime = end,
                           .Sort = "asc",
                           .Format = "parquet"});
}

Error Storage::ImportMarket(const std::string& path, const std::string& symbol) {
  if (auto err = Wait()) return err;
  std::string ext;
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    ext = path.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  }
  auto sym = duck::QuoteLiteral(symbol);
  if (!sym.ok()) return sym.error();
  files::UniqueFd fd;
  auto source = ConfinedPath(path, false, fd);
  if (!source.ok()) return source.error();
  auto src = duck::QuoteLiteral(*source);
  if (!src.ok()) return src.error();
  std::string reader = ext == ".csv" ? "read_csv(" + *src + ", AUTO_DETECT=TRUE)" : "read_parquet(" + *src + ")";
  std::string sql = "INSERT INTO candles (symbol, openTime, open, high, low, close, volume) SELECT " + *sym +
                    ", openTime, open, high, low, close, volume FROM " + reader +
                    " ON CONFLICT (symbol, openTime) DO UPDATE SET open=excluded.open, high=excluded.high, "
                    "low=excluded.low, close=excluded.close, volume=excluded.volume";
  auto conn = db_->Acquire();
  if (!conn.ok()) return conn.error();
  Error err = conn->Exec(sql);
  // The file may hold minutes after the newest one the flush knew of.
  {
    std::lock_guard lk(newest_mu_);
    newest_.erase(symbol);
  }
  // A configuration that only holds imported candles has no flush that
  // would refresh its statistics: a count kept from before the import
  // would stay wrong for good, so the next read counts afresh.
  DropMetadata(symbol);
  return err;
}

Error Storage::TruncateMarket(const std::string& symbol) {
  if (auto err = Wait()) return err;
  auto of_symbol = [&](const Entry& e) { return e.candle.Symbol == symbol; };
  auto filter = [&](Batch& b) {
    for (auto& chunk : b) std::erase_if(chunk, of_symbol);
    std::erase_if(b, [](const Chunk& c) { return c.empty(); });
  };
  for (auto& s : shards_) {
    std::lock_guard lk(s.mu);
    filter(s.chunks);
  }
  {
    std::lock_guard lk(retry_mu_);
    filter(retry_);
  }
  auto conn = db_->Acquire();
  if (!conn.ok()) return conn.error();
  // A flush that already took the symbol's candles finishes first, so its
  // rows are deleted too.
  {
    std::lock_guard flush_lock(flush_mu_);
    auto deleted = conn->ExecParams("DELETE FROM candles WHERE symbol = ?", {duck::Text(symbol)});
    if (!deleted.ok()) return deleted.error();
    std::lock_guard lk(newest_mu_);
    newest_.erase(symbol);
  }
  if (auto err = conn->Exec("VACUUM")) log_.Warnf("Failed to vacuum after truncating %s: %v", symbol, err);
  DropMetadata(symbol);
  BroadcastData(symbol, MarketMetadata{});
  return {};
}

global::Result<std::int64_t> Storage::CleanupOldCandles(const std::string& symbol, std::int64_t max_age_days) {
  if (auto err = Wait()) return err;
  if (max_age_days <= 0) return std::int64_t{0};
  // Ages so large that the seconds overflow mean "everything is younger".
  constexpr std::int64_t kMaxDays = std::numeric_limits<std::int64_t>::max() / 86'400;
  const std::int64_t age_sec = max_age_days > kMaxDays ? std::numeric_limits<std::int64_t>::max()
                                                       : max_age_days * 86'400;
  const std::int64_t now = Now().Unix();
  const std::int64_t cutoff = now < std::numeric_limits<std::int64_t>::min() + age_sec
                                  ? std::numeric_limits<std::int64_t>::min()
                                  : now - age_sec;
  auto conn = db_->Acquire();
  if (!conn.ok()) return conn.error();
  auto deleted = conn->ExecParams("DELETE FROM candles WHERE symbol = ? AND openTime < ?",
                                  {duck::Text(symbol), ToMicros(global::Time::FromUnix(cutoff))});
  if (!deleted.ok()) return deleted.error();
  if (*deleted > 0) {
    if (auto m = GetMarketMetadata(symbol); m.ok()) {
      m->LastUpdated = Now();
      StoreMetadata(symbol, *m);
      BroadcastData(symbol, *m);
    }
  }
  return *deleted;
}

std::unique_ptr<Storage> NewStorage(std::string_view app_id) {
  return std::make_unique<Storage>(StorageOptions{
      .path = files::AppDataDir(app_id, {kDatabaseFile}),
      .data_dir = files::AppDataDir(app_id),
  });
}

}  // namespace market_proxy
