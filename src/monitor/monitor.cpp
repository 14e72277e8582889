#include "monitor/monitor.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

#include "concurrency/worker_pool.hpp"
#include "conf/config.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "files/files.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"
#include "monitor/internal/log.hpp"
#include "monitor/keys.hpp"
#include "ws/ws.hpp"

namespace monitor {

void Sample::Describe(rec::Record<Sample>& r) {
  r.Name("monitor.Sample").Table("samples");
  r.Field("Timestamp", &Sample::Timestamp).Json("timestamp").Column("timestamp").PrimaryKey();
  r.Field("RSS", &Sample::RSS).Json("rss").Column("rss");
  r.Field("HeapInuse", &Sample::HeapInuse).Json("heapInuse").Column("heap_inuse");
  r.Field("HeapSys", &Sample::HeapSys).Json("heapSys").Column("heap_sys");
  r.Field("HeapObjects", &Sample::HeapObjects).Json("heapObjects").Column("heap_objects");
  r.Field("StackInuse", &Sample::StackInuse).Json("stackInuse").Column("stack_inuse");
  r.Field("NumGoroutine", &Sample::NumGoroutine).Json("numGoroutine").Column("num_goroutine");
  r.Field("GCPauseNs", &Sample::GCPauseNs).Json("gcPauseNs").Column("gc_pause_ns");
  r.Field("GCCPUFraction", &Sample::GCCPUFraction).Json("gcCpuFraction").Column("gc_cpu_fraction");
}

void GaugeSample::Describe(rec::Record<GaugeSample>& r) {
  r.Name("monitor.GaugeSample").Table("gauge_samples");
  r.Field("Timestamp", &GaugeSample::Timestamp).Json("timestamp").Column("timestamp").Index();
  r.Field("Name", &GaugeSample::Name).Json("name").Column("name").Index();
  r.Field("Value", &GaugeSample::Value).Json("value").Column("value");
}

void Restart::Describe(rec::Record<Restart>& r) {
  r.Name("monitor.Restart").Table("restarts");
  r.Field("Timestamp", &Restart::Timestamp).Json("timestamp").Column("timestamp").PrimaryKey();
}

void GaugeOptions::Describe(rec::Record<GaugeOptions>& r) {
  r.Name("monitor.GaugeOptions");
  r.Field("Label", &GaugeOptions::Label).Json("label").OmitEmpty();
  r.Field("Description", &GaugeOptions::Description).Json("description").OmitEmpty();
  r.Field("Category", &GaugeOptions::Category).Json("category").OmitEmpty();
}

GaugeOption WithLabel(std::string label) {
  return [label = std::move(label)](GaugeOptions& o) { o.Label = label; };
}
GaugeOption WithDescription(std::string description) {
  return [description = std::move(description)](GaugeOptions& o) { o.Description = description; };
}
GaugeOption WithCategory(std::string category) {
  return [category = std::move(category)](GaugeOptions& o) { o.Category = category; };
}

namespace {

constexpr std::string_view kSettingsPrefix = "app.monitor.metrics.";
constexpr const char* kDataDir = "app";
constexpr const char* kFileName = "metrics.db";
// Workers for ticker runs, and room for runs that wait for one.
constexpr std::size_t kTickerThreads = 8;
constexpr std::size_t kTickerQueue = 256;

struct GaugeEntry {
  std::string name;
  GaugeFunc fn;
  GaugeOptions opts;
};

struct TickerEntry {
  std::string name;
  clk::Duration every{};
  TickerFunc fn;
  std::atomic<std::int64_t> next_due{0};  // ms; 0: due now
  std::atomic<bool> in_flight{false};
};

std::int64_t ToMillis(clk::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Figures of /proc/self/status in bytes (VmRSS, VmStk) and the thread count.
struct ProcStatus {
  bool ok = false;
  std::uint64_t rss = 0;
  std::uint64_t stack = 0;
  std::uint32_t threads = 0;
};

std::uint64_t KiloField(std::string_view rest) {
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  std::uint64_t v = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), v);
  return v;
}

ProcStatus ReadProcStatus(const std::string& path) {
  ProcStatus out;
  std::ifstream in(path);
  if (!in) return out;
  out.ok = true;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l(line);
    if (l.starts_with("VmRSS:")) {
      out.rss = KiloField(l.substr(6)) * 1024;
    } else if (l.starts_with("VmStk:")) {
      out.stack = KiloField(l.substr(6)) * 1024;
    } else if (l.starts_with("Threads:")) {
      out.threads = static_cast<std::uint32_t>(KiloField(l.substr(8)));
    }
  }
  return out;
}

}  // namespace

struct State {
  std::atomic<const clk::Clock*> clock{&clk::Default()};

  std::shared_mutex gauges_mu;
  std::vector<GaugeEntry> gauges;

  std::shared_mutex tickers_mu;
  std::vector<std::shared_ptr<TickerEntry>> tickers;

  std::mutex db_mu;
  db::DB metrics_db;

  std::atomic<std::int64_t> started_at{0};
  std::atomic<std::int64_t> retention_days{7};
  std::atomic<std::int64_t> interval_seconds{1};
  // Empty when the process's status file could not be read at Init: the
  // resident size then reads 0 from then on.
  std::string status_path;

  // Ticker runs still going, for WaitTickers and the end of the state.
  std::mutex runs_mu;
  std::condition_variable runs_cv;
  int runs = 0;

  std::jthread sampler;
  std::jthread pruner;
  // Ticker runs. Each ticker has at most one run in flight, so the queue
  // holds at most one run per ticker; the pool ends (joined) before the rest
  // of the state.
  concurrency::WorkerPool ticker_runs{kTickerThreads, kTickerQueue};

  const clk::Clock& Clock() const { return *clock.load(std::memory_order_acquire); }

  ~State() {
    sampler.request_stop();
    pruner.request_stop();
    if (sampler.joinable()) sampler.join();
    if (pruner.joinable()) pruner.join();
    std::unique_lock lk(runs_mu);
    runs_cv.wait(lk, [&] { return runs == 0; });
  }
};

namespace {

State& St() { return global::SlotOf<State>().Get(); }

db::DB OpenDB(State& st) {
  std::lock_guard lk(st.db_mu);
  return st.metrics_db;
}

void LoadSettings(State& st) {
  conf::Config& core = conf::Instance(conf::kCoreAppID);
  std::int64_t days = core.Get(0, kRetentionDays);
  std::int64_t every = core.Get(0, kSampleInterval);
  st.retention_days.store(days < 1 ? 7 : days);
  st.interval_seconds.store(every < 1 ? 1 : every);
}

// Clears a run's `in_flight` and counts it off.
void EndTickerRun(State& st, TickerEntry& t) {
  t.in_flight.store(false);
  std::lock_guard lk(st.runs_mu);
  --st.runs;
  st.runs_cv.notify_all();
}

// Runs one ticker on the state's pool; `in_flight` is cleared whatever `fn`
// does, and when the pool refuses the run (the state is ending).
void StartTicker(State& st, std::shared_ptr<TickerEntry> t, clk::TimePoint at) {
  {
    std::lock_guard lk(st.runs_mu);
    ++st.runs;
  }
  const bool queued = st.ticker_runs.Submit([&st, t, at] {
    try {
      t->fn(at);
    } catch (const std::exception& e) {
      Log().Errorf("ticker %s panicked: %s", t->name, e.what());
    } catch (...) {
      Log().Errorf("ticker %s panicked: unknown exception", t->name);
    }
    EndTickerRun(st, *t);
  });
  if (!queued) {
    Log().Warnf("ticker %s skipped: no room for its run", t->name);
    EndTickerRun(st, *t);
  }
}

void DispatchTickers(State& st, clk::TimePoint at) {
  // Runs start under the list's lock, so a ticker taken off the list cannot
  // be started after UnregisterTicker has looked at it.
  std::shared_lock lk(st.tickers_mu);
  const std::int64_t now = ToMillis(at);
  for (auto& t : st.tickers) {
    const std::int64_t due = t->next_due.load();
    if (due != 0 && now < due) continue;
    bool idle = false;
    if (!t->in_flight.compare_exchange_strong(idle, true)) continue;
    t->next_due.store(now + std::chrono::duration_cast<std::chrono::milliseconds>(t->every).count());
    StartTicker(st, t, at);
  }
}

void SampleLoop(State& st, std::stop_token stop) {
  while (!stop.stop_requested()) {
    SampleOnce();
    const clk::Clock& c = st.Clock();
    if (!c.SleepUntil(c.Now() + std::chrono::seconds(st.interval_seconds.load()), stop)) return;
  }
}

void PruneLoop(State& st, std::stop_token stop) {
  while (!stop.stop_requested()) {
    const clk::Clock& c = st.Clock();
    if (!c.SleepUntil(c.Now() + std::chrono::hours(1), stop)) return;
    PruneOnce();
  }
}

}  // namespace

global::Installed<State> InstallState() { return global::Install<State>(); }

global::Error Init(const InitOptions& options) {
  State& st = St();
  st.clock.store(options.clock, std::memory_order_release);
  if (auto err = files::EnsureAppDir(kDataDir); err) return err;
  const std::string path = files::AppDataDir(kDataDir, {kFileName});
  // The program's SQLite parameters: transactions take the write lock at
  // BEGIN, so one that reads before it writes (a migration, say) waits for
  // the sampler instead of failing on a snapshot the sampler moved on.
  auto h = db::Open({.dialect = db::Dialect::kSQLite, .dsn = path + std::string(db::kSQLiteParams)});
  if (!h.ok()) return global::Errorf("failed to open metrics database: %w", h.error());
  for (const rec::RecordInfo* info : {&rec::Info<Sample>(), &rec::Info<GaugeSample>(), &rec::Info<Restart>()}) {
    if (auto err = db::Migrate(*h, *info); err) return global::Errorf("failed to migrate metrics database: %w", err);
  }
  const std::int64_t start = ToMillis(st.Clock().Now());
  st.started_at.store(start);
  Restart r{.Timestamp = start};
  (void)h->Insert(r);  // a start that cannot be recorded does not stop the monitor
  st.status_path = ReadProcStatus("/proc/self/status").ok ? "/proc/self/status" : "";
  {
    std::lock_guard lk(st.db_mu);
    st.metrics_db = *h;
  }
  LoadSettings(st);
  events::Default().Subscribe<events::SettingChanged>([](const events::SettingChanged& e) {
    if (e.Key.starts_with(kSettingsPrefix)) LoadSettings(St());
  });
  if (options.start_loops) {
    st.sampler = std::jthread([&st](std::stop_token stop) { SampleLoop(st, stop); });
    st.pruner = std::jthread([&st](std::stop_token stop) { PruneLoop(st, stop); });
  }
  return {};
}

db::DB DB() { return OpenDB(St()); }
std::int64_t RetentionDays() { return St().retention_days.load(); }
std::int64_t SampleIntervalSeconds() { return St().interval_seconds.load(); }
std::int64_t StartedAt() { return St().started_at.load(); }
std::int64_t NowMillis() { return ToMillis(St().Clock().Now()); }

void Register(std::string name, GaugeFunc fn, const std::vector<GaugeOption>& options) {
  GaugeEntry e{.name = std::move(name), .fn = std::move(fn), .opts = {}};
  for (const auto& o : options) o(e.opts);
  State& st = St();
  std::unique_lock lk(st.gauges_mu);
  st.gauges.push_back(std::move(e));
}

std::map<std::string, GaugeOptions> GetGaugeMeta() {
  State& st = St();
  std::shared_lock lk(st.gauges_mu);
  std::map<std::string, GaugeOptions> out;
  for (const auto& g : st.gauges) out[g.name] = g.opts;
  return out;
}

void RegisterTicker(std::string name, clk::Duration every, TickerFunc fn) {
  auto t = std::make_shared<TickerEntry>();
  t->name = std::move(name);
  t->every = every;
  t->fn = std::move(fn);
  State& st = St();
  std::unique_lock lk(st.tickers_mu);
  for (auto& existing : st.tickers) {
    if (existing->name == t->name) {
      existing = std::move(t);
      return;
    }
  }
  st.tickers.push_back(std::move(t));
}

void UnregisterTicker(const std::string& name) {
  State& st = St();
  std::shared_ptr<TickerEntry> removed;
  {
    std::unique_lock lk(st.tickers_mu);
    auto it = std::find_if(st.tickers.begin(), st.tickers.end(), [&](const auto& t) { return t->name == name; });
    if (it == st.tickers.end()) return;
    removed = std::move(*it);
    st.tickers.erase(it);
  }
  // A run clears in_flight before it takes runs_mu to count itself out.
  std::unique_lock lk(st.runs_mu);
  st.runs_cv.wait(lk, [&] { return !removed->in_flight.load(); });
}

Sample SampleOnce() {
  State& st = St();
  Sample s;
  const struct mallinfo2 mi = ::mallinfo2();
  s.HeapInuse = mi.uordblks + mi.hblkhd;
  s.HeapSys = std::max<std::uint64_t>(mi.arena + mi.hblkhd, s.HeapInuse);
  // glibc counts no live allocations; the chunks it holds (free ones and
  // mapped blocks) are the nearest figure it gives.
  s.HeapObjects = mi.ordblks + mi.hblks;
  ProcStatus ps = st.status_path.empty() ? ProcStatus{} : ReadProcStatus(st.status_path);
  s.RSS = ps.rss;
  s.StackInuse = ps.stack;
  const clk::TimePoint at = st.Clock().Now();
  s.Timestamp = ToMillis(at);
  s.NumGoroutine = std::max<std::uint32_t>(ps.threads, 1);

  db::DB h = OpenDB(st);
  if (h) {
    Sample row = s;
    if (auto err = h.Insert(row); err) Log().Errorf("failed to insert sample: %v", err);
  }

  std::vector<GaugeEntry> gauges;
  {
    std::shared_lock lk(st.gauges_mu);
    gauges = st.gauges;
  }
  json::Value gauge_values;  // null when no gauge is registered
  if (!gauges.empty()) {
    gauge_values = json::Value::object();
    std::vector<GaugeSample> rows;
    rows.reserve(gauges.size());
    for (const auto& g : gauges) {
      std::int64_t v = 0;
      try {
        v = g.fn();
      } catch (const std::exception& e) {
        Log().Errorf("gauge %s failed: %s", g.name, e.what());
        continue;
      } catch (...) {
        Log().Errorf("gauge %s failed: unknown exception", g.name);
        continue;
      }
      rows.push_back({.Timestamp = s.Timestamp, .Name = g.name, .Value = v});
      gauge_values[g.name] = v;
    }
    if (h && !rows.empty()) {
      if (auto err = h.InsertMany(rows); err) Log().Errorf("failed to insert gauge samples: %v", err);
    }
  }

  json::Value payload = json::Value::object();
  payload["sample"] = rec::ToValue(s);
  payload["gauges"] = std::move(gauge_values);
  ws::Broadcast("metrics", "metrics-sample", payload);

  // Tickers run only while the monitor is on.
  if (h) DispatchTickers(st, at);
  return s;
}

void PruneOnce() {
  State& st = St();
  db::DB h = OpenDB(st);
  if (!h) return;
  const std::int64_t cutoff =
      ToMillis(st.Clock().Now()) - st.retention_days.load() * 24 * 60 * 60 * 1000;
  if (auto n = h.Exec("DELETE FROM samples WHERE timestamp < ?", {cutoff}); !n.ok()) {
    Log().Errorf("failed to prune samples: %v", n.error());
  }
  if (auto n = h.Exec("DELETE FROM gauge_samples WHERE timestamp < ?", {cutoff}); !n.ok()) {
    Log().Errorf("failed to prune gauge samples: %v", n.error());
  }
}

void WaitTickers() {
  State& st = St();
  std::unique_lock lk(st.runs_mu);
  st.runs_cv.wait(lk, [&] { return st.runs == 0; });
}

}  // namespace monitor
