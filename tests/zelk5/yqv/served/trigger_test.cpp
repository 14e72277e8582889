// Trigger and preset management in the running test edition, on SQLite and
// PostgreSQL, through the app's routes with the fake exchange as the
// account's venue and the owner's market proxy recording it: a save
// enriches the market, records it in the proxy (dropping the legacy
// recording), starts the strategy and pushes the trigger; changes purge
// history only when what it was computed from changed; toggling, resets and
// removal (a soft delete, with the proxy clean-up) act for the caller alone;
// presets keep their names unique ignoring case.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "accessctl/access.hpp"
#include "appcore/market_proxy.hpp"
#include "appcore/registry.hpp"
#include "apps/telegram_bot/core/core.hpp"
#include "conf/config.hpp"
#include "datasrc/core/connection.hpp"
#include "datasrc/manager.hpp"
#include "db/store.hpp"
#include "support/fake_bot_api.hpp"
#include "support/run_process.hpp"
#include "support/served_edition.hpp"
#include "support/wait_until.hpp"
#include "testedition/fake_exchange.hpp"
#include "zelk5/yqv/app/app.hpp"
#include "zelk5/yqv/app/botcmds.hpp"
#include "zelk5/yqv/app/settings.hpp"
#include "zelk5/yqv/app/triggers.hpp"
#include "zelk5/yqv/global/global.hpp"
#include "zelk5/yqv/helpers/proxy.hpp"
#include "zelk5/yqv/manager/manager.hpp"
#include "zelk5/yqv/served/venue.hpp"
#include "zelk5/yqv/strat/db_persister.hpp"
#include "zelk5/yqv/strat/strat.hpp"
#include "zelk5/yqv/trigger/trigger.hpp"

namespace {

namespace fs = std::filesystem;
namespace yqv = zelk5::yqv;
using yqv::trigger::Trigger;

// ---- the plain pieces ----

TEST(TriggerPurge, OnlyWhatTheHistoryWasComputedFromPurgesIt) {
  Trigger base;
  base.RangeType = "multi_weekday";
  base.SelectedDays = {"monday", "friday", "monday"};
  base.StartTime = "08:00";
  base.EndTime = "10:00";
  base.MaxFlips = 2;
  base.AllowedDir = "both";
  base.Timeframe = {.Value = 15, .Unit = "m"};
  base.Market.Symbol = "BTC-USD";
  base.RiskAmount = 100;
  base.TpMultiple = 2;
  struct Case {
    const char* what;
    std::function<void(Trigger&)> change;
    bool purge;
  };
  const std::vector<Case> cases = {
      {"risk amount", [](Trigger& t) { t.RiskAmount = 250; }, false},
      {"TP multiple", [](Trigger& t) { t.TpMultiple = 3; }, false},
      {"hard stop, TP from close, reset on live, scale-out",
       [](Trigger& t) {
         t.HardStopMultiple = 4;
         t.TpFromClose = t.ResetStateOnLive = t.ScaleOutEnabled = true;
         t.ScaleOutLevels = {{.Progress = 0.5, .Amount = 0.5, .OrderType = "limit"}};
       },
       false},
      {"selected days reordered", [](Trigger& t) { t.SelectedDays = {"monday", "monday", "friday"}; }, false},
      {"selected days' counts", [](Trigger& t) { t.SelectedDays = {"monday", "friday", "friday"}; }, true},
      {"asset type on the new side only", [](Trigger& t) { t.Market.AssetType = "spot"; }, false},
      {"max flips", [](Trigger& t) { t.MaxFlips = 3; }, true},
      {"allowed direction", [](Trigger& t) { t.AllowedDir = "long only"; }, true},
      {"required breakout delta", [](Trigger& t) { t.ReqBreakoutDelta = 0.5; }, true},
      {"max breakout delta", [](Trigger& t) { t.MaxBreakoutDelta = 7; }, true},
      {"timeframe unit", [](Trigger& t) { t.Timeframe.Unit = "h"; }, true},
      {"timeframe value", [](Trigger& t) { t.Timeframe.Value = 5; }, true},
      {"market symbol", [](Trigger& t) { t.Market.Symbol = "ETH-USD"; }, true},
      {"start time", [](Trigger& t) { t.StartTime = "08:30"; }, true},
      {"range type", [](Trigger& t) { t.RangeType = "weekday"; }, true},
      {"custom bottom", [](Trigger& t) { t.CustomRangeBottom = 1; }, true},
      {"day of month", [](Trigger& t) { t.DayOfMonth = 3; }, true},
  };
  for (const Case& c : cases) {
    Trigger next = base;
    c.change(next);
    EXPECT_EQ(yqv::app::PurgeDue(base, next), c.purge) << c.what;
  }
  // Asset types on both sides that differ do count; one on the stored side
  // only does not.
  Trigger spot = base, perp = base;
  spot.Market.AssetType = "spot";
  perp.Market.AssetType = "perp";
  EXPECT_TRUE(yqv::app::PurgeDue(spot, perp));
  EXPECT_FALSE(yqv::app::PurgeDue(spot, base));
}

TEST(TriggerPresets, ScheduleTextsAndStoredShapes) {
  using yqv::app::TriggerPresetPayload;
  struct Case {
    TriggerPresetPayload p;
    const char* want;
  };
  const std::vector<Case> cases = {
      {{.RangeType = "weekday", .StartDay = "monday", .StartTime = "08:00", .EndDay = "monday", .EndTime = "10:00"},
       "weekday monday 08:00-10:00"},
      {{.RangeType = "weekday", .StartDay = "monday", .StartTime = "08:00", .EndDay = "tuesday", .EndTime = "10:00"},
       "weekday monday 08:00 - tuesday 10:00"},
      {{.RangeType = "weekday", .StartDay = "friday", .StartTime = "20:00", .EndTime = "23:00"},
       "weekday friday 20:00-23:00"},
      {{.RangeType = "monthly", .StartTime = "01:00", .EndTime = "08:00", .DayOfMonth = 1},
       "monthly day=1 01:00-08:00"},
      {{.RangeType = "multi_weekday", .StartTime = "06:00", .EndTime = "07:00", .SelectedDays = {"monday", "friday"}},
       "multi_weekday [monday,friday] 06:00-07:00"},
      {{.RangeType = "custom", .CustomRangeTop = 110.5, .CustomRangeBottom = 100}, "custom top=110.5 bottom=100"},
  };
  for (const Case& c : cases) EXPECT_EQ(yqv::app::FormatPresetTimeRange(c.p), c.want);

  // The stored object has exactly the twelve keys and reads back.
  TriggerPresetPayload p{.Timeframe = {.Value = 5, .Unit = "m"}, .RangeType = "multi_weekday", .StartTime = "06:00",
                         .EndTime = "07:00", .SelectedDays = {"monday"}, .MaxFlips = 2, .ResetStateOnLive = true};
  const json::Value stored = yqv::app::EncodeTriggerPresetPayload(p);
  std::set<std::string> keys;
  for (const auto& [k, v] : stored.items()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"timeframe", "rangeType", "startDay", "startTime", "endDay", "endTime",
                                         "dayOfMonth", "customRangeTop", "customRangeBottom", "selectedDays",
                                         "maxFlips", "resetStateOnLive"}));
  auto back = yqv::app::DecodeTriggerPresetPayload(stored);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->SelectedDays, p.SelectedDays);
  EXPECT_EQ(back->MaxFlips, 2);
  EXPECT_TRUE(back->ResetStateOnLive);
  EXPECT_EQ(back->Timeframe.Value, 5U);
  for (const json::Value& bad : {json::Value("weekly"), json::Value::array({1, 2}),
                                 json::Value{{"maxFlips", "two"}}, json::Value{{"selectedDays", "monday"}}}) {
    auto r = yqv::app::DecodeTriggerPresetPayload(bad);
    ASSERT_FALSE(r.ok()) << bad.dump();
    EXPECT_EQ(r.error().Text().rfind("failed to unmarshal trigger preset payload: ", 0), 0U) << r.error().Text();
  }
  EXPECT_EQ(yqv::app::NormalizePresetName(" \t Asia  "), "Asia");
}

// ---- the routes in the running server ----

class TriggerRoutesServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    ::setenv("NODE_PATH", (std::string(TERMINAL_SOURCE_DIR) + "/deps/node-ws/node_modules").c_str(), 1);
    // Flat candles at 104-106: the custom range 110 / 100 never breaks.
    yqv::testing::ScriptFlatVenue(*venue_);
    change_program_ = yqv::testing::OfferingVenue(venue_);
    StartEdition("yqvtriggers");
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = &SignUp("trader@example.com", "trader");
    other_ = &SignUp("intruder@example.com", "intruder");
    uid_ = UserID("trader@example.com");
    oid_ = UserID("intruder@example.com");
    ASSERT_NE(uid_, 0U);
    ASSERT_NE(oid_, 0U);
    auto role = db::MainDB().Query("SELECT role_id FROM users WHERE id = ?", {oid_});
    ASSERT_TRUE(role.ok() && role->size() == 1);
    ASSERT_FALSE(accessctl::SetRoleApps(static_cast<std::uint64_t>(role->rows[0][0].Int()), {"zelk5_yqv"}));
    // Enabling the app switches the market proxy on (and so makes its
    // connection) for each user.
    ASSERT_FALSE(apps::Get()->Enable("zelk5_yqv", uid_));
    ASSERT_FALSE(apps::Get()->Enable("zelk5_yqv", oid_));
    venue_conn_ = Connection(uid_);
    others_conn_ = Connection(oid_);
    yqv::global::Account mine{.UserID = uid_, .ConnectionID = venue_conn_, .AccountCurrency = "USD"};
    yqv::global::Account theirs{.UserID = oid_, .ConnectionID = others_conn_, .AccountCurrency = "USD"};
    ASSERT_FALSE(db::MainDB().Insert(mine));
    ASSERT_FALSE(db::MainDB().Insert(theirs));
    account_ = mine.ID;
    others_account_ = theirs.ID;
    // The other user's trigger, which no route of the owner may touch.
    Trigger t;
    t.UserID = oid_;
    t.AccountID = theirs.ID;
    t.RangeType = "custom";
    t.CustomRangeTop = 110;
    t.CustomRangeBottom = 100;
    t.Market.Symbol = "BTC-USD";
    t.Timeframe = {.Value = 1, .Unit = "h"};
    yqv::trigger::ApplyInsertDefaults(t);
    t.Enabled = false;
    ASSERT_FALSE(db::MainDB().Insert(t));
    others_trigger_ = t.ID;
  }

  std::uint64_t Connection(std::uint64_t user) {
    datasrc::core::Connection c{.Label = "venue of " + std::to_string(user), .UserID = user, .Type = "builtin",
                                .Service = "venue", .Category = "cex"};
    EXPECT_FALSE(datasrc::core::InsertConnection(db::MainDB(), c));
    return c.ID;
  }
  static json::Value Call(testsupport::RawClient& c, const char* method, const std::string& path,
                          const json::Value& body = nullptr) {
    auto res = c.Send(method, "/api/zelk5_yqv" + path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(res.status, 200) << path << " " << res.body;
    return res.status == 200 ? json::Value::parse(res.body) : json::Value();
  }
  // A request a route refuses with that code and sentence.
  struct Refusal {
    const char* what;
    testsupport::RawClient* client;
    json::Value body;
    int code;
    const char* sentence;
  };
  static void ExpectRefused(const char* route, const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
      const json::Value r = Call(*c.client, "POST", route, c.body);
      EXPECT_EQ(r["result"], false) << c.what << " " << r.dump();
      EXPECT_EQ(r["code"], c.code) << c.what << " " << r.dump();
      EXPECT_EQ(r["data"], c.sentence) << c.what;
    }
  }
  json::Value TriggerBody(std::uint64_t id = 0) const {
    json::Value b = {{"account", account_},     {"rangeType", "custom"},   {"customRangeTop", 110},
                     {"customRangeBottom", 100}, {"maxFlips", 2},          {"allowedDir", "both"},
                     {"tpMultiple", 2},          {"tpFromClose", "false"}, {"riskAmount", 50},
                     {"hardStopMultiple", 1},    {"resetStateOnLive", "true"}, {"maxBreakoutDelta", 3},
                     {"market", {{"symbol", "BTC-USD"}, {"assetType", "spot"}}},
                     {"timeframe", {{"value", 1}, {"unit", "h"}}}};
    if (id != 0) b["id"] = id;
    return b;
  }
  apps::MarketProxyApp& Proxy() {
    auto* p = dynamic_cast<apps::MarketProxyApp*>(apps::Get()->Find("market_proxy").get());
    EXPECT_NE(p, nullptr);
    return *p;
  }
  bool Recorded(std::uint64_t user, const std::string& symbol) { return Proxy().ProxyConfigProgress(user, symbol).second; }
  std::int64_t Rows(const char* table, std::uint64_t trigger) {
    auto r = db::MainDB().Query(std::string("SELECT COUNT(*) FROM ") + table + " WHERE trigger_id = ?", {trigger});
    return r.ok() ? r->rows[0][0].Int() : -1;
  }
  // One range with a signal and a trade of the stored trigger.
  void SeedHistory(std::uint64_t trigger_id) {
    auto t = db::MainDB().First<Trigger>("id = ?", {trigger_id});
    ASSERT_TRUE(t.ok());
    auto p = yqv::strat::NewDBPersister(db::MainDB(), *t);
    auto r = std::make_shared<yqv::strat::rangeprovider::Range>();
    r->StartTime = global::Time::FromUnix(1700000000);
    r->EndTime = global::Time::FromUnix(1700003600);
    r->Top = num::FromString("110");
    r->Bottom = num::FromString("100");
    r->Status = yqv::strat::rangeprovider::kActive;
    auto range = p->UpsertRange(r);
    ASSERT_TRUE(range.ok());
    yqv::strat::Signal s{.Direction = "buy", .Timestamp = r->EndTime, .Price = num::FromString("111")};
    auto signal = p->InsertSignal(*range, s, s.Timestamp);
    ASSERT_TRUE(signal.ok());
    ASSERT_TRUE(p->InsertTrade(*range, *signal, s, "1", s.Timestamp).ok());
  }
  void SaveLegacyRecording(const std::string& symbol) {
    market_proxy::Config cfg;
    cfg.Symbol = yqv::helpers::LegacyYqvProxySymbol(symbol);
    cfg.ConnectionID = venue_conn_;
    cfg.Market.Instrument.Symbol = symbol;
    cfg.StartDate = global::Time::Now().Add(std::chrono::hours(-3));
    cfg.Enabled = true;
    ASSERT_FALSE(Proxy().UpsertProxyConfig(uid_, cfg));
    ASSERT_TRUE(Recorded(uid_, cfg.Symbol));
  }

  std::shared_ptr<testedition::FakeExchangeScript> venue_ = std::make_shared<testedition::FakeExchangeScript>();
  testsupport::RawClient* owner_ = nullptr;
  testsupport::RawClient* other_ = nullptr;
  std::uint64_t uid_ = 0, oid_ = 0, venue_conn_ = 0, others_conn_ = 0, account_ = 0, others_account_ = 0;
  std::uint64_t others_trigger_ = 0;
};

TEST_P(TriggerRoutesServed, ASaveEnrichesRecordsStartsAndPushesTheTrigger) {
  const std::string modules = std::string(TERMINAL_SOURCE_DIR) + "/deps/node-ws/node_modules";
  if (!fs::exists("/usr/bin/node") || !fs::exists(modules + "/ws/package.json")) {
    GTEST_SKIP() << "node or the npm ws package is missing (scripts/install-deps.sh)";
  }
  SaveLegacyRecording("BTC-USD");
  const fs::path out = server_->Dir() / "trigger-pushes.jsonl";
  auto read = [&] {
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  auto peer = std::async(std::launch::async, [&] {
    return testsupport::RunProcess({"/usr/bin/timeout", "90", "/usr/bin/node",
                                    std::string(TERMINAL_SOURCE_DIR) + "/tests/zelk5/yqv/served/app_peer.js",
                                    "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/echo",
                                    owner_->CookieHeader(), yqv::app::kEventTriggersUpdated, out.string()});
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return read().find("JOINED") != std::string::npos; }))
      << read();

  json::Value body = TriggerBody();
  const json::Value saved = Call(*owner_, "POST", "/triggers/save", body);
  ASSERT_EQ(saved["result"], true) << saved.dump();
  const json::Value& t = saved["data"];
  const std::uint64_t id = t["id"].get<std::uint64_t>();
  EXPECT_GT(id, 0U);
  EXPECT_EQ(t["userId"], uid_);
  EXPECT_EQ(t["enabled"], true);
  EXPECT_EQ(t["resetStateOnLive"], true) << "exactly \"true\" is true";
  EXPECT_EQ(t["tpFromClose"], false);
  EXPECT_EQ(t["market"]["priceTick"], "0.5") << "the venue's full record of the market";
  EXPECT_EQ(t["market"]["minQuantity"], "0.002");

  // The proxy records the trigger's own key; the legacy recording went.
  plugin_common::trading::Market m;
  m.Symbol = "BTC-USD";
  m.AssetType = "spot";
  const std::string key = yqv::helpers::YqvProxySymbol(account_, m);
  EXPECT_TRUE(Recorded(uid_, key));
  EXPECT_FALSE(Recorded(uid_, "ORDERLY_BTC-USD"));
  auto listed = owner_->Send("POST", "/api/market_proxy/config/list", R"({"pagination":{"page":1,"limit":50}})");
  EXPECT_NE(listed.body.find(key), std::string::npos) << listed.status << " " << listed.body.substr(0, 400);

  // The strategy was started, and the owner's socket got the trigger.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return yqv::manager::GetStratManager().IsRunning(id); }));
  const testsupport::ProcessResult done = peer.get();
  EXPECT_EQ(done.status, 0) << done.out << read();
  const std::string pushes = read();
  const auto line = pushes.find("{\"event\":\"zelk5_yqv.triggers-updated\"");
  ASSERT_NE(line, std::string::npos) << pushes;
  const json::Value pushed = json::Value::parse(pushes.substr(line, pushes.find('\n', line) - line));
  EXPECT_EQ(pushed["data"]["id"], id);
  EXPECT_EQ(pushed["data"]["market"]["priceTick"], "0.5");

  // Listed with the running state; toggling on a running trigger fails
  // and keeps the flag.
  const json::Value list = Call(*owner_, "GET", "/triggers/list");
  ASSERT_EQ(list["data"].size(), 1U) << list.dump();
  EXPECT_NE(list["data"][0]["executionState"], "na");
  EXPECT_FALSE(list["data"][0].contains("orders")) << "no cache entry yet";
  const json::Value again = Call(*owner_, "POST", "/triggers/toggle", {{"id", id}, {"enabled", true}});
  EXPECT_EQ(again["code"], 1000);
  EXPECT_EQ(again["data"], "Failed to update trigger status");

  // Off: stopped, "na" in the list; on again: started.
  const json::Value off = Call(*owner_, "POST", "/triggers/toggle", {{"id", id}, {"enabled", false}});
  EXPECT_EQ(off["data"], (json::Value{{"id", id}, {"enabled", false}, {"status", "disabled"}}));
  EXPECT_FALSE(yqv::manager::GetStratManager().IsRunning(id));
  EXPECT_EQ(Call(*owner_, "GET", "/triggers/list")["data"][0]["executionState"], "na");
  EXPECT_EQ(Call(*owner_, "POST", "/triggers/reset-flips", {{"id", id}})["data"],
            "No running strategy found for trigger");

  // Saving the disabled trigger enables and starts it.
  const json::Value resaved = Call(*owner_, "POST", "/triggers/save", TriggerBody(id));
  ASSERT_EQ(resaved["result"], true) << resaved.dump();
  EXPECT_EQ(resaved["data"]["enabled"], true);
  EXPECT_TRUE(yqv::manager::GetStratManager().IsRunning(id));
  EXPECT_EQ(Call(*owner_, "POST", "/triggers/reset-flips", {{"id", id}})["data"], (json::Value{{"id", id}}));
}

TEST_P(TriggerRoutesServed, ChangesPurgeOnlyWhenTheHistoryNoLongerFits) {
  const json::Value saved = Call(*owner_, "POST", "/triggers/save", TriggerBody());
  ASSERT_EQ(saved["result"], true) << saved.dump();
  const std::uint64_t id = saved["data"]["id"].get<std::uint64_t>();
  SeedHistory(id);
  ASSERT_EQ(Rows(yqv::global::Range::TableName(), id), 1);

  json::Value risk = TriggerBody(id);
  risk["riskAmount"] = 75;
  risk["tpMultiple"] = 3;
  ASSERT_EQ(Call(*owner_, "POST", "/triggers/save", risk)["result"], true);
  EXPECT_EQ(Rows(yqv::global::Range::TableName(), id), 1) << "risk and TP multiple keep the history";
  EXPECT_EQ(Rows(yqv::global::Signal::TableName(), id), 1);

  json::Value flips = risk;
  flips["maxFlips"] = 4;
  ASSERT_EQ(Call(*owner_, "POST", "/triggers/save", flips)["result"], true);
  EXPECT_EQ(Rows(yqv::global::Range::TableName(), id), 0);
  EXPECT_EQ(Rows(yqv::global::Signal::TableName(), id), 0);
  EXPECT_EQ(Rows(yqv::global::Trade::TableName(), id), 1) << "a save never purges trades";

  // Reset: signals, trades and ranges all go, and the enabled trigger is
  // restarted.
  SeedHistory(id);
  EXPECT_EQ(Call(*owner_, "POST", "/triggers/reset-data", {{"id", id}})["data"],
            (json::Value{{"id", id}, {"restarted", true}}));
  for (const char* table : {yqv::global::Range::TableName(), yqv::global::Signal::TableName(),
                            yqv::global::Trade::TableName()}) {
    EXPECT_EQ(Rows(table, id), 0) << table;
  }
  EXPECT_TRUE(yqv::manager::GetStratManager().IsRunning(id));

  // A user's own timeframe row of the same length is taken whole; without
  // one the length names no row.
  json::Value seven = flips;
  seven["timeframe"] = {{"id", 1}, {"userId", oid_}, {"value", 7}, {"unit", "m"}};
  const json::Value bare = Call(*owner_, "POST", "/triggers/save", seven);
  EXPECT_EQ(bare["data"]["timeframe"]["id"], 0) << bare.dump();
  EXPECT_EQ(bare["data"]["timeframe"]["userId"], uid_) << bare.dump();
  timeframes::Timeframe own{.UserID = uid_, .Value = 7, .Unit = "m"};
  ASSERT_FALSE(db::MainDB().Insert(own));
  const json::Value with_tf = Call(*owner_, "POST", "/triggers/save", seven);
  EXPECT_EQ(with_tf["data"]["timeframe"]["id"], own.ID) << with_tf.dump();
}

TEST_P(TriggerRoutesServed, EveryTriggerIDAndAccountIsTheCallersOwn) {
  const json::Value saved = Call(*owner_, "POST", "/triggers/save", TriggerBody());
  ASSERT_EQ(saved["result"], true) << saved.dump();
  const std::uint64_t mine = saved["data"]["id"].get<std::uint64_t>();
  auto count = [] {
    auto n = db::MainDB().Count<Trigger>();
    return n.ok() ? *n : -1;
  };
  const std::int64_t before = count();

  struct Case {
    const char* what;
    const char* path;
    json::Value body;
    int code;
    const char* sentence;
  };
  json::Value foreign_account = TriggerBody();
  foreign_account["account"] = others_account_;
  const std::vector<Case> cases = {
      {"save over another user's trigger", "/triggers/save", TriggerBody(others_trigger_), 1018, "Trigger not found"},
      {"save naming another user's account", "/triggers/save", foreign_account, 1000, "Failed to save trigger"},
      {"remove", "/triggers/remove", {{"id", others_trigger_}}, 1018, "Trigger not found"},
      {"toggle", "/triggers/toggle", {{"id", others_trigger_}, {"enabled", true}}, 1018, "Trigger not found"},
      {"reset data", "/triggers/reset-data", {{"id", others_trigger_}}, 1018, "Trigger not found"},
      {"reset flips", "/triggers/reset-flips", {{"id", others_trigger_}}, 1018, "Trigger not found"},
      {"remove without ID", "/triggers/remove", {{"id", 0}}, 1009, "Invalid trigger ID"},
      {"toggle without ID", "/triggers/toggle", {{"enabled", true}}, 1009, "Invalid trigger ID"},
      {"reset without ID", "/triggers/reset-data", json::Value::object(), 1009, "Invalid trigger ID"},
  };
  for (const Case& c : cases) {
    const json::Value r = Call(*owner_, "POST", c.path, c.body);
    EXPECT_EQ(r["result"], false) << c.what;
    EXPECT_EQ(r["code"], c.code) << c.what << " " << r.dump();
    EXPECT_EQ(r["data"], c.sentence) << c.what;
  }
  // The other user reaches none of the owner's triggers either.
  for (const char* path : {"/triggers/remove", "/triggers/reset-data", "/triggers/reset-flips"}) {
    EXPECT_EQ(Call(*other_, "POST", path, {{"id", mine}})["code"], 1018) << path;
  }
  EXPECT_EQ(Call(*other_, "POST", "/triggers/toggle", {{"id", mine}, {"enabled", false}})["code"], 1018);
  EXPECT_EQ(Call(*other_, "POST", "/triggers/save", TriggerBody(mine))["code"], 1018);
  EXPECT_TRUE(Call(*other_, "GET", "/triggers/list")["data"].size() == 1U) << "only the other user's own";

  EXPECT_EQ(count(), before) << "no refused save stored a row";
  auto theirs = db::MainDB().First<Trigger>("id = ?", {others_trigger_});
  ASSERT_TRUE(theirs.ok());
  EXPECT_EQ(theirs->UserID, oid_);
  EXPECT_FALSE(theirs->Enabled);
  EXPECT_EQ(theirs->RiskAmount, 100);
  EXPECT_TRUE(yqv::manager::GetStratManager().IsRunning(mine));
  EXPECT_FALSE(yqv::manager::GetStratManager().IsRunning(others_trigger_));

  // Malformed and invalid bodies.
  EXPECT_EQ(owner_->Send("POST", "/api/zelk5_yqv/triggers/save", "{not json").status, 400);
  json::Value bad = TriggerBody();
  bad["rangeType"] = "yearly";
  bad.erase("allowedDir");
  bad["timeframe"].erase("unit");
  const json::Value refused = Call(*owner_, "POST", "/triggers/save", bad);
  EXPECT_EQ(refused["code"], 1009) << refused.dump();
  const std::string fields = refused["data"].dump();
  for (const char* f : {"RangeType", "AllowedDir", "Unit"}) EXPECT_NE(fields.find(f), std::string::npos) << fields;
}

TEST_P(TriggerRoutesServed, WithoutAProxyConnectionTheSaveFailsButTheTriggerStays) {
  // Disabling the market proxy removes its connection.
  ASSERT_FALSE(apps::Get()->Disable("market_proxy", uid_));
  auto conn = yqv::helpers::GetMarketProxyConnID(uid_);
  ASSERT_TRUE(conn.ok());
  ASSERT_EQ(*conn, 0U);
  const json::Value r = Call(*owner_, "POST", "/triggers/save", TriggerBody());
  EXPECT_EQ(r["code"], 1000) << r.dump();
  EXPECT_EQ(r["data"], "Failed to save trigger");
  const json::Value list = Call(*owner_, "GET", "/triggers/list");
  ASSERT_EQ(list["data"].size(), 1U) << list.dump();
  EXPECT_EQ(list["data"][0]["executionState"], "na");
}

TEST_P(TriggerRoutesServed, RemovalKeepsTheRowAndDropsRecordingsNoTriggerNeeds) {
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    const json::Value saved = Call(*owner_, "POST", "/triggers/save", TriggerBody());
    ASSERT_EQ(saved["result"], true) << saved.dump();
    ids.push_back(saved["data"]["id"].get<std::uint64_t>());
  }
  plugin_common::trading::Market m;
  m.Symbol = "BTC-USD";
  m.AssetType = "spot";
  const std::string key = yqv::helpers::YqvProxySymbol(account_, m);

  // The route: one of three on the symbol goes, both recordings stay.
  SaveLegacyRecording("BTC-USD");
  EXPECT_EQ(Call(*owner_, "POST", "/triggers/remove", {{"id", ids[0]}})["data"], (json::Value{{"deleted", ids[0]}}));
  EXPECT_TRUE(Recorded(uid_, key));
  EXPECT_TRUE(Recorded(uid_, "ORDERLY_BTC-USD"));
  EXPECT_FALSE(yqv::manager::GetStratManager().IsRunning(ids[0]));
  auto kept = db::MainDB().Query(std::string("SELECT deleted_at FROM ") + yqv::trigger::kTableName + " WHERE id = ?",
                                 {ids[0]});
  ASSERT_TRUE(kept.ok() && kept->size() == 1) << "the row stays";
  EXPECT_FALSE(kept->rows[0][0].IsNull()) << "with its deletion time";
  EXPECT_EQ(Call(*owner_, "POST", "/triggers/remove", {{"id", ids[0]}})["code"], 1018) << "a removed trigger is gone";

  // The internal removal of the second keeps both (one trigger left); of
  // the last it drops the trigger's own and the legacy recording.
  yqv::app::YqvApp& app = dynamic_cast<yqv::app::YqvApp&>(*apps::Get()->Find("zelk5_yqv"));
  EXPECT_FALSE(app.RemoveTrigger(uid_, ids[1]));
  EXPECT_TRUE(Recorded(uid_, key));
  EXPECT_TRUE(Recorded(uid_, "ORDERLY_BTC-USD"));
  EXPECT_EQ(app.RemoveTrigger(oid_, ids[2]).Text(), "trigger not found: record not found") << "not the other's";
  EXPECT_FALSE(app.RemoveTrigger(uid_, ids[2]));
  EXPECT_FALSE(Recorded(uid_, key));
  EXPECT_FALSE(Recorded(uid_, "ORDERLY_BTC-USD"));
  EXPECT_TRUE(yqv::manager::GetStratManager().RunningTriggers().empty());
  EXPECT_TRUE(Call(*owner_, "GET", "/triggers/list")["data"].empty());
}

// A user keeps a bounded number of triggers (removed ones not counted) and
// of presets, with bounded names; the bounds are each user's own.
TEST_P(TriggerRoutesServed, TriggersAndPresetsAUserKeepsAreBounded) {
  // The owner keeps one trigger short of the bound, all switched off.
  for (std::size_t i = 1; i < yqv::app::kMaxTriggersPerUser; ++i) {
    Trigger t;
    t.UserID = uid_;
    t.AccountID = account_;
    t.RangeType = "custom";
    t.CustomRangeTop = 110;
    t.CustomRangeBottom = 100;
    t.Market.Symbol = "BTC-USD";
    t.Timeframe = {.Value = 1, .Unit = "h"};
    yqv::trigger::ApplyInsertDefaults(t);
    t.Enabled = false;
    ASSERT_FALSE(db::MainDB().Insert(t));
  }
  auto kept = [&](std::uint64_t user) {
    auto rows = db::MainDB().Find<Trigger>("user_id = ?", {user});
    return rows.ok() ? rows->size() : 0;
  };
  const std::string too_many =
      "At most " + std::to_string(yqv::app::kMaxTriggersPerUser) + " triggers can be kept";
  const json::Value last = Call(*owner_, "POST", "/triggers/save", TriggerBody());
  ASSERT_EQ(last["result"], true) << last.dump();
  const std::uint64_t last_id = last["data"]["id"].get<std::uint64_t>();
  const json::Value refused = Call(*owner_, "POST", "/triggers/save", TriggerBody());
  EXPECT_EQ(refused["code"], 1009) << refused.dump();
  EXPECT_EQ(refused["data"], too_many);
  EXPECT_EQ(kept(uid_), yqv::app::kMaxTriggersPerUser) << "the refused save stored a row";
  // A change of a kept trigger is no new one.
  json::Value changed = TriggerBody(last_id);
  changed["riskAmount"] = 75;
  EXPECT_EQ(Call(*owner_, "POST", "/triggers/save", changed)["result"], true);
  // Another user is not held by the owner's count.
  json::Value theirs = TriggerBody();
  theirs["account"] = others_account_;
  EXPECT_EQ(Call(*other_, "POST", "/triggers/save", theirs)["result"], true);
  // A removed trigger frees its place.
  ASSERT_EQ(Call(*owner_, "POST", "/triggers/remove", {{"id", last_id}})["result"], true);
  EXPECT_EQ(Call(*owner_, "POST", "/triggers/save", TriggerBody())["result"], true);
  EXPECT_EQ(Call(*owner_, "POST", "/triggers/save", TriggerBody())["code"], 1009);

  // Presets: up to the bound, then only renames and changes.
  auto preset = [](const std::string& name) {
    return json::Value{{"name", name},         {"timeframe", {{"value", 5}, {"unit", "m"}}},
                       {"rangeType", "weekday"}, {"startDay", "monday"}, {"startTime", "08:00"},
                       {"endDay", "monday"},   {"endTime", "10:00"},    {"maxFlips", 1}};
  };
  ASSERT_FALSE(conf::Instance("zelk5_yqv").Set(uid_, yqv::app::kTriggerPresets, json::Value::object()));
  for (std::size_t i = 0; i < yqv::app::kMaxPresetsPerUser; ++i) {
    ASSERT_EQ(Call(*owner_, "POST", "/trigger-presets/save", preset("P" + std::to_string(i)))["result"], true) << i;
  }
  const json::Value full = Call(*owner_, "POST", "/trigger-presets/save", preset("One more"));
  EXPECT_EQ(full["code"], 1009) << full.dump();
  EXPECT_EQ(full["data"], "At most " + std::to_string(yqv::app::kMaxPresetsPerUser) + " presets can be kept");
  json::Value renamed = preset("Renamed");
  renamed["oldName"] = "P0";
  EXPECT_EQ(Call(*owner_, "POST", "/trigger-presets/save", renamed)["result"], true);
  EXPECT_EQ(conf::Instance("zelk5_yqv").Get(uid_, yqv::app::kTriggerPresets).size(), yqv::app::kMaxPresetsPerUser);
  EXPECT_EQ(Call(*other_, "POST", "/trigger-presets/save", preset("Theirs"))["result"], true);
  struct Name {
    std::size_t bytes;
    bool saved;
  };
  ASSERT_EQ(Call(*owner_, "POST", "/trigger-presets/remove", {{"name", "P1"}})["result"], true);
  for (const Name& n : {Name{yqv::app::kMaxPresetName + 1, false}, Name{yqv::app::kMaxPresetName, true}}) {
    const json::Value r = Call(*owner_, "POST", "/trigger-presets/save", preset(std::string(n.bytes, 'n')));
    EXPECT_EQ(r["result"], n.saved) << n.bytes << " " << r.dump();
    if (!n.saved) {
      EXPECT_EQ(r["data"], "Preset name is longer than " + std::to_string(yqv::app::kMaxPresetName) + " bytes");
    }
  }
}

TEST_P(TriggerRoutesServed, PresetsAreTheCallersWithNamesUniqueIgnoringCase) {
  auto preset = [](const char* name, json::Value extra = json::Value::object()) {
    json::Value b = {{"name", name},         {"timeframe", {{"value", 5}, {"unit", "m"}}},
                     {"rangeType", "weekday"}, {"startDay", "monday"}, {"startTime", "08:00"},
                     {"endDay", "monday"},   {"endTime", "10:00"},    {"maxFlips", 1}};
    for (auto& [k, v] : extra.items()) b[k] = v;
    return b;
  };
  // Start from no presets.
  ASSERT_FALSE(conf::Instance("zelk5_yqv").Set(uid_, yqv::app::kTriggerPresets, json::Value::object()));
  struct Case {
    const char* what;
    json::Value body;
    int code;  // 0: saved
    const char* sentence;
  };
  const std::vector<Case> cases = {
      {"blank name", preset("   "), 1009, "Preset name is required"},
      {"day 0", preset("M", {{"rangeType", "monthly"}, {"dayOfMonth", 0}}), 1009, "Day of month must be between 1 and 31"},
      {"day 32", preset("M", {{"rangeType", "monthly"}, {"dayOfMonth", 32}}), 1009,
       "Day of month must be between 1 and 31"},
      {"day 31", preset("M", {{"rangeType", "monthly"}, {"dayOfMonth", 31}}), 0, nullptr},
      {"weekday without end day", preset("W", {{"endDay", ""}}), 1009,
       "Start/end day and time are required for weekday range"},
      {"multi weekday without days", preset("X", {{"rangeType", "multi_weekday"}}), 1009,
       "At least one day must be selected"},
      {"custom upside down", preset("C", {{"rangeType", "custom"}, {"customRangeTop", 1}, {"customRangeBottom", 2}}),
       1009, "Range top must be greater than range bottom"},
      {"create Alpha", preset("  Alpha "), 0, nullptr},
      {"create alpha", preset("alpha"), 1017, "Preset name already exists"},
      {"rename a missing preset", preset("Beta", {{"oldName", "Nope"}}), 1018, "Preset not found"},
      {"rename Alpha to ALPHA", preset("ALPHA", {{"oldName", "Alpha"}}), 0, nullptr},
      {"create Beta", preset("Beta"), 0, nullptr},
      {"rename Beta to alpha", preset("alpha", {{"oldName", "Beta"}}), 0, nullptr},
      {"create \u00c4rger", preset("\u00c4rger"), 0, nullptr},
      {"create \u00e4rger: case folds beyond ASCII", preset("\u00e4rger"), 1017, "Preset name already exists"},
      {"rename M onto ALPHA's exact name", preset("ALPHA", {{"oldName", "M"}}), 1017,
       "Preset name already exists"},
  };
  for (const Case& c : cases) {
    const json::Value r = Call(*owner_, "POST", "/trigger-presets/save", c.body);
    if (c.code == 0) {
      EXPECT_EQ(r["result"], true) << c.what << " " << r.dump();
    } else {
      EXPECT_EQ(r["code"], c.code) << c.what << " " << r.dump();
      EXPECT_EQ(r["data"], c.sentence) << c.what;
    }
  }
  // A stored value of another shape is left out of the list and the
  // assistant's context.
  json::Value stored = conf::Instance("zelk5_yqv").Get(uid_, yqv::app::kTriggerPresets);
  stored["broken"] = "not a preset";
  ASSERT_FALSE(conf::Instance("zelk5_yqv").Set(uid_, yqv::app::kTriggerPresets, stored));

  auto names = [&](testsupport::RawClient& c) {
    std::vector<std::string> out;
    const json::Value r = Call(c, "GET", "/trigger-presets/list");
    EXPECT_EQ(r["result"], true) << r.dump();
    for (const json::Value& p : r["data"]) out.push_back(p["name"].get<std::string>());
    return out;
  };
  EXPECT_EQ(names(*owner_), (std::vector<std::string>{"ALPHA", "alpha", "M", "\u00c4rger"}));
  const std::string context =
      dynamic_cast<yqv::app::YqvApp&>(*apps::Get()->Find("zelk5_yqv")).PresetsContext(uid_);
  EXPECT_EQ(context.rfind("Saved trigger presets (user can ask to apply one by name):\n", 0), 0U) << context;
  EXPECT_NE(context.find("  \"M\"  tf=5m  monthly day=31 08:00-10:00  maxFlips=1\n"), std::string::npos) << context;
  EXPECT_EQ(context.find("broken"), std::string::npos) << context;

  // The other user's presets are their own.
  const std::vector<std::string> theirs = names(*other_);
  EXPECT_EQ(std::count(theirs.begin(), theirs.end(), "ALPHA"), 0);
  EXPECT_EQ(Call(*other_, "POST", "/trigger-presets/remove", {{"name", "ALPHA"}})["code"], 1018);

  EXPECT_EQ(Call(*owner_, "POST", "/trigger-presets/remove", {{"name", " ALPHA "}})["data"],
            (json::Value{{"deleted", "ALPHA"}}));
  EXPECT_EQ(Call(*owner_, "POST", "/trigger-presets/remove", {{"name", "ALPHA"}})["code"], 1018);
  EXPECT_EQ(Call(*owner_, "POST", "/trigger-presets/remove", {{"name", "  "}})["code"], 1009);
  EXPECT_EQ(names(*owner_), (std::vector<std::string>{"alpha", "M", "\u00c4rger"}));
}

// ---- the read routes ----

TEST_P(TriggerRoutesServed, ActiveRangeShowsTheRunningStrategyOfTheCallersTriggerOnly) {
  const json::Value saved = Call(*owner_, "POST", "/triggers/save", TriggerBody());
  ASSERT_EQ(saved["result"], true) << saved.dump();
  const std::uint64_t id = saved["data"]["id"].get<std::uint64_t>();
  json::Value view;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    view = Call(*owner_, "POST", "/triggers/active-range", {{"triggerID", id}});
    return view["data"].is_object() && view["data"]["isValid"] == true && !view["data"]["rangeTop"].is_null();
  })) << view.dump();
  EXPECT_EQ(view["code"], 0);
  const json::Value& d = view["data"];
  EXPECT_EQ(d["rangeTop"], "110") << d.dump();
  EXPECT_EQ(d["rangeBottom"], "100");
  EXPECT_TRUE(d["rangeStartTime"].is_number_integer()) << d.dump();
  // Flat candles inside the range: no breakout yet.
  EXPECT_EQ(d["curBreakDir"], 0);
  EXPECT_EQ(d["breakerCount"], 0);
  EXPECT_TRUE(d["hardSlPrice"].is_null()) << d.dump();
  EXPECT_TRUE(d["tpPrice"].is_null());
  for (const char* zero : {"rangeLen", "lastRangeIdx", "lastBreakerIdx", "barIndex"}) EXPECT_EQ(d[zero], 0) << zero;

  struct Case {
    const char* what;
    testsupport::RawClient* client;
    std::string body;
    int code;
    const char* sentence;
  };
  const std::vector<Case> refused = {
      {"another user's trigger", &*owner_, json::Value{{"triggerID", others_trigger_}}.dump(), 1018,
       "Trigger not found"},
      {"the owner's trigger asked by another user", &*other_, json::Value{{"triggerID", id}}.dump(), 1018,
       "Trigger not found"},
      {"no trigger ID", &*owner_, "{}", 1009, "Trigger ID is required"},
      {"unreadable body", &*owner_, "{\"triggerID\":", 1009, "Invalid request body"},
  };
  for (const Case& c : refused) {
    auto res = c.client->Send("POST", "/api/zelk5_yqv/triggers/active-range", c.body);
    ASSERT_EQ(res.status, 200) << c.what << " " << res.body;
    const json::Value r = json::Value::parse(res.body);
    EXPECT_EQ(r["code"], c.code) << c.what << " " << r.dump();
    EXPECT_EQ(r["data"], c.sentence) << c.what;
  }
  // Stopped: success without data.
  ASSERT_EQ(Call(*owner_, "POST", "/triggers/toggle", {{"id", id}, {"enabled", false}})["result"], true);
  EXPECT_EQ(Call(*owner_, "POST", "/triggers/active-range", {{"triggerID", id}}),
            (json::Value{{"result", true}, {"data", nullptr}, {"code", 0}}));
}

TEST_P(TriggerRoutesServed, RangesAndSignalsComeFromTheAskedWindowInOrder) {
  const json::Value saved = Call(*owner_, "POST", "/triggers/save", TriggerBody());
  ASSERT_EQ(saved["result"], true) << saved.dump();
  const std::uint64_t id = saved["data"]["id"].get<std::uint64_t>();
  ASSERT_EQ(Call(*owner_, "POST", "/triggers/toggle", {{"id", id}, {"enabled", false}})["result"], true);
  const std::int64_t day = 24 * 3600;
  const std::int64_t now = global::Time::Now().Unix();
  const std::int64_t jan = global::Time::Date(2024, 1, 1, 0, 0, 0, 0, global::Location::UTC()).Unix();
  const std::int64_t mar = global::Time::Date(2024, 3, 1, 0, 0, 0, 0, global::Location::UTC()).Unix();
  // Stored out of order; each name its start.
  const std::vector<std::pair<const char*, std::pair<std::int64_t, std::int64_t>>> ranges = {
      {"recent", {now - 10 * day, now - 9 * day}},
      {"straddles January", {jan - 2 * day, jan + day}},
      {"June 2023", {jan - 214 * day, jan - 213 * day}},
      {"last year", {now - 400 * day, now - 380 * day}},
  };
  std::map<std::int64_t, std::string> range_names, signal_names;
  for (const auto& [name, span] : ranges) {
    yqv::global::Range r{.UserID = uid_, .TriggerID = id, .StartTime = global::Time::FromUnix(span.first),
                         .EndTime = global::Time::FromUnix(span.second), .Top = "110", .Bottom = "100",
                         .Status = "finished"};
    ASSERT_FALSE(db::MainDB().Insert(r));
    range_names[span.first] = name;
    // A signal at the range's end.
    yqv::global::Signal s{.UserID = uid_, .AccountID = account_, .TriggerID = id, .RangeID = r.ID,
                          .Direction = "buy", .GeneratedAt = global::Time::FromUnix(span.second), .Price = "111"};
    ASSERT_FALSE(db::MainDB().Insert(s));
    signal_names[span.second] = name;
  }
  // Rows of another user's trigger never show.
  yqv::global::Range foreign{.UserID = oid_, .TriggerID = others_trigger_, .StartTime = global::Time::FromUnix(jan),
                             .EndTime = global::Time::FromUnix(jan + day), .Top = "1", .Bottom = "0",
                             .Status = "finished"};
  ASSERT_FALSE(db::MainDB().Insert(foreign));

  auto names = [&](const char* route, const char* list, const char* time_key,
                   const std::map<std::int64_t, std::string>& by_time, testsupport::RawClient& client,
                   const json::Value& body) {
    std::vector<std::string> out;
    const json::Value r = Call(client, "POST", route, body);
    if (r["result"] != true) return std::vector<std::string>{"refused: " + r.dump()};
    for (const json::Value& row : r["data"][list]) {
      auto t = global::ParseRFC3339(row[time_key].get<std::string>());
      const std::int64_t unix = t.ok() ? t->Unix() : -1;
      out.push_back(by_time.count(unix) != 0 ? by_time.at(unix) : "unknown " + row.dump());
    }
    return out;
  };
  using Names = std::vector<std::string>;
  struct Case {
    const char* what;
    json::Value body;
    Names ranges;
    Names signals;
  };
  const std::vector<Case> cases = {
      {"no times: the last six months", {{"triggerID", id}}, {"recent"}, {"recent"}},
      {"January to March: a range begun before it, a signal inside",
       {{"triggerID", id}, {"startTime", jan}, {"endTime", mar}},
       {"straddles January"},
       {"straddles January"}},
      {"a year before March is cut to six months",
       {{"triggerID", id}, {"startTime", mar - 366 * day}, {"endTime", mar}},
       {"straddles January"},
       {"straddles January"}},
      {"everything, times ignored",
       {{"triggerID", id}, {"startTime", mar}, {"endTime", jan}, {"includeAll", true}},
       {"June 2023", "straddles January", "last year", "recent"},
       {"June 2023", "straddles January", "last year", "recent"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names("/triggers/ranges", "ranges", "startTime", range_names, *owner_, c.body), c.ranges) << c.what;
    EXPECT_EQ(names("/triggers/signals", "signals", "generatedAt", signal_names, *owner_, c.body), c.signals)
        << c.what;
  }
  // Another user asking for the owner's trigger gets empty lists.
  for (const auto& [route, list] : {std::pair{"/triggers/ranges", "ranges"}, {"/triggers/signals", "signals"}}) {
    const json::Value theirs = Call(*other_, "POST", route, {{"triggerID", id}, {"includeAll", true}});
    EXPECT_EQ(theirs["data"], (json::Value{{list, json::Value::array()}})) << route;
    const json::Value backwards = Call(*owner_, "POST", route, {{"triggerID", id}, {"startTime", mar}, {"endTime", mar - day}});
    EXPECT_EQ(backwards["code"], 1009) << route;
    EXPECT_EQ(backwards["data"], "endTime must be >= startTime") << route;
    const json::Value none = Call(*owner_, "POST", route, json::Value::object());
    EXPECT_EQ(none["data"], "Trigger ID is required") << route;
  }
}

TEST_P(TriggerRoutesServed, OrdersComeFromTheMonitorsCacheOfTheCallersTrigger) {
  const json::Value saved = Call(*owner_, "POST", "/triggers/save", TriggerBody());
  ASSERT_EQ(saved["result"], true) << saved.dump();
  const std::uint64_t id = saved["data"]["id"].get<std::uint64_t>();
  EXPECT_EQ(Call(*owner_, "POST", "/triggers/orders", {{"triggerID", id}}),
            (json::Value{{"result", true}, {"data", {{"orders", json::Value::array()}}}, {"code", 0}}))
      << "no entry yet: an empty list and no fetchedAt";

  yqv::manager::TradeOrdersCacheEntry e;
  e.FetchedAt = global::Time::FromUnix(1750000000);
  plugin_common::exchange::account::Order o;
  o.OrderID = "sl-1";
  o.Type = "stop_market";
  e.Orders = std::vector<plugin_common::exchange::account::Order>{o};
  auto cache = yqv::manager::GetStratManager().GetCache();
  ASSERT_TRUE(cache.ok()) << cache.error().Text();
  ASSERT_FALSE((*cache)->Set(yqv::manager::OrdersCacheKey(id), std::chrono::minutes(15), e));
  // The same entry under the other user's trigger ID stays theirs.
  ASSERT_FALSE((*cache)->Set(yqv::manager::OrdersCacheKey(others_trigger_), std::chrono::minutes(15), e));

  const json::Value got = Call(*owner_, "POST", "/triggers/orders", {{"triggerID", id}});
  ASSERT_EQ(got["result"], true) << got.dump();
  EXPECT_EQ(got["data"]["fetchedAt"], rec::ToValue(e.FetchedAt));
  ASSERT_EQ(got["data"]["orders"].size(), 1U) << got.dump();
  EXPECT_EQ(got["data"]["orders"][0]["order_id"], "sl-1") << got.dump();

  for (const auto& [client, trigger] : {std::pair{&*owner_, others_trigger_}, {&*other_, id}}) {
    const json::Value r = Call(*client, "POST", "/triggers/orders", {{"triggerID", trigger}});
    EXPECT_EQ(r["code"], 1018) << r.dump();
    EXPECT_EQ(r["data"], "Trigger not found");
  }
  const json::Value missing = Call(*owner_, "POST", "/triggers/orders", json::Value::object());
  EXPECT_EQ(missing["code"], 1009) << missing.dump();
}

TEST_P(TriggerRoutesServed, CandlesAndProxyStateComeFromTheCallersMarketProxy) {
  const json::Value saved = Call(*owner_, "POST", "/triggers/save", TriggerBody());
  ASSERT_EQ(saved["result"], true) << saved.dump();
  plugin_common::trading::Market m;
  m.Symbol = "BTC-USD";
  m.AssetType = "spot";
  const std::string key = yqv::helpers::YqvProxySymbol(account_, m);

  // The recording's state, asked with surrounding blanks.
  json::Value state;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    state = Call(*owner_, "POST", "/proxy/state", {{"symbol", "  " + key + "\t"}});
    return state["data"]["ready"] == true;
  })) << state.dump();
  EXPECT_EQ(state["data"]["exists"], true);
  EXPECT_EQ(state["data"]["state"], "READY");
  ASSERT_TRUE(state["data"].contains("progress")) << state.dump();
  EXPECT_GT(state["data"]["progress"]["candleCount"].get<std::int64_t>(), 0) << state.dump();

  struct Case {
    const char* what;
    testsupport::RawClient* client;
    std::string symbol;
    json::Value want;
  };
  const json::Value none = {{"exists", false}, {"state", "STOPPED"}, {"ready", false}};
  const std::vector<Case> cases = {
      {"a symbol without recording", &*owner_, "NOPE", none},
      {"the owner's recording asked by another user", &*other_, key, none},
  };
  for (const Case& c : cases) {
    const json::Value r = Call(*c.client, "POST", "/proxy/state", {{"symbol", c.symbol}});
    EXPECT_EQ(r["data"], c.want) << c.what << " " << r.dump();
  }
  const json::Value blank = Call(*owner_, "POST", "/proxy/state", {{"symbol", " "}});
  EXPECT_EQ(blank["code"], 1009);
  EXPECT_EQ(blank["data"], "symbol is required");
  ASSERT_FALSE(apps::Get()->Disable("market_proxy", oid_));
  EXPECT_EQ(Call(*other_, "POST", "/proxy/state", {{"symbol", key}})["data"],
            (json::Value{{"exists", false}, {"state", "DISABLED"}, {"ready", false}}));

  // Candles of the trigger's market through the owner's proxy connection.
  // A start given with milliseconds keeps its whole second: the candle
  // opening exactly then is included.
  const std::int64_t newest = global::Time::Now().Unix() / 60 * 60;
  const std::int64_t from = newest - 30 * 60;
  const json::Value body = {{"symbol", "BTC-USD"}, {"accountId", account_}, {"assetType", "spot"},
                            {"timeframe", "1m"},   {"startTime", from * 1000 + 999}, {"endTime", newest * 1000},
                            {"limit", 1000}};
  json::Value candles;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    candles = Call(*owner_, "POST", "/ohlcv", body);
    return candles["result"] == true && !candles["data"]["ohlcv"].empty();
  })) << candles.dump().substr(0, 600);
  EXPECT_EQ(candles["code"], 200) << "a candle answer carries 200";
  const json::Value& list = candles["data"]["ohlcv"];
  EXPECT_EQ(candles["data"]["meta"]["count"], list.size());
  EXPECT_EQ(list[0]["openTime"], from) << list[0].dump();
  EXPECT_EQ(list[0]["close"], "105");
  for (const json::Value& c : list) {
    EXPECT_GE(c["openTime"].get<std::int64_t>(), from);
    EXPECT_LE(c["openTime"].get<std::int64_t>(), newest);
  }
  const json::Value unnamed = Call(*owner_, "POST", "/ohlcv", {{"timeframe", "1m"}});
  EXPECT_EQ(unnamed["code"], 1009);
  EXPECT_EQ(unnamed["data"], "Symbol is required");
}

// ---- the manual order operations ----

TEST_P(TriggerRoutesServed, CancelAndMoveReachOnlyTheTriggersCachedOpenOrders) {
  const json::Value saved = Call(*owner_, "POST", "/triggers/save", TriggerBody());
  ASSERT_EQ(saved["result"], true) << saved.dump();
  const std::uint64_t id = saved["data"]["id"].get<std::uint64_t>();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return yqv::manager::GetStratManager().IsRunning(id); }));
  auto call = [&](testsupport::RawClient& c, const char* route, const json::Value& body) {
    auto res = c.Send("POST", std::string("/api/zelk5_yqv") + route, body.dump());
    EXPECT_EQ(res.status, 200) << route << " " << res.body;
    return res.status == 200 ? json::Value::parse(res.body) : json::Value();
  };
  EXPECT_EQ(call(*owner_, "/triggers/cancel-order", {{"triggerID", id}, {"orderID", "sl-1"}})["data"],
            "No open orders for this trigger");

  // The monitor's view: a stop, a target the venue will refuse to cancel,
  // and a market order. The venue lists the same, so a monitor tick keeps
  // the entry as it is.
  const json::Value open = json::Value::array(
      {{{"order_id", "sl-1"}, {"symbol", "BTC-USD"}, {"type", "stop_market"}, {"side", "sell"}, {"price", "95"},
        {"quantity", "0.5"}, {"remaining_quantity", "0.5"}, {"status", "open"}},
       {{"order_id", "tp-1"}, {"symbol", "BTC-USD"}, {"type", "take_profit_market"}, {"side", "sell"},
        {"price", "120"}, {"quantity", "0.5"}, {"remaining_quantity", "0.5"}, {"status", "open"}},
       {{"order_id", "mk-1"}, {"symbol", "BTC-USD"}, {"type", "market"}, {"side", "buy"}, {"quantity", "0.5"},
        {"remaining_quantity", "0.5"}, {"status", "open"}}});
  {
    std::lock_guard lock(venue_->mu);
    venue_->open_orders = open;
    venue_->orders_scope = "futures";
    venue_->cancel_refusals = {"tp-1"};
  }
  yqv::manager::TradeOrdersCacheEntry e;
  e.FetchedAt = global::Time::Now();
  std::vector<plugin_common::exchange::account::Order> orders;
  for (const json::Value& o : open) {
    ASSERT_FALSE(rec::FromJSON(o.dump(), orders.emplace_back())) << o.dump();
  }
  e.Orders = orders;
  auto cache = yqv::manager::GetStratManager().GetCache();
  ASSERT_TRUE(cache.ok()) << cache.error().Text();
  ASSERT_FALSE((*cache)->Set(yqv::manager::OrdersCacheKey(id), std::chrono::minutes(15), e));
  ASSERT_FALSE((*cache)->Set(yqv::manager::OrdersCacheKey(others_trigger_), std::chrono::minutes(15), e));

  struct Case {
    const char* what;
    testsupport::RawClient* client;
    const char* route;
    json::Value body;
    int code;
    const char* sentence;  // null: checked as a validation answer
  };
  const std::vector<Case> refused = {
      {"another user's trigger", &*owner_, "/triggers/cancel-order",
       {{"triggerID", others_trigger_}, {"orderID", "sl-1"}}, 1018, "Trigger not found"},
      {"the owner's trigger moved by another user", &*other_, "/triggers/move-order",
       {{"triggerID", id}, {"orderID", "sl-1"}, {"price", "90"}}, 1018, "Trigger not found"},
      {"an order the monitor never saw", &*owner_, "/triggers/cancel-order", {{"triggerID", id}, {"orderID", "x-9"}},
       1009, "Order not found among this trigger's open orders"},
      {"a market order moved", &*owner_, "/triggers/move-order",
       {{"triggerID", id}, {"orderID", "mk-1"}, {"price", "90"}}, 1009, "Unsupported order type for move"},
      {"a cancel the venue refuses", &*owner_, "/triggers/cancel-order", {{"triggerID", id}, {"orderID", "tp-1"}},
       1000, "cancel of order tp-1 failed: unknown order"},
      {"an empty order ID", &*owner_, "/triggers/cancel-order", {{"triggerID", id}, {"orderID", ""}}, 1009, nullptr},
      {"a move without price", &*owner_, "/triggers/move-order", {{"triggerID", id}, {"orderID", "sl-1"}}, 1009,
       nullptr},
  };
  for (const Case& c : refused) {
    const json::Value r = call(*c.client, c.route, c.body);
    EXPECT_EQ(r["result"], false) << c.what << " " << r.dump();
    EXPECT_EQ(r["code"], c.code) << c.what << " " << r.dump();
    if (c.sentence != nullptr) EXPECT_EQ(r["data"], c.sentence) << c.what;
  }
  auto venue_saw = [&](const std::vector<json::Value>& calls, const std::string& order) {
    for (const json::Value& p : calls) {
      if (p.dump().find("\"" + order + "\"") != std::string::npos) return true;
    }
    return false;
  };
  {
    std::lock_guard lock(venue_->mu);
    EXPECT_FALSE(venue_saw(venue_->cancelled, "sl-1")) << "no refused request reached the venue";
    EXPECT_FALSE(venue_saw(venue_->cancelled, "x-9"));
    EXPECT_FALSE(venue_saw(venue_->cancelled, "mk-1"));
  }

  // The stop moves (cancelled and placed again at the new price), then is
  // cancelled.
  const json::Value moved = call(*owner_, "/triggers/move-order", {{"triggerID", id}, {"orderID", "sl-1"}, {"price", "97.5"}});
  ASSERT_EQ(moved["result"], true) << moved.dump();
  EXPECT_EQ(moved["data"]["triggerID"], id);
  EXPECT_EQ(moved["data"]["orderID"], "sl-1");
  EXPECT_EQ(moved["data"]["replaced"], true) << moved.dump();
  EXPECT_EQ(moved["data"]["filledDuringMove"], false);
  EXPECT_FALSE(moved["data"]["newOrderID"].get<std::string>().empty()) << moved.dump();
  {
    std::lock_guard lock(venue_->mu);
    EXPECT_TRUE(venue_saw(venue_->cancelled, "sl-1"));
    ASSERT_FALSE(venue_->created.empty());
    EXPECT_NE(venue_->created.back().dump().find("97.5"), std::string::npos) << venue_->created.back().dump();
  }
  EXPECT_EQ(call(*owner_, "/triggers/cancel-order", {{"triggerID", id}, {"orderID", "sl-1"}})["data"],
            (json::Value{{"triggerID", id}, {"orderID", "sl-1"}}));

  // Stopped: the order is still cached, but nothing acts on it.
  ASSERT_EQ(Call(*owner_, "POST", "/triggers/toggle", {{"id", id}, {"enabled", false}})["result"], true);
  ASSERT_FALSE((*cache)->Set(yqv::manager::OrdersCacheKey(id), std::chrono::minutes(15), e));
  EXPECT_EQ(call(*owner_, "/triggers/cancel-order", {{"triggerID", id}, {"orderID", "sl-1"}})["data"],
            "Strategy is not running for this trigger");
}

TEST_P(TriggerRoutesServed, CloseSendsOneReduceOnlyOrderForTheReportedPosition) {
  const json::Value saved = Call(*owner_, "POST", "/triggers/save", TriggerBody());
  ASSERT_EQ(saved["result"], true) << saved.dump();
  const std::uint64_t id = saved["data"]["id"].get<std::uint64_t>();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return yqv::manager::GetStratManager().IsRunning(id); }));
  ExpectRefused("/triggers/close-position",
                {
                    {"no report yet", &*owner_, {{"id", id}}, 1000, "no position data available"},
                    {"trigger ID 0", &*owner_, {{"id", 0}}, 1009, "Invalid trigger ID"},
                    {"another user's trigger", &*owner_, {{"id", others_trigger_}}, 1018, "Trigger not found"},
                    {"the owner's trigger closed by another user", &*other_, {{"id", id}}, 1018,
                     "Trigger not found"},
                });
  std::size_t before = 0;
  {
    std::lock_guard lock(venue_->mu);
    before = venue_->created.size();
    venue_->positions["futures"] = json::Value::array(
        {{{"symbol", "BTC-USD"}, {"side", "short"}, {"quantity", "-1.2346"}, {"entryPrice", "104"}}});
  }
  yqv::manager::GetStratManager().RunAccountMonitorTick();
  const json::Value closed = Call(*owner_, "POST", "/triggers/close-position", {{"id", id}});
  EXPECT_EQ(closed, (json::Value{{"result", true}, {"data", {{"id", id}}}, {"code", 0}}));
  {
    std::lock_guard lock(venue_->mu);
    ASSERT_EQ(venue_->created.size(), before + 1);
    const json::Value& orders = venue_->created.back();
    ASSERT_EQ(orders.size(), 1U) << orders.dump();
    const json::Value& o = orders[0];
    EXPECT_EQ(o["side"], "buy") << o.dump();
    EXPECT_EQ(o["type"], "market");
    EXPECT_EQ(o["quantity"], "1.234") << "floored to the quantity tick";
    EXPECT_EQ(o["reduceOnly"], true);
  }
  ASSERT_EQ(Call(*owner_, "POST", "/triggers/toggle", {{"id", id}, {"enabled", false}})["result"], true);
  EXPECT_EQ(Call(*owner_, "POST", "/triggers/close-position", {{"id", id}})["data"],
            "Strategy is not running for this trigger");
}

TEST_P(TriggerRoutesServed, AManualSignalTradesAGroupAtTheLatestClose) {
  const json::Value saved = Call(*owner_, "POST", "/triggers/save", TriggerBody());
  ASSERT_EQ(saved["result"], true) << saved.dump();
  const std::uint64_t id = saved["data"]["id"].get<std::uint64_t>();
  // Running, with the history's candles (closing at 105) replayed.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    auto s = yqv::manager::GetStratManager().GetStrategy(id);
    return s.ok() && !num::IsNaN((*s)->GetActiveRange().top);
  }));
  const std::vector<Refusal> refused = {
      {"trigger ID 0", &*owner_, {{"id", 0}, {"direction", "buy"}}, 1009, "Invalid trigger ID"},
      {"another user's trigger", &*owner_, {{"id", others_trigger_}, {"direction", "buy"}}, 1018,
       "Trigger not found"},
      {"the owner's trigger fired by another user", &*other_, {{"id", id}, {"direction", "sell"}}, 1018,
       "Trigger not found"},
      {"ownership before direction", &*other_, {{"id", id}, {"direction", "long"}}, 1018, "Trigger not found"},
      {"upper case", &*owner_, {{"id", id}, {"direction", "BUY"}}, 1009, "Direction must be 'buy' or 'sell'"},
      {"long", &*owner_, {{"id", id}, {"direction", "long"}}, 1009, "Direction must be 'buy' or 'sell'"},
      {"no direction", &*owner_, {{"id", id}}, 1009, "Direction must be 'buy' or 'sell'"},
  };
  ExpectRefused("/triggers/manual-signal", refused);
  EXPECT_EQ(owner_->Send("POST", "/api/zelk5_yqv/triggers/manual-signal", "{\"id\":").status, 400);
  {
    std::lock_guard lock(venue_->mu);
    EXPECT_TRUE(venue_->created.empty()) << "no refused signal reached the venue";
  }

  // The monitor reports the account flat; a buy at 105 with the trigger's
  // risk 50, stop multiple 1 and target multiple 2 over the 10-wide range.
  yqv::manager::GetStratManager().RunAccountMonitorTick();
  const json::Value bought = Call(*owner_, "POST", "/triggers/manual-signal", {{"id", id}, {"direction", "buy"}});
  EXPECT_EQ(bought, (json::Value{{"result", true}, {"data", {{"id", id}, {"direction", "buy"}}}, {"code", 0}}));
  {
    std::lock_guard lock(venue_->mu);
    ASSERT_EQ(venue_->created.size(), 1U);
    const json::Value& group = venue_->created[0];
    ASSERT_EQ(group.size(), 3U) << group.dump();
    EXPECT_EQ(group[0]["side"], "buy") << group.dump();
    EXPECT_EQ(group[0]["type"], "market");
    EXPECT_EQ(group[0]["quantity"], "5") << "50 / 10, on the quantity tick";
    EXPECT_EQ(group[1]["type"], "stop_market");
    EXPECT_EQ(group[1]["stopPrice"], "95") << group.dump();
    EXPECT_EQ(group[2]["type"], "take_profit_market");
    EXPECT_EQ(group[2]["takeProfitPrice"], "125") << group.dump();
  }
  auto signals = db::MainDB().Find<yqv::global::Signal>("trigger_id = ?", {id});
  ASSERT_TRUE(signals.ok());
  ASSERT_EQ(signals->size(), 1U);
  EXPECT_EQ((*signals)[0].Direction, "BUY");
  EXPECT_EQ((*signals)[0].UserID, uid_);
  EXPECT_NE((*signals)[0].RangeID, 0U) << "the signal belongs to the stored active range";

  // Long now: a second buy is answered, stored, and refused by the
  // strategy's position check; nothing more reaches the venue.
  {
    std::lock_guard lock(venue_->mu);
    venue_->positions["futures"] = json::Value::array(
        {{{"symbol", "BTC-USD"}, {"side", "long"}, {"quantity", "5"}, {"entryPrice", "105"}}});
  }
  yqv::manager::GetStratManager().RunAccountMonitorTick();
  EXPECT_EQ(Call(*owner_, "POST", "/triggers/manual-signal", {{"id", id}, {"direction", "buy"}})["result"], true);
  {
    std::lock_guard lock(venue_->mu);
    EXPECT_EQ(venue_->created.size(), 1U);
  }

  ASSERT_EQ(Call(*owner_, "POST", "/triggers/toggle", {{"id", id}, {"enabled", false}})["result"], true);
  EXPECT_EQ(Call(*owner_, "POST", "/triggers/manual-signal", {{"id", id}, {"direction", "sell"}})["data"],
            "Strategy is not running for this trigger");
}

// ---- the bot commands ----

TEST(TriggerBotTexts, LabelsAndMarkdownEscapes) {
  struct Case {
    const char* label;
    const char* symbol;
    const char* shown;
  };
  for (const Case& c : {Case{" Bitcoin spot ", "BTC-USD", "Bitcoin spot"}, Case{"", " BTC-USD ", "BTC-USD"},
                        Case{" \t", "  ", "[Unknown Market]"}, Case{"", "", "[Unknown Market]"}}) {
    Trigger t;
    t.Market.Label = c.label;
    t.Market.Symbol = c.symbol;
    EXPECT_EQ(yqv::app::TriggerDisplayLabel(t), c.shown) << c.label << "|" << c.symbol;
  }
  EXPECT_EQ(yqv::app::EscapeMarkdown("PERP_BTC_USDC *x* [a](b) `c` \\_"),
            "PERP\\_BTC\\_USDC \\*x\\* \\[a\\](b) \\`c\\` \\\\_");
}

TEST_P(TriggerRoutesServed, BotCommandsActForTheBindingsOwnerInAPairedChat) {
  constexpr const char* kToken = "4711:YqvBotToken_abc";
  constexpr std::int64_t kChat = -4004;
  constexpr std::int64_t kAnn = 601;
  testsupport::FakeBotAPI api(kToken);
  telegram_bot::core::Current().endpoints = {.base_url = api.URL(), .idle_pause = std::chrono::milliseconds(5)};
  ASSERT_FALSE(apps::Get()->Enable("brimel_telegram_bot", uid_));
  const json::Value token = json::Value::array(
      {{{"key", "token"}, {"value", kToken}, {"type", "string"}, {"appId", "brimel_telegram_bot"}}});
  ASSERT_EQ(owner_->Send("POST", "/api/settings", token.dump()).status, 200);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !api.Calls("getMe").empty(); }));
  // What the bot sends after one message, and what it edits after a press.
  auto say = [&](const std::string& text) {
    const auto before = api.Calls("sendMessage").size();
    api.Script(api.Text(kChat, kAnn, text, 0, "group", "ann"));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return api.Calls("sendMessage").size() > before; })) << text;
    const auto calls = api.Calls("sendMessage");
    return calls.size() > before ? calls[before].params : json::Value::object();
  };
  auto press = [&](const json::Value& button) {
    const auto before = api.Calls("editMessageText").size();
    api.Script(api.Press(kChat, kAnn, button.value("callback_data", "")));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return api.Calls("editMessageText").size() > before; }));
    const auto calls = api.Calls("editMessageText");
    return calls.size() > before ? calls[before].params.value("text", "") : std::string("<none>");
  };
  auto buttons = [](const json::Value& sent) {
    std::vector<json::Value> out;
    for (const auto& row : sent["reply_markup"]["inline_keyboard"]) out.push_back(row[0]);
    return out;
  };
  auto markdown = [](const json::Value& sent) { return sent.value("parse_mode", "") == "Markdown"; };
  const auto pair = owner_->Send("POST", "/api/telegram-bot/pair-codes", json::Value{{"label", "desk"}}.dump());
  const json::Value code = json::Value::parse(pair.body, nullptr, false);
  ASSERT_TRUE(code["data"]["code"].is_string()) << code.dump();
  ASSERT_EQ(say("/pair " + code["data"]["code"].get<std::string>())["text"], "Paired. Role: owner. Chat ID: -4004.");

  EXPECT_EQ(say("/yqv_triggers")["text"], "No triggers configured.");
  const json::Value none = say("/yqv_toggle_trigger");
  EXPECT_EQ(none["text"], "No triggers configured.");
  EXPECT_FALSE(none.contains("reply_markup")) << none.dump();
  EXPECT_EQ(say("/yqv_positions")["text"], "No open positions.");

  // Two running triggers (the first on a market with a label), a
  // disabled one whose symbol needs escapes, one without a market name and
  // a removed one.
  {
    std::lock_guard lock(venue_->mu);
    venue_->markets[0]["label"] = "  Bitcoin spot ";
  }
  const std::uint64_t a = Call(*owner_, "POST", "/triggers/save", TriggerBody())["data"]["id"].get<std::uint64_t>();
  {
    std::lock_guard lock(venue_->mu);
    venue_->markets[0]["label"] = "";
  }
  const std::uint64_t b = Call(*owner_, "POST", "/triggers/save", TriggerBody())["data"]["id"].get<std::uint64_t>();
  auto insert = [&](const char* symbol) {
    Trigger t;
    t.UserID = uid_;
    t.AccountID = account_;
    t.RangeType = "custom";
    t.CustomRangeTop = 110;
    t.CustomRangeBottom = 100;
    t.Market.Symbol = symbol;
    t.Timeframe = {.Value = 1, .Unit = "h"};
    yqv::trigger::ApplyInsertDefaults(t);
    t.Enabled = false;
    EXPECT_FALSE(db::MainDB().Insert(t));
    return t.ID;
  };
  const std::uint64_t c = insert("PERP_BTC_USDC"), d = insert(" "), removed = insert("ETH-USD");
  ASSERT_EQ(Call(*owner_, "POST", "/triggers/remove", {{"id", removed}})["result"], true);
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return yqv::manager::GetStratManager().IsRunning(a) && yqv::manager::GetStratManager().IsRunning(b);
  }));
  auto stored = [&](std::uint64_t id) {
    auto t = db::MainDB().First<Trigger>("id = ?", {id});
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : Trigger{};
  };
  auto block = [&](std::uint64_t id, const char* label) {
    const Trigger t = stored(id);
    return std::string(label) + (t.Enabled ? " \U0001F7E2\n" : " \U0001F534\n") + t.FormatTimeRange();
  };
  auto blocks = [&] {
    return block(a, "Bitcoin spot") + "\n\n" + block(b, "BTC-USD") + "\n\n" + block(c, "PERP_BTC_USDC") + "\n\n" +
           block(d, "[Unknown Market]");
  };
  const json::Value listed = say("/yqv_triggers");
  EXPECT_EQ(listed["text"], "Triggers:\n\n" + blocks());
  EXPECT_FALSE(markdown(listed));

  // Positions come from the cache, running or not: the disabled trigger's
  // report is listed, the running ones without a position are not.
  auto cache = yqv::manager::GetStratManager().GetCache();
  ASSERT_TRUE(cache.ok()) << cache.error().Text();
  yqv::manager::TradeOrdersCacheEntry held;
  held.FetchedAt = global::Time::Now();
  held.Position = plugin_common::exchange::account::Position{.Symbol = "PERP_BTC_USDC", .Side = "long",
                                                             .Quantity = "0.5"};
  ASSERT_FALSE((*cache)->Set(yqv::manager::OrdersCacheKey(c), std::chrono::minutes(15), held));
  const json::Value positions = say("/yqv_positions");
  EXPECT_EQ(positions["text"], "*Open positions:*\n\u2022 `" + std::to_string(c) + "` PERP\\_BTC\\_USDC long qty=0.5\n");
  EXPECT_TRUE(markdown(positions)) << positions.dump();

  // Toggle buttons: the first switches the labelled trigger off, a new
  // list's first button on again.
  const json::Value toggles = say("/yqv_toggle_trigger");
  EXPECT_EQ(toggles["text"], "Toggle triggers:\n\n" + blocks());
  auto first = buttons(toggles);
  ASSERT_EQ(first.size(), 4U) << toggles.dump();
  const std::vector<std::string> captions = {"Disable Bitcoin spot (" + stored(a).FormatTimeRange() + ")",
                                             "Disable BTC-USD (" + stored(b).FormatTimeRange() + ")",
                                             "Enable PERP_BTC_USDC (" + stored(c).FormatTimeRange() + ")",
                                             "Enable [Unknown Market] (" + stored(d).FormatTimeRange() + ")"};
  for (std::size_t i = 0; i < captions.size(); ++i) EXPECT_EQ(first[i]["text"], captions[i]) << i;
  EXPECT_EQ(press(first[0]), "Trigger updated.");
  EXPECT_FALSE(stored(a).Enabled);
  EXPECT_FALSE(yqv::manager::GetStratManager().IsRunning(a));
  auto second = buttons(say("/yqv_toggle_trigger"));
  ASSERT_EQ(second.size(), 4U);
  EXPECT_EQ(second[0]["text"], "Enable Bitcoin spot (" + stored(a).FormatTimeRange() + ")");
  EXPECT_EQ(press(second[0]), "Trigger updated.");
  EXPECT_TRUE(stored(a).Enabled);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return yqv::manager::GetStratManager().IsRunning(a); }));
  // A button of a trigger removed after the list was sent.
  ASSERT_EQ(Call(*owner_, "POST", "/triggers/remove", {{"id", d}})["result"], true);
  EXPECT_EQ(press(second[3]), "Failed to update trigger.");

  // Closing: the argument, the owner's triggers only, then the prompt.
  const std::string usage = "Please provide a trigger ID: `/yqv_close_position <id>`";
  for (const char* args : {"", " 0", " abc", " -3", " 4x"}) {
    const json::Value r = say(std::string("/yqv_close_position") + args);
    EXPECT_EQ(r["text"], usage) << args;
    EXPECT_TRUE(markdown(r)) << args;
  }
  for (std::uint64_t id : {others_trigger_, d}) {
    const json::Value r = say("/yqv_close_position " + std::to_string(id));
    EXPECT_EQ(r["text"], "Trigger " + std::to_string(id) + " not found.");
    EXPECT_FALSE(r.contains("reply_markup")) << "no confirmation offered";
  }
  auto confirm = [&](std::uint64_t id, const std::string& symbol) {
    const json::Value prompt = say("/yqv_close_position  " + std::to_string(id) + " ");
    EXPECT_EQ(prompt["text"], "Really close position for trigger `" + std::to_string(id) + "` (" + symbol + ")?");
    auto keys = prompt["reply_markup"]["inline_keyboard"];
    return keys.is_array() && !keys.empty() ? press(keys[0][0]) : std::string("<no buttons>");
  };
  yqv::manager::GetStratManager().RunAccountMonitorTick();
  EXPECT_EQ(confirm(a, "BTC-USD"), "Error: no position data available") << "flat";
  std::size_t before = 0;
  {
    std::lock_guard lock(venue_->mu);
    before = venue_->created.size();
    venue_->positions["futures"] = json::Value::array(
        {{{"symbol", "BTC-USD"}, {"side", "long"}, {"quantity", "0.5"}, {"entryPrice", "104"}}});
  }
  yqv::manager::GetStratManager().RunAccountMonitorTick();
  EXPECT_EQ(confirm(a, "BTC-USD"), "Position for trigger `" + std::to_string(a) + "` closed.");
  {
    std::lock_guard lock(venue_->mu);
    ASSERT_EQ(venue_->created.size(), before + 1) << "one close order";
    EXPECT_EQ(venue_->created.back()[0]["side"], "sell");
    EXPECT_EQ(venue_->created.back()[0]["reduceOnly"], true);
  }
  EXPECT_EQ(confirm(c, "PERP\\_BTC\\_USDC"), "Strategy is not running.");

  // Another owner's binding sees that owner's triggers only.
  auto* app = dynamic_cast<yqv::app::YqvApp*>(apps::Get()->Find("zelk5_yqv").get());
  ASSERT_NE(app, nullptr);
  telegram_bot::commands::RunContext theirs;
  theirs.Bound.TerminalUserID = oid_;
  EXPECT_EQ(app->CmdListTriggers(theirs).Reply, "Triggers:\n\n" + block(others_trigger_, "BTC-USD"));
  EXPECT_EQ(app->CmdClosePosition({.Bound = theirs.Bound, .Args = std::to_string(a)}).Reply,
            "Trigger " + std::to_string(a) + " not found.");

  // With the strategy app off for the owner the bot refuses its commands.
  ASSERT_FALSE(apps::Get()->Disable("zelk5_yqv", uid_));
  EXPECT_EQ(say("/yqv_triggers")["text"], "Command `/yqv_triggers` is not available (app disabled).");
}

INSTANTIATE_TEST_SUITE_P(Engines, TriggerRoutesServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "postgres" : "sqlite"; });

}  // namespace
