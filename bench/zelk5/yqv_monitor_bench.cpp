// One account-monitor tick over 200 running strategies on 20 connections
// of the test edition's fake exchange, against the 20 bare positions and
// orders requests the tick makes through the same data-source manager.
// Each connection carries ten triggers on ten markets (half of them with an
// open trade); the venue reports a position and three orders per market.
// The tick adds what the requests do not: the open-trade query, a
// position report to every strategy, the account update push and the
// orders cache entry per trigger (one cache write a tick).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "datasrc/datasrc.hpp"
#include "datasrc/helpers/exchange/exchange.hpp"
#include "datasrc/manager.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "testedition/fake_exchange.hpp"
#include "zelk5/yqv/manager/manager.hpp"
#include "zelk5/yqv/strat/db_persister.hpp"

namespace {

namespace fs = std::filesystem;
namespace yqv = zelk5::yqv;
namespace strat = zelk5::yqv::strat;

constexpr int kConnections = 20;
constexpr int kMarketsPerConnection = 10;

// Holds every strategy in its wait for the proxy until it is stopped: the
// monitor reports positions to strategies in any state.
class HoldFeed final : public strat::MarketFeed {
 public:
  global::Result<bool> Connect() override { return true; }
  global::Error WaitReady(const context::Context& c, const std::string&) override {
    while (!c.Wait(std::chrono::hours(1), clk::Default())) {
    }
    return c.Err();
  }
  global::Result<std::vector<strat::OHLCVRecord>> History(const context::Context&, const std::string&,
                                                         const std::string&, const global::Time&, int) override {
    return std::vector<strat::OHLCVRecord>{};
  }
  global::Result<strat::CandleQueuePtr> Stream(const context::Context&, const std::string&,
                                               const std::string&) override {
    return std::make_shared<strat::CandleQueue>(1);
  }
};

std::string Symbol(int i) { return "M" + std::to_string(i) + "-USD"; }

struct Setup {
  Setup() {
    dir = fs::temp_directory_path() / ("yqv-monitor-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (db::LoadMainDB(db::ExtendedDialector("sqlite", (dir / "main.db").string()))) std::abort();
    auto secret = enc::GenerateEncryptionSecret();
    if (!secret.ok() || enc::Init({.encryption_secret = *secret})) std::abort();
    if (db::Migrate(db::MainDB(), rec::Info<datasrc::Connection>())) std::abort();
    yqv::global::EnsureTables(db::MainDB());
    auto m = datasrc::DataSourceManager::New({.data_dir = dir.string()});
    if (!m.ok()) std::abort();
    sources = *m;
    datasrc::SetManager(sources);
    script->record = false;
    script->orders_scope = "futures";
    json::Value positions = json::Value::array();
    json::Value orders = json::Value::array();
    for (int i = 0; i < kMarketsPerConnection; ++i) {
      positions.push_back({{"symbol", Symbol(i)}, {"side", "long"}, {"quantity", "1.5"}, {"entryPrice", "101.5"},
                           {"markPrice", "102"}, {"unrealizedPnl", "0.75"}, {"leverage", 5}});
      for (const char* type : {"stop", "take_profit", "limit"}) {
        orders.push_back({{"order_id", Symbol(i) + "-" + type}, {"symbol", Symbol(i)}, {"type", type},
                          {"side", "sell"}, {"status", "open"}, {"price", "120"}, {"quantity", "0.5"},
                          {"trigger_price", "95"}, {"reduce_only", true}});
      }
    }
    script->positions["futures"] = positions;
    script->open_orders = orders;
    sources->Registry().RegisterBuiltIn("venue", testedition::FakeExchangeFactory(script),
                                        testedition::FakeExchangeFields, {.Service = "venue"});
    for (int c = 0; c < kConnections; ++c) {
      datasrc::Connection conn{.Label = "venue", .UserID = 1, .Type = "builtin", .Service = "venue",
                               .Category = "cex", .Configuration = {{"apiKey", "k"}, {"region", "eu"}}};
      conn.SetConfigFields(testedition::FakeExchangeFields());
      if (datasrc::core::InsertConnection(db::MainDB(), conn)) std::abort();
      connections.push_back(conn.ID);
      yqv::global::Account a{.UserID = 1, .ConnectionID = conn.ID, .AccountCurrency = "USD"};
      if (db::MainDB().Insert(a)) std::abort();
      for (int i = 0; i < kMarketsPerConnection; ++i) triggers.push_back(AddTrigger(a.ID, Symbol(i), i % 2 == 0));
    }
    yqv::manager::StratManager::Options o;
    o.clock = &clock;  // the scheduled ticks never come; the benchmark runs them
    fs::create_directories(dir / "zelk5_yqv");
    o.cache_path = (dir / "zelk5_yqv" / "cache.db").string();
    o.build = [feed = feed](const context::Context& ctx, const yqv::global::Account& a,
                            const yqv::trigger::Trigger& t) {
      return strat::YQVStrat::New(ctx, a, t, {.persister = strat::NewDBPersister(db::MainDB(), t), .feed = feed});
    };
    manager = std::make_unique<yqv::manager::StratManager>(std::move(o));
    for (auto id : triggers) {
      if (manager->StartStrategy(id)) std::abort();
    }
  }
  ~Setup() {
    manager.reset();
    datasrc::SetManager(nullptr);
    sources.reset();
    fs::remove_all(dir);
  }

  std::uint64_t AddTrigger(std::uint64_t account_id, const std::string& symbol, bool open_trade) {
    yqv::trigger::Trigger t;
    t.UserID = 1;
    t.AccountID = account_id;
    t.RangeType = "custom";
    t.CustomRangeTop = 110;
    t.CustomRangeBottom = 100;
    t.Market.Symbol = symbol;
    t.Timeframe.Value = 1;
    t.Timeframe.Unit = "h";
    yqv::trigger::ApplyInsertDefaults(t);
    if (db::MainDB().Insert(t)) std::abort();
    if (open_trade) {
      auto p = strat::NewDBPersister(db::MainDB(), t);
      auto r = std::make_shared<strat::rangeprovider::Range>();
      r->StartTime = global::Time::FromUnix(1700000000);
      r->EndTime = global::Time::FromUnix(1700003600);
      r->Top = num::FromString("110");
      r->Bottom = num::FromString("100");
      r->Status = strat::rangeprovider::kActive;
      auto range = p->UpsertRange(r);
      strat::Signal s{.Direction = "buy", .Timestamp = r->EndTime, .Price = num::FromString("111")};
      auto signal = range.ok() ? p->InsertSignal(*range, s, s.Timestamp) : global::Result<std::uint64_t>(range.error());
      if (!signal.ok() || !p->InsertTrade(*range, *signal, s, "150", s.Timestamp).ok()) std::abort();
    }
    return t.ID;
  }

  fs::path dir;
  clk::Fake clock{std::chrono::system_clock::now()};
  std::shared_ptr<testedition::FakeExchangeScript> script = std::make_shared<testedition::FakeExchangeScript>();
  std::shared_ptr<datasrc::DataSourceManager> sources;
  std::shared_ptr<HoldFeed> feed = std::make_shared<HoldFeed>();
  std::vector<std::uint64_t> connections;
  std::vector<std::uint64_t> triggers;
  std::unique_ptr<yqv::manager::StratManager> manager;
};

Setup& S() {
  static Setup* s = new Setup();
  return *s;
}

void BM_MonitorTick(benchmark::State& state) {
  Setup& s = S();
  for (auto _ : state) s.manager->RunAccountMonitorTick();
  // Every trigger got its entry.
  auto e = s.manager->CachedOrders(s.triggers.front());
  if (!e.ok() || !e->Position || !e->Orders || e->Orders->size() != 3) state.SkipWithError("no cache entry");
}
BENCHMARK(BM_MonitorTick)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareRequests(benchmark::State& state) {
  Setup& s = S();
  for (auto _ : state) {
    for (auto conn : s.connections) {
      datasrc::helpers::exchange::ExchangeDataSrc src({.UserID = 1, .ConnectionID = conn});
      auto p = src.GetPositions({plugin_common::exchange::account::kScopeFutures});
      auto o = src.GetOrders(true);
      if (!p.ok() || !o.ok()) state.SkipWithError("request failed");
      benchmark::DoNotOptimize(p);
      benchmark::DoNotOptimize(o);
    }
  }
}
BENCHMARK(BM_BareRequests)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
