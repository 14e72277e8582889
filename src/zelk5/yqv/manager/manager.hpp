#pragma once
// StratManager: the one supervisor of the process's running strategies. It
// keeps one YQVStrat per enabled trigger (started at set-up, started,
// stopped and restarted when a trigger changes, all stopped at shut-down)
// and, while at least one runs, the account monitor: every 5 seconds it
// asks each exchange connection in use once for its futures positions and
// open orders, hands every strategy the position of its market, reports a
// position that went away or turned as yqv_position_closed, pushes an
// account update per trigger and keeps the trigger's latest orders and
// position in the orders cache ("orders:<trigger ID>" in cache.db, 15
// minutes).
//
//   auto& m = manager::GetStratManager();
//   m.StartStrategy(id);       // the strategy warms up on a task of its own
//   m.GetRunningState(id);     // "warming_up", "live", ... or "not_running"
//
// Thread-safety: every call may come from any thread. Start, stop and
// restart of one trigger run one at a time (a restart while the strategy
// still warms up cancels it and waits for its task, so two strategies of
// one trigger never run together). Lock order: a trigger's own lock, then
// the strategies lock, then the monitor lock; exchange requests, database
// queries, pushes and cache writes run with no manager lock held.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "context/context.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/slot.hpp"
#include "global/time.hpp"
#include "kvcache/cache.hpp"
#include "plugin_common/datasrc/exchange/account/orders.hpp"
#include "plugin_common/datasrc/exchange/account/positions.hpp"
#include "zelk5/yqv/global/global.hpp"
#include "zelk5/yqv/strat/interfaces.hpp"
#include "zelk5/yqv/strat/strat.hpp"
#include "zelk5/yqv/trigger/trigger.hpp"

namespace zelk5::yqv::manager {

namespace account = plugin_common::exchange::account;

/// Wrapped with the trigger ID ("no running strategy found for trigger 7")
/// by every operation that finds no running strategy.
extern const ::global::Error kErrNotRunning;
/// GetRunningState's text for a trigger without running strategy.
inline constexpr const char* kStateNotRunning = "not_running";

inline constexpr auto kMonitorInterval = std::chrono::seconds(5);
inline constexpr auto kOrdersCacheTTL = std::chrono::minutes(15);
inline constexpr auto kOrdersCacheCleanup = std::chrono::seconds(30);
/// The orders cache's file in the app's data directory.
inline constexpr const char* kOrdersCacheFile = "cache.db";
/// The key of a trigger's entry: "orders:<trigger ID>".
std::string OrdersCacheKey(std::uint64_t trigger_id);

/// A trigger's entry of the orders cache.
struct TradeOrdersCacheEntry {
  ::global::Time FetchedAt;
  std::optional<std::vector<account::Order>> Orders;  // null when none
  std::optional<account::Position> Position;          // left out when none
  ::global::Time PositionFetchedAt;
  static void Describe(rec::Record<TradeOrdersCacheEntry>& r);
};

/// One connection's poll back-off: after n failures in a row the
/// connection waits min(10 s * 2^min(n-1, 5), 300 s) before the next poll.
struct ConnectionBackoff {
  int failures = 0;
  std::optional<clk::TimePoint> nextTry;
  void RecordFailure(clk::TimePoint now);
  bool ShouldSkip(clk::TimePoint now) const;
};

/// The two account requests the monitor makes of one exchange connection.
class AccountSource {
 public:
  virtual ~AccountSource() = default;
  virtual ::global::Result<account::PositionsResponse> GetPositions(const std::vector<account::ScopeType>& scopes) = 0;
  virtual ::global::Result<account::OrdersResponse> GetOrders(bool open_only) = 0;
};

class StratManager {
 public:
  struct Options {
    /// The main database when empty.
    db::DB db;
    /// The monitor's schedule, the back-off and the cache's expiry;
    /// clk::Default() when null. Must outlive the manager.
    const clk::Clock* clock = nullptr;
    /// Builds the strategy of a trigger (the account and trigger as loaded);
    /// none when the trigger cannot make one. The server's strategy when
    /// empty: the main database, the account's exchange connection, the
    /// owner's market proxy, the app's notifications, `events`.
    std::function<std::shared_ptr<strat::YQVStrat>(const context::Context&, const yqv::global::Account&,
                                                   const trigger::Trigger&)>
        build;
    /// The monitor's handle of one connection of `user_id`; the data-source
    /// manager's exchange client when empty.
    std::function<std::shared_ptr<AccountSource>(std::uint64_t user_id, std::uint64_t connection_id)> source;
    /// Where the monitor's pushes (and the default strategies' events) go;
    /// the owner's browsers when null.
    std::shared_ptr<strat::EventSink> events;
    /// The orders cache file; "<data dir of zelk5_yqv>/cache.db" when empty.
    std::string cache_path;
  };

  StratManager();
  explicit StratManager(Options o);
  /// Stops every strategy and the monitor and waits for their tasks.
  ~StratManager();
  StratManager(const StratManager&) = delete;
  StratManager& operator=(const StratManager&) = delete;

  /// Starts every enabled trigger of every user (set-up); one that fails is
  /// logged and the others start. "failed to load enabled triggers: %w".
  ::global::Error LoadAndStartEnabledStrategies();
  /// Replaces where the monitor's pushes and the default strategies' events
  /// go (the app's sink, which also reaches the external sockets). Set-up
  /// only, before the first strategy starts.
  void SetEvents(std::shared_ptr<strat::EventSink> events);
  /// "strategy for trigger %d is already running", "failed to load trigger
  /// %d: %w", "trigger %d is not enabled", "failed to load account %d: %w".
  /// The strategy warms up on its own task; a failed warm-up removes it.
  ::global::Error StartStrategy(std::uint64_t trigger_id);
  /// Cancels the strategy, forgets it and waits for its tasks.
  ::global::Error StopStrategy(std::uint64_t trigger_id);
  /// Stops every strategy and the monitor (shut-down); the last positions
  /// seen are kept.
  void StopAllStrategies();
  /// Stops the trigger's strategy when one runs ("failed to stop strategy:
  /// %w"), then starts it.
  ::global::Error RestartStrategy(std::uint64_t trigger_id);

  bool IsRunning(std::uint64_t trigger_id) const;
  /// The strategy's execution state; "not_running" with kErrNotRunning.
  std::pair<std::string, ::global::Error> GetRunningState(std::uint64_t trigger_id) const;
  ::global::Result<std::shared_ptr<strat::YQVStrat>> GetStrategy(std::uint64_t trigger_id) const;
  ::global::Result<strat::ActiveRangeInfo> GetStrategyActiveRange(std::uint64_t trigger_id) const;
  ::global::Error ResetStrategyFlips(std::uint64_t trigger_id) const;
  /// The IDs of the triggers with a strategy, ascending.
  std::vector<std::uint64_t> RunningTriggers() const;

  /// The orders cache, opened on the first call; a failed opening is kept
  /// and returned by every later call.
  ::global::Result<kvcache::Cache*> GetCache();
  /// The trigger's cache entry; kvcache's not-found when it has none.
  ::global::Result<TradeOrdersCacheEntry> CachedOrders(std::uint64_t trigger_id);

  /// Whether the monitor is scheduled.
  bool MonitorRunning() const;
  /// One monitor tick now, on the caller's thread (the scheduled ticks run
  /// on the manager's own executor).
  void RunAccountMonitorTick();
  /// The back-off of a connection (a copy; zero before its first poll).
  ConnectionBackoff Backoff(std::uint64_t connection_id) const;
  /// The monitor's executor (tests wait on it after moving a fake clock).
  concurrency::Executor& MonitorExecutor() { return *monitor_exec_; }

 private:
  struct Running;
  using RunningPtr = std::shared_ptr<Running>;

  std::shared_ptr<std::mutex> TriggerLock(std::uint64_t trigger_id);
  ::global::Error StartLocked(std::uint64_t trigger_id);
  ::global::Error StopLocked(std::uint64_t trigger_id);
  void RunTask(const RunningPtr& r);
  void TaskFailed(const RunningPtr& r);
  void Await(const RunningPtr& r);
  std::shared_ptr<strat::YQVStrat> BuildDefault(const context::Context& ctx, const yqv::global::Account& a,
                                                const trigger::Trigger& t) const;
  void EnsureAccountMonitorRunning();
  void StopAccountMonitor();
  std::vector<RunningPtr> SnapshotStrategies() const;
  std::shared_ptr<AccountSource> GetExchangeDataSrc(std::uint64_t user_id, std::uint64_t connection_id);
  std::set<std::uint64_t> OpenTradeOwners(const std::vector<RunningPtr>& entries) const;
  void TrackPosition(const RunningPtr& r, const std::optional<account::Position>& p);
  void RecordFlatPosition(std::uint64_t trigger_id);
  void SendPositionClosed(const RunningPtr& r, const account::Position& p);
  // Pushes the trigger's account update; the JSON of its cache entry.
  std::string EmitAccountUpdate(const RunningPtr& r, const account::Position* p,
                                const std::vector<const account::Order*>* orders, const ::global::Time& orders_at,
                                const ::global::Time& positions_at);
  void MergeTradeStateCache(const std::vector<std::pair<std::string, std::string>>& entries);
  void ClearCachedPosition(std::uint64_t trigger_id);
  ::global::Time NowUTC() const;
  db::DB DB() const;

  Options o_;
  const clk::Clock& clock_;

  // One lock per trigger ID that start, stop and restart take first.
  std::mutex trigger_locks_mu_;
  std::map<std::uint64_t, std::weak_ptr<std::mutex>> trigger_locks_;

  mutable std::shared_mutex strategies_mu_;
  std::map<std::uint64_t, RunningPtr> strategies_;

  // The start tasks' threads, each with whether it has ended; the end joins
  // them all.
  struct StartThread {
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };
  std::mutex tasks_mu_;
  std::vector<StartThread> start_threads_;

  mutable std::mutex monitor_mu_;
  concurrency::TaskId monitor_task_ = 0;
  // Held for the whole of a monitor tick. Stopping every strategy takes it
  // once the strategies are gone, so that no tick is still calling the
  // venues when the program's services go; a tick that takes it later finds
  // no strategy to poll.
  std::mutex tick_mu_;

  std::shared_mutex data_sources_mu_;
  std::map<std::uint64_t, std::shared_ptr<AccountSource>> data_sources_;

  std::mutex last_positions_mu_;
  std::map<std::uint64_t, std::optional<account::Position>> last_positions_;

  mutable std::mutex backoff_mu_;
  std::map<std::uint64_t, ConnectionBackoff> backoff_;

  std::once_flag cache_once_;
  std::unique_ptr<kvcache::Cache> cache_;
  ::global::Error cache_err_;

  std::atomic<bool> closing_{false};

  // Last: ended first, so no tick runs while the members above go.
  std::unique_ptr<concurrency::Executor> monitor_exec_;
};

/// The process's manager (installed by services::Services).
StratManager& GetStratManager();
::global::Installed<StratManager> InstallStratManager();

}  // namespace zelk5::yqv::manager
