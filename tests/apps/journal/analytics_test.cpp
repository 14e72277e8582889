// The journal's fixed analytics in the running test edition: equity and
// drawdown by UTC day, date and view filters, the strategy comparison, and
// one strategy's R distribution, time-of-day cells and adherence points, on
// SQLite and PostgreSQL (also run with the process in Asia/Tokyo).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apps/journal/types/records.hpp"
#include "other_trader.hpp"
#include "served_fixture.hpp"

namespace {

namespace jt = journal::types;
using global::Time;
using nlohmann::json;

Time At(int y, int mo, int d, int h, int mi) { return Time::Date(y, mo, d, h, mi, 0, 0, global::Location::UTC()); }

class AnalyticsServed : public journaltest::JournalServed {
 protected:
  std::uint64_t Strategy(const std::string& name, const std::string& color = "#123456") {
    jt::Strategy s{.UserID = uid_, .Name = name, .Color = color, .Created = Time::Now(), .Updated = Time::Now()};
    EXPECT_FALSE(store_.Insert(s));
    return s.ID;
  }
  jt::Position Closed(std::uint64_t strategy, Time closed, const char* pnl, const char* r = "0",
                      const char* symbol = "BTC-USD", std::optional<Time> opened = std::nullopt) {
    jt::Position p{.UserID = uid_, .Symbol = symbol, .AssetType = "spot", .OpenedAt = opened ? *opened : closed,
                   .ClosedAt = closed, .Status = "closed", .RealizedPnLBase = *jt::Decimal::Parse(pnl),
                   .RMultiple = *jt::Decimal::Parse(r), .StrategyID = strategy, .Created = Time::Now(),
                   .Updated = Time::Now()};
    EXPECT_FALSE(store_.Insert(p));
    return p;
  }
};

TEST_P(AnalyticsServed, EquityAndDrawdownByUTCDay) {
  const std::uint64_t a = Strategy("A"), b = Strategy("B"), c = Strategy("C"), d = Strategy("D");
  Closed(a, At(2024, 3, 1, 10, 0), "10");
  Closed(a, At(2024, 3, 1, 23, 30), "-4");
  Closed(a, At(2024, 3, 3, 12, 0), "6");
  int day = 1;
  for (const char* pnl : {"100", "-50", "-30", "100"}) Closed(b, At(2024, 4, day++, 12, 0), pnl);
  Closed(c, At(2024, 5, 1, 12, 0), "-20");
  Closed(c, At(2024, 5, 2, 12, 0), "30");
  Closed(d, At(2024, 1, 31, 23, 59), "1");
  Closed(d, At(2024, 2, 1, 0, 0), "2");
  // Not in any curve: open, excluded, or closed without a close time.
  jt::Position open{.UserID = uid_, .Symbol = "X", .OpenedAt = At(2024, 3, 1, 9, 0), .StrategyID = a,
                    .Created = Time::Now(), .Updated = Time::Now()};
  ASSERT_FALSE(store_.Insert(open));
  jt::Position excluded = Closed(a, At(2024, 3, 1, 11, 0), "1000");
  ASSERT_TRUE(store_.Exec("UPDATE journal_position SET excluded_from_stats = ? WHERE id = ?", {true, excluded.ID}).ok());

  struct Case {
    std::string route;
    json body;
    json want;
  };
  const std::vector<Case> cases = {
      {"/stats/equity-curve", {{"strategyId", a}},
       json::parse(R"([{"date":"2024-03-01","pnl":"6","cumulative":"6"},{"date":"2024-03-03","pnl":"6","cumulative":"12"}])")},
      {"/stats/drawdown", {{"strategyId", b}},
       json::parse(R"([{"date":"2024-04-01","drawdown":"0"},{"date":"2024-04-02","drawdown":"-0.5"},
                       {"date":"2024-04-03","drawdown":"-0.8"},{"date":"2024-04-04","drawdown":"0"}])")},
      {"/stats/drawdown", {{"strategyId", c}},
       json::parse(R"([{"date":"2024-05-01","drawdown":"0"},{"date":"2024-05-02","drawdown":"0"}])")},
      {"/stats/equity-curve", {{"strategyId", d}, {"dateTo", "2024-01-31"}},
       json::parse(R"([{"date":"2024-01-31","pnl":"1","cumulative":"1"}])")},
      {"/stats/equity-curve", {{"strategyId", d}, {"dateFrom", "2024-02-01"}},
       json::parse(R"([{"date":"2024-02-01","pnl":"2","cumulative":"2"}])")},
      {"/stats/equity-curve", {{"strategyId", d}, {"dateFrom", "2024/01/01"}, {"dateTo", "soon"}},
       json::parse(R"([{"date":"2024-01-31","pnl":"1","cumulative":"1"},{"date":"2024-02-01","pnl":"2","cumulative":"3"}])")},
  };
  for (const Case& k : cases) {
    json r = Post(k.route, k.body);
    ASSERT_EQ(r["result"], true) << k.route << " " << r.dump();
    EXPECT_EQ(r["data"], k.want) << k.route << " " << k.body.dump();
  }
  // A saved view narrows the set; another user's view is refused.
  jt::SavedView view{.UserID = uid_, .Name = "v", .Filters = R"({"dateFrom":"2024-03-02"})", .Created = Time::Now(),
                     .Updated = Time::Now()};
  ASSERT_FALSE(store_.Insert(view));
  EXPECT_EQ(Post("/stats/equity-curve", {{"strategyId", a}, {"savedViewId", view.ID}})["data"],
            json::parse(R"([{"date":"2024-03-03","pnl":"6","cumulative":"6"}])"));
  testsupport::RawClient other(server_->Port());
  const std::uint64_t other_uid = journaltest::SignUpOtherTrader(*client_, other);
  jt::SavedView theirs{.UserID = other_uid, .Name = "t", .Filters = "{}", .Created = Time::Now(), .Updated = Time::Now()};
  ASSERT_FALSE(store_.Insert(theirs));
  for (const char* route : {"/stats/equity-curve", "/stats/drawdown", "/stats/strategy-comparison"}) {
    json r = Post(route, {{"savedViewId", theirs.ID}});
    EXPECT_EQ(r["code"], 1018) << route;
    EXPECT_EQ(r["data"], "Saved view not found") << route;
  }
  // The other user sees none of these positions.
  EXPECT_EQ(journaltest::Body(other.Send("POST", "/api/journal/stats/equity-curve", "{}"))["data"], json::array());
  EXPECT_EQ(client_->Send("POST", "/api/journal/stats/equity-curve", "not json").status, 400);
}

TEST_P(AnalyticsServed, StrategyComparison) {
  const std::uint64_t s = Strategy("Trend", "#ff0000");
  Closed(s, At(2024, 3, 1, 10, 0), "10", "2");
  Closed(s, At(2024, 3, 2, 10, 0), "-5", "-1");
  Closed(s, At(2024, 3, 3, 10, 0), "3", "0");
  Closed(0, At(2024, 3, 4, 10, 0), "1", "0.5");
  Closed(0, At(2024, 3, 5, 10, 0), "-1", "-0.5");
  Closed(987654, At(2024, 3, 6, 10, 0), "2", "1");
  json r = Post("/stats/strategy-comparison", json::object());
  ASSERT_EQ(r["result"], true) << r.dump();
  ASSERT_EQ(r["data"].size(), 3u);
  const json& trend = r["data"][0];
  EXPECT_EQ(trend["name"], "Trend");
  EXPECT_EQ(trend["color"], "#ff0000");
  EXPECT_EQ(trend["tradeCount"], 3);
  EXPECT_EQ(trend["winCount"], 2);
  EXPECT_EQ(trend["lossCount"], 1);
  EXPECT_NEAR(trend["winRate"].get<double>(), 200.0 / 3, 1e-9);
  EXPECT_DOUBLE_EQ(trend["avgR"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(trend["avgWinR"].get<double>(), 1);
  EXPECT_DOUBLE_EQ(trend["avgLossR"].get<double>(), -1);
  EXPECT_NEAR(trend["expectancy"].get<double>(), 1.0 / 3, 1e-9);
  EXPECT_DOUBLE_EQ(trend["totalPnl"].get<double>(), 8);
  EXPECT_EQ(r["data"][1]["name"], "Unclassified");
  EXPECT_EQ(r["data"][1]["strategyId"], 0);
  EXPECT_EQ(r["data"][1]["tradeCount"], 2);
  EXPECT_EQ(r["data"][2]["name"], "Strategy #987654");
  EXPECT_EQ(r["data"][2]["color"], "");
}

TEST_P(AnalyticsServed, OneStrategysDistributionHoursAndAdherence) {
  const std::uint64_t s = Strategy("R");
  const std::string base = "/stats/strategy/" + std::to_string(s);
  Closed(s, At(2024, 3, 1, 10, 0), "1", "-0.3");
  // Opened Sunday 2024-03-03 23:30 UTC.
  jt::Position sunday = Closed(s, At(2024, 3, 4, 1, 0), "4", "1.2", "BTC-USD", At(2024, 3, 3, 23, 30));
  Closed(s, At(2024, 3, 5, 10, 0), "2", "0");  // R 0: not in the distribution

  const json want_buckets = json::parse(R"([{"label":"-0.50R","count":1,"pct":50.0},{"label":"0.00R","count":0,"pct":0.0},
      {"label":"0.50R","count":0,"pct":0.0},{"label":"1.00R","count":1,"pct":50.0},{"label":"1.50R","count":0,"pct":0.0}])");
  for (const std::string& body : {std::string(""), std::string("{}"), std::string(R"({"bucketWidth":0})"),
                                  std::string(R"({"bucketWidth":-2})"), std::string("garbage")}) {
    json r = journaltest::Body(client_->Send("POST", "/api/journal" + base + "/r-distribution", body));
    ASSERT_EQ(r["result"], true) << body << " " << r.dump();
    EXPECT_EQ(r["data"]["buckets"], want_buckets) << body;
    EXPECT_EQ(r["data"]["summary"]["count"], 2);
    EXPECT_NEAR(r["data"]["summary"]["mean"].get<double>(), 0.45, 1e-12);
    EXPECT_NEAR(r["data"]["summary"]["median"].get<double>(), 0.45, 1e-12);
  }
  json fine = Post(base + "/r-distribution", {{"bucketWidth", 0.25}});
  EXPECT_EQ(fine["data"]["buckets"].size(), 8u) << fine.dump();  // -0.50 .. 1.25
  json tiny = Post(base + "/r-distribution", {{"bucketWidth", 0.0001}});
  EXPECT_EQ(tiny["code"], 1009);
  EXPECT_EQ(tiny["data"], "Invalid bucketWidth");
  json none = Post("/stats/strategy/424242/r-distribution", json::object());
  EXPECT_EQ(none["data"], json::parse(R"({"buckets":[],"summary":{"count":0,"mean":0.0,"median":0.0}})"));

  json heat = Post(base + "/time-of-day", json::object());
  ASSERT_EQ(heat["result"], true);
  EXPECT_EQ(heat["data"]["xLabels"][7], "07:00");
  EXPECT_EQ(heat["data"]["yLabels"][0], "Sun");
  bool found = false;
  for (const json& c : heat["data"]["cells"]) {
    if (c["x"] == 23 && c["y"] == 0) {
      found = true;
      EXPECT_EQ(c["count"], 1);
      EXPECT_EQ(c["value"], 4.0);
    }
  }
  EXPECT_TRUE(found) << "Sunday 23:30 UTC is hour 23 of day 0 whatever the process zone: " << heat.dump();
  EXPECT_EQ(heat["data"]["cells"].size(), 3u);

  for (const char* route : {"/r-distribution", "/time-of-day", "/adherence"}) {
    json bad = Post(std::string("/stats/strategy/abc") + route, json::object());
    EXPECT_EQ(bad["code"], 1009) << route;
    EXPECT_EQ(bad["data"], "Invalid strategy ID") << route;
  }
  EXPECT_EQ(Post(base + "/adherence", json::object())["data"], json::array());
  jt::StrategyEvaluation kept{.UserID = uid_, .PositionID = sunday.ID, .StrategyID = s, .Created = Time::Now(),
                              .Updated = Time::Now()};
  jt::StrategyEvaluation gone{.UserID = uid_, .PositionID = 999999, .StrategyID = s, .Created = Time::Now(),
                              .Updated = Time::Now()};
  ASSERT_FALSE(store_.Insert(kept));
  ASSERT_FALSE(store_.Insert(gone));
  EXPECT_EQ(Post(base + "/adherence", json::object())["data"],
            json::parse(R"([{"positionId":)" + std::to_string(sunday.ID) +
                        R"(,"adherenceScore":0.0,"realizedPnl":4.0,"rMultiple":1.2}])"));
}

INSTANTIATE_TEST_SUITE_P(Engines, AnalyticsServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& i) { return i.param == db::Dialect::kPostgres ? "Postgres" : "SQLite"; });

}  // namespace
