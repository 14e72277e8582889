// Statistics scripts in the running test edition: every seeded script on a
// fixture whose figures a Python model computes, the result check, the
// time limit, saved views and filters, restore and seeding, on SQLite and
// PostgreSQL.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "apps/journal/stats.hpp"
#include "apps/journal/types/records.hpp"
#include "db/store.hpp"
#include "other_trader.hpp"
#include "served_fixture.hpp"
#include "userscripts/engine.hpp"
#include "userscripts/engines/v8/v8engine.hpp"
#include "userscripts/run_gate.hpp"
#include "userscripts/script.hpp"

namespace {

namespace jt = journal::types;
using global::Time;
using nlohmann::json;

std::string Oracle(const json& doc) {
  const std::string in = testing::TempDir() + "stat-oracle-" + std::to_string(::getpid()) + ".json";
  std::ofstream(in) << doc.dump();
  std::string out;
  FILE* p = ::popen(("/usr/bin/python3 " STAT_ORACLE " < " + in).c_str(), "r");
  if (!p) return "no oracle";
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  std::remove(in.c_str());
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class StatsServed : public journaltest::JournalServed {
 protected:
  json Run(std::uint64_t id, const json& body = json::object()) {
    return Post("/scripts/" + std::to_string(id) + "/run", body);
  }
  std::vector<userscripts::Script> Scripts(std::uint64_t uid) {
    auto rows = db::MainDB().Find<userscripts::Script>("app_id = ? AND user_id = ?", {"brimel_journal", uid},
                                                       {.order = "id ASC"});
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<userscripts::Script>{};
  }
  std::uint64_t ScriptID(const std::string& name) {
    for (const auto& s : Scripts(uid_)) {
      if (s.Name == name) return s.ID;
    }
    ADD_FAILURE() << "no script " << name;
    return 0;
  }
  std::uint64_t OwnScript(const std::string& body, std::uint64_t uid = 0) {
    userscripts::Script s{.AppID = "brimel_journal", .Category = "journal-stats", .UserID = uid ? uid : uid_,
                          .Name = "mine", .Language = userscripts::PreferredJSLanguage(), .Body = body,
                          .CreatedAt = Time::Now(), .UpdatedAt = Time::Now()};
    EXPECT_FALSE(db::MainDB().Insert(s));
    return s.ID;
  }
  jt::Position Add(jt::Position p) {
    p.UserID = p.UserID ? p.UserID : uid_;
    if (p.Symbol.empty()) p.Symbol = "BTC-USD";
    if (p.Created.IsZero()) p.Created = Time::Now();
    p.Updated = p.Created;
    EXPECT_FALSE(store_.Insert(p));
    return p;
  }
  jt::Decimal D(const char* s) { return *jt::Decimal::Parse(s); }
};

TEST_P(StatsServed, SeededScriptsMatchThePythonModel) {
  jt::Strategy breakout{.UserID = uid_, .Name = "Breakout", .Created = Time::Now(), .Updated = Time::Now()};
  jt::Strategy revert{.UserID = uid_, .Name = "Mean Revert", .Created = Time::Now(), .Updated = Time::Now()};
  ASSERT_FALSE(store_.Insert(breakout));
  ASSERT_FALSE(store_.Insert(revert));
  // Whole days before yesterday's noon (UTC), so that no position shares
  // the Sunday 23:00 cell below at whatever hour the test runs.
  const std::int64_t today = Time::Now().Unix() / 86400;
  const Time noon = Time::FromUnix((today - 1) * 86400 + 12 * 3600);
  auto ago = [&](int days) { return noon.Add(-std::chrono::hours(24 * days)); };
  const Time sunday = Time::Date(2024, 3, 3, 23, 30, 0, 0, global::Location::UTC());
  struct Row {
    const char* symbol;
    const char* status;
    const char* quote;
    const char* base;
    const char* r;
    std::uint64_t strategy;
    const char* direction;
    const char* asset;
    Time opened;
    std::optional<Time> closed;
    bool reviewed, excluded;
  };
  const std::vector<Row> rows = {
      {"BTC-USD", "closed", "120", "100", "2", breakout.ID, "long", "spot", sunday, ago(1), false, false},
      {"ETH-USD", "closed", "-40", "-50", "-1", breakout.ID, "short", "perpetual", ago(5), ago(3), true, false},
      {"BTC-USD", "closed", "35", "30", "0.3", revert.ID, "long", "spot", ago(12), ago(10), false, false},
      {"SOL-USD", "closed", "-10", "-30", "-0.75", 0, "long", "spot", ago(21), ago(20), false, false},
      {"BTC-USD", "closed", "0", "0", "0", 9999, "long", "futures", ago(41), ago(40), false, false},
      {"ETH-USD", "closed", "60", "80", "1.2", revert.ID, "short", "perpetual", ago(72), ago(70), true, false},
      {"BTC-USD", "open", "0", "0", "0", breakout.ID, "long", "spot", ago(2), std::nullopt, false, false},
      {"BTC-USD", "closed", "1000", "1000", "5", breakout.ID, "long", "spot", ago(3), ago(2), false, true},
      {"XRP-USD", "closed", "5", "5", "0.5", breakout.ID, "long", "spot", ago(4), std::nullopt, false, false},
  };
  for (const Row& r : rows) {
    Add({.Symbol = r.symbol, .AssetType = r.asset, .Direction = r.direction, .OpenedAt = r.opened, .ClosedAt = r.closed,
         .Status = r.status, .ExcludedFromStats = r.excluded, .RealizedPnLQuote = D(r.quote),
         .RealizedPnLBase = D(r.base), .RMultiple = D(r.r), .StrategyID = r.strategy, .Reviewed = r.reviewed});
  }
  auto positions = store_.Find<jt::Position>("user_id = ?", {uid_});
  auto strategies = store_.Find<jt::Strategy>("user_id = ?", {uid_});
  ASSERT_TRUE(positions.ok() && strategies.ok());
  const json pos_json = json::parse(rec::ToJSON(*positions));
  const json strat_json = json::parse(rec::ToJSON(*strategies));

  const std::vector<std::pair<std::string, json>> cases = {
      {"Position Count", json::object()},
      {"Position Count", {{"statusFilter", "all"}}},
      {"Position Count", {{"statusFilter", "open"}}},
      {"Win Rate", json::object()},
      {"Win Rate", {{"groupBy", "byStrategy"}}},
      {"Win Rate", {{"groupBy", "byDirection"}}},
      {"Win Rate", {{"groupBy", "byAssetType"}}},
      {"Expectancy", json::object()},
      {"Expectancy", {{"sampleWarningThreshold", "5"}}},
      {"PnL by Symbol", json::object()},
      {"Strategy Performance", json::object()},
      {"Drawdown", json::object()},
      {"Drawdown", {{"currencyField", "quote"}}},
      {"Time-of-Day Heatmap", json::object()},
      {"Time-of-Day Heatmap", {{"metric", "winRate"}}},
      {"R-Multiple Distribution", json::object()},
      {"R-Multiple Distribution", {{"bucketWidth", "0.25"}}},
      {"R-Multiple Distribution", {{"bucketWidth", "1"}}},
      {"P&L Calendar", json::object()},
      {"P&L Calendar", {{"monthsBack", "1"}}},
      {"P&L Calendar", {{"monthsBack", "12"}}},
      {"Review Backlog", json::object()},
  };
  ASSERT_EQ(Scripts(uid_).size(), journal::SeededStatScripts().size());
  for (const auto& [title, config] : cases) {
    json r = Run(ScriptID(title), {{"config", config}});
    ASSERT_EQ(r["result"], true) << title << " " << r.dump();
    json doc = {{"title", title},       {"config", config},    {"positions", pos_json},
                {"strategies", strat_json}, {"nowMs", Time::Now().UnixMilli()}, {"result", r["data"]}};
    EXPECT_EQ(Oracle(doc), "OK") << title << " " << config.dump() << "\n" << r["data"].dump();
  }
  // The Sunday 23:30 UTC opening lands in the Sunday row, hour 23.
  json heat = Run(ScriptID("Time-of-Day Heatmap"));
  bool sunday_cell = false;
  for (const json& c : heat["data"]["data"]["cells"]) {
    sunday_cell |= c["x"] == 23 && c["y"] == 0 && c["count"] == 1 && c["value"] == 100.0;
  }
  EXPECT_TRUE(sunday_cell) << heat.dump();
}

TEST_P(StatsServed, ResultChecksTimeLimitFiltersAndPositionStats) {
  struct Case {
    std::string body;
    int code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"(return {kind: "metric", title: "One", data: {value: 1}};)", 0, ""},
      {R"(return {kind: "metric", data: {value: 1}};)", 1009,
       "Script must return a valid DashboardStatResult: missing required field: title"},
      {R"(return {title: "x"};)", 1009,
       "Script must return a valid DashboardStatResult: missing required field: kind "
       "(metric|series|breakdown|table|heatmap|calendar)"},
      {R"(return {kind: "pie", title: "x"};)", 1009,
       "Script must return a valid DashboardStatResult: invalid kind \"pie\" \xE2\x80\x94 must be metric, series, "
       "breakdown, table, heatmap, or calendar"},
      {R"(var x = 1;)", 1009,
       "Script must return a valid DashboardStatResult: script returned nil \xE2\x80\x94 must return a "
       "DashboardStatResult object"},
      {R"(return {kind: "table", title: 5};)", 1009, ""},
      {R"(throw new Error("boom");)", 1000, "Script execution failed"},
  };
  for (const Case& c : cases) {
    json r = Run(OwnScript(c.body));
    EXPECT_EQ(r["code"], c.code) << c.body << " " << r.dump();
    if (c.code == 0) {
      EXPECT_EQ(r["data"], json::parse(R"({"kind":"metric","title":"One","data":{"value":1}})"));
    } else if (!c.text.empty()) {
      EXPECT_EQ(r["data"], c.text) << c.body;
    } else {
      EXPECT_NE(r["data"].get<std::string>().find("does not match DashboardStatResult"), std::string::npos) << r.dump();
    }
  }

  // An endless loop is stopped at the limit, and the next run starts at once.
  const auto started = std::chrono::steady_clock::now();
  json loop = Run(OwnScript("for (;;) {}"));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(loop["code"], 1000);
  EXPECT_EQ(loop["data"], "script execution timed out");
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(20));
  const auto next = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(OwnScript(R"(return {kind: "metric", title: "after", data: {}};)"))["result"], true);
  EXPECT_LT(std::chrono::steady_clock::now() - next, std::chrono::seconds(3));

  // config, filter and a saved view's filters reach the script.
  const std::uint64_t echo =
      OwnScript(R"(return {kind: "metric", title: JSON.stringify([config, filter]), data: {}};)");
  EXPECT_EQ(Run(echo)["data"]["title"], "[{},{}]");
  EXPECT_EQ(journaltest::Body(client_->Send("POST", "/api/journal/scripts/" + std::to_string(echo) + "/run"))["data"]["title"],
            "[{},{}]")
      << "a run may come without a body";
  EXPECT_EQ(Run(echo, {{"config", {{"a", 1}}}, {"filter", {{"symbol", "BTC"}}}, {"savedViewId", 424242}})["data"]["title"],
            R"([{"a":1},{"symbol":"BTC"}])")
      << "with a filter the saved view is not looked up";
  jt::SavedView view{.UserID = uid_, .Name = "v", .Filters = R"({"symbol":"ETH"})", .Created = Time::Now(),
                     .Updated = Time::Now()};
  ASSERT_FALSE(store_.Insert(view));
  EXPECT_EQ(Run(echo, {{"savedViewId", view.ID}})["data"]["title"], R"([{},{"symbol":"ETH"}])");

  testsupport::RawClient other(server_->Port());
  const std::uint64_t other_uid = journaltest::SignUpOtherTrader(*client_, other);
  ASSERT_NE(other_uid, 0u);
  jt::SavedView theirs{.UserID = other_uid, .Name = "t", .Filters = "{}", .Created = Time::Now(), .Updated = Time::Now()};
  ASSERT_FALSE(store_.Insert(theirs));
  json foreign_view = Run(echo, {{"savedViewId", theirs.ID}});
  EXPECT_EQ(foreign_view["code"], 1018);
  EXPECT_EQ(foreign_view["data"], "Saved view not found");
  json foreign = journaltest::Body(other.Send("POST", "/api/journal/scripts/" + std::to_string(echo) + "/run", "{}"));
  EXPECT_EQ(foreign["code"], 1000);
  EXPECT_EQ(foreign["data"], "Script execution failed");

  // The other lists, in their orders, through the object and the globals.
  for (const char* sym : {"OLD", "NEW"}) {
    jt::Setup setup{.UserID = uid_, .Symbol = sym, .Created = Time::Now(), .Updated = Time::Now()};
    ASSERT_FALSE(store_.Insert(setup));
  }
  jt::Setup theirs_setup{.UserID = other_uid, .Symbol = "THEIRS", .Created = Time::Now(), .Updated = Time::Now()};
  ASSERT_FALSE(store_.Insert(theirs_setup));
  for (const char* name : {"Zeta", "Alpha"}) {
    jt::Strategy st{.UserID = uid_, .Name = name, .Created = Time::Now(), .Updated = Time::Now()};
    ASSERT_FALSE(store_.Insert(st));
  }
  json lists = Run(OwnScript(R"(return {kind: "table", title: "lists", data: {
      setups: journal.getSetups().map(s => s.symbol),
      strategies: __journal_getStrategies().map(s => s.name),
      defs: journal.getExecutionVariableDefs().map(d => d.key)}};)"));
  ASSERT_EQ(lists["result"], true) << lists.dump();
  EXPECT_EQ(lists["data"]["data"]["setups"], json::parse(R"(["NEW","OLD"])"));
  EXPECT_EQ(lists["data"]["data"]["strategies"], json::parse(R"(["Alpha","Zeta"])"));
  auto defs = store_.Find<jt::ExecutionVariableDefinition>("user_id = ?", {uid_}, {.order = "sort_order ASC, label ASC"});
  ASSERT_TRUE(defs.ok());
  ASSERT_EQ(lists["data"]["data"]["defs"].size(), defs->size());
  for (std::size_t i = 0; i < defs->size(); ++i) EXPECT_EQ(lists["data"]["data"]["defs"][i], (*defs)[i].Key);

  // getPositionStats over PnL 10, -5, 0 with R 2, -1, 0.
  const char* figures[][2] = {{"10", "2"}, {"-5", "-1"}, {"0", "0"}};
  for (const auto& f : figures) {
    Add({.OpenedAt = Time::Now(), .ClosedAt = Time::Now(), .Status = "closed", .RealizedPnLBase = D(f[0]),
         .RMultiple = D(f[1])});
  }
  Add({.OpenedAt = Time::Now(), .ClosedAt = Time::Now(), .Status = "closed", .ExcludedFromStats = true,
       .RealizedPnLBase = D("100"), .RMultiple = D("3")});
  json stats = Run(OwnScript(R"(return {kind: "metric", title: "s", data: journal.getPositionStats()};)"));
  ASSERT_EQ(stats["result"], true) << stats.dump();
  const json& s = stats["data"]["data"];
  EXPECT_EQ(s["count"], 3);
  EXPECT_EQ(s["wins"], 1);
  EXPECT_EQ(s["losses"], 1);
  EXPECT_NEAR(s["winRate"].get<double>(), 100.0 / 3, 1e-9);
  EXPECT_EQ(s["totalPnl"], 5.0);
  EXPECT_EQ(s["avgWinR"], 2.0);
  EXPECT_EQ(s["avgLossR"], -1.0);
  EXPECT_NEAR(s["expectancy"].get<double>(), 1.0 / 3, 1e-9);
  EXPECT_NEAR(s["avgR"].get<double>(), 1.0 / 3, 1e-9);
}

TEST_P(StatsServed, MemoryOutsideTheHeapFailsTheScriptNotTheServer) {
  const std::vector<std::string> hogs = {
      "const keep = []; for (let i = 0; i < 512; i++) keep.push(new Uint8Array(1 << 20)); "
      "return {kind: 'metric', title: 'kept', data: {value: keep.length}};",
      "const m = new WebAssembly.Memory({initial: 16384}); "
      "return {kind: 'metric', title: 'wasm', data: {value: m.buffer.byteLength}};",
  };
  for (const auto& hog : hogs) {
    SCOPED_TRACE(hog);
    json r = Run(OwnScript(hog));
    EXPECT_EQ(r["code"], 1000) << r.dump();
    EXPECT_EQ(r["data"], "Script execution failed");
    EXPECT_EQ(client_->Send("GET", "/crumb").status, 200);
  }
  json next = Run(OwnScript("const b = new Uint8Array(1 << 20); return {kind: 'metric', title: 'ok', data: {value: b.length}};"));
  EXPECT_EQ(next["result"], true) << next.dump();
}

TEST_P(StatsServed, OneUsersFloodOfEndlessScriptsLeavesAnotherUsersScriptItsTurn) {
  // The engine's turns do not depend on the database: one run suffices.
  if (GetParam() != db::Dialect::kSQLite) GTEST_SKIP() << "the same on every database";
  testsupport::RawClient other(server_->Port());
  const std::uint64_t other_uid = journaltest::SignUpOtherTrader(*client_, other);
  ASSERT_NE(other_uid, 0u);
  auto v8 = std::dynamic_pointer_cast<v8engine::V8Engine>(userscripts::GetEngine(userscripts::kV8Language));
  ASSERT_NE(v8, nullptr);

  const std::string path = "/api/journal/scripts/" + std::to_string(OwnScript("for (;;) {}")) + "/run";
  const std::size_t sent = 1 + userscripts::kMaxWaitingRunsPerUser;  // one runs, the rest wait
  std::vector<std::future<json>> flood;
  for (std::size_t i = 0; i < sent; ++i) {
    flood.push_back(std::async(std::launch::async, [client = *client_, &path]() mutable {
      return journaltest::Body(client.Send("POST", path, "{}"));
    }));
  }
  // Bounded real-time wait for the flood to reach the engine.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while ((v8->Gate().OfUser(uid_).running != 1 || v8->Gate().OfUser(uid_).waiting != sent - 1) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  ASSERT_EQ(v8->Gate().OfUser(uid_).waiting, sent - 1);

  json refused = Run(OwnScript("return 1;"));
  EXPECT_EQ(refused["code"], 1000);
  EXPECT_EQ(refused["data"], "Too many scripts are waiting to run, try again later");

  // The other user's run answers while the flood still holds its place.
  const std::uint64_t theirs = OwnScript(R"(return {kind: "metric", title: "mine", data: {value: 2}};)", other_uid);
  json answer = journaltest::Body(other.Send("POST", "/api/journal/scripts/" + std::to_string(theirs) + "/run", "{}"));
  EXPECT_EQ(answer["result"], true) << answer.dump();
  EXPECT_EQ(answer["data"]["title"], "mine");
  EXPECT_EQ(v8->Gate().OfUser(uid_).waiting, sent - 1) << "answered before the flood's turns";

  // Every run of the flood ends at its own limit, waiting or not.
  for (auto& f : flood) {
    json r = f.get();
    EXPECT_EQ(r["code"], 1000);
    EXPECT_EQ(r["data"], "script execution timed out") << r.dump();
  }
}

TEST_P(StatsServed, RestoreAndSeedingOnce) {
  const std::uint64_t drawdown = ScriptID("Drawdown");
  const std::string seeded = journal::SeededStatScripts().at("Drawdown");
  ASSERT_TRUE(db::MainDB().Exec("UPDATE user_scripts SET body = ? WHERE id = ?", {"return null;", drawdown}).ok());
  json restored = Post("/scripts/" + std::to_string(drawdown) + "/restore-default", json::object());
  ASSERT_EQ(restored["result"], true) << restored.dump();
  EXPECT_EQ(restored["data"]["body"], seeded);
  EXPECT_EQ(db::MainDB().First<userscripts::Script>("id = ?", {drawdown})->Body, seeded);
  EXPECT_EQ(Run(drawdown)["data"]["kind"], "series");

  json own = Post("/scripts/" + std::to_string(OwnScript("return 1;")) + "/restore-default", json::object());
  EXPECT_EQ(own["code"], 1009);
  EXPECT_EQ(own["data"], "only seeded scripts can be restored");
  json missing = Post("/scripts/999999/restore-default", json::object());
  EXPECT_EQ(missing["code"], 1018);
  EXPECT_EQ(missing["data"], "");

  // Enabling again adds nothing; a renamed seeded script comes back.
  const std::size_t before = Scripts(uid_).size();
  ASSERT_EQ(Enable()["result"], true);
  EXPECT_EQ(Scripts(uid_).size(), before);
  ASSERT_TRUE(db::MainDB().Exec("UPDATE user_scripts SET name = ? WHERE id = ?", {"My win rate", ScriptID("Win Rate")}).ok());
  ASSERT_EQ(Enable()["result"], true);
  EXPECT_EQ(Scripts(uid_).size(), before + 1);
  EXPECT_NE(ScriptID("Win Rate"), 0u);

  // Scripts a user may keep are capped: the create route refuses the next.
  const json create = {{"appId", "x"}, {"userId", 1}, {"category", "journal-stats"}, {"name", "n"},
                       {"language", userscripts::PreferredJSLanguage()}, {"body", "return null;"}};
  ASSERT_EQ(Post("/scripts/create", create)["result"], true);
  auto filled = db::MainDB().Transaction([&](const db::DB& tx) -> global::Error {
    for (std::int64_t n = static_cast<std::int64_t>(Scripts(uid_).size()); n < userscripts::kMaxScriptsPerUser; ++n) {
      userscripts::Script s{.AppID = "brimel_journal", .Category = "journal-stats", .UserID = uid_, .Name = "bulk",
                            .Language = "x", .CreatedAt = Time::Now(), .UpdatedAt = Time::Now()};
      if (auto err = tx.Insert(s)) return err;
    }
    return {};
  });
  ASSERT_FALSE(filled) << filled.Text();
  json refused = Post("/scripts/create", create);
  EXPECT_EQ(refused["code"], 1009) << refused.dump();
  EXPECT_EQ(refused["data"], "Script limit reached");
  EXPECT_EQ(static_cast<std::int64_t>(Scripts(uid_).size()), userscripts::kMaxScriptsPerUser);
}

INSTANTIATE_TEST_SUITE_P(Engines, StatsServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& i) { return i.param == db::Dialect::kPostgres ? "Postgres" : "SQLite"; });

}  // namespace
