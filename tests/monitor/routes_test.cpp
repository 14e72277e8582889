// The four metric routes through the web layer: windows, paged streaming
// of long windows, gauge series, answers without a database, and the
// administrator check.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "accessctl/access.hpp"
#include "monitor/fixture.hpp"
#include "monitor/monitor.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using montest::kStartMs;

class MetricRoutes : public montest::MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    if (HasFatalFailure()) return;
    web::RouteGroup api = app_.Group("/api");
    api.Use([](web::Ctx& c) {
      const std::string role(c.Header("X-Role"));
      if (!role.empty()) c.Set(accessctl::kCurrentRoleIDLocal, std::uint64_t{std::stoull(role)});
      c.Next();
    });
    monitor::RegisterRoutes(api);
  }

  web::TestResponse Get(const std::string& target, std::uint64_t role) {
    return client_.Get(target, {{"X-Role", std::to_string(role)}});
  }
  json Data(const std::string& target) {
    auto res = Get(target, admin_role_);
    EXPECT_EQ(res.status, 200);
    EXPECT_FALSE(res.cut);
    json doc = json::parse(res.body, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << res.body.substr(0, 300);
    EXPECT_EQ(doc["result"], true) << res.body.substr(0, 300);
    EXPECT_EQ(doc["code"], 0);
    return doc["data"];
  }
  static void AddSamples(std::int64_t from, int n, std::int64_t step) {
    std::vector<monitor::Sample> rows;
    for (int i = 0; i < n; ++i) rows.push_back({.Timestamp = from + i * step, .RSS = static_cast<std::uint64_t>(i)});
    ASSERT_FALSE(monitor::DB().InsertMany(rows));
  }

  web::App app_{web::AppOptions{.io_threads = 1, .worker_threads = 2}};
  web::TestClient client_{app_};
};

TEST_F(MetricRoutes, EveryRouteAnswers403ToRolesThatDoNotAllowEverything) {
  Start();
  for (const char* target : {"/api/system/metrics", "/api/system/metrics/gauges", "/api/system/metrics/gauge-meta",
                             "/api/system/metrics/status"}) {
    for (std::uint64_t role : {user_role_, std::uint64_t{0}, std::uint64_t{9999}}) {
      SCOPED_TRACE(std::string(target) + " as role " + std::to_string(role));
      auto res = Get(target, role);
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.body, "");
    }
    EXPECT_EQ(Get(target, admin_role_).status, 200) << target;
  }
}

TEST_F(MetricRoutes, SamplesOfTheWindowInOrderAcrossManyPages) {
  Start();
  clock_.Advance(2h);
  const std::int64_t now = kStartMs + 2 * 3'600'000;
  AddSamples(now - 3'600'000 - 5000, 10, 1000);  // straddles the default window's start
  AddSamples(now - 1'000'000, 2500, 100);        // more than two pages
  struct Case {
    std::string query;
    std::size_t want;
    std::int64_t first, last;
  } cases[] = {
      {"", 5 + 2500, now - 3'600'000, now - 1'000'000 + 2499 * 100},
      {"?since=0&until=0", 5 + 2500, now - 3'600'000, now - 1'000'000 + 2499 * 100},
      {"?since=" + std::to_string(now - 1'000'000) + "&until=" + std::to_string(now - 1'000'000 + 100'000), 1001,
       now - 1'000'000, now - 900'000},
      {"?since=1&until=2", 0, 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    json data = Data("/api/system/metrics" + tc.query);
    ASSERT_TRUE(data.is_array());
    ASSERT_EQ(data.size(), tc.want);
    if (tc.want == 0) continue;
    EXPECT_EQ(data.front()["timestamp"], tc.first);
    EXPECT_EQ(data.back()["timestamp"], tc.last);
    for (std::size_t i = 1; i < data.size(); ++i) {
      ASSERT_LT(data[i - 1]["timestamp"].get<std::int64_t>(), data[i]["timestamp"].get<std::int64_t>()) << i;
    }
  }
  json one = Data("/api/system/metrics?since=" + std::to_string(now - 1'000'000) + "&until=" +
                  std::to_string(now - 1'000'000));
  EXPECT_EQ(one, json::parse(R"([{"timestamp":)" + std::to_string(now - 1'000'000) +
                             R"(,"rss":0,"heapInuse":0,"heapSys":0,"heapObjects":0,"stackInuse":0,)"
                             R"("numGoroutine":1,"gcPauseNs":0,"gcCpuFraction":0}])"));
}

TEST_F(MetricRoutes, GaugeSeriesByNameWithTwoSeriesUnderOneNameAcrossPages) {
  Start();
  std::vector<monitor::GaugeSample> rows;
  for (int i = 0; i < 700; ++i) {
    rows.push_back({.Timestamp = kStartMs - 1000 * i, .Name = "b.twice", .Value = i});
    rows.push_back({.Timestamp = kStartMs - 1000 * i, .Name = "b.twice", .Value = -i});
    rows.push_back({.Timestamp = kStartMs - 1000 * i, .Name = "a\"quoted", .Value = 1});
  }
  ASSERT_FALSE(monitor::DB().InsertMany(rows));
  json data = Data("/api/system/metrics/gauges");
  ASSERT_TRUE(data.is_object());
  ASSERT_EQ(data.size(), 2u) << data.dump().substr(0, 300);
  EXPECT_EQ(data["a\"quoted"].size(), 700u);
  ASSERT_EQ(data["b.twice"].size(), 1400u);
  EXPECT_EQ(data["b.twice"][0]["timestamp"], kStartMs - 699'000);
  EXPECT_EQ(data["b.twice"][1]["timestamp"], kStartMs - 699'000);
  EXPECT_EQ(data["b.twice"][1399]["timestamp"], kStartMs);
  std::int64_t sum = 0;
  for (const auto& g : data["b.twice"]) sum += g["value"].get<std::int64_t>();
  EXPECT_EQ(sum, 0);  // both series whole
  EXPECT_EQ(data["a\"quoted"][0], json({{"timestamp", kStartMs - 699'000}, {"name", "a\"quoted"}, {"value", 1}}));
  EXPECT_EQ(Data("/api/system/metrics/gauges?since=1&until=2"), json::object());
}

TEST_F(MetricRoutes, MetaAndStatus) {
  Start();
  monitor::Register("db.main.reads_per_sec", [] { return std::int64_t{1}; },
                    {monitor::WithCategory("Database"), monitor::WithLabel("Main DB Reads/s")});
  monitor::Register("plain", [] { return std::int64_t{1}; });
  EXPECT_EQ(Data("/api/system/metrics/gauge-meta"),
            json::parse(R"({"db.main.reads_per_sec":{"label":"Main DB Reads/s","category":"Database"},"plain":{}})"));
  clock_.Advance(30s);
  Restart();
  EXPECT_EQ(Data("/api/system/metrics/status"),
            json({{"startedAt", kStartMs + 30'000},
                  {"restarts", json::array({{{"timestamp", kStartMs}}, {{"timestamp", kStartMs + 30'000}}})}}));
}

TEST_F(MetricRoutes, WithoutTheDatabaseTheRoutesAnswerTheirSentencesWithCodeZero) {
  { std::ofstream(dir_ / "app") << "not a directory"; }
  ASSERT_TRUE(monitor::Init({.clock = &clock_, .start_loops = false}));
  struct Case {
    std::string target, want;
  } cases[] = {
      {"/api/system/metrics", R"({"result":false,"data":"failed to load metrics","code":0})"},
      {"/api/system/metrics/gauges", R"({"result":false,"data":"failed to load gauge metrics","code":0})"},
      {"/api/system/metrics/status", R"({"result":true,"data":{"startedAt":0,"restarts":[]},"code":0})"},
      {"/api/system/metrics/gauge-meta", R"({"result":true,"data":{},"code":0})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto res = Get(tc.target, admin_role_);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, tc.want);
  }
}

}  // namespace
