// The market proxy app without a server: its configurations table, the
// MarketProxyApp contract other apps call, per-user enabling and
// disabling, the progress figure and the nightly cleanup, over the real
// data-source manager and the fake exchange.

#include <gtest/gtest.h>

#include "appcore/app.hpp"
#include "apps/market_proxy/app.hpp"
#include "engine_fixture.hpp"
#include "files/files.hpp"

namespace mptest {
namespace {

using namespace std::chrono_literals;
using market_proxy::Config;

class AppTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    files::SetAppDataBaseDir((Home() / "data").string());
    db::EnsureTable<apps::AppState>();
    auto h = db::Open({.dialect = db::Dialect::kSQLite,
                       .dsn = (Home() / "sched2.db").string() + std::string(db::kSQLiteParams),
                       .max_open = 4,
                       .max_idle = 4});
    ASSERT_TRUE(h.ok());
    app_db_ = *h;
    app_sched_ = scheduler::NewScheduler(app_db_, {}, {.clock = &sched_clock_, .workers = 1});
    app_ = std::make_unique<market_proxy::MarketProxy>(market_proxy::AppOptions{
        .clock = &clock_,
        .scheduler = app_sched_.get(),
        .make_store = [this](const std::string& dir) {
          return std::make_unique<market_proxy::Storage>(market_proxy::StorageOptions{
              .path = dir + "/market_proxy.duckdb",
              .data_dir = dir,
              .scheduler = app_sched_.get(),
              .broadcast = [](std::string_view, const json::Value&) {},
              .clock = &clock_,
          });
        },
        .broadcast = [this](std::string_view event, const json::Value& data) {
          std::lock_guard lk(mu_);
          events_.emplace_back(std::string(event), data);
        },
    });
    ASSERT_FALSE(app_->Open());
    ASSERT_FALSE(app_->Store()->WaitReady(context::Background()));
    ASSERT_FALSE(app_->RegisterDataSource());
    now_ = global::Time::FromSys(clock_.Now()).Unix();
  }
  void TearDown() override {
    app_.reset();
    app_sched_.reset();
    if (app_db_) app_db_.Close();
    EngineTest::TearDown();
  }

  Config Mine(std::string symbol, bool enabled = true) {
    Config c = Cfg(std::move(symbol), now_ - 30);
    c.ID = 0;
    c.Enabled = enabled;
    return c;
  }
  market_proxy::Engine& Eng() { return *app_->GetEngine(); }
  bool AppStateIs(const std::string& symbol, std::string_view want) {
    return WaitUntil([&] { return Eng().GetProxyState(symbol).first == want; });
  }
  std::vector<Config> Rows() {
    auto rows = db::MainDB().Find<Config>();
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<Config>{};
  }

  db::DB app_db_;
  std::unique_ptr<scheduler::Scheduler> app_sched_;
  std::unique_ptr<market_proxy::MarketProxy> app_;
  std::int64_t now_ = 0;
};

TEST_P(AppTest, UpsertKeepsSymbolsToTheirOwnerAndRestartsTheProxy) {
  EXPECT_EQ(app_->UpsertProxyConfig(1, Cfg("BTC", 0)).Text(), "market_proxy config startDate is required for BTC");
  ASSERT_FALSE(app_->UpsertProxyConfig(1, Mine("BTC")));
  ASSERT_TRUE(AppStateIs("BTC", market_proxy::kStateReady));
  const Config first = Rows().at(0);
  EXPECT_EQ(first.UserID, 1u);

  Config theirs = Mine("BTC");
  theirs.ConnectionID = VenueOf(2);
  theirs.MaxAgeDays = 99;
  EXPECT_EQ(app_->UpsertProxyConfig(2, theirs).Text(), "market_proxy symbol BTC is already in use by another user");
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows()[0].MaxAgeDays, 0);

  clock_.Advance(1h);
  Config again = Mine("BTC");
  again.MaxAgeDays = 30;
  again.UserID = 2;  // the owner comes from the caller, never from the record
  ASSERT_FALSE(app_->UpsertProxyConfig(1, again));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, first.ID);
  EXPECT_EQ(rows[0].CreatedAt, first.CreatedAt);
  EXPECT_EQ(rows[0].MaxAgeDays, 30);
  EXPECT_EQ(rows[0].UserID, 1u);
  EXPECT_EQ(Eng().ProxyConfig("BTC")->MaxAgeDays, 30);  // the running proxy has the new values
  ASSERT_TRUE(AppStateIs("BTC", market_proxy::kStateReady));
  EXPECT_TRUE(WaitUntil([&] { return script_->stream_opens.load() == 2; }));

  ASSERT_FALSE(app_->UpsertProxyConfig(1, Mine("BTC", false)));
  EXPECT_EQ(Eng().GetProxyState("BTC").second, false);
  EXPECT_EQ(app_->ProxyConfigState(1, "BTC"), std::make_pair(std::string("STOPPED"), true));
  EXPECT_EQ(app_->ProxyConfigState(1, "NONE"), std::make_pair(std::string("STOPPED"), false));
}

// The interface other apps call records only through the caller's own
// connection: the refusal stores nothing and starts nothing.
TEST_P(AppTest, UpsertRecordsOnlyThroughTheCallersOwnConnection) {
  struct Case {
    const char* name;
    std::uint64_t caller;
    std::uint64_t connection;
  };
  const std::uint64_t mine = conn_id_;  // user 1's
  const Case cases[] = {
      {"another user's connection", 2, mine},
      {"an unknown connection", 1, mine + 1000},
      {"no connection", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = Mine("ETH");
    cfg.ConnectionID = c.connection;
    global::Error err = app_->UpsertProxyConfig(c.caller, cfg);
    const global::ExtError* refused = global::AsExtError(err);
    ASSERT_NE(refused, nullptr) << err.Text();
    EXPECT_EQ(refused->Code, global::kCodeNotFound);
    EXPECT_TRUE(Rows().empty());
    EXPECT_FALSE(Eng().IsRunning());
  }
  EXPECT_EQ(script_->calls.load(), 0);
}

TEST_P(AppTest, DeleteTouchesOnlyTheCallersConfiguration) {
  ASSERT_FALSE(app_->UpsertProxyConfig(1, Mine("BTC")));
  app_->Store()->QueueCandle(C("BTC", now_ - 600, "1", "1", "1", "1", "1"));
  app_->Store()->Flush();
  ASSERT_FALSE(app_->DeleteProxyConfig(2, "BTC"));
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_EQ(app_->Store()->GetMarketMetadata("BTC")->Count, 1);
  ASSERT_FALSE(app_->DeleteProxyConfig(1, "BTC"));
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(app_->Store()->GetMarketMetadata("BTC")->Count, 0);
  EXPECT_FALSE(Eng().GetProxyState("BTC").second);
}

// The owner's own reads: imported candles long past, with no proxy
// running anywhere, come back newest `limit` oldest first in any
// timeframe; another user naming the symbol reads nothing of it.
TEST_P(AppTest, OwnReadsServeOnlyTheCallersConfigurations) {
  Config imported = Mine("OLD");
  imported.ConnectionID = 0;
  imported.Market = {};
  ASSERT_FALSE(db::MainDB().Insert(imported));
  Config recorded = Mine("REC", false);
  recorded.Market.Instrument.PriceTick = "0.5";
  ASSERT_FALSE(db::MainDB().Insert(recorded));
  Config theirs = Mine("THEIRS", false);
  theirs.UserID = 2;
  ASSERT_FALSE(db::MainDB().Insert(theirs));
  // Twenty minutes of a day forty days back: close = 10 + i, volume = i.
  const std::int64_t first = (now_ - 40 * 86400) / 3600 * 3600;
  for (int i = 0; i < 20; ++i) {
    const std::string c = std::to_string(10 + i);
    app_->Store()->QueueCandle(C("OLD", first + 60 * i, c, std::to_string(20 + i), "1", c, std::to_string(i)));
    app_->Store()->QueueCandle(C("THEIRS", first + 60 * i, "9", "9", "9", "9", "9"));
  }
  app_->Store()->Flush();
  ASSERT_FALSE(Eng().IsRunning());

  auto markets = app_->OwnProxyMarkets(1);
  ASSERT_TRUE(markets.ok()) << markets.error().Text();
  ASSERT_EQ(markets->size(), 2u);
  EXPECT_EQ((*markets)[0].Label, "OLD");
  EXPECT_EQ((*markets)[0].Symbol, "OLD");  // nothing recorded: named by the proxy
  EXPECT_EQ((*markets)[1].Label, "REC");
  EXPECT_EQ((*markets)[1].Symbol, "BTC-USD");
  EXPECT_EQ((*markets)[1].PriceTick, "0.5");
  ASSERT_EQ(app_->OwnProxyMarkets(2)->size(), 1u);
  EXPECT_TRUE(app_->OwnProxyMarkets(3)->empty());

  struct Case {
    const char* name;
    std::uint64_t caller;
    std::string symbol, timeframe;
    std::int64_t limit;
    std::vector<std::int64_t> opens;  // minutes after the first
    std::vector<std::string> closes, volumes;
    std::string error;
  };
  const Case cases[] = {
      {"newest minutes", 1, "OLD", "1m", 3, {17, 18, 19}, {"27", "28", "29"}, {"17", "18", "19"}, ""},
      {"five-minute buckets", 1, "OLD", "5m", 2, {10, 15}, {"24", "29"}, {"60", "85"}, ""},
      {"more than stored", 1, "OLD", "1h", 5, {0}, {"29"}, {"190"}, ""},
      {"no candles yet", 1, "REC", "1m", 5, {}, {}, {}, ""},
      {"another user's proxy", 1, "THEIRS", "1m", 5, {}, {}, {}, "market_proxy: no proxy \"THEIRS\" of yours"},
      {"a stranger", 2, "OLD", "1m", 5, {}, {}, {}, "market_proxy: no proxy \"OLD\" of yours"},
      {"bad timeframe", 1, "OLD", "7x", 5, {}, {}, {}, "invalid timeframe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = app_->ReadOwnCandles(c.caller, c.symbol, c.timeframe, c.limit);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text().rfind(c.error, 0), 0u) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_EQ(got->size(), c.opens.size());
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].OpenTime, first + 60 * c.opens[i]);
      // Sums of the buckets may come back with a fraction.
      EXPECT_EQ(std::stod((*got)[i].Close), std::stod(c.closes[i])) << (*got)[i].Close;
      EXPECT_EQ(std::stod((*got)[i].Volume), std::stod(c.volumes[i])) << (*got)[i].Volume;
      EXPECT_TRUE((*got)[i].IsClosed);
    }
  }
}

TEST_P(AppTest, ProgressMeasuresTheNewestCandleAgainstNow) {
  const global::Time now = global::Time::FromUnix(now_).UTC();
  auto at = [&](std::int64_t sec) { return global::Time::FromUnix(now_ + sec).UTC(); };
  struct Case {
    std::string name;
    std::int64_t start, oldest, newest, count;
    double want;
  };
  const std::int64_t day = 86'400;
  for (const Case& c : std::vector<Case>{
           {"half way", -10 * day, -10 * day, -5 * day, 100, 50.0},
           {"newest in the future", -10 * day, -10 * day, 1, 100, 100},
           {"start in the future", 3600, 7200, 7200, 1, 100},
           {"newest before the start", -10 * day, -20 * day, -15 * day, 5, 0},
           {"rounds half up to one decimal", -1000, -1000, -1000 + 333, 5, 33.3},
           {"no candles", -10 * day, 0, 0, 0, 0},
       }) {
    SCOPED_TRACE(c.name);
    Config cfg = Mine("X");
    cfg.StartDate = at(c.start);
    market_proxy::MarketMetadata m{.Count = c.count};
    if (c.count > 0) {
      m.OldestTime = at(c.oldest);
      m.NewestTime = at(c.newest);
    }
    auto p = market_proxy::ComputeProgress(cfg, m, now);
    EXPECT_DOUBLE_EQ(p.Percent, c.want);
    EXPECT_EQ(p.TargetStart, cfg.StartDate);
    EXPECT_EQ(p.CandleCount, c.count);
  }
  // Through the app, from the store's statistics.
  Config cfg = Mine("ETH", false);
  cfg.StartDate = at(-10 * day);
  ASSERT_FALSE(app_->UpsertProxyConfig(1, cfg));
  app_->Store()->QueueCandle(C("ETH", now_ - 10 * day, "1", "1", "1", "1", "1"));
  app_->Store()->QueueCandle(C("ETH", now_ - 5 * day, "1", "1", "1", "1", "1"));
  app_->Store()->Flush();
  auto [p, found] = app_->ProxyConfigProgress(9, "ETH");
  ASSERT_TRUE(found);
  EXPECT_DOUBLE_EQ(p.Percent, 50.0);
  EXPECT_EQ(p.CandleCount, 2);
  EXPECT_FALSE(app_->ProxyConfigProgress(1, "NONE").second);
}

TEST_P(AppTest, WaitForReadyStateNamesWhyItCannotWait) {
  EXPECT_EQ(app_->WaitForReadyState(context::Background(), 1, "BTC").Text(), "market_proxy config not found for BTC");
  ASSERT_FALSE(app_->UpsertProxyConfig(1, Mine("BTC", false)));
  EXPECT_EQ(app_->WaitForReadyState(context::Background(), 1, "BTC").Text(), "market_proxy app is currently disabled");

  // A connection of the user's whose service is gone: the fill fails and the
  // proxy goes to ERROR.
  core::Connection gone{.Label = "gone", .UserID = 1, .Type = "builtin", .Service = "gone", .Category = "cex"};
  ASSERT_FALSE(core::InsertConnection(db::MainDB(), gone));
  Config broken = Mine("BAD");
  broken.ConnectionID = gone.ID;
  ASSERT_FALSE(app_->UpsertProxyConfig(1, broken));
  ASSERT_TRUE(AppStateIs("BAD", market_proxy::kStateError));
  EXPECT_EQ(app_->WaitForReadyState(context::Background(), 1, "BAD").Text(), "proxy is in ERROR state");
  EXPECT_EQ(app_->WaitForReadyState(context::Background(), 1, "BTC").Text(), "proxy not found for market BTC");

  script_->fail_next = {"down"};
  Config slow = Mine("SLOW");
  slow.StartDate = global::Time::FromUnix(now_ - 86'400);
  logging::Capture logs;
  ASSERT_FALSE(app_->UpsertProxyConfig(1, slow));
  ASSERT_TRUE(WaitUntil([&] { return logs.Contains(logging::Level::kWarn, "Retrying in 1s..."); }));
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  const std::string text = app_->WaitForReadyState(ctx, 1, "SLOW").Text();
  EXPECT_EQ(text, "waiting for proxy ready: context canceled (current state: BACKFILLING)");
}

TEST_P(AppTest, OneUsersDisableStopsOnlyThatUsersProxiesAndConnection) {
  for (std::uint64_t user : {1u, 2u}) {
    ASSERT_FALSE(db::MainDB().Exec("INSERT INTO app_states (app_id, user_id, enabled) VALUES (?, ?, ?)",
                                   {std::string("market_proxy"), user, true})
                     .error());
    app_->ChangedToEnabled(user);
  }
  EXPECT_TRUE(app_->Enabled());
  auto conns = db::MainDB().Count<core::Connection>("service = ?", {std::string("market_proxy")});
  ASSERT_TRUE(conns.ok());
  EXPECT_EQ(*conns, 2);
  ASSERT_FALSE(app_->UpsertProxyConfig(1, Mine("ONE")));
  Config two = Mine("TWO");
  two.ConnectionID = VenueOf(2);
  ASSERT_FALSE(app_->UpsertProxyConfig(2, two));
  ASSERT_TRUE(AppStateIs("ONE", market_proxy::kStateReady));
  ASSERT_TRUE(AppStateIs("TWO", market_proxy::kStateReady));

  ASSERT_FALSE(db::MainDB().Exec("UPDATE app_states SET enabled = ? WHERE user_id = ?", {false, 2}).error());
  app_->ChangedToDisabled(2);
  EXPECT_FALSE(Eng().GetProxyState("TWO").second);
  EXPECT_EQ(Eng().GetProxyState("ONE").first, market_proxy::kStateReady);
  EXPECT_TRUE(app_->Enabled());  // user 1 still has it
  EXPECT_EQ(*db::MainDB().Count<core::Connection>("service = ? AND user_id = ?", {std::string("market_proxy"), 2}), 0);
  EXPECT_EQ(*db::MainDB().Count<core::Connection>("service = ? AND user_id = ?", {std::string("market_proxy"), 1}), 1);

  // Enabling again starts only that user's enabled configurations.
  app_->ChangedToEnabled(2);
  ASSERT_TRUE(AppStateIs("TWO", market_proxy::kStateReady));
  ASSERT_FALSE(db::MainDB().Exec("UPDATE app_states SET enabled = ?", {false}).error());
  app_->ChangedToDisabled(1);
  app_->ChangedToDisabled(2);
  EXPECT_FALSE(app_->Enabled());
  EXPECT_FALSE(Eng().IsRunning());
}

TEST_P(AppTest, CleanupRunsForEnabledConfigurationsWithRetentionOnly) {
  struct Row {
    std::string symbol;
    bool enabled, retention;
    std::int64_t want_left;
  };
  const std::vector<Row> rows = {{"KEEP_OFF", false, true, 2}, {"KEEP_NORET", true, false, 2}, {"CUT", true, true, 1}};
  for (const Row& r : rows) {
    Config c = Mine(r.symbol, r.enabled);
    c.RetentionEnabled = r.retention;
    c.MaxAgeDays = 5;
    ASSERT_FALSE(db::MainDB().Insert(c));  // stored only: no proxy runs
    app_->Store()->QueueCandle(C(r.symbol, now_ - 10 * 86'400, "1", "1", "1", "1", "1"));
    app_->Store()->QueueCandle(C(r.symbol, now_ - 86'400, "1", "1", "1", "1", "1"));
  }
  app_->Store()->Flush();
  logging::Capture logs;
  ASSERT_FALSE(app_->RunCleanup());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.symbol);
    EXPECT_EQ(app_->Store()->GetMarketMetadata(r.symbol)->Count, r.want_left);
  }
  EXPECT_TRUE(logs.Contains(logging::Level::kInfo, "Cleaned up 1 candles for CUT (max age: 5 days)"));
  EXPECT_TRUE(logs.Contains(logging::Level::kInfo, "Retention policy cleanup complete: 1 total candles deleted"));
  auto has = app_sched_->HasTask("market-proxy-cleanup");
  ASSERT_TRUE(has.ok());
  EXPECT_FALSE(*has);  // SetupRetention not yet run
  app_->SetupRetention();
  auto tasks = app_sched_->ListTasks();
  ASSERT_TRUE(tasks.ok());
  bool found = false;
  for (const auto& t : *tasks) {
    if (t.ID != "market-proxy-cleanup") continue;
    found = true;
    EXPECT_EQ(t.CronPattern, "0 2 * * *");
    EXPECT_EQ(t.Name, "Market Proxy Data Cleanup");
  }
  EXPECT_TRUE(found);
}

INSTANTIATE_TEST_SUITE_P(Engines, AppTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
}  // namespace mptest
