// A live strategy trading through the test edition's scripted venue, on
// SQLite and PostgreSQL: its entry group reaches the venue's createOrders,
// the trade row is written (read back with sqlite3 or psql) and closed once
// two position reports in a row find no position (positions read from the
// venue), the owner's npm ws socket gets yqv_trade_opened, the owner's
// webhook (a python3 http.server peer) gets the rendered template, and a
// configuration naming another user's channel sends nothing.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "conf/config.hpp"
#include "datasrc/core/connection.hpp"
#include "datasrc/helpers/exchange/exchange.hpp"
#include "datasrc/manager.hpp"
#include "db/store.hpp"
#include "httpclient/keys.hpp"
#include "support/run_process.hpp"
#include "support/served_edition.hpp"
#include "support/wait_until.hpp"
#include "testedition/fake_exchange.hpp"
#include "zelk5/yqv/global/global.hpp"
#include "zelk5/yqv/served/venue.hpp"
#include "zelk5/yqv/strat/db_persister.hpp"
#include "zelk5/yqv/strat/notifier.hpp"
#include "zelk5/yqv/strat/proxy_feed.hpp"
#include "zelk5/yqv/strat/strat.hpp"
#include "zelk5/yqv/trigger/trigger.hpp"

extern char** environ;

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace strat = zelk5::yqv::strat;

std::string Slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class StrategyTradesServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    ::setenv("NODE_PATH", (std::string(TERMINAL_SOURCE_DIR) + "/deps/node-ws/node_modules").c_str(), 1);
    change_program_ = zelk5::yqv::testing::OfferingVenue(venue_);
    StartEdition("yqvtrades");
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = &SignUp("trader@example.com", "trader");
    other_ = &SignUp("other@example.com", "other", "Secret-pass-2");
    uid_ = UserID("trader@example.com");
    ASSERT_NE(uid_, 0U);
    work_ = server_->Dir() / "client";
    fs::create_directories(work_);
  }

  void TearDown() override {
    if (strategy_) strategy_->Stop();
    strategy_.reset();
    if (hook_pid_ > 0) {
      ::kill(hook_pid_, SIGTERM);
      int status = 0;
      ::waitpid(hook_pid_, &status, 0);
    }
    ServedEditionTest::TearDown();
  }

  // Starts the webhook peer; its URL.
  std::string StartHook() {
    const fs::path port_file = work_ / "hook.port";
    const std::string script = std::string(TERMINAL_SOURCE_DIR) + "/tests/zelk5/yqv/served/webhook_peer.py";
    const std::string out = (work_ / "hook.jsonl").string();
    std::vector<std::string> args = {"/usr/bin/python3", script, port_file.string(), out};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The server's threads block some signals; the peer starts with none
    // blocked so that SIGTERM ends it.
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    EXPECT_EQ(::posix_spawn(&hook_pid_, argv[0], nullptr, &attr, argv.data(), environ), 0);
    ::posix_spawnattr_destroy(&attr);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return fs::exists(port_file); }, std::chrono::seconds(20)));
    return "http://127.0.0.1:" + Slurp(port_file);
  }

  std::uint64_t SaveWebhook(testsupport::RawClient& who, const std::string& url) {
    const json saved = json::parse(
        who.Send("POST", "/api/notification/service/save/webhook",
                 json({{"label", "Hook"}, {"config", {{"url", url}, {"method", "POST"}}}}).dump())
            .body,
        nullptr, false);
    EXPECT_EQ(saved["result"], true) << saved;
    return saved["data"].value("id", std::uint64_t{0});
  }

  std::vector<json> HookCalls() {
    std::vector<json> out;
    std::istringstream lines(Slurp(work_ / "hook.jsonl"));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line, nullptr, false));
    return out;
  }

  std::string ByCLI(const std::string& sql) {
    testsupport::ProcessResult out = server_->QueryByClient(sql);
    EXPECT_EQ(out.status, 0) << out.out;
    return out.out;
  }

  std::shared_ptr<testedition::FakeExchangeScript> venue_ = std::make_shared<testedition::FakeExchangeScript>();
  testsupport::RawClient* owner_ = nullptr;
  testsupport::RawClient* other_ = nullptr;
  std::shared_ptr<strat::YQVStrat> strategy_;
  std::uint64_t uid_ = 0;
  pid_t hook_pid_ = 0;
  fs::path work_;
};

TEST_P(StrategyTradesServed, TradeRowsEventsAndTheOwnersWebhook) {
  const std::string modules = std::string(TERMINAL_SOURCE_DIR) + "/deps/node-ws/node_modules";
  if (!fs::exists("/usr/bin/node") || !fs::exists(modules + "/ws/package.json")) {
    GTEST_SKIP() << "node or the npm ws package is missing (scripts/install-deps.sh)";
  }
  // The administrator lets the server reach the loopback webhook peer.
  ASSERT_FALSE(conf::Instance(conf::kCoreAppID).Set(0, httpclient::kOutboundAllowedHosts, {"127.0.0.1"}));
  const std::string hook = StartHook();
  const std::uint64_t mine = SaveWebhook(*owner_, hook + "/owner");
  const std::uint64_t theirs = SaveWebhook(*other_, hook + "/other");
  ASSERT_NE(mine, 0U);
  ASSERT_NE(theirs, 0U);

  datasrc::core::Connection venue{.Label = "venue", .UserID = uid_, .Type = "builtin", .Service = "venue",
                                  .Category = "cex"};
  ASSERT_FALSE(datasrc::core::InsertConnection(db::MainDB(), venue));
  zelk5::yqv::global::Account account{.UserID = uid_, .ConnectionID = venue.ID, .AccountCurrency = "USD"};
  ASSERT_FALSE(db::MainDB().Insert(account));
  zelk5::yqv::trigger::Trigger t;
  t.UserID = uid_;
  t.AccountID = account.ID;
  t.RangeType = "custom";
  t.CustomRangeTop = 110;
  t.CustomRangeBottom = 100;
  t.Market.Symbol = "BTC-USD";
  t.Market.Base = "BTC";
  t.Market.AssetType = "spot";
  t.Market.QuantityTick = "0.01";
  t.Market.PricePrecision = 1;
  t.Timeframe = {.Value = 1, .Unit = "h"};
  zelk5::yqv::trigger::ApplyInsertDefaults(t);
  t.TpMultiple = 2;
  ASSERT_FALSE(db::MainDB().Insert(t));

  // The owner's notification settings, as the app's settings will hold them.
  std::map<std::string, std::string> settings = {
      {strat::kKeyTradeNotification,
       json({{"id", mine},
             {"name", "Hook"},
             {"type", "webhook"},
             {"config",
              {{"title", "Trade {{.symbol}}"},
               {"message", R"({"id": {{.id}}, "symbol": "{{.symbol}}", "size": "{{.size}}", )"
                           R"("entry": "{{.avgEntryPrice}}", "direction": "{{.direction}}", "failed": {{.failed}}})"},
               {"rcpt", ""}}}})
           .dump()}};
  std::mutex settings_mu;
  auto notifier = strat::NewChannelNotifier(
      {.enabled = [](std::uint64_t, std::string_view key) { return key == strat::kKeyEnableTradeNotification; },
       .config = [&](std::uint64_t user, std::string_view key) {
         std::lock_guard lk(settings_mu);
         auto it = settings.find(std::string(key));
         return user == uid_ && it != settings.end() ? it->second : std::string("{}");
       }});

  const fs::path events = work_ / "events.jsonl";
  auto peer = std::async(std::launch::async, [&] {
    return testsupport::RunProcess({"/usr/bin/timeout", "150", "/usr/bin/node",
                                    std::string(TERMINAL_SOURCE_DIR) + "/tests/zelk5/yqv/served/owner_peer.js",
                                    "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/echo",
                                    owner_->CookieHeader(), "yqv_trade_opened", "1", events.string()});
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Slurp(events).find("JOINED") != std::string::npos; }, std::chrono::seconds(30)))
      << Slurp(events);

  strategy_ = strat::YQVStrat::New(context::Background(), account, t,
                                   {.persister = strat::NewDBPersister(db::MainDB(), t),
                                    .client = strat::NewExchangeOrderClient(uid_, venue.ID),
                                    .events = strat::NewUserMessageSink(),
                                    .notifier = notifier});
  ASSERT_NE(strategy_, nullptr);
  // The account monitor's part: the venue's positions of the trigger's
  // market, read through the connection.
  datasrc::helpers::exchange::ExchangeDataSrc src({.UserID = uid_, .ConnectionID = venue.ID});
  auto report = [&] {
    auto got = src.GetPositions({"default"});
    ASSERT_TRUE(got.ok()) << got.error().Text();
    std::optional<plugin_common::exchange::account::Position> held;
    for (const auto& [scope, s] : got->Scopes) {
      for (const auto& p : s.Positions) {
        if (p.Symbol == t.Market.Symbol) held = p;
      }
    }
    strategy_->UpdatePosition(held);
  };
  report();  // flat

  const std::int64_t at = global::Time::Now().Unix() / 3600 * 3600;
  strategy_->OnOHLCV({.OpenTime = at, .Open = "109", .High = "113", .Low = "108", .Close = "112", .Volume = "1",
                      .IsClosed = true},
                     true);
  {
    std::lock_guard lk(venue_->mu);
    ASSERT_EQ(venue_->created.size(), 1U);
    const json& group = venue_->created[0];
    ASSERT_EQ(group.size(), 3U);
    const std::string id = "yqv_" + std::to_string(t.ID) + "_" + std::to_string(at * 1000);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(group[i].value("groupId", ""), id) << group.dump();
      EXPECT_EQ(group[i].value("quantity", ""), "4.54");
      EXPECT_EQ(group[i].value("reduceOnly", false), i > 0);
    }
    EXPECT_EQ(group[1].value("stopPrice", ""), "90");
    EXPECT_EQ(group[2].value("takeProfitPrice", ""), "130");
  }
  const std::string trigger_id = std::to_string(t.ID);
  EXPECT_EQ(ByCLI("SELECT status || '|' || size || '|' || avg_entry_price || '|' || direction FROM zelk5_yqv_trade "
                  "WHERE trigger_id = " + trigger_id),
            "open|508.48|112|BUY");

  // The owner's webhook got the rendered template, the owner's socket the event.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return HookCalls().size() == 1; }, std::chrono::seconds(20)));
  json call = HookCalls()[0];
  EXPECT_EQ(call["path"], "/owner");
  json notice = json::parse(call["body"].get<std::string>(), nullptr, false);
  EXPECT_EQ(notice["symbol"], "BTC-USD") << call;
  EXPECT_EQ(notice["size"], "4.545454545454545") << call;
  EXPECT_EQ(notice["entry"], "112.0") << call;
  EXPECT_EQ(notice["direction"], "buy") << call;
  EXPECT_EQ(notice["failed"], false) << call;
  auto row_id = db::MainDB().Query("SELECT id FROM zelk5_yqv_trade WHERE trigger_id = ?", {t.ID});
  ASSERT_TRUE(row_id.ok() && row_id->size() == 1);
  EXPECT_EQ(notice["id"], row_id->rows[0][0].Int()) << call;
  ASSERT_EQ(peer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << Slurp(events);
  EXPECT_EQ(peer.get().status, 0);
  bool opened = false;
  std::istringstream lines(Slurp(events));
  for (std::string line; std::getline(lines, line);) {
    json e = json::parse(line, nullptr, false);
    if (!e.is_object() || e["event"] != "yqv_trade_opened") continue;
    opened = true;
    EXPECT_EQ(e["data"]["tradeId"], row_id->rows[0][0].Int());
    EXPECT_EQ(e["data"]["triggerId"], t.ID);
    EXPECT_EQ(e["data"]["entryPrice"], "112.0");
  }
  EXPECT_TRUE(opened) << Slurp(events);

  // The venue reports the long; then two reports without it close the row.
  {
    std::lock_guard lk(venue_->mu);
    venue_->positions["default"] = json::array(
        {{{"symbol", "BTC-USD"}, {"side", "long"}, {"quantity", "4.54"}, {"entryPrice", "112"}}});
  }
  report();
  {
    std::lock_guard lk(venue_->mu);
    venue_->positions["default"] = json::array();
  }
  report();
  EXPECT_EQ(ByCLI("SELECT status FROM zelk5_yqv_trade WHERE trigger_id = " + trigger_id), "open");
  report();
  EXPECT_EQ(ByCLI("SELECT status FROM zelk5_yqv_trade WHERE trigger_id = " + trigger_id), "closed");

  // A configuration naming the other user's channel sends nothing, though
  // the next trade is made and stored.
  {
    std::lock_guard lk(settings_mu);
    json cfg = json::parse(settings[strat::kKeyTradeNotification]);
    cfg["id"] = theirs;
    settings[strat::kKeyTradeNotification] = cfg.dump();
  }
  strategy_->OnOHLCV({.OpenTime = at + 3600, .Open = "101", .High = "102", .Low = "98", .Close = "99",
                      .Volume = "1", .IsClosed = true},
                     true);
  EXPECT_EQ(ByCLI("SELECT direction || '|' || status FROM zelk5_yqv_trade WHERE trigger_id = " + trigger_id +
                  " ORDER BY id"),
            "BUY|closed\nSELL|open");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto calls = HookCalls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0]["path"], "/owner");
}

INSTANTIATE_TEST_SUITE_P(Engines, StrategyTradesServed,
                         ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "postgres" : "sqlite"; });

}  // namespace
