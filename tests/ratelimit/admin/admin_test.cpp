// The rate-limit admin routes on both engines: the list, one host in detail
// with stored history, incidents, pause and resume, overrides that outlive
// a restart, the refusals and the administrator-only guard.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "accessctl/access_fixture.hpp"
#include "db/db.hpp"
#include "clk/clock.hpp"
#include "ratelimit/admin/admin.hpp"
#include "ratelimit/history/history.hpp"
#include "ratelimit/registry.hpp"
#include "ratelimit/transport.hpp"
#include "support/loopback_http_server.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class AdminRoutesTest : public accesstest::AccessDBTest {
 protected:
  void SetUp() override {
    AccessDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(ratelimit::admin::Init());
    server_ = std::make_unique<web::App>(web::AppOptions{.io_threads = 1, .worker_threads = 2});
    web::RouteGroup api = server_->Group("/api");
    api.Use([](web::Ctx& c) {
      const std::string role(c.Header("X-Role"));
      if (!role.empty()) c.Set(accessctl::kCurrentRoleIDLocal, std::uint64_t{std::stoull(role)});
      c.Next();
    });
    ratelimit::admin::RegisterRoutes(api);
    client_ = std::make_unique<web::TestClient>(*server_);
  }

  void TearDown() override {
    ratelimit::SetHistory(nullptr);
    client_.reset();
    server_.reset();
    AccessDBTest::TearDown();
  }

  json Call(const std::string& method, const std::string& target, const std::string& body = "",
            int* status = nullptr, std::uint64_t role = 0) {
    web::TestRequest req{.method = method, .target = target, .body = body};
    req.headers.emplace_back("X-Role", std::to_string(role ? role : admin_role_));
    if (method == "POST") req.headers.emplace_back("Content-Type", "application/json");
    auto res = client_->Do(req);
    if (status) *status = res.status;
    if (res.body.empty()) return json();
    return json::parse(res.body);
  }

  static json Row(const json& list, const std::string& host) {
    for (const auto& r : list["data"]["upstreams"]) {
      if (r["host"] == host) return r;
    }
    return json();
  }

  global::Installed<ratelimit::State> limiter_ = ratelimit::InstallState();
  global::Installed<ratelimit::history::State> history_ = ratelimit::history::InstallState();
  std::unique_ptr<web::App> server_;
  std::unique_ptr<web::TestClient> client_;
};

TEST_P(AdminRoutesTest, UpstreamAnswering429ThenServerErrorsShowsPausedThenDownWithHistory) {
  ASSERT_FALSE(ratelimit::history::Init(h_, nullptr));
  auto store = ratelimit::history::Current();
  ASSERT_NE(store, nullptr);

  std::atomic<int> served{0};
  testsupport::LoopbackHTTPServer upstream([&](const testsupport::Request&) {
    if (served++ == 0) return testsupport::Reply{.status = 429, .reason = "Too Many Requests"};
    return testsupport::Reply{.status = 500, .reason = "Internal Server Error"};
  });
  const std::string host = "127.0.0.1:" + std::to_string(upstream.Port());
  ratelimit::Transport transport;
  auto send = [&] { return transport.RoundTrip({}, {.url = upstream.URL() + "/v1/quote"}); };
  const auto now = clk::Default().Now();

  auto first = send();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->status_code, 429);
  ASSERT_FALSE(store->Flush(now - 2min));

  auto list = Call("GET", "/api/system/ratelimits?window=1h");
  ASSERT_EQ(list["result"], true) << list.dump();
  EXPECT_EQ(list["data"]["window"], "1h");
  EXPECT_EQ(Row(list, host)["status"], "paused");
  EXPECT_EQ(Row(list, host)["window"]["status429"], 1);
  EXPECT_EQ(list["data"]["totals"]["paused"], 1);

  // Resumed by hand, the upstream now fails every request.
  EXPECT_EQ(Call("POST", "/api/system/ratelimits/resume", json{{"host", host}}.dump())["result"], true);
  for (int i = 0; i < 3; ++i) {
    auto r = send();
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status_code, 500);
  }
  ASSERT_FALSE(store->Flush(now - 1min));
  store->DrainEvents();

  auto detail = Call("GET", "/api/system/ratelimits/upstream?window=1h&host=" + host);
  ASSERT_EQ(detail["result"], true) << detail.dump();
  const auto& d = detail["data"];
  EXPECT_EQ(d["host"], host);
  EXPECT_EQ(d["health"], "down");
  EXPECT_EQ(d["stepMs"], 60000);
  ASSERT_EQ(d["series"].size(), 2u);
  EXPECT_EQ(d["series"][1]["counters"]["status5xx"], 3);
  EXPECT_EQ(d["window"]["requests"], 4);
  ASSERT_EQ(d["incidents"].size(), 1u);
  EXPECT_EQ(d["incidents"][0]["kind"], "down");
  // The pause is both in the live ring and stored: it shows once.
  int paused_events = 0;
  for (const auto& e : d["events"]) paused_events += e["kind"] == "paused" ? 1 : 0;
  EXPECT_EQ(paused_events, 1) << d["events"].dump();

  auto incidents = Call("GET", "/api/system/ratelimits/incidents?window=1h");
  ASSERT_EQ(incidents["data"].size(), 1u);
  EXPECT_EQ(incidents["data"][0]["host"], host);
}

TEST_P(AdminRoutesTest, BusiestCallersWithTheirLabels) {
  ASSERT_TRUE(h_.Exec("CREATE TABLE datasrc_connections (id INTEGER PRIMARY KEY, label TEXT)").ok());
  ASSERT_TRUE(h_.Exec("INSERT INTO datasrc_connections (id, label) VALUES (7, 'Binance main')").ok());
  struct Use {
    ratelimit::Caller caller;
    int n;
  };
  const Use uses[] = {
      {{.Kind = "plugin", .PluginID = "feeds", .ConnectionID = 7}, 5},   // label of the connection
      {{.Kind = "plugin", .PluginID = "gone", .ConnectionID = 8}, 5},    // deleted connection: empty
      {{.Kind = "builtin", .Component = "ai/openai"}, 4},                // component
      {{.Kind = "plugin", .PluginID = "quiet"}, 1},                      // fourth: not shown
  };
  for (const auto& u : uses) {
    for (int i = 0; i < u.n; ++i) {
      auto p = ratelimit::Default().Acquire({}, {.Host = "api.example.com", .Caller = u.caller});
      ASSERT_TRUE(p.ok());
      (*p)->Done({.Status = 200});
    }
  }
  auto row = Row(Call("GET", "/api/system/ratelimits"), "api.example.com");
  ASSERT_EQ(row["usedBy"].size(), 3u) << row.dump();
  EXPECT_EQ(row["window"]["requests"], 15);
  std::vector<std::pair<std::string, std::int64_t>> got;
  for (const auto& u : row["usedBy"]) got.emplace_back(u["label"], u["requests"]);
  // Equal counts keep the callers' key order ("plugin:feeds#7" before "plugin:gone#8").
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{{"Binance main", 5}, {"", 5}, {"ai/openai", 4}}));
}

TEST_P(AdminRoutesTest, DetailWindowTakesItsPercentilesOverAllClassesTogether) {
  ASSERT_FALSE(ratelimit::history::Init(h_, nullptr));
  ratelimit::Default().Pause("p95.example", 1s, "manual");  // makes the host known
  ratelimit::Default().Resume("p95.example");
  const std::int64_t minute =
      std::chrono::duration_cast<std::chrono::milliseconds>(clk::Default().Now().time_since_epoch()).count() / 60'000 *
          60'000 -
      5 * 60'000;
  struct Case {
    int in_10ms, in_100ms;
    std::int64_t p95;
  };
  for (const Case c : {Case{19, 1, 10}, Case{18, 2, 100}}) {
    ASSERT_TRUE(h_.Exec("DELETE FROM ratelimit_minutes").ok());
    // Wait entries: index 3 holds waits up to 10 ms, index 5 up to 100 ms.
    ratelimit::history::MinuteRow trading;
    trading.Minute = minute;
    trading.Host = "p95.example";
    trading.Class = "trading";
    trading.Requests = trading.Waited = c.in_10ms;
    trading.WaitHist = "[0,0,0," + std::to_string(c.in_10ms) + ",0,0,0,0,0,0,0,0,0]";
    ratelimit::history::MinuteRow background = trading;
    background.Class = "background";
    background.Requests = background.Waited = c.in_100ms;
    background.WaitHist = "[0,0,0,0,0," + std::to_string(c.in_100ms) + ",0,0,0,0,0,0,0]";
    ASSERT_FALSE(h_.Insert(trading));
    ASSERT_FALSE(h_.Insert(background));
    auto d = Call("GET", "/api/system/ratelimits/upstream?window=1h&host=p95.example")["data"];
    EXPECT_EQ(d["window"]["requests"], 20);
    EXPECT_EQ(d["window"]["waitP95Ms"], c.p95) << c.in_10ms;
    ASSERT_EQ(d["classes"].size(), 2u);
    EXPECT_EQ(d["classes"][0]["class"], "background");
    EXPECT_EQ(d["classes"][1]["waitP95Ms"], 10);
  }
}

TEST_P(AdminRoutesTest, PauseAndResume) {
  struct Case {
    std::int64_t seconds;
    bool ok;
  };
  for (const Case c : {Case{0, false}, Case{-5, false}, Case{86401, false}, Case{86400, true}}) {
    auto res = Call("POST", "/api/system/ratelimits/pause", json{{"host", "new.example"}, {"seconds", c.seconds}}.dump());
    EXPECT_EQ(res["result"], c.ok) << c.seconds;
    if (!c.ok) EXPECT_EQ(res["code"], 1009);
  }
  auto list = Call("GET", "/api/system/ratelimits");
  EXPECT_EQ(list["data"]["window"], "24h");
  EXPECT_EQ(Row(list, "new.example")["status"], "paused");
  EXPECT_GT(Row(list, "new.example")["pausedUntil"].get<std::int64_t>(), 0);

  EXPECT_EQ(Call("POST", "/api/system/ratelimits/resume", R"({"host":"new.example"})")["result"], true);
  list = Call("GET", "/api/system/ratelimits");
  EXPECT_NE(Row(list, "new.example")["status"], "paused");
  EXPECT_EQ(Call("POST", "/api/system/ratelimits/resume", R"({"host":"never.example"})")["result"], true);
  EXPECT_EQ(Call("POST", "/api/system/ratelimits/resume", R"({"host":""})")["code"], 1009);
}

TEST_P(AdminRoutesTest, OverrideOutlivesARestartAndClearRemovesIt) {
  const std::string body =
      R"({"host":"api.example.com","rules":[{"id":"rpm","limit":60,"windowMs":60000}],"tradingReserve":0.3})";
  ASSERT_EQ(Call("POST", "/api/system/ratelimits/override", body)["result"], true);
  auto [rules, reserve] = ratelimit::Default().Effective("api.example.com");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].Source, "user");

  // A restart: a fresh registry, filled from the table.
  limiter_ = ratelimit::InstallState();
  EXPECT_TRUE(ratelimit::Default().Effective("api.example.com").first.empty());
  ASSERT_FALSE(ratelimit::admin::Init());
  std::tie(rules, reserve) = ratelimit::Default().Effective("api.example.com");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].ID, "rpm");
  EXPECT_DOUBLE_EQ(reserve, 0.3);

  ASSERT_EQ(Call("POST", "/api/system/ratelimits/override/clear", R"({"host":"api.example.com"})")["result"], true);
  EXPECT_TRUE(ratelimit::Default().Effective("api.example.com").first.empty());
  limiter_ = ratelimit::InstallState();
  ASSERT_FALSE(ratelimit::admin::Init());
  EXPECT_TRUE(ratelimit::Default().Effective("api.example.com").first.empty());
}

TEST_P(AdminRoutesTest, StoredOverrideOutsideTheRouteBoundsStillAppliesAndInvalidOnesAreSkipped) {
  ratelimit::admin::OverrideRow wide{.Host = "a.example", .Rules = {}, .TradingReserve = 0.95};
  ratelimit::admin::OverrideRow broken{.Host = "b.example", .Rules = {{.ID = "x", .Limit = 0, .WindowMs = 0}}};
  ratelimit::admin::OverrideRow good{.Host = "c.example", .Rules = {{.ID = "rps", .Limit = 5, .WindowMs = 1000}}};
  for (auto* r : {&wide, &broken, &good}) ASSERT_FALSE(db::MainDB().Save(*r));
  limiter_ = ratelimit::InstallState();
  ASSERT_FALSE(ratelimit::admin::Init());
  EXPECT_DOUBLE_EQ(ratelimit::Default().Effective("a.example").second, 0.95);
  EXPECT_TRUE(ratelimit::Default().Effective("b.example").first.empty());
  EXPECT_EQ(ratelimit::Default().Effective("c.example").first.size(), 1u);
}

TEST_P(AdminRoutesTest, Refusals) {
  struct Case {
    std::string method, target, body;
    int code;
  };
  const Case cases[] = {
      {"GET", "/api/system/ratelimits?window=24H", "", 1009},
      {"GET", "/api/system/ratelimits?window=1d", "", 1009},
      {"GET", "/api/system/ratelimits/incidents?window=30m", "", 1009},
      {"GET", "/api/system/ratelimits/upstream?window=2h&host=unknown.example", "", 1009},
      {"GET", "/api/system/ratelimits/upstream?host=unknown.example", "", 1018},
      {"GET", "/api/system/ratelimits/upstream", "", 1018},
      {"POST", "/api/system/ratelimits/override", R"({"host":"","rules":[]})", 1009},
      {"POST", "/api/system/ratelimits/override", R"({"host":"h","rules":[],"tradingReserve":0.95})", 1009},
      {"POST", "/api/system/ratelimits/override", R"({"host":"h","rules":[{"id":"r","limit":0,"windowMs":1000}]})",
       1009},
      {"POST", "/api/system/ratelimits/override/clear", R"({"host":""})", 1009},
  };
  for (const auto& c : cases) {
    auto res = Call(c.method, c.target, c.body);
    EXPECT_EQ(res["result"], false) << c.target << " " << c.body;
    EXPECT_EQ(res["code"], c.code) << c.target << " " << c.body;
  }
  // An empty rule list is accepted and leaves the host without rules.
  EXPECT_EQ(Call("POST", "/api/system/ratelimits/override", R"({"host":"h","rules":[]})")["result"], true);
  EXPECT_TRUE(ratelimit::Default().Effective("h").first.empty());
}

TEST_P(AdminRoutesTest, OverrideHostsAreCappedAt255Characters) {
  std::string e_acute_255;
  for (int i = 0; i < 255; ++i) e_acute_255 += "\xc3\xa9";
  struct Case {
    std::string name, host;
    bool accepted;
  } cases[] = {
      {"255 letters", std::string(255, 'a'), true},
      {"256 letters", std::string(256, 'b'), false},
      {"255 two-byte characters", e_acute_255, true},
      {"256 two-byte characters", e_acute_255 + "\xc3\xa9", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = Call("POST", "/api/system/ratelimits/override", json{{"host", tc.host}, {"rules", json::array()}}.dump());
    EXPECT_EQ(res["result"], tc.accepted) << res.dump();
    if (!tc.accepted) EXPECT_EQ(res["code"], 1009);
    auto stored = db::MainDB().Count<ratelimit::admin::OverrideRow>("\"host\" = ?", {tc.host});
    ASSERT_TRUE(stored.ok()) << stored.error().Text();
    EXPECT_EQ(*stored, tc.accepted ? 1 : 0);
  }
}

TEST_P(AdminRoutesTest, OnlyAdministratorsReachTheRoutes) {
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/system/ratelimits"},
      {"GET", "/api/system/ratelimits/upstream?host=x"},
      {"GET", "/api/system/ratelimits/inbound"},
      {"GET", "/api/system/ratelimits/incidents"},
      {"POST", "/api/system/ratelimits/override"},
      {"POST", "/api/system/ratelimits/override/clear"},
      {"POST", "/api/system/ratelimits/pause"},
      {"POST", "/api/system/ratelimits/resume"},
  };
  for (const auto& [method, target] : routes) {
    int status = 0;
    Call(method, target, R"({"host":"x","seconds":5})", &status, user_role_);
    EXPECT_EQ(status, 403) << target;
  }
  EXPECT_EQ(ratelimit::Default().Snapshot().size(), 0u) << "nothing was paused";
  ratelimit::RegisterInbound("test", [] {
    return std::vector<ratelimit::InboundStat>{{.Source = "test", .Name = "n", .Allowed = 3}};
  });
  auto inbound = Call("GET", "/api/system/ratelimits/inbound");
  ASSERT_EQ(inbound["data"].size(), 1u);
  EXPECT_EQ(inbound["data"][0]["allowed"], 3);
  ratelimit::RegisterInbound("test", nullptr);
}

INSTANTIATE_TEST_SUITE_P(Dialects, AdminRoutesTest,
                         ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres), dbtest::DialectLabel);

TEST(Windows, ParseTheThreeNamesOnly) {
  struct Case {
    std::string in, name;
    std::int64_t len, step;
  };
  for (const auto& c : {Case{"1h", "1h", 3'600'000, 60'000}, Case{"", "24h", 86'400'000, 900'000},
                        Case{"24h", "24h", 86'400'000, 900'000}, Case{"7d", "7d", 604'800'000, 3'600'000}}) {
    auto w = ratelimit::admin::ParseWindow(c.in);
    ASSERT_TRUE(w.ok()) << c.in;
    EXPECT_EQ(w->Name, c.name);
    EXPECT_EQ(w->LengthMs, c.len);
    EXPECT_EQ(w->StepMs, c.step);
  }
  auto bad = ratelimit::admin::ParseWindow("1H");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "\"1H\" is not a valid window");
}

}  // namespace
