#pragma once
// The process monitor: samples the process's own memory and thread figures
// and every registered gauge into `metrics.db`, pushes each sample to the
// socket room "metrics", and is the clock of the periodic tickers.
//
//   monitor::Register("db.main.reads_per_sec", db::ReadsPerSecGauge("main"),
//                     {monitor::WithCategory("Database"), monitor::WithLabel("Main DB Reads/s")});
//   monitor::RegisterTicker("ratelimit-flush", std::chrono::seconds(60), [](clk::TimePoint t) { ... });
//
// Gauges and tickers may be registered before or after Init and from any
// thread; they are sampled and dispatched once the sampling loop runs.
// Nothing is ever unregistered. Every function is thread-safe.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "clk/clock.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/slot.hpp"

namespace web {
class RouteGroup;
}

namespace monitor {

/// One sample of the process (table `samples`). Times are ms since the epoch.
struct Sample {
  std::int64_t Timestamp = 0;
  std::uint64_t RSS = 0;          // resident set size, bytes; 0 when unreadable
  std::uint64_t HeapInuse = 0;    // bytes handed out by the allocator
  std::uint64_t HeapSys = 0;      // bytes the allocator holds from the system (>= HeapInuse)
  std::uint64_t HeapObjects = 0;  // chunks the allocator tracks (free-list chunks and mapped blocks)
  std::uint64_t StackInuse = 0;   // bytes of stack in use
  std::uint32_t NumGoroutine = 1; // live threads, at least 1
  std::uint64_t GCPauseNs = 0;    // no collector: always 0
  double GCCPUFraction = 0;       // no collector: always 0
  static void Describe(rec::Record<Sample>& r);
};

/// One gauge value of one sample (table `gauge_samples`).
struct GaugeSample {
  std::int64_t Timestamp = 0;
  std::string Name;
  std::int64_t Value = 0;
  static void Describe(rec::Record<GaugeSample>& r);
};

/// One start of the server (table `restarts`).
struct Restart {
  std::int64_t Timestamp = 0;
  static void Describe(rec::Record<Restart>& r);
};

/// What a gauge is, for the metrics page and the AI report.
struct GaugeOptions {
  std::string Label;
  std::string Description;  // Markdown
  std::string Category;
  static void Describe(rec::Record<GaugeOptions>& r);
};

using GaugeOption = std::function<void(GaugeOptions&)>;
GaugeOption WithLabel(std::string label);
GaugeOption WithDescription(std::string description);
GaugeOption WithCategory(std::string category);

/// A gauge: cheap, callable from another thread. One that throws is logged
/// with its name and leaves no value for that sample.
using GaugeFunc = std::function<std::int64_t()>;
/// A periodic ticker; receives the time of the sample that started it.
using TickerFunc = std::function<void(clk::TimePoint)>;

struct InitOptions {
  const clk::Clock* clock = &clk::Default();
  /// Starts the sampling and pruning loops (tests drive SampleOnce and
  /// PruneOnce themselves when false).
  bool start_loops = true;
};

/// Opens `metrics.db` in the core app's data directory, creates or extends
/// its tables, records this start in `restarts`, loads the two settings,
/// follows their changes and starts the loops. A failure leaves the monitor
/// off (no samples, no tickers); the caller logs it and goes on.
global::Error Init(const InitOptions& options = {});

/// The metrics database; a null handle until Init has succeeded. Other
/// packages keep their own tables in it.
db::DB DB();

/// The current retention in days (7 until the settings are loaded).
std::int64_t RetentionDays();
/// The current sample interval in seconds (1 until the settings are loaded).
std::int64_t SampleIntervalSeconds();
/// This process's start time in ms (0 before Init).
std::int64_t StartedAt();
/// Now on the monitor's clock, in ms.
std::int64_t NowMillis();

/// Appends a gauge; a repeated name adds a second series under that name.
void Register(std::string name, GaugeFunc fn, const std::vector<GaugeOption>& options = {});
/// Name to options of every gauge (a repeated name: the later entry).
std::map<std::string, GaugeOptions> GetGaugeMeta();

/// Adds a ticker, or replaces the one with the same name in place (a run of
/// the old one still going finishes). It runs at the first sample after
/// registration, then at the first sample at or after each due time, on a
/// thread of its own, never overlapping itself.
void RegisterTicker(std::string name, clk::Duration every, TickerFunc fn);
/// Removes the ticker `name` and waits for its run still going, if any: once
/// it returns no run of it is going or starts later, so what the ticker uses
/// may end. An unknown name is ignored. Never from inside that ticker.
void UnregisterTicker(const std::string& name);

/// One pass of the sampling loop: takes the sample, stores it and the gauge
/// values, broadcasts "metrics-sample" and dispatches the due tickers.
/// Returns the sample taken. Without an open database the sample is still
/// taken but not stored.
Sample SampleOnce();
/// Deletes samples and gauge samples older than the retention.
void PruneOnce();
/// Waits until no ticker run is going (tests).
void WaitTickers();

/// The four GET routes under /system/metrics on the signed-in API group;
/// roles that do not allow everything get 403.
global::Error RegisterRoutes(web::RouteGroup& api);

/// Reads since/until query values: missing, unparsable or <= 0 gives the
/// last hour before `now_ms`.
std::pair<std::int64_t, std::int64_t> Window(std::string_view since, std::string_view until, std::int64_t now_ms);

/// The monitor of one server. A fresh one stays installed until the
/// returned owner ends (start-up's services; tests); ending it stops the
/// loops and waits for running tickers.
struct State;
global::Installed<State> InstallState();

}  // namespace monitor
