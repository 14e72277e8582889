#pragma once
// The market proxy's candle store: one DuckDB file of one-minute candles
// for every proxy (table `candles`, keyed by symbol and minute), a write
// queue that producers fill without touching the database, flushes that
// write the queue in one transaction, a cache of per-symbol counts and time
// bounds, and the reads every user of the proxy makes: raw minutes,
// higher timeframes aggregated on UTC buckets, exports and imports of
// files beneath the app's data directory, truncation and age-based
// cleanup.
//
// The file opens on first use: `NewStorage` neither creates nor opens it,
// and the first operation (or WaitReady) starts the opening in the
// background; every operation waits for it, concurrent first uses share one
// opening. The flush and checkpoint tasks are created by the opening. When
// it failed, the operations that waited for it return its error ("failed to
// open duckdb: ...") or do nothing, no scheduler task was created, and the
// next operation tries again. Creating the tasks is tried again with a
// growing wait while the scheduler's database is busy; the store is ready
// only once both tasks exist. Closing or ending a store never used leaves
// no file behind.
//
// Thread-safe. Producers calling QueueCandle never wait for the database.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apps/market_proxy/types/candle.hpp"
#include "clk/clock.hpp"
#include "context/context.hpp"
#include "duck/duck.hpp"
#include "files/confined.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"
#include "global/time.hpp"
#include "apps/market_proxy/bucket.hpp"

namespace scheduler {
class Scheduler;
}

namespace market_proxy {

inline constexpr std::string_view kFlushTaskID = "market-proxy-flush";
inline constexpr std::string_view kCheckpointTaskID = "market-proxy-checkpoint";
inline constexpr std::string_view kDataUpdatedEvent = "market-proxy-data-updated";
inline constexpr std::string_view kDatabaseFile = "market_proxy.duckdb";
/// Commits a batch may fail before its candles are dropped.
inline constexpr int kMaxFlushTries = 3;

/// One symbol's row count and time bounds.
struct MarketMetadata {
  std::int64_t Count = 0;
  global::Time OldestTime;  ///< zero time when the symbol has no rows
  global::Time NewestTime;
  global::Time LastUpdated;
};

/// What an export writes.
struct ExportOptions {
  market_proxy::Timeframe Timeframe;
  std::optional<global::Time> StartTime;
  std::optional<global::Time> EndTime;
  std::string Sort;    ///< exactly "desc" sorts descending
  std::string Format;  ///< "csv" or "excel": CSV; anything else: Parquet
};

/// How a store is made; `NewStorage` fills it for the app.
struct StorageOptions {
  /// The DuckDB file.
  std::string path;
  /// Export and import paths must lie beneath it; relative paths are taken
  /// from it.
  std::string data_dir;
  /// Where the flush and checkpoint tasks go; null: scheduler::Main().
  scheduler::Scheduler* scheduler = nullptr;
  /// Receives the store's browser events; null: ws::Broadcast to "admin".
  std::function<void(std::string_view event, const json::Value& data)> broadcast;
  /// Null: clk::Default().
  const clk::Clock* clock = nullptr;
  /// Runs before each flush commits; an error fails the commit (tests).
  std::function<global::Error()> before_commit;
  /// Runs after a cache miss counted a symbol's rows and before the count
  /// is kept (tests).
  std::function<void(const std::string& symbol)> after_metadata_count;
};

class Storage {
 public:
  /// Opens nothing yet: `options.path` opens with the first use.
  explicit Storage(StorageOptions options);
  /// Waits for a running opening to end; the scheduler callbacks become
  /// no-ops.
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  /// True once the latest opening ended, also when it failed; false before
  /// the first use.
  bool IsReady() const;
  /// Starts the opening unless one runs or succeeded (a failed one is tried
  /// again); its error once it ended, or the context's error first.
  global::Error WaitReady(const context::Context& ctx) const;
  /// Flushes the queue; later operations fail with "candle store closed"
  /// (no error for a failed store). The file closes when the store ends; a
  /// store never used is not opened.
  global::Error Close();

  /// Appends `candle` to the write queue; several states of a minute may
  /// wait, the last one queued wins.
  void QueueCandle(Candle candle);
  /// Writes the queue in one transaction; failures are logged. A batch
  /// whose commit fails is put back at the head of the queue and dropped
  /// after kMaxFlushTries failed commits.
  void Flush();
  /// Candles waiting for a flush (tests and the engine's progress).
  std::size_t QueuedCount() const;

  global::Result<MarketMetadata> GetMarketMetadata(const std::string& symbol);
  global::Result<MarketMetadata> GetCachedMetadata(const std::string& symbol);
  /// The newest (oldest) stored minute; the zero time without rows.
  global::Result<global::Time> GetMaxTime(const std::string& symbol);
  global::Result<global::Time> GetMinTime(const std::string& symbol);

  /// Raw one-minute rows with from <= openTime <= to; "desc" exactly sorts
  /// descending; limit <= 0 means all.
  global::Result<std::vector<Candle>> GetCandles(const std::string& symbol, const global::Time& from,
                                                 const global::Time& to, std::string_view sort, std::int64_t limit);
  /// Rows aggregated into `tf`'s UTC buckets: open and close are the stored
  /// texts of the first and last minute, high, low and volume DuckDB's text
  /// of a double. One-minute timeframes are served raw.
  global::Result<std::vector<Candle>> GetAggregatedCandles(const std::string& symbol, const global::Time& from,
                                                           const global::Time& to, const Timeframe& tf,
                                                           std::int64_t limit, std::string_view sort);

  /// Writes the symbol's rows to `path` (beneath the data directory).
  global::Error ExportMarketData(const std::string& symbol, const std::string& path, const ExportOptions& options);
  global::Error ExportMarket(const std::string& symbol, const std::string& path);
  global::Error ExportMarketRange(const std::string& symbol, const std::string& path, const global::Time& start,
                                  const global::Time& end);
  /// Upserts the rows of a CSV (".csv" in any case) or Parquet file beneath
  /// the data directory under `symbol`.
  global::Error ImportMarket(const std::string& path, const std::string& symbol);
  /// Deletes the symbol's rows and its queued candles.
  global::Error TruncateMarket(const std::string& symbol);
  /// Deletes rows older than now - maxAgeDays days; none for maxAgeDays <= 0.
  global::Result<std::int64_t> CleanupOldCandles(const std::string& symbol, std::int64_t max_age_days);

 private:
  // A queued candle and its place in the queue: producers append to the
  // shard of their thread, and the sequence orders states of one minute
  // that reached different shards.
  struct Entry {
    std::uint64_t seq = 0;
    Candle candle;
  };
  // Filled in fixed-size chunks, so appending never moves queued candles.
  using Chunk = std::vector<Entry>;
  using Batch = std::vector<Chunk>;
  struct Shard {
    mutable std::mutex mu;
    Batch chunks;
  };
  struct Alive;  // what the scheduler callbacks reach

  global::Error Open();
  /// The running or successful opening, or a new one.
  std::shared_ptr<duck::Ready> Opening() const;
  /// Whether any opening was started.
  bool Started() const;
  /// Waits for the opening, started if needed; the error of a failed one.
  global::Error Wait() const;
  Shard& ThreadShard();
  Batch TakeBatch();
  /// Writes a batch in one transaction; false when the commit (or begin)
  /// failed and the batch should be tried again.
  bool WriteBatch(const Batch& batch);
  bool WriteRowByRow(duck::Conn& conn, const std::vector<const Candle*>& rows);
  global::Result<std::int64_t> NewestStored(duck::Conn& conn, const std::string& symbol);
  void RefreshMetadata(const std::string& symbol);
  void StoreMetadata(const std::string& symbol, const MarketMetadata& m);
  void BroadcastData(const std::string& symbol, const MarketMetadata& m);
  /// The path as DuckDB should open it, confined beneath the data directory.
  global::Result<std::string> ConfinedPath(const std::string& path, bool for_writing, files::UniqueFd& fd);
  global::Time Now() const;

  StorageOptions options_;
  const clk::Clock& clock_;
  logging::Logger log_;
  std::shared_ptr<duck::Database> db_;

  static constexpr std::size_t kShards = 32;
  Shard shards_[kShards];
  std::atomic<std::uint64_t> seq_{0};
  std::atomic<bool> open_{false};  // an opening succeeded
  // Registered with the scheduler (openings run one at a time).
  bool flush_callback_ = false;
  bool checkpoint_callback_ = false;
  std::atomic<bool> closed_{false};

  // Flushes run one at a time, so batches reach the file in queue order.
  std::mutex flush_mu_;
  Batch retry_;  // a failed batch, written first next time
  int retry_tries_ = 0;
  mutable std::mutex retry_mu_;

  std::mutex newest_mu_;
  std::unordered_map<std::string, std::int64_t> newest_;  // newest stored minute per symbol

  // A symbol's statistics, and a stamp that every change of them (a
  // flush's refresh, an import or truncation dropping them) moves on, so a
  // count taken before the change is not kept after it.
  struct CachedMetadata {
    std::optional<MarketMetadata> value;
    std::uint64_t stamp = 0;
  };
  std::map<std::string, CachedMetadata> metadata_cache_;
  void DropMetadata(const std::string& symbol);
  mutable std::shared_mutex metadata_mu_;

  std::shared_ptr<Alive> alive_;
  std::stop_source stop_;  // ends the opening's waits when the store ends
  mutable std::mutex open_mu_;
  // Last: its thread ends before the members above.
  mutable std::shared_ptr<duck::Ready> opening_;
};

/// The app's store: the file kDatabaseFile in the app's data directory
/// (which the app has created), tasks on the main scheduler, events to the
/// room "admin".
std::unique_ptr<Storage> NewStorage(std::string_view app_id);

}  // namespace market_proxy
