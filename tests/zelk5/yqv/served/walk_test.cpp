// The strategy app walked as a new user would, with curl, on the program
// terminal_testedition serves (its own fake exchange, nothing scripted by
// the test), on SQLite and PostgreSQL: a connection to the fake exchange,
// an account, a preset, a trigger saved enabled and recorded by the market
// proxy while the owner's npm ws socket sees the strategy's states and the
// trigger's push, the read routes, a manual buy whose group lands on the
// venue's book, cancel, move and close, an order the monitor never saw,
// another user's trigger, reset and remove. Then the manager across a restart,
// 1,000 toggles from eight clients and the program's shutdown, with their
// times printed.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "events/bus.hpp"
#include "events/events.hpp"
#include "support/run_process.hpp"
#include "support/served_edition.hpp"
#include "testedition/stock.hpp"
#include "zelk5/yqv/helpers/proxy.hpp"
#include "zelk5/yqv/manager/manager.hpp"

namespace {

namespace fs = std::filesystem;
namespace yqv = zelk5::yqv;
using nlohmann::json;

// Polls `done` every quarter second until it holds or `most` has passed.
bool Poll(const std::function<bool()>& done, std::chrono::seconds most = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + most;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return done();
}

class StrategyWalk : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
    change_program_ = [](server::Program p) { return testedition::WithStockServices(std::move(p)); };
    StartEdition("yqvwalk");
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = &SignUp("walker@example.com", "walker");
    other_ = &SignUp("stranger@example.com", "stranger");
    ASSERT_NO_FATAL_FAILURE(GrantApps(*owner_, "stranger@example.com", {"zelk5_yqv", "market_proxy"}));
    uid_ = UserID("walker@example.com");
  }

  // One request through curl with the client's session and CSRF token; the
  // reply's body parsed (a discarded value when it is not JSON).
  json Curl(testsupport::RawClient& who, const std::string& method, const std::string& path,
            const json& body = nullptr) {
    return CurlWith(who.CookieHeader(), Crumb(who), method, path, body);
  }
  // The session's CSRF token, as the web client fetches it.
  std::string Crumb(const testsupport::RawClient& who) const {
    json crumb = json::parse(
        testsupport::RunProcess({"/usr/bin/curl", "-s", "-H", "Cookie: " + who.CookieHeader(), Base() + "/crumb"}).out,
        nullptr, false);
    return crumb.is_object() && crumb["data"].is_object() && crumb["data"]["crumb"].is_string()
               ? crumb["data"]["crumb"].get<std::string>()
               : "";
  }
  json CurlWith(const std::string& cookies, const std::string& crumb, const std::string& method,
                const std::string& path, const json& body = nullptr) const {
    std::vector<std::string> args = {"/usr/bin/curl", "-s", "-X", method, "-H", "Cookie: " + cookies};
    if (!crumb.empty()) args.insert(args.end(), {"-H", "X-CSRF-Token: " + crumb});
    if (!body.is_null()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data", body.dump()});
    args.push_back(Base() + path);
    return json::parse(testsupport::RunProcess(args).out, nullptr, false);
  }
  json App(testsupport::RawClient& who, const std::string& method, const std::string& path,
           const json& body = nullptr) {
    return Curl(who, method, "/api/zelk5_yqv" + path, body);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

  // The user's fake-exchange connection and strategy account, made through
  // the routes; the account's ID.
  std::uint64_t OpenAccount(testsupport::RawClient& who) {
    EXPECT_EQ(Curl(who, "POST", "/api/apps/enable", {{"appId", "zelk5_yqv"}})["result"], true);
    const json conn = Curl(who, "POST", "/api/datasrc/connection/save",
                           {{"label", "fake"}, {"category", "cex"}, {"service", "fake_exchange"},
                            {"configuration", {{"apiKey", "k-walk"}, {"region", "eu"}}}});
    EXPECT_EQ(conn["result"], true) << conn;
    std::uint64_t conn_id = 0;
    const json listed = App(who, "GET", "/connections");
    for (const json& c : listed["data"]) {
      if (c["service"] == "fake_exchange" && c["id"].is_number_unsigned()) conn_id = c["id"].get<std::uint64_t>();
    }
    EXPECT_NE(conn_id, 0U) << listed;
    const json saved = App(who, "POST", "/accounts/save", {{"connectionId", conn_id}, {"accountCurrency", "USD"}});
    EXPECT_EQ(saved["result"], true) << saved;
    const json accounts = App(who, "GET", "/accounts/list");
    EXPECT_EQ(accounts["data"].size(), 1U) << accounts;
    return accounts["data"].empty() || !accounts["data"][0]["id"].is_number_unsigned()
               ? 0
               : accounts["data"][0]["id"].get<std::uint64_t>();
  }
  static json TriggerBody(std::uint64_t account, const char* symbol = "BTC-USD") {
    return {{"account", account},     {"rangeType", "custom"}, {"customRangeTop", 110}, {"customRangeBottom", 100},
            {"maxFlips", 2},          {"allowedDir", "both"},  {"tpMultiple", 2},        {"tpFromClose", "false"},
            {"riskAmount", 50},       {"hardStopMultiple", 1}, {"enabled", true},
            {"market", {{"symbol", symbol}, {"assetType", "spot"}}},
            {"timeframe", {{"value", 1}, {"unit", "m"}}}};
  }

  testsupport::RawClient* owner_ = nullptr;
  testsupport::RawClient* other_ = nullptr;
  std::uint64_t uid_ = 0;
};

TEST_P(StrategyWalk, ANewUserTradesATriggerOnTheFakeExchange) {
  const std::uint64_t account = OpenAccount(*owner_);
  ASSERT_NE(account, 0U);
  const std::uint64_t their_account = OpenAccount(*other_);
  ASSERT_NE(their_account, 0U);

  // The owner's browser socket on the npm ws client, joined before the
  // trigger is saved.
  const std::string modules = std::string(TERMINAL_SOURCE_DIR) + "/deps/node-ws/node_modules";
  if (!fs::exists("/usr/bin/node") || !fs::exists(modules + "/ws/package.json")) {
    GTEST_SKIP() << "node or the npm ws package is missing (scripts/install-deps.sh)";
  }
  ::setenv("NODE_PATH", modules.c_str(), 1);
  const fs::path events = fs::temp_directory_path() /
                          ("yqvwalk-" + std::to_string(::getpid()) + "-" + std::to_string(uid_) + ".jsonl");
  fs::remove(events);
  auto read_events = [&] {
    std::ifstream f(events);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  auto peer = std::async(std::launch::async, [&] {
    return testsupport::RunProcess({"/usr/bin/timeout", "150", "/usr/bin/node",
                                    std::string(TERMINAL_SOURCE_DIR) + "/tests/zelk5/yqv/served/walk_peer.js",
                                    "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/echo",
                                    owner_->CookieHeader(), events.string()});
  });
  ASSERT_TRUE(Poll([&] { return read_events().find("JOINED") != std::string::npos; })) << read_events();

  // A preset, then the trigger saved from it, enabled.
  const json preset = {{"name", "Walk"}, {"timeframe", {{"value", 1}, {"unit", "m"}}}, {"rangeType", "custom"},
                       {"customRangeTop", 110}, {"customRangeBottom", 100}, {"maxFlips", 2}};
  ASSERT_EQ(App(*owner_, "POST", "/trigger-presets/save", preset)["result"], true);
  EXPECT_NE(App(*owner_, "GET", "/trigger-presets/list").dump().find("\"Walk\""), std::string::npos);
  const json saved = App(*owner_, "POST", "/triggers/save", TriggerBody(account));
  ASSERT_EQ(saved["result"], true) << saved;
  const std::uint64_t id = saved["data"]["id"].get<std::uint64_t>();
  EXPECT_EQ(saved["data"]["enabled"], true);
  // The venue's full market record is stored with the trigger.
  EXPECT_EQ(saved["data"]["market"]["priceTick"], "0.5") << saved;
  EXPECT_EQ(saved["data"]["market"]["minQuantity"], "0.002") << saved;
  const json theirs = App(*other_, "POST", "/triggers/save", TriggerBody(their_account, "ETH-USD"));
  ASSERT_EQ(theirs["result"], true) << theirs;
  const std::uint64_t their_id = theirs["data"]["id"].get<std::uint64_t>();

  // The owner's market proxy records the trigger's market.
  plugin_common::trading::Market m;
  m.Symbol = "BTC-USD";
  m.AssetType = "spot";
  const std::string key = yqv::helpers::YqvProxySymbol(account, m);
  const json recordings = Curl(*owner_, "POST", "/api/market_proxy/config/list", {{"pagination", {{"page", 1}, {"limit", 50}}}});
  EXPECT_NE(recordings.dump().find("\"" + key + "\""), std::string::npos) << recordings;

  // The read routes: the running strategy's range, the recording's state,
  // candles with their highs and lows, the stored ranges and signals.
  json range;
  ASSERT_TRUE(Poll([&] {
    range = App(*owner_, "POST", "/triggers/active-range", {{"triggerID", id}});
    return range["data"].is_object() && range["data"]["rangeTop"] == "110";
  })) << range;
  EXPECT_EQ(range["data"]["rangeBottom"], "100") << range;

  // The owner's socket saw the strategy wait for the proxy, warm up and go
  // live, and the saved trigger pushed; nothing of the stranger's trigger.
  ASSERT_EQ(peer.wait_for(std::chrono::seconds(150)), std::future_status::ready) << read_events();
  const testsupport::ProcessResult peer_run = peer.get();
  EXPECT_EQ(peer_run.status, 0) << peer_run.out << read_events();
  std::vector<std::string> states;
  bool trigger_pushed = false;
  std::istringstream lines(read_events());
  for (std::string line; std::getline(lines, line);) {
    const json e = json::parse(line, nullptr, false);
    if (!e.is_object() || !e["data"].is_object()) continue;
    const json& d = e["data"];
    const std::uint64_t about = d.contains("triggerId") && d["triggerId"].is_number_unsigned()
                                    ? d["triggerId"].get<std::uint64_t>()
                                    : (d.contains("id") && d["id"].is_number_unsigned() ? d["id"].get<std::uint64_t>() : 0);
    EXPECT_NE(about, their_id) << "the stranger's trigger reached the owner: " << line;
    if (e["event"] == "yqv_strat_state_update" && about == id) states.push_back(d.value("executionState", ""));
    if (e["event"] == "zelk5_yqv.triggers-updated" && about == id) trigger_pushed = true;
  }
  EXPECT_EQ(states, (std::vector<std::string>{"waiting_for_proxy", "warming_up", "live"})) << read_events();
  EXPECT_TRUE(trigger_pushed) << read_events();
  fs::remove(events);
  json state;
  ASSERT_TRUE(Poll([&] {
    state = App(*owner_, "POST", "/proxy/state", {{"symbol", key}});
    return state["data"].is_object() && state["data"]["ready"] == true;
  })) << state;
  const std::int64_t newest = std::time(nullptr) / 60 * 60;
  json candles;
  ASSERT_TRUE(Poll([&] {
    candles = App(*owner_, "POST", "/ohlcv",
                  {{"symbol", "BTC-USD"}, {"accountId", account}, {"assetType", "spot"}, {"timeframe", "1m"},
                   {"startTime", (newest - 600) * 1000}, {"endTime", newest * 1000}, {"limit", 100}});
    return candles["data"].is_object() && !candles["data"]["ohlcv"].empty();
  })) << candles.dump().substr(0, 600);
  for (const json& c : candles["data"]["ohlcv"]) {
    EXPECT_EQ(c["high"], "106") << c;
    EXPECT_EQ(c["low"], "104") << c;
  }
  EXPECT_EQ(App(*owner_, "POST", "/triggers/ranges", {{"triggerID", id}, {"includeAll", true}})["result"], true);
  EXPECT_EQ(App(*owner_, "POST", "/triggers/signals", {{"triggerID", id}, {"includeAll", true}})["data"],
            (json{{"signals", json::array()}}));

  // An order ID the monitor never listed is refused.
  const json unknown = App(*owner_, "POST", "/triggers/cancel-order", {{"triggerID", id}, {"orderID", "nope-1"}});
  EXPECT_EQ(unknown["result"], false) << unknown;
  EXPECT_EQ(unknown["code"], 1009) << unknown;

  // A manual buy, once the monitor has reported the account flat (its
  // entry for the trigger is there): the entry fills, and the stop and the
  // target stand on the venue's book.
  json orders;
  ASSERT_TRUE(Poll([&] {
    orders = App(*owner_, "POST", "/triggers/orders", {{"triggerID", id}});
    return orders["data"].is_object() && orders["data"].contains("fetchedAt");
  })) << orders;
  const json bought = App(*owner_, "POST", "/triggers/manual-signal", {{"id", id}, {"direction", "buy"}});
  EXPECT_EQ(bought["data"], (json{{"id", id}, {"direction", "buy"}})) << bought;
  ASSERT_TRUE(Poll([&] {
    orders = App(*owner_, "POST", "/triggers/orders", {{"triggerID", id}});
    return orders["data"].is_object() && orders["data"]["orders"].size() == 2;
  })) << orders;
  std::string stop, target;
  for (const json& o : orders["data"]["orders"]) {
    if (o["type"] == "stop_market" && o["order_id"].is_string()) stop = o["order_id"].get<std::string>();
    if (o["type"] == "take_profit_market" && o["order_id"].is_string()) target = o["order_id"].get<std::string>();
  }
  ASSERT_FALSE(stop.empty()) << orders;
  ASSERT_FALSE(target.empty()) << orders;

  // The stranger reaches none of it.
  struct Foreign {
    const char* path;
    json body;
  };
  const std::vector<Foreign> foreign = {
      {"/triggers/manual-signal", {{"id", id}, {"direction", "sell"}}},
      {"/triggers/close-position", {{"id", id}}},
      {"/triggers/cancel-order", {{"triggerID", id}, {"orderID", stop}}},
      {"/triggers/move-order", {{"triggerID", id}, {"orderID", stop}, {"price", "90"}}},
      {"/triggers/active-range", {{"triggerID", id}}},
      {"/triggers/orders", {{"triggerID", id}}},
      {"/triggers/toggle", {{"id", id}, {"enabled", false}}},
      {"/triggers/reset-data", {{"id", id}}},
      {"/triggers/remove", {{"id", id}}},
  };
  for (const Foreign& f : foreign) EXPECT_EQ(App(*other_, "POST", f.path, f.body)["code"], 1018) << f.path;
  EXPECT_EQ(App(*owner_, "POST", "/triggers/active-range", {{"triggerID", their_id}})["code"], 1018);

  // Move the stop (a new order in its place), cancel the target.
  const json moved = App(*owner_, "POST", "/triggers/move-order", {{"triggerID", id}, {"orderID", stop}, {"price", "96"}});
  ASSERT_EQ(moved["result"], true) << moved;
  EXPECT_EQ(moved["data"]["replaced"], true) << moved;
  const std::string new_stop = moved["data"]["newOrderID"].is_string() ? moved["data"]["newOrderID"].get<std::string>() : "";
  EXPECT_FALSE(new_stop.empty()) << moved;
  EXPECT_EQ(App(*owner_, "POST", "/triggers/cancel-order", {{"triggerID", id}, {"orderID", target}})["data"],
            (json{{"triggerID", id}, {"orderID", target}}));
  ASSERT_TRUE(Poll([&] {
    orders = App(*owner_, "POST", "/triggers/orders", {{"triggerID", id}});
    return orders["data"].is_object() && orders["data"]["orders"].size() == 1 &&
           orders["data"]["orders"][0]["order_id"] == new_stop;
  })) << orders;

  // The filled entry is the trigger's position; closing it leaves the
  // venue flat, and the monitor's entry loses the position.
  // The trigger list carries the monitor's last report of the position.
  auto listed_trigger = [&] {
    const json list = App(*owner_, "GET", "/triggers/list");
    if (list["data"].is_array()) {
      for (const json& t : list["data"]) {
        if (t["id"] == id) return t;
      }
    }
    return json{};
  };
  json listed;
  ASSERT_TRUE(Poll([&] {
    listed = listed_trigger();
    return listed.is_object() && listed.contains("position") && listed["position"]["side"] == "long";
  })) << listed;
  const std::string reported_at = listed["positionFetchedAt"].dump();
  const json closed = App(*owner_, "POST", "/triggers/close-position", {{"id", id}});
  EXPECT_EQ(closed["data"], (json{{"id", id}})) << closed;
  EXPECT_TRUE(Poll([&] {
    listed = listed_trigger();
    return listed.is_object() && listed["positionFetchedAt"].dump() != reported_at && !listed.contains("position");
  })) << listed;

  // Reset (the strategy starts again), then remove: the trigger stops and
  // leaves the list.
  EXPECT_EQ(App(*owner_, "POST", "/triggers/reset-data", {{"id", id}})["result"], true);
  EXPECT_TRUE(Poll([&] { return yqv::manager::GetStratManager().IsRunning(id); }));
  EXPECT_EQ(App(*owner_, "POST", "/triggers/remove", {{"id", id}})["data"], (json{{"deleted", id}}));
  EXPECT_TRUE(App(*owner_, "GET", "/triggers/list")["data"].empty());
  EXPECT_FALSE(yqv::manager::GetStratManager().IsRunning(id));
  EXPECT_TRUE(yqv::manager::GetStratManager().IsRunning(their_id)) << "the stranger's trigger runs on";
}

// The manager in the served program: a restart starts every enabled
// trigger again, 1,000 toggles from eight clients leave the manager's list
// as the last toggles left the triggers (and nothing once all are off), and
// the program's shutdown stops every strategy within its 10 s.
TEST_P(StrategyWalk, RestartTogglesAndShutdown) {
  constexpr int kTriggers = 20;
  const std::uint64_t account = OpenAccount(*owner_);
  ASSERT_NE(account, 0U);
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < kTriggers; ++i) {
    const json saved = App(*owner_, "POST", "/triggers/save", TriggerBody(account, i % 2 == 0 ? "BTC-USD" : "ETH-USD"));
    ASSERT_EQ(saved["result"], true) << saved;
    ids.push_back(saved["data"]["id"].get<std::uint64_t>());
  }
  auto running = [&] {
    auto list = yqv::manager::GetStratManager().RunningTriggers();
    return std::set<std::uint64_t>(list.begin(), list.end());
  };
  const std::set<std::uint64_t> all(ids.begin(), ids.end());
  ASSERT_TRUE(Poll([&] { return running() == all; }));

  const auto restart_at = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(RestartEdition());
  ASSERT_TRUE(Poll([&] { return running() == all; })) << "every enabled trigger runs again";
  const auto restarted = std::chrono::steady_clock::now() - restart_at;

  // Eight curl clients of the owner's session toggle at random; every
  // toggle is answered (switching on a running trigger is refused and keeps
  // the flag), and each trigger ends as its stored flag says.
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  const std::string cookies = owner_->CookieHeader(), crumb = Crumb(*owner_);
  const auto toggles_at = std::chrono::steady_clock::now();
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 rng(static_cast<unsigned>(c) + 1);
      for (int i = 0; i < 125; ++i) {
        const std::uint64_t id = ids[rng() % ids.size()];
        const bool on = rng() % 2 == 0;
        const json r = CurlWith(cookies, crumb, "POST", "/api/zelk5_yqv/triggers/toggle", {{"id", id}, {"enabled", on}});
        if (r.is_object() && (r["result"] == true || r["data"] == "Failed to update trigger status")) ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  const auto toggled = std::chrono::steady_clock::now() - toggles_at;
  EXPECT_EQ(answered.load(), 1000);
  std::set<std::uint64_t> enabled;
  const json listed = App(*owner_, "GET", "/triggers/list");
  for (const json& t : listed["data"]) {
    if (t["enabled"] == true) enabled.insert(t["id"].get<std::uint64_t>());
  }
  EXPECT_TRUE(Poll([&] { return running() == enabled; }, std::chrono::seconds(10)));
  for (auto id : ids) {
    ASSERT_EQ(App(*owner_, "POST", "/triggers/toggle", {{"id", id}, {"enabled", false}})["result"], true);
  }
  EXPECT_TRUE(running().empty());
  for (auto id : ids) {
    ASSERT_EQ(App(*owner_, "POST", "/triggers/toggle", {{"id", id}, {"enabled", true}})["result"], true);
  }
  ASSERT_TRUE(Poll([&] { return running() == all; }));

  // What the manager holds once the program's Shutdown has been handed to
  // the app (this subscriber comes after the app's own).
  struct AtShutdown {
    std::atomic<bool> heard{false};
    std::atomic<std::size_t> running{0};
    std::atomic<bool> monitor{true};
  };
  auto at_shutdown = std::make_shared<AtShutdown>();
  events::Default().Subscribe<events::Shutdown>([at_shutdown](const events::Shutdown&) {
    at_shutdown->running = yqv::manager::GetStratManager().RunningTriggers().size();
    at_shutdown->monitor = yqv::manager::GetStratManager().MonitorRunning();
    at_shutdown->heard = true;
  });
  const auto stop_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(yqv::manager::GetStratManager().MonitorRunning());
  auto stopped = server_->Stop(std::chrono::seconds(10));
  const auto shutdown = std::chrono::steady_clock::now() - stop_at;
  ASSERT_TRUE(stopped.has_value()) << "the program did not stop within 10 s";
  EXPECT_FALSE(*stopped) << stopped->Text();
  ASSERT_TRUE(at_shutdown->heard.load()) << "the program stopped without its Shutdown event";
  EXPECT_EQ(at_shutdown->running.load(), 0U) << "strategies outlived the app's shutdown";
  EXPECT_FALSE(at_shutdown->monitor.load()) << "the monitor outlived the app's shutdown";
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("strategy walk: restart to %d running %lld ms; 1000 toggles from 8 clients %lld ms; shutdown %lld ms\n",
              kTriggers, static_cast<long long>(ms(restarted)), static_cast<long long>(ms(toggled)),
              static_cast<long long>(ms(shutdown)));
}

INSTANTIATE_TEST_SUITE_P(Engines, StrategyWalk, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "postgres" : "sqlite"; });

}  // namespace
