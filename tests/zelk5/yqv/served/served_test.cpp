// A strategy in the running test edition, on SQLite and PostgreSQL, fed by
// the market proxy recording a fake exchange: it waits for the proxy, warms
// up on the recorded history, goes live, and the owner's browser socket (npm
// ws) receives its events. The range of the schedule's window is found in
// the history and stored (read back with sqlite3 and psql); a breakout from
// the live stream becomes a stored signal; when the exchange's stream
// breaks and the proxy opens it again, the strategy stays live and stores
// the next breakout.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "datasrc/core/connection.hpp"
#include "datasrc/manager.hpp"
#include "db/store.hpp"
#include "support/run_process.hpp"
#include "support/served_edition.hpp"
#include "testedition/fake_exchange.hpp"
#include "zelk5/yqv/global/global.hpp"
#include "zelk5/yqv/helpers/proxy.hpp"
#include "zelk5/yqv/served/venue.hpp"
#include "zelk5/yqv/strat/db_persister.hpp"
#include "zelk5/yqv/strat/proxy_feed.hpp"
#include "zelk5/yqv/strat/strat.hpp"
#include "zelk5/yqv/trigger/trigger.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace strat = zelk5::yqv::strat;

std::string Clock(std::int64_t unix) { return global::Time::FromUnix(unix).UTC().Format("15:04"); }

// Unix seconds of a command's time parameter (RFC 3339 text, or a number
// of seconds or milliseconds); `fallback` when absent.
std::int64_t TimeParam(const json& params, const char* key, std::int64_t fallback) {
  if (!params.is_object() || !params.contains(key)) return fallback;
  const json& v = params[key];
  if (v.is_number()) {
    std::int64_t n = v.get<std::int64_t>();
    return n > 100'000'000'000 ? n / 1000 : n;
  }
  if (v.is_string()) {
    auto t = global::ParseRFC3339(v.get<std::string>());
    if (t.ok()) return t->Unix();
  }
  return fallback;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds most) {
  const auto until = std::chrono::steady_clock::now() + most;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

class StrategyServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    now_min_ = global::Time::Now().Unix() / 60 * 60;
    first_ = now_min_ - 180 * 60;
    window_start_ = now_min_ - 100 * 60;
    window_end_ = now_min_ - 70 * 60;
    // The venue's history: flat one-minute candles at 104-106 from three
    // hours ago, with the window's first minute reaching 110 and its last
    // 100, so the window's range is 110 / 100 and nothing after it breaks
    // out.
    venue_->ohlcv = [this](const datasrc::core::Command& cmd) {
      const std::int64_t now = global::Time::Now().Unix() / 60 * 60;
      std::int64_t from = std::max(TimeParam(cmd.Params, "startTime", first_), first_);
      from = (from + 59) / 60 * 60;
      const std::int64_t to = std::min(TimeParam(cmd.Params, "endTime", now), now);
      json out = json::array();
      for (std::int64_t t = from; t <= to && out.size() < 1000; t += 60) {
        std::string high = t == window_start_ ? "110" : "106";
        std::string low = t == window_end_ - 60 ? "100" : "104";
        out.push_back({{"openTime", t}, {"open", "105"}, {"high", high}, {"low", low}, {"close", "105"},
                       {"volume", "2.5"}});
      }
      return datasrc::core::Response{.Result = true, .Data = out};
    };
    // The owner's peer finds the npm ws package through NODE_PATH; set
    // before the server's threads start.
    ::setenv("NODE_PATH", (std::string(TERMINAL_SOURCE_DIR) + "/deps/node-ws/node_modules").c_str(), 1);
    change_program_ = zelk5::yqv::testing::OfferingVenue(venue_);
    StartEdition("yqvstrategy");
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = &SignUp("trader@example.com", "trader");
    uid_ = UserID("trader@example.com");
    ASSERT_NE(uid_, 0U);
    work_ = server_->Dir() / "client";
    fs::create_directories(work_);
  }

  void TearDown() override {
    if (strategy_) strategy_->Stop();
    strategy_.reset();
    ServedEditionTest::TearDown();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  std::string Csrf() {
    auto doc = json::parse(owner_->Send("GET", "/crumb").body, nullptr, false);
    return doc.is_object() ? doc["data"].value("crumb", "") : "";
  }
  /// Saves a market-proxy configuration through the route, as the web
  /// client does (multipart, with curl).
  json SaveProxy(const json& cfg) {
    auto out = testsupport::RunProcess({"/usr/bin/curl", "-s", "-H", "Cookie: " + owner_->CookieHeader(), "-H",
                                        "X-CSRF-Token: " + Csrf(), "-F", "config=" + cfg.dump(),
                                        Base() + "/api/market_proxy/config/save"});
    return json::parse(out.out, nullptr, false);
  }
  /// Rows of `sql` as the database's own client prints them, one a line.
  std::string ByCLI(const std::string& sql) {
    testsupport::ProcessResult out = server_->QueryByClient(sql);
    EXPECT_EQ(out.status, 0) << out.out;
    return out.out;
  }
  std::shared_ptr<concurrency::Channel<datasrc::core::StreamData>> Upstream(std::size_t n) {
    std::lock_guard lk(venue_->mu);
    return venue_->upstreams.size() >= n ? venue_->upstreams[n - 1] : nullptr;
  }
  std::int64_t SignalRows(std::uint64_t trigger) {
    auto n = db::MainDB().Count<zelk5::yqv::global::Signal>("trigger_id = ?", {trigger});
    return n.ok() ? *n : -1;
  }

  std::shared_ptr<testedition::FakeExchangeScript> venue_ = std::make_shared<testedition::FakeExchangeScript>();
  testsupport::RawClient* owner_ = nullptr;
  std::shared_ptr<strat::YQVStrat> strategy_;
  std::uint64_t uid_ = 0;
  std::int64_t now_min_ = 0;
  std::int64_t first_ = 0;
  std::int64_t window_start_ = 0;
  std::int64_t window_end_ = 0;
  fs::path work_;
};

TEST_P(StrategyServed, WarmsUpGoesLiveStoresRangesAndSignalsAndOutlivesAStreamReconnect) {
  // The owner's market proxy records the venue's BTC-USD under the key of
  // the trigger's account and market.
  ASSERT_EQ(json::parse(owner_->Send("POST", "/api/apps/enable", R"({"appId":"market_proxy"})").body,
                        nullptr, false)["result"],
            true);
  datasrc::core::Connection venue{.Label = "venue", .UserID = uid_, .Type = "builtin", .Service = "venue",
                                  .Category = "cex"};
  ASSERT_FALSE(datasrc::core::InsertConnection(db::MainDB(), venue));
  zelk5::yqv::global::Account account{.UserID = uid_, .ConnectionID = venue.ID, .AccountCurrency = "USD"};
  ASSERT_FALSE(db::MainDB().Insert(account));

  zelk5::yqv::trigger::Trigger t;
  t.UserID = uid_;
  t.AccountID = account.ID;
  t.RangeType = "multi_weekday";
  t.SelectedDays = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  t.StartTime = Clock(window_start_);
  t.EndTime = Clock(window_end_);
  t.Market.Symbol = "BTC-USD";
  t.Market.Base = "BTC";
  t.Market.Quote = "USD";
  t.Market.AssetType = "spot";
  t.Timeframe.Value = 1;
  t.Timeframe.Unit = "m";
  zelk5::yqv::trigger::ApplyInsertDefaults(t);
  ASSERT_FALSE(db::MainDB().Insert(t));
  const std::string key = zelk5::yqv::helpers::YqvProxySymbol(account.ID, t.Market);

  const json cfg = {{"symbol", key}, {"connectionId", venue.ID}, {"market", {{"symbol", "BTC-USD"}}},
                    {"startDate", global::Time::FromUnix(first_).UTC().String()}, {"enabled", true}};
  const json saved = SaveProxy(cfg);
  ASSERT_EQ(saved["result"], true) << saved;

  // The owner's browser socket on the npm ws client, joined before the
  // strategy starts.
  const fs::path events = work_ / "events.jsonl";
  const std::string modules = std::string(TERMINAL_SOURCE_DIR) + "/deps/node-ws/node_modules";
  if (!fs::exists("/usr/bin/node") || !fs::exists(modules + "/ws/package.json")) {
    GTEST_SKIP() << "node or the npm ws package is missing (scripts/install-deps.sh)";
  }
  auto peer = std::async(std::launch::async, [&] {
    return testsupport::RunProcess(
        {"/usr/bin/timeout", "150", "/usr/bin/node",
         std::string(TERMINAL_SOURCE_DIR) + "/tests/zelk5/yqv/served/owner_peer.js",
         "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/echo", owner_->CookieHeader(), "yqv_signal_created",
         "2", events.string()});
  });
  auto read_events = [&] {
    std::ifstream f(events);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  ASSERT_TRUE(WaitFor([&] { return read_events().find("JOINED") != std::string::npos; }, std::chrono::seconds(30)))
      << read_events();

  // The strategy of the trigger, on the server's own seams.
  strategy_ = strat::YQVStrat::New(context::Background(), account, t,
                                   {.persister = strat::NewDBPersister(db::MainDB(), t),
                                    .events = strat::NewUserMessageSink(),
                                    .feed = strat::NewProxyFeed(uid_)});
  ASSERT_NE(strategy_, nullptr);
  global::Error started = strategy_->Start();
  ASSERT_FALSE(started) << started.Text();
  EXPECT_EQ(strategy_->GetExecutionState(), strat::kStateLive);

  // Warm-up found the window's range in the recorded history and stored it.
  auto active = strategy_->GetActiveRange();
  ASSERT_TRUE(active.startTime.has_value());
  EXPECT_EQ(active.startTime->Unix(), window_start_);
  EXPECT_EQ(num::Print(active.top), "110");
  EXPECT_EQ(num::Print(active.bottom), "100");
  const std::string ranges =
      ByCLI("SELECT status || '|' || top || '|' || bottom FROM zelk5_yqv_ranges WHERE trigger_id = " +
            std::to_string(t.ID));
  EXPECT_EQ(ranges, "active|110|100");
  EXPECT_EQ(SignalRows(t.ID), 0) << "no breakout in the history";

  // A closed live candle through the venue's stream breaks out upwards.
  std::shared_ptr<concurrency::Channel<datasrc::core::StreamData>> first;
  ASSERT_TRUE(WaitFor([&] { return (first = Upstream(1)) != nullptr; }, std::chrono::seconds(30)));
  auto push = [&](const std::shared_ptr<concurrency::Channel<datasrc::core::StreamData>>& up, std::int64_t at,
                  const char* close) {
    return up->TrySend(datasrc::core::StreamData{
        .StreamID = "up",
        .Data = {{"openTime", at}, {"open", "105"}, {"high", "116"}, {"low", "94"}, {"close", close},
                 {"volume", "3"}, {"isClosed", true}}});
  };
  const std::int64_t live_at = global::Time::Now().Unix() / 60 * 60;
  ASSERT_TRUE(WaitFor([&] {
    (void)push(first, live_at, "115");
    return SignalRows(t.ID) == 1;
  }, std::chrono::seconds(30)));

  // The venue's stream breaks; the proxy opens it again; the strategy stays
  // live and trades the next breakout (downwards) from the new stream.
  first->Close();
  std::shared_ptr<concurrency::Channel<datasrc::core::StreamData>> second;
  ASSERT_TRUE(WaitFor([&] { return (second = Upstream(2)) != nullptr; }, std::chrono::seconds(60)))
      << "the proxy did not open the stream again";
  ASSERT_TRUE(WaitFor([&] {
    (void)push(second, live_at + 60, "95");
    return SignalRows(t.ID) == 2;
  }, std::chrono::seconds(30)));
  EXPECT_EQ(strategy_->GetExecutionState(), strat::kStateLive);
  EXPECT_EQ(ByCLI("SELECT direction || '|' || price FROM zelk5_yqv_signals WHERE trigger_id = " +
                  std::to_string(t.ID) + " ORDER BY id"),
            "BUY|115\nSELL|95");

  // What the owner's browser received, in order.
  ASSERT_EQ(peer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << read_events();
  const testsupport::ProcessResult peer_run = peer.get();
  EXPECT_EQ(peer_run.status, 0) << peer_run.out;
  std::vector<std::string> states;
  std::vector<std::string> signals;
  int range_updates = 0;
  std::istringstream lines(read_events());
  for (std::string line; std::getline(lines, line);) {
    json e = json::parse(line, nullptr, false);
    if (!e.is_object()) continue;
    ASSERT_EQ(e["data"].value("triggerId", std::uint64_t{0}), t.ID) << line;
    if (e["event"] == "yqv_strat_state_update") states.push_back(e["data"].value("executionState", ""));
    if (e["event"] == "yqv_range_updated") ++range_updates;
    if (e["event"] == "yqv_signal_created") {
      signals.push_back(e["data"]["signal"].value("dir", "") + (e["data"].value("live", false) ? " live" : ""));
    }
  }
  EXPECT_EQ(states, (std::vector<std::string>{"waiting_for_proxy", "warming_up", "live"}));
  EXPECT_GE(range_updates, 1);
  EXPECT_EQ(signals, (std::vector<std::string>{"buy live", "sell live"}));
}

INSTANTIATE_TEST_SUITE_P(Engines, StrategyServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "postgres" : "sqlite"; });

}  // namespace
