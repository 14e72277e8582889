#pragma once
// The outbound limiter's counters over time: every minute the store turns
// the registry's cumulative counters into per-minute rows (host x class and
// host x class x caller), rolls the minutes of each hour up into hour rows,
// persists the registry's events, judges upstream health and keeps an
// incident log. It is also the registry's HistoryProvider.
//
//   auto err = ratelimit::history::Init(metrics_db, &ticker_host);
//   ...
//   ratelimit::history::Shutdown();   // last flush, from the shutdown event
//
// Times are milliseconds since the Unix epoch; minute and hour buckets start
// on UTC boundaries. Everything lives in the process monitor's database.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "clk/clock.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/slot.hpp"
#include "ratelimit/registry.hpp"
#include "ratelimit/types.hpp"

namespace ratelimit::history {

inline constexpr std::int64_t kMinuteMs = 60'000;
inline constexpr std::int64_t kHourMs = 3'600'000;
inline constexpr std::int64_t kDayMs = 86'400'000;
/// A host without attempts for this long turns "unknown".
inline constexpr std::int64_t kStaleMs = 900'000;

// ---- rows ----

/// The thirteen counters and two histogram texts of a minute or hour row.
struct CounterColumns : CounterValues {
  std::string WaitHist;
  std::string LatHist;

  /// The counters with the histogram texts decoded (bad text: no entries).
  CounterSnapshot Counters() const;
};

struct MinuteRow : CounterColumns {
  std::int64_t Minute = 0;
  std::string Host;
  std::string Class;
  static void Describe(rec::Record<MinuteRow>& r);
};

struct HourRow : CounterColumns {
  std::int64_t Hour = 0;
  std::string Host;
  std::string Class;
  static void Describe(rec::Record<HourRow>& r);
};

/// The caller subset of the counters.
struct CallerColumns {
  std::string CallerKey;
  std::string Caller;  // the Caller record as JSON
  std::int64_t Requests = 0;
  std::int64_t Waited = 0;
  std::int64_t WaitMs = 0;
  std::int64_t Rejected = 0;
  std::int64_t Status429 = 0;
  std::int64_t Errors = 0;
  std::int64_t Timeouts = 0;
  std::string WaitHist;

  CounterSnapshot Counters() const;
};

struct CallerMinuteRow : CallerColumns {
  std::int64_t Minute = 0;
  std::string Host;
  std::string Class;
  static void Describe(rec::Record<CallerMinuteRow>& r);
};

struct CallerHourRow : CallerColumns {
  std::int64_t Hour = 0;
  std::string Host;
  std::string Class;
  static void Describe(rec::Record<CallerHourRow>& r);
};

struct EventRow {
  std::uint64_t ID = 0;
  std::int64_t Time = 0;
  std::string Host;
  std::string Kind;
  std::string Caller;
  std::string Detail;
  static void Describe(rec::Record<EventRow>& r);
};

struct IncidentRow {
  std::uint64_t ID = 0;
  std::string Host;
  std::string Kind;
  std::int64_t StartedAt = 0;
  std::int64_t EndedAt = 0;  // 0 while open
  std::string EndReason;
  std::string Evidence;
  static void Describe(rec::Record<IncidentRow>& r);
};

// ---- histogram texts ----

/// Compact JSON array text; "" for no entries.
std::string EncodeHist(const std::vector<std::int64_t>& h);
/// The entries of a stored text; empty or unparsable text gives none.
std::vector<std::int64_t> DecodeHist(const std::string& text);
/// Adds the stored text's entries onto `delta` (the longer length wins);
/// a stored text that is not an integer array is an error.
global::Result<std::string> MergeHistJSON(const std::string& stored, const std::vector<std::int64_t>& delta);
/// Counters summed, wait maximum the larger, histograms added entry by
/// entry over the longer of the two.
CounterSnapshot Combine(const CounterSnapshot& a, const CounterSnapshot& b);

// ---- health ----

/// One host's outcome in one minute.
struct HostDelta {
  std::int64_t Attempts = 0;
  std::int64_t Failures = 0;
  std::int64_t Timeouts = 0;
  std::int64_t Status5xx = 0;
  std::int64_t Errors = 0;
  std::int64_t Successes() const { return Attempts - Failures; }
};

/// "down", "degraded", "up", or "" (too few attempts to say).
std::string ClassifyHost(const HostDelta& d);
/// "3 failures (2 timeouts, 1 errors), 4 successes in 1 min".
std::string FailureEvidence(const HostDelta& d);

// ---- the store ----

struct StoreOptions {
  /// The clock of the final flush; the process clock when empty.
  std::function<clk::TimePoint()> Now;
  /// Retention of minute rows and events in days; below 1 (or empty) reads as 7.
  std::function<int()> RetentionDays;
};

class Store : public HistoryProvider {
 public:
  Store(db::DB db, Registry& reg, StoreOptions opts = {});

  /// Creates or updates the six tables.
  static global::Error Migrate(const db::DB& db);

  /// Writes the deltas since the previous flush into the minute of `t`,
  /// then judges health and lets the registry tidy up.
  global::Error Flush(clk::TimePoint t);
  /// Persists the registry's queued events; logs a failure.
  void DrainEvents();
  /// Rolls up the hour before the one of `t`, then prunes at `t`.
  void RollupAndPrune(clk::TimePoint t);
  /// Rolls up the hour starting at `hour_ms` (replacing its hour rows).
  void RollupHour(std::int64_t hour_ms);
  /// Deletes rows past their retention at `t_ms`.
  void Prune(std::int64_t t_ms);
  /// Closes the incidents a previous run left open as "shutdown".
  global::Error CloseAbandonedIncidents();

  clk::TimePoint Now() const;

  // ---- HistoryProvider ----
  global::Result<std::vector<HistoryAgg>> Aggregate(std::int64_t from, std::int64_t to) override;
  global::Result<std::vector<CallerStats>> CallerAggregate(const std::string& host, std::int64_t from,
                                                           std::int64_t to) override;
  global::Result<std::vector<ClassStats>> ClassAggregate(const std::string& host, std::int64_t from,
                                                         std::int64_t to) override;
  global::Result<std::vector<Event>> Events(const std::string& host, std::int64_t from, std::int64_t to,
                                            int limit) override;
  global::Result<std::vector<Incident>> Incidents(std::int64_t from, std::int64_t to,
                                                  const std::string& host) override;
  global::Result<std::vector<HistoryPoint>> Series(const std::string& host, std::int64_t from, std::int64_t to,
                                                   std::chrono::nanoseconds step) override;

 private:
  struct BucketScan {
    std::int64_t bucket = 0;
    std::string host;
    std::string cls;
    CounterSnapshot counters;
  };
  global::Result<std::vector<BucketScan>> ScanBuckets(const std::string& host, std::int64_t from, std::int64_t to);

  // health, under mu_
  void EvaluateHealth(std::int64_t minute, const std::map<std::string, HostDelta>& signals);
  void ApplyHealth(const std::string& host, const std::string& state, std::int64_t minute);
  void OpenOrUpgradeIncident(const std::string& host, const std::string& state, const HostDelta& d,
                             std::int64_t minute);
  void OpenLocalNetworkIncident(const std::vector<std::string>& down, std::int64_t minute);
  void CloseIncident(const std::string& host, const std::string& reason, std::int64_t end);

  db::DB db_;
  Registry& reg_;
  StoreOptions opts_;

  std::mutex mu_;
  std::map<std::tuple<std::string, std::string>, CounterSnapshot> prev_;
  std::map<std::tuple<std::string, std::string, std::string>, CounterSnapshot> prev_caller_;
  std::map<std::string, std::string> health_;
  std::map<std::string, std::int64_t> last_activity_;
  std::map<std::string, std::int64_t> last_failure_;
  std::map<std::string, std::uint64_t> open_incidents_;
};

// ---- process-wide ----

/// Where the store's periodic work runs: the process monitor's tickers.
class TickerHost {
 public:
  virtual ~TickerHost() = default;
  /// Runs `fn` with the tick time at the next sample and then every `interval`.
  virtual void RegisterTicker(const std::string& name, std::chrono::nanoseconds interval,
                              std::function<void(clk::TimePoint)> fn) = 0;
  /// Removes the ticker `name`; a run of it still going has ended when this
  /// returns.
  virtual void UnregisterTicker(const std::string& name) = 0;
  /// The metrics retention in days.
  virtual int RetentionDays() const = 0;
};

/// Process-wide state: the installed store.
struct State;
global::Installed<State> InstallState();

/// Makes the tables, closes abandoned incidents, installs the store as the
/// registry's history and registers its tickers with `tickers` (none: the
/// caller drives Flush/DrainEvents/RollupAndPrune itself). The tickers read
/// the process's limiter registry, which ends right after this state: the
/// installed state takes them off `tickers` when it ends, so `tickers` must
/// outlive it.
global::Error Init(const db::DB& metrics_db, TickerHost* tickers, StoreOptions opts = {});
/// Init on the process monitor's database and tickers, with the last flush
/// on the server's shutdown event. Fails like Init when the monitor is off.
global::Error StartOnMonitor();
/// The last flush, when a store is installed.
void Shutdown();
/// The installed store; null before Init.
std::shared_ptr<Store> Current();

}  // namespace ratelimit::history
