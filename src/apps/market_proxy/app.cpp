#include "apps/market_proxy/app.hpp"

#include <algorithm>
#include <cmath>

#include "apps/market_proxy/datasource.hpp"
#include "apps/market_proxy/internal/log.hpp"
#include "apps/market_proxy/routes.hpp"
#include "conf/config.hpp"
#include "datasrc/datasrc.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "scheduler/scheduler.hpp"
#include "ws/ws.hpp"

namespace market_proxy {
namespace {

using global::Error;
using global::Errorf;

}  // namespace

MarketProxy::MarketProxy(AppOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : clk::Default()),
      log_(market_proxy::Log()) {
  logging::AttachAppID(log_, std::string(kAppID));
}

MarketProxy::~MarketProxy() {
  engine_.reset();
  store_.reset();
}

std::optional<std::vector<apps::AppCmdPaletteEntry>> MarketProxy::CmdPalette() const {
  return std::vector<apps::AppCmdPaletteEntry>{{.ID = "show", .Label = "Show Market Proxy"}};
}

global::Time MarketProxy::Now() const { return global::Time::FromSys(clock_.Now()).UTC(); }

void MarketProxy::Broadcast(std::string_view event, const json::Value& data) const {
  if (options_.broadcast) {
    options_.broadcast(event, data);
  } else {
    ws::Broadcast("admin", event, data);
  }
}

bool MarketProxy::Enabled() const {
  std::shared_lock lk(mu_);
  return enabled_;
}

Error MarketProxy::Open() {
  db::EnsureTable<Config>();
  if (auto err = files::EnsureAppDir(kAppID)) return err;
  data_dir_ = files::AppDataDir(kAppID);
  store_ = options_.make_store ? options_.make_store(data_dir_) : NewStorage(kAppID);
  engine_ = std::make_unique<Engine>(EngineOptions{
      .storage = store_.get(),
      .clock = &clock_,
      .broadcast = options_.broadcast,
  });
  engine_->InitLogger(std::string(kAppID));
  engine_->Start();
  return {};
}

Error MarketProxy::RegisterDataSource() {
  Engine* engine = engine_.get();
  return datasrc::RegisterProvider(
      std::string(kAppID),
      [engine](const datasrc::core::Connection& c) -> global::Result<datasrc::core::DataSourcePtr> {
        return datasrc::core::DataSourcePtr(std::make_shared<ProxyDataSource>(c, *engine));
      },
      [] { return std::vector<datasrc::ConfigField>{}; },
      {.Service = std::string(kAppID), .Name = "Market Proxy", .Description = "Aggregated OHLCV Proxy",
       .Category = "cex"});
}

Error MarketProxy::Setup(apps::SetupContext& s) {
  settings_ = &conf::Instance(kAppID);
  if (auto err = Open()) return err;
  if (auto err = RegisterDataSource()) return err;
  SetupRetention();
  // The recording tasks end before the program's services go.
  events::Default().Subscribe<events::Shutdown>([this](const events::Shutdown&) {
    if (engine_) engine_->StopAndWait();
  });
  if (auto err = RegisterExtAPI()) return err;
  routes_ = std::make_unique<Routes>(*this);
  return routes_->Register(s.api);
}

void MarketProxy::ChangedToEnabled(std::uint64_t user_id) {
  {
    std::unique_lock lk(mu_);
    enabled_ = true;
  }
  if (engine_) engine_->Start(user_id);
  // One connection per user, also when the app is enabled again.
  auto have = db::MainDB().Count<datasrc::Connection>("user_id = ? AND service = ?", {user_id, std::string(kAppID)});
  if (have.ok() && *have > 0) return;
  datasrc::Connection c{.Label = "Market Proxy",
                        .UserID = user_id,
                        .Type = "builtin",
                        .Service = std::string(kAppID),
                        .Category = "cex"};
  if (auto err = datasrc::CreateConnection(c)) log_.Errorf("Failed to create market_proxy datasource connection: %v", err);
}

void MarketProxy::ChangedToDisabled(std::uint64_t user_id) {
  // Only this user's proxies stop; the recorder goes on for the others.
  if (engine_) engine_->RemoveProxiesOf(user_id);
  if (auto err = datasrc::DeleteConnectionByService(user_id, std::string(kAppID))) {
    log_.Errorf("Failed to delete market_proxy datasource connection: %v", err);
  }
  bool any = false;
  if (options_.any_user_enabled) {
    any = options_.any_user_enabled();
  } else if (auto n = db::MainDB().Count<apps::AppState>("app_id = ? AND enabled = ? AND user_id <> ?",
                                                          {std::string(kAppID), true, user_id});
             n.ok()) {
    any = *n > 0;
  }
  std::unique_lock lk(mu_);
  enabled_ = any;
}

void MarketProxy::SetupRetention() {
  scheduler::Scheduler* sched = options_.scheduler != nullptr ? options_.scheduler : scheduler::Main();
  if (sched == nullptr) {
    log_.Errorf("Failed to setup retention policy: %v", Errorf("scheduler not initialized"));
    return;
  }
  auto cb = [this](const context::Context&, const std::string&, const scheduler::TaskData&) { return RunCleanup(); };
  if (auto err = sched->RegisterCallback(std::string(kCleanupTaskID), cb)) {
    log_.Errorf("Failed to register cleanup callback: %v", err);
    return;
  }
  auto has = sched->HasTask(std::string(kCleanupTaskID));
  if (has.ok() && *has) return;
  // A busy main database at start-up is waited out: without the task the
  // retention would silently never run.
  auto err = scheduler::CreateTaskRetrying(
      [&] { return sched->CreateRepeatingTask(std::string(kCleanupTaskID), "Market Proxy Data Cleanup", "0 2 * * *"); },
      {.clock = &clock_, .on_retry = [this](const Error& e, int n, std::chrono::milliseconds wait) {
         log_.Warnf("Failed to setup retention policy (try %d): %v; trying again in %v", n, e,
                    std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
       }});
  if (err) log_.Errorf("Failed to setup retention policy: %v", err);
}

Error MarketProxy::RunCleanup() {
  log_.Infof("Running retention policy cleanup");
  auto configs = db::MainDB().Find<Config>();
  if (!configs.ok()) {
    log_.Errorf("Failed to list configs for cleanup: %v", configs.error());
    return configs.error();
  }
  std::int64_t total = 0;
  for (const Config& c : *configs) {
    if (!c.Enabled || !c.RetentionEnabled) continue;
    auto n = store_->CleanupOldCandles(c.Symbol, c.MaxAgeDays);
    if (!n.ok()) {
      log_.Errorf("Failed to cleanup %s: %v", c.Symbol, n.error());
      continue;
    }
    if (*n > 0) {
      log_.Infof("Cleaned up %d candles for %s (max age: %d days)", *n, c.Symbol, c.MaxAgeDays);
      total += *n;
    }
  }
  log_.Infof("Retention policy cleanup complete: %d total candles deleted", total);
  return {};
}

// ---- MarketProxyApp ----

Error MarketProxy::DeleteProxyConfig(std::uint64_t user_id, const std::string& symbol) {
  auto row = db::MainDB().First<Config>("user_id = ? AND symbol = ?", {user_id, symbol});
  if (!row.ok()) return {};
  if (engine_) engine_->RemoveProxy(symbol);
  if (store_) {
    if (auto err = store_->TruncateMarket(symbol)) return err;
  }
  auto n = db::MainDB().DeleteWhere<Config>("user_id = ? AND symbol = ?", {user_id, symbol});
  return n.ok() ? Error() : n.error();
}

ProxyProgress ComputeProgress(const Config& config, const global::Result<MarketMetadata>& meta,
                              const global::Time& now) {
  ProxyProgress p;
  p.TargetStart = config.StartDate.UTC();
  if (!meta.ok()) return p;
  p.Oldest = meta->OldestTime.UTC();
  p.Newest = meta->NewestTime.UTC();
  p.CandleCount = meta->Count;
  if (meta->Count <= 0 || config.StartDate.IsZero() || p.Oldest.IsZero() || p.Newest.IsZero()) return p;
  const global::Time start = p.TargetStart;
  if (!now.After(start)) {
    p.Percent = 100;
  } else if (p.Newest.Before(start)) {
    p.Percent = 0;
  } else {
    const double total = std::chrono::duration<double>(now.Sub(start)).count();
    const global::Time reach = p.Newest.After(now) ? now : p.Newest;
    const double covered = std::chrono::duration<double>(reach.Sub(start)).count();
    if (total <= 0) {
      p.Percent = 100;
    } else {
      const double v = std::clamp(covered / total * 100, 0.0, 100.0);
      p.Percent = std::floor(v * 10 + 0.5) / 10;
    }
  }
  return p;
}

std::pair<ProxyProgress, bool> MarketProxy::ProxyConfigProgress(std::uint64_t, const std::string& symbol) {
  auto row = db::MainDB().First<Config>("symbol = ?", {symbol});
  if (!row.ok()) return {ProxyProgress{}, false};
  global::Result<MarketMetadata> meta = store_ ? store_->GetCachedMetadata(symbol)
                                               : global::Result<MarketMetadata>(Errorf("candle store not open"));
  return {ComputeProgress(*row, meta, Now()), true};
}

std::pair<ProxyState, bool> MarketProxy::ProxyConfigState(std::uint64_t, const std::string& symbol) {
  auto row = db::MainDB().First<Config>("symbol = ?", {symbol});
  if (!row.ok()) return {std::string(kStateStopped), false};
  if (!engine_) return {std::string(kStateStopped), true};
  auto [state, running] = engine_->GetProxyState(symbol);
  return {running ? state : std::string(kStateStopped), true};
}

Error MarketProxy::UpsertProxyConfig(std::uint64_t user_id, const Config& config) {
  if (config.StartDate.IsZero()) return Errorf("market_proxy config startDate is required for %s", config.Symbol);
  Config c = config;
  c.UserID = user_id;
  if (auto err = CheckSource(c)) return err;
  const db::DB h = db::MainDB();
  auto existing = h.First<Config>("user_id = ? AND symbol = ?", {user_id, c.Symbol});
  if (!existing.ok() && !existing.error().Is(global::errs::kNotFound)) return existing.error();
  if (!existing.ok()) {
    auto n = h.Count<Config>("symbol = ?", {c.Symbol});
    if (!n.ok()) return n.error();
    if (*n > 0) return Errorf("market_proxy symbol %s is already in use by another user", c.Symbol);
    c.ID = 0;
    if (c.CreatedAt.IsZero()) c.CreatedAt = Now();
    if (auto err = h.Insert(c)) return err;
  } else {
    c.ID = existing->ID;
    c.CreatedAt = existing->CreatedAt;
    auto n = h.Update(c);
    if (!n.ok()) return n.error();
  }
  if (!engine_) return {};
  engine_->RemoveProxy(c.Symbol);
  if (c.Enabled) return engine_->AddProxy(c);
  return {};
}

Error MarketProxy::WaitForReadyState(const context::Context& ctx, std::uint64_t, const std::string& symbol) {
  auto row = db::MainDB().First<Config>("symbol = ?", {symbol});
  if (!row.ok()) return Errorf("market_proxy config not found for %s", symbol);
  if (!engine_) return Errorf("market_proxy engine is not initialized");
  if (!engine_->IsRunning()) return Errorf("market_proxy app is currently disabled");
  return engine_->WaitForReady(ctx, symbol);
}

global::Result<std::vector<plugin_common::trading::Market>> MarketProxy::OwnProxyMarkets(std::uint64_t user_id) {
  auto rows = db::MainDB().Find<Config>("user_id = ?", {user_id}, {.order = "symbol ASC"});
  if (!rows.ok()) return rows.error();
  std::vector<plugin_common::trading::Market> out;
  out.reserve(rows->size());
  for (const Config& c : *rows) {
    plugin_common::trading::Market m = c.Market.Instrument;
    m.Label = c.Symbol;
    if (m.Symbol.empty()) m.Symbol = c.Symbol;
    out.push_back(std::move(m));
  }
  return out;
}

global::Result<std::vector<plugin_common::trading::OHLCVRecord>> MarketProxy::ReadOwnCandles(
    std::uint64_t user_id, const std::string& symbol, const std::string& timeframe, std::int64_t limit) {
  // Looked up with its owner: a symbol is unique across users, and naming
  // another user's proxy must not reach its candles.
  auto row = db::MainDB().First<Config>("user_id = ? AND symbol = ?", {user_id, symbol});
  if (!row.ok()) {
    if (row.error().Is(global::errs::kNotFound)) return Errorf("market_proxy: no proxy %q of yours", symbol);
    return row.error();
  }
  if (!store_) return Errorf("candle store not open");
  auto tf = plugin_common::trading::TimeframeFromString(timeframe);
  if (!tf.ok()) return Errorf("invalid timeframe: %v", tf.error());
  const std::int64_t minutes = tf->ToMinutes();
  if (minutes <= 0) return Errorf("invalid timeframe: %v", timeframe);
  limit = std::clamp<std::int64_t>(limit, 1, 1000);
  const global::Time now = Now();
  // The window ends at the newest stored candle, not at now: imported
  // candles may lie far in the past.
  auto newest = store_->GetMaxTime(row->Symbol);
  if (!newest.ok()) return newest.error();
  if (newest->IsZero() || newest->Unix() <= 0) return std::vector<plugin_common::trading::OHLCVRecord>{};
  global::Time end = newest->Add(std::chrono::minutes(minutes)).UTC();
  if (end.After(now)) end = now;
  const std::int64_t span = std::min<std::int64_t>((limit + 2) * minutes, std::int64_t{60} * 24 * 366 * 200);
  const global::Time cut = global::Time::FromUnix(end.Add(-std::chrono::minutes(span)).Unix()).UTC();
  const global::Time start = tf->LastOpen(cut).UTC();
  auto rows = ReadCandles(*store_, row->Symbol, *tf, start, end, "desc", limit);
  if (!rows.ok()) return rows.error();
  std::vector<plugin_common::trading::OHLCVRecord> out;
  out.reserve(rows->size());
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    out.push_back({.OpenTime = it->OpenTime,
                   .Open = std::move(it->Open),
                   .High = std::move(it->High),
                   .Low = std::move(it->Low),
                   .Close = std::move(it->Close),
                   .Volume = std::move(it->Volume),
                   .IsClosed = now.Unix() >= it->OpenTime + minutes * 60});
  }
  return out;
}

}  // namespace market_proxy
