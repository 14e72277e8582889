#pragma once
// The recording engine over the real data-source manager and the test
// edition's fake exchange (service "fake_exchange", history answered by a
// script of the test's own, failures scripted through `fail_next`), a candle
// store on a fresh DuckDB file, and one fake clock for the engine and the
// store. The engine's broadcasts are recorded.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/market_proxy/engine.hpp"
#include "apps/market_proxy/storage.hpp"
#include "clk/clock.hpp"
#include "datasrc/core/connection.hpp"
#include "datasrc/datasrc.hpp"
#include "datasrc/manager.hpp"
#include "db/store.hpp"
#include "global/mapstruct.hpp"
#include "plugin_common/trading/ohlcv.hpp"
#include "scheduler/scheduler.hpp"
#include "testedition/fake_exchange.hpp"
#include "../../datasrc/connections_fixture.hpp"
#include "store_fixture.hpp"
#include "support/wait_until.hpp"

namespace mptest {

using testsupport::WaitUntil;

namespace core = datasrc::core;

using HistoryFn = std::function<core::Response(const core::Command&)>;

/// The fake exchange as a source that also serves "ohlcvStream" (with the
/// fake's own stream) and, once the fake let a "getOHLCV" through (its
/// scripted failures come first), answers it from the test's history.
class StreamingFake final : public core::DataSource {
 public:
  StreamingFake(core::DataSourcePtr inner, std::shared_ptr<HistoryFn> history)
      : inner_(std::move(inner)), history_(std::move(history)) {}
  std::vector<core::ConfigField> GetConfigFields() override { return inner_->GetConfigFields(); }
  global::Result<std::vector<std::string>> GetFeatures() override { return inner_->GetFeatures(); }
  core::Response HandleCommand(const context::Context& c, const core::Command& cmd) override {
    if (cmd.Name == "getOHLCV" && *history_) {
      core::Response r = inner_->HandleCommand(c, cmd);
      return r.Result ? (*history_)(cmd) : r;
    }
    if (cmd.Name != "ohlcvStream") return inner_->HandleCommand(c, cmd);
    core::Command renamed = cmd;
    renamed.Name = "watchOHLCV";
    return inner_->HandleCommand(c, renamed);
  }
  global::Error Shutdown() override { return inner_->Shutdown(); }

 private:
  core::DataSourcePtr inner_;
  std::shared_ptr<HistoryFn> history_;
};

/// An upstream candle as the exchange streams it.
inline json::Value UpCandle(std::int64_t t, std::string close, std::string volume = "1") {
  return json::Value{{"openTime", t}, {"open", "100"}, {"high", "110"}, {"low", "90"},
                     {"close", std::move(close)}, {"volume", std::move(volume)}};
}

class EngineTest : public datasrctest::ConnectionsTest {
 protected:
  void SetUp() override {
    ConnectionsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(Home() / "datasrc");
    auto m = datasrc::DataSourceManager::New({.data_dir = (Home() / "datasrc").string()});
    ASSERT_TRUE(m.ok()) << m.error().Text();
    manager_ = *m;
    datasrc::SetManager(manager_);
    auto fake = testedition::FakeExchangeFactory(script_);
    manager_->Registry().RegisterBuiltIn(
        "fake_exchange",
        [fake, history = history_](const core::Connection& c) -> global::Result<core::DataSourcePtr> {
          auto inner = fake(c);
          if (!inner.ok()) return inner.error();
          return core::DataSourcePtr(std::make_shared<StreamingFake>(*inner, history));
        },
        testedition::FakeExchangeFields, {.Service = "fake_exchange", .Name = "Fake", .Category = "cex"});
    core::Connection c{.Label = "venue", .UserID = 1, .Type = "builtin", .Service = "fake_exchange",
                       .Category = "cex"};
    ASSERT_FALSE(core::InsertConnection(db::MainDB(), c));
    conn_id_ = c.ID;

    auto h = db::Open({.dialect = db::Dialect::kSQLite,
                       .dsn = (Home() / "sched.db").string() + std::string(db::kSQLiteParams),
                       .max_open = 4,
                       .max_idle = 4});
    ASSERT_TRUE(h.ok()) << h.error().Text();
    sched_db_ = *h;
    sched_ = scheduler::NewScheduler(sched_db_, {}, {.clock = &sched_clock_, .workers = 1});
    std::filesystem::create_directories(Home() / "mp");
    store_ = std::make_unique<market_proxy::Storage>(market_proxy::StorageOptions{
        .path = (Home() / "mp" / "market_proxy.duckdb").string(),
        .data_dir = (Home() / "mp").string(),
        .scheduler = sched_.get(),
        .broadcast = [](std::string_view, const json::Value&) {},
        .clock = &clock_,
    });
    ASSERT_FALSE(store_->WaitReady(context::Background()));
  }

  void TearDown() override {
    engine_.reset();
    store_.reset();
    sched_.reset();
    if (sched_db_) sched_db_.Close();
    datasrc::SetManager(nullptr);
    if (manager_) (void)manager_->Shutdown();
    manager_.reset();
    ConnectionsTest::TearDown();
  }

  market_proxy::Engine& Engine(market_proxy::EngineTimings timings = {}) {
    if (!engine_) {
      engine_ = std::make_unique<market_proxy::Engine>(market_proxy::EngineOptions{
          .storage = store_.get(),
          .clock = &clock_,
          .broadcast = [this](std::string_view event, const json::Value& data) {
            std::lock_guard lk(mu_);
            events_.emplace_back(std::string(event), data);
          },
          .load_configs = [this]() -> global::Result<std::vector<market_proxy::Config>> { return configs_; },
          .check_source = check_source_,
          .timings = timings,
      });
    }
    return *engine_;
  }

  market_proxy::Config Cfg(std::string symbol, std::int64_t start = k2024) const {
    market_proxy::Config c;
    c.ID = 7;
    c.UserID = 1;
    c.Symbol = std::move(symbol);
    c.ConnectionID = conn_id_;
    c.Market.Instrument.Symbol = "BTC-USD";
    c.Market.Exchange = "fake";
    if (start != 0) c.StartDate = global::Time::FromUnix(start).UTC();
    c.Enabled = true;
    return c;
  }

  /// Answers history from `minutes` (open times, ascending): every minute in
  /// [startTime, endTime], at most `page` of them per answer.
  void ServeHistory(std::vector<std::int64_t> minutes, std::size_t page = 1000) {
    *history_ = [minutes = std::move(minutes), page, this](const core::Command& cmd) {
      auto from = global::ParseRFC3339(cmd.Params.value("startTime", ""));
      auto to = global::ParseRFC3339(cmd.Params.value("endTime", ""));
      {
        std::lock_guard lk(mu_);
        fetches_.push_back({from.ok() ? from->Unix() : 0, to.ok() ? to->Unix() : 0});
      }
      json::Value out = json::Value::array();
      for (std::int64_t t : minutes) {
        if (from.ok() && t < from->Unix()) continue;
        if (to.ok() && t > to->Unix()) continue;
        if (out.size() >= page) break;
        out.push_back(UpCandle(t, std::to_string(t % 1000)));
      }
      return core::Response{.Result = true, .Data = std::move(out)};
    };
  }

  /// A connection of `user` to the fake venue; its ID.
  std::uint64_t VenueOf(std::uint64_t user) {
    core::Connection c{.Label = "venue", .UserID = user, .Type = "builtin", .Service = "fake_exchange",
                       .Category = "cex"};
    EXPECT_FALSE(core::InsertConnection(db::MainDB(), c));
    return c.ID;
  }

  std::vector<std::pair<std::int64_t, std::int64_t>> Fetches() {
    std::lock_guard lk(mu_);
    return fetches_;
  }
  std::vector<std::string> States(const std::string& symbol) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [event, data] : events_) {
      if (event == market_proxy::kStateChangedEvent && data.value("symbol", "") == symbol) {
        out.push_back(data.value("state", ""));
      }
    }
    return out;
  }
  bool StateIs(const std::string& symbol, std::string_view want) {
    return WaitUntil([&] { return Engine().GetProxyState(symbol).first == want; });
  }
  /// The newest upstream of the fake, once the proxy opened one.
  std::shared_ptr<concurrency::Channel<core::StreamData>> Upstream(std::size_t n = 1) {
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard lk(script_->mu);
      return script_->upstreams.size() >= n;
    }));
    std::lock_guard lk(script_->mu);
    return script_->upstreams.empty() ? nullptr : script_->upstreams.back();
  }
  /// True once the proxy's stream loop waits on its next tick.
  bool StreamParked() {
    return WaitUntil([&] { return clock_.PendingTimers() == 1; });
  }
  void Push(const std::shared_ptr<concurrency::Channel<core::StreamData>>& up, json::Value candle) {
    ASSERT_TRUE(up->TrySend(core::StreamData{.StreamID = "up", .Data = std::move(candle)}));
  }
  std::vector<market_proxy::Candle> Drain(const datasrc::actor::QueuePtr& q) {
    std::vector<market_proxy::Candle> out;
    while (auto item = q->TryReceive()) {
      plugin_common::trading::OHLCVRecord r;
      EXPECT_FALSE(global::MapToStruct(item->Data, r));
      out.push_back({.Symbol = item->StreamID, .OpenTime = r.OpenTime, .Open = r.Open, .High = r.High,
                     .Low = r.Low, .Close = r.Close, .Volume = r.Volume, .IsClosed = r.IsClosed});
    }
    return out;
  }

  /// Answers "getOHLCV" when set (before the first fetch).
  std::shared_ptr<HistoryFn> history_ = std::make_shared<HistoryFn>();
  std::shared_ptr<testedition::FakeExchangeScript> script_ = std::make_shared<testedition::FakeExchangeScript>();
  std::shared_ptr<datasrc::DataSourceManager> manager_;
  std::uint64_t conn_id_ = 0;
  clk::Fake clock_{clk::FromUnix(k2024 + 2 * 86'400)};
  clk::Fake sched_clock_{clk::FromUnix(k2024)};
  db::DB sched_db_;
  std::unique_ptr<scheduler::Scheduler> sched_;
  std::unique_ptr<market_proxy::Storage> store_;
  std::vector<market_proxy::Config> configs_;
  /// The engine's source check; null: the real one (the owner must own the connection).
  std::function<global::Error(const market_proxy::Config&)> check_source_;
  std::unique_ptr<market_proxy::Engine> engine_;
  std::mutex mu_;
  std::vector<std::pair<std::string, json::Value>> events_;
  std::vector<std::pair<std::int64_t, std::int64_t>> fetches_;
};

}  // namespace mptest
