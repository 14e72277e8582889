// The strategy app in the running test edition, on SQLite and PostgreSQL:
// registered by the edition hook, its fourteen settings declared with their
// templates and placeholder lists, the hourly log task, the enabling of the
// app for a user (market proxy on, presets reset to the defaults) and the
// connections route behind the app guard.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <filesystem>
#include <tuple>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "accessctl/access.hpp"
#include "appcore/registry.hpp"
#include "conf/config.hpp"
#include "datasrc/core/connection.hpp"
#include "db/store.hpp"
#include "global/json.hpp"
#include "scheduler/scheduler.hpp"
#include "support/run_process.hpp"
#include "support/served_edition.hpp"
#include "zelk5/yqv/app/app.hpp"
#include "zelk5/yqv/app/settings.hpp"

namespace {

namespace yqv = zelk5::yqv;

class StrategyAppShell : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    // The browser peer finds the npm ws package through NODE_PATH; set
    // before the server's threads start.
    ::setenv("NODE_PATH", (std::string(TERMINAL_SOURCE_DIR) + "/deps/node-ws/node_modules").c_str(), 1);
    StartEdition("yqvshell");
  }

  // Signs name@example.com up and in on `client`; the account's ID.
  std::uint64_t SignUp(testsupport::RawClient& client, const std::string& name) {
    client.SignUpAndIn(name + "@example.com", name, "Secret-pass-1");
    const std::uint64_t id = UserID(name + "@example.com");
    EXPECT_NE(id, 0U);
    return id;
  }

  std::uint64_t Connection(std::uint64_t user, const char* category) {
    datasrc::core::Connection c{.Label = std::string(category) + " of " + std::to_string(user), .UserID = user,
                                .Type = "builtin", .Service = "venue", .Category = category};
    EXPECT_FALSE(datasrc::core::InsertConnection(db::MainDB(), c));
    return c.ID;
  }

  // The declaration as a user's row of it (user-specific settings have
  // only per-user rows).
  static std::optional<conf::Setting> Declared(std::uint64_t user, std::string_view key) {
    const std::string full = "zelk5_yqv." + std::string(key);
    for (const conf::Setting& s : conf::Instance(yqv::global::kAppID).GetAll(user)) {
      if (s.Key == full) return s;
    }
    return std::nullopt;
  }

  static std::vector<std::string> Fields(const conf::Setting& s) {
    std::vector<std::string> out;
    auto it = s.Options.find("placeholders");
    if (it == s.Options.end() || !it->second.is_array()) return out;
    for (const json::Value& p : it->second) out.push_back(p.value("field", ""));
    return out;
  }

};

TEST_P(StrategyAppShell, TheEditionHookRegistersTheAppWithItsIdentity) {
  auto app = apps::Get()->Find("zelk5_yqv");
  ASSERT_NE(app, nullptr) << "the edition hook did not register the strategy app";
  EXPECT_EQ(app->ApiPrefix(), "zelk5_yqv");
  EXPECT_EQ(app->Name(), "Trading");
  EXPECT_EQ(app->Author(), "zelk5");
  EXPECT_NE(app->Icon().find("var(--ukv-icon-color)"), std::string::npos);
  // The same three entries for any user, only Home the default.
  for (std::uint64_t user : {1u, 77u}) {
    auto nav = app->AppNav(user);
    ASSERT_EQ(nav.size(), 3u);
    EXPECT_EQ(nav[0].Label + nav[0].Path + nav[1].Label + nav[1].Path + nav[2].Label + nav[2].Path,
              "Home/homeTriggers/triggersSettings/settings");
    EXPECT_TRUE(nav[0].Default);
    EXPECT_FALSE(nav[1].Default || nav[2].Default);
  }
  auto* scripts = dynamic_cast<apps::UiScriptsContributor*>(app.get());
  ASSERT_NE(scripts, nullptr);
  ASSERT_EQ(scripts->UiScripts().size(), 1u);
  EXPECT_EQ(scripts->UiScripts()[0].Script, "/assets/zelk5/yqv/yqv-ui-script.js");
  // Setup ran: the strategy tables exist on the main database.
  for (const char* table : {yqv::global::Account::TableName(), yqv::global::Range::TableName(),
                            yqv::global::Trade::TableName(), yqv::global::Signal::TableName()}) {
    auto rows = db::MainDB().Query(std::string("SELECT COUNT(*) FROM ") + table, {});
    EXPECT_TRUE(rows.ok()) << table;
  }
}

TEST_P(StrategyAppShell, SetupDeclaresTheFourteenSettings) {
  struct Case {
    const char* key;
    const char* type;
    json::Value def;
    const char* category;
    int order;
    const char* gui;
    bool hidden;
    const char* shown_when;  // the dependency rule's key, empty for none
  };
  const std::vector<Case> cases = {
      {"enableTradeNotification", "bool", false, "Notifications", 1, "", false, ""},
      {"tradeNotification", "string", "{}", "Notifications", 2, "notificationConfig", false,
       "zelk5_yqv.enableTradeNotification"},
      {"enableScaleOutNotification", "bool", false, "Notifications", 3, "", false, ""},
      {"scaleOutNotification", "string", "{}", "Notifications", 4, "notificationConfig", false,
       "zelk5_yqv.enableScaleOutNotification"},
      {"showTriggerTools", "bool", false, "Advanced", 0, "", false, ""},
      {"ohlcvHistoryLength", "int", 32, "General", 0, "", false, ""},
      {"triggerPresets", "keyval", json::Value::object(), "General", 0, "", true, ""},
      {"highlightRangeCandles", "bool", false, "Chart", 1, "", false, ""},
      {"rangeCandleColor", "string", "#f5c518", "Chart", 2, "colorpicker", false, "zelk5_yqv.highlightRangeCandles"},
      {"highlightBreakoutCandles", "bool", true, "Chart", 3, "", false, ""},
      {"breakoutCandleColor", "string", "#ffffff", "Chart", 4, "colorpicker", false,
       "zelk5_yqv.highlightBreakoutCandles"},
      {"chartView", "bool", false, "General", 0, "", true, ""},
      {"chartSplitterHeight", "string", "1fr", "General", 0, "", true, ""},
      {"activeBottomPanelTab", "string", "logs", "General", 0, "", true, ""},
  };
  // A user who signs up after the set-up gets the rows too.
  testsupport::RawClient client(server_->Port());
  const std::uint64_t uid = SignUp(client, "settings");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto s = Declared(uid, c.key);
    ASSERT_TRUE(s.has_value()) << "not declared";
    EXPECT_EQ(s->Type, c.type);
    EXPECT_EQ(s->DefaultValue, c.def);
    EXPECT_EQ(s->Category, c.category);
    EXPECT_EQ(s->Order, c.order);
    EXPECT_EQ(s->GuiType, c.gui);
    EXPECT_EQ(s->HideFromSettingsUI, c.hidden);
    EXPECT_TRUE(s->IsUserSpecific);
    EXPECT_FALSE(s->Advanced || s->Confidential || s->Encrypted || s->RequiresRestart || s->IncludeInUserSettings);
    if (*c.shown_when == '\0') {
      EXPECT_TRUE(s->Dependencies.empty());
    } else {
      ASSERT_EQ(s->Dependencies.size(), 1u);
      EXPECT_EQ(s->Dependencies[0].Key, c.shown_when);
      EXPECT_EQ(s->Dependencies[0].Value, json::Value(true));
    }
  }
  EXPECT_EQ(Declared(uid, "tradeNotification")->Version, 2);
  EXPECT_EQ(Declared(uid, "scaleOutNotification")->Version, 0);
  auto history = Declared(uid, "ohlcvHistoryLength");
  EXPECT_EQ(json::Value(history->Options).dump(), R"({"max":365,"min":1,"step":1,"unit":"days"})");

  // The notification settings: channel types, placeholders in order, and
  // the templates the trade and scale-out notices render.
  auto trade = Declared(uid, "tradeNotification");
  auto scale = Declared(uid, "scaleOutNotification");
  EXPECT_EQ(trade->Options["supportedTypes"].dump(), R"(["desktopNotification","ntfy","telegram","email"])");
  EXPECT_EQ(scale->Options["supportedTypes"], trade->Options["supportedTypes"]);
  EXPECT_EQ(Fields(*trade), (std::vector<std::string>{"{{.id}}", "{{.symbol}}", "{{.size}}", "{{.avgEntryPrice}}",
                                                      "{{.direction}}", "{{.sl}}", "{{.tp}}", "{{.opened}}",
                                                      "{{.timeRange}}", "{{.failed}}", "{{.error}}"}));
  EXPECT_EQ(Fields(*scale), (std::vector<std::string>{"{{.symbol}}", "{{.levelIdx}}", "{{.progress}}",
                                                      "{{.amount}}", "{{.qty}}", "{{.failed}}", "{{.error}}"}));
  const json::Value trade_text = trade->Options["notificationTemplates"]["text"];
  EXPECT_EQ(trade_text["title"], "New trade executed");
  const std::string message = trade_text["message"].get<std::string>();
  EXPECT_EQ(message.size(), 172u);
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 2);
  EXPECT_EQ(scale->Options["notificationTemplates"]["text"]["title"], "Scale-out executed");
}

TEST_P(StrategyAppShell, SetupSchedulesTheHourlyLogTaskOnce) {
  scheduler::Scheduler* s = scheduler::Main();
  ASSERT_NE(s, nullptr);
  auto tasks = s->ListTasks();
  ASSERT_TRUE(tasks.ok());
  auto it = std::find_if(tasks->begin(), tasks->end(),
                         [](const scheduler::Task& t) { return t.ID == yqv::app::kClearLogsTaskID; });
  ASSERT_NE(it, tasks->end());
  EXPECT_EQ(it->Name, "Clear old YQV logs");
  EXPECT_EQ(it->CronPattern, "0 * * * *");
  EXPECT_TRUE(it->UseLocking);

  // A second start on the same data keeps the one stored task and sets
  // the app up without a failure.
  if (GetParam() != db::Dialect::kSQLite) return;
  ASSERT_TRUE(db::MainDB().Exec("UPDATE tasks SET name = ? WHERE id = ?", {"kept", yqv::app::kClearLogsTaskID}).ok());
  ASSERT_NO_FATAL_FAILURE(RestartEdition());
  auto kept = db::MainDB().Query("SELECT name FROM tasks WHERE id = ?", {yqv::app::kClearLogsTaskID});
  ASSERT_TRUE(kept.ok() && kept->size() == 1);
  EXPECT_EQ(kept->rows[0][0].Text(), "kept");
  auto rows = db::MainDB().Query("SELECT COUNT(*) FROM tasks WHERE id = ?", {yqv::app::kClearLogsTaskID});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->rows[0][0].Int(), 1);
  ASSERT_NE(apps::Get()->Find("zelk5_yqv"), nullptr);
  testsupport::RawClient client(server_->Port());
  EXPECT_TRUE(Declared(SignUp(client, "second"), "triggerPresets").has_value());
}

TEST_P(StrategyAppShell, EnablingTheAppResetsPresetsAndSwitchesOnTheMarketProxy) {
  testsupport::RawClient a(server_->Port()), b(server_->Port());
  const std::uint64_t proxy_off = SignUp(a, "proxyoff");
  const std::uint64_t proxy_on = SignUp(b, "proxyon");
  apps::Registry& r = *apps::Get();
  conf::Config& cfg = conf::Instance(yqv::global::kAppID);
  (void)r.Disable("market_proxy", proxy_off);
  ASSERT_FALSE(r.Enable("market_proxy", proxy_on));
  ASSERT_FALSE(r.IsEnabled("market_proxy", proxy_off));
  ASSERT_FALSE(cfg.Set(proxy_off, yqv::app::kTriggerPresets,
                       json::Value{{"Mine", {{"maxFlips", 9}, {"timeframe", {{"value", 7}, {"unit", "h"}}}}}}));

  ASSERT_FALSE(r.Enable("zelk5_yqv", proxy_off));
  ASSERT_FALSE(r.Enable("zelk5_yqv", proxy_on));
  EXPECT_TRUE(r.IsEnabled("market_proxy", proxy_off));
  EXPECT_TRUE(r.IsEnabled("market_proxy", proxy_on));

  for (std::uint64_t user : {proxy_off, proxy_on}) {
    SCOPED_TRACE(user);
    const json::Value presets = cfg.Get(user, yqv::app::kTriggerPresets);
    std::set<std::string> names;
    for (const auto& [name, _] : presets.items()) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"Daily Mod X", "Daily Mod Y", "Monthly", "Weekly Mod X", "Weekly Mod Y"}));
    EXPECT_EQ(presets["Monthly"]["dayOfMonth"], 1);
    EXPECT_TRUE(presets["Monthly"]["selectedDays"].is_null());
    EXPECT_EQ(presets["Daily Mod Y"]["startTime"], "02:00");
    EXPECT_EQ(presets["Weekly Mod X"]["endDay"], "friday");
    EXPECT_FALSE(presets["Weekly Mod X"].contains("rangeType"));
  }
  // The presets read as timeframe records where trigger saving and the
  // timeframe routes look: 15m and 1h are in use, the own 7h preset is gone.
  yqv::app::YqvApp app({});
  for (auto [value, unit, used] : {std::tuple{15, "m", true}, {1, "h", true}, {7, "h", false}}) {
    timeframes::Timeframe tf;
    tf.Value = value;
    tf.Unit = unit;
    auto in_use = app.TimeframeInUse(proxy_off, tf);
    ASSERT_TRUE(in_use.ok());
    EXPECT_EQ(*in_use, used) << value << unit;
  }
  // Disabling leaves the presets as they are.
  ASSERT_FALSE(r.Disable("zelk5_yqv", proxy_off));
  EXPECT_EQ(cfg.Get(proxy_off, yqv::app::kTriggerPresets).size(), 5u);
}

TEST_P(StrategyAppShell, ConnectionsListsOnlyTheCallersExchangeConnections) {
  testsupport::RawClient owner(server_->Port()), other(server_->Port());
  const std::uint64_t uid = SignUp(owner, "owner");
  const std::uint64_t oid = SignUp(other, "other");
  const std::uint64_t cex = Connection(uid, "cex"), dex = Connection(uid, "dex");
  const std::uint64_t ai = Connection(uid, "ai");
  const std::uint64_t others = Connection(oid, "cex");

  // Behind the app guard: not enabled for the user, not served.
  (void)apps::Get()->Disable("zelk5_yqv", uid);
  EXPECT_EQ(owner.Send("GET", "/api/zelk5_yqv/connections").status, 404);
  ASSERT_FALSE(apps::Get()->Enable("zelk5_yqv", uid));
  auto res = owner.Send("GET", "/api/zelk5_yqv/connections");
  ASSERT_EQ(res.status, 200) << res.body;
  const json::Value body = json::Value::parse(res.body);
  EXPECT_EQ(body["result"], true);
  EXPECT_EQ(body["code"], 0);
  std::set<std::uint64_t> ids;
  for (const json::Value& c : body["data"]) {
    ids.insert(c["id"].get<std::uint64_t>());
    EXPECT_EQ(c["userID"], uid) << c.dump();
    EXPECT_TRUE(c["category"] == "cex" || c["category"] == "dex") << c.dump();
  }
  EXPECT_TRUE(ids.contains(cex) && ids.contains(dex)) << body.dump();
  EXPECT_FALSE(ids.contains(ai) || ids.contains(others)) << body.dump();
  // Signed out: refused by the guard.
  testsupport::RawClient anonymous(server_->Port());
  EXPECT_EQ(anonymous.Send("GET", "/api/zelk5_yqv/connections").status, 401);
}

TEST_P(StrategyAppShell, AccountRoutesActForTheSessionUserOnly) {
  testsupport::RawClient owner(server_->Port()), other(server_->Port());
  const std::uint64_t uid = SignUp(owner, "acctowner");
  const std::uint64_t oid = SignUp(other, "acctother");
  const std::uint64_t cex = Connection(uid, "cex"), others_cex = Connection(oid, "cex");
  // The second user holds the members' role: it is granted the app.
  auto role = db::MainDB().Query("SELECT role_id FROM users WHERE id = ?", {oid});
  ASSERT_TRUE(role.ok() && role->size() == 1);
  ASSERT_FALSE(accessctl::SetRoleApps(static_cast<std::uint64_t>(role->rows[0][0].Int()), {"zelk5_yqv"}));
  ASSERT_FALSE(apps::Get()->Enable("zelk5_yqv", uid));
  ASSERT_FALSE(apps::Get()->Enable("zelk5_yqv", oid));
  auto call = [](testsupport::RawClient& c, const char* method, const char* path, const json::Value& body) {
    auto res = c.Send(method, std::string("/api/zelk5_yqv") + path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(res.status, 200) << path << " " << res.body;
    return res.status == 200 ? json::Value::parse(res.body) : json::Value();
  };
  auto list = [&](testsupport::RawClient& c) {
    std::vector<std::uint64_t> ids;
    const json::Value body = call(c, "GET", "/accounts/list", nullptr);
    for (const json::Value& a : body["data"]) {
      ids.push_back(a["id"].get<std::uint64_t>());
    }
    return ids;
  };

  // The body's userId never names the owner: the row is the caller's.
  json::Value saved = call(owner, "POST", "/accounts/save",
                           {{"userId", oid}, {"connectionId", cex}, {"accountCurrency", "USD"}, {"email", "a@x"}});
  EXPECT_EQ(saved["result"], true) << saved.dump();
  const std::vector<std::uint64_t> mine = list(owner);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_TRUE(list(other).empty());

  struct Case {
    const char* what;
    const char* path;
    json::Value body;
    int code;
  };
  const std::vector<Case> refused = {
      {"another user's connection", "/accounts/save", {{"connectionId", cex}}, 1009},
      {"another user's account ID", "/accounts/save", {{"id", mine[0]}, {"connectionId", others_cex}}, 1018},
      {"removing another user's account", "/accounts/remove", {{"id", mine[0]}}, 1018},
  };
  for (const Case& c : refused) {
    json::Value r = call(other, "POST", c.path, c.body);
    EXPECT_EQ(r["result"], false) << c.what;
    EXPECT_EQ(r["code"], c.code) << c.what << " " << r.dump();
  }
  EXPECT_EQ(list(owner), mine);
  EXPECT_EQ(owner.Send("POST", "/api/zelk5_yqv/accounts/save", "{not json").status, 400);

  EXPECT_EQ(call(owner, "POST", "/accounts/remove", {{"id", mine[0]}})["result"], true);
  EXPECT_TRUE(list(owner).empty());
}

TEST_P(StrategyAppShell, SavingAnAccountPushesTheAccountsEventToTheOwnersBrowser) {
  const std::string modules = std::string(TERMINAL_SOURCE_DIR) + "/deps/node-ws/node_modules";
  if (!std::filesystem::exists("/usr/bin/node") || !std::filesystem::exists(modules + "/ws/package.json")) {
    GTEST_SKIP() << "node or the npm ws package is missing (scripts/install-deps.sh)";
  }
  testsupport::RawClient owner(server_->Port());
  const std::uint64_t uid = SignUp(owner, "pushed");
  const std::uint64_t cex = Connection(uid, "cex");
  ASSERT_FALSE(apps::Get()->Enable("zelk5_yqv", uid));
  const std::filesystem::path out = dir_ / "pushes.jsonl";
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
                                    owner.CookieHeader(), "zelk5_yqv.accounts-updates", out.string()});
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (read().find("JOINED") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(read().find("JOINED"), std::string::npos) << read();

  auto res = owner.Send("POST", "/api/zelk5_yqv/accounts/save", json::Value{{"connectionId", cex}}.dump());
  ASSERT_EQ(res.status, 200) << res.body;
  const testsupport::ProcessResult done = peer.get();
  EXPECT_EQ(done.status, 0) << done.out << read();
  EXPECT_EQ(read(), "JOINED\n{\"event\":\"zelk5_yqv.accounts-updates\",\"data\":null}\n");
}

INSTANTIATE_TEST_SUITE_P(Dialects, StrategyAppShell, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

}  // namespace
