// The rate-limit AI tools' texts, against a canned history provider and a
// fresh limiter, with stamps in UTC.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ratelimit/aitools/aitools.hpp"
#include "ratelimit/registry.hpp"

namespace {

using ratelimit::aitools::BuildHistoryReport;
using ratelimit::aitools::BuildIncidentReport;

// 2027-03-07 14:05 UTC.
constexpr std::int64_t kNow = 1'804'428'300'000;
constexpr std::int64_t kMin = 60'000;

class CannedHistory : public ratelimit::HistoryProvider {
 public:
  std::vector<ratelimit::HistoryAgg> aggs;
  std::map<std::string, std::vector<ratelimit::CallerStats>> callers;
  std::vector<ratelimit::Incident> incidents;
  bool fail = false;
  std::vector<std::string> incident_hosts;  // host argument of each Incidents call
  std::int64_t last_from = 0, last_to = 0;

  global::Result<std::vector<ratelimit::HistoryAgg>> Aggregate(std::int64_t from, std::int64_t to) override {
    last_from = from;
    last_to = to;
    if (fail) return global::Error::New("disk I/O error");
    return aggs;
  }
  global::Result<std::vector<ratelimit::CallerStats>> CallerAggregate(const std::string& host, std::int64_t,
                                                                      std::int64_t) override {
    return callers[host];
  }
  global::Result<std::vector<ratelimit::ClassStats>> ClassAggregate(const std::string&, std::int64_t,
                                                                    std::int64_t) override {
    return std::vector<ratelimit::ClassStats>{};
  }
  global::Result<std::vector<ratelimit::Event>> Events(const std::string&, std::int64_t, std::int64_t,
                                                       int) override {
    return std::vector<ratelimit::Event>{};
  }
  global::Result<std::vector<ratelimit::Incident>> Incidents(std::int64_t from, std::int64_t to,
                                                             const std::string& host) override {
    last_from = from;
    last_to = to;
    incident_hosts.push_back(host);
    if (fail) return global::Error::New("disk I/O error");
    std::vector<ratelimit::Incident> out;
    for (const auto& i : incidents) {
      if (host.empty() || i.Host == host) out.push_back(i);
    }
    return out;
  }
  global::Result<std::vector<ratelimit::HistoryPoint>> Series(const std::string&, std::int64_t, std::int64_t,
                                                              std::chrono::nanoseconds) override {
    return std::vector<ratelimit::HistoryPoint>{};
  }
};

ratelimit::CounterSnapshot Counts(std::int64_t requests, std::int64_t waited = 0, std::int64_t rejected = 0,
                                  std::int64_t s429 = 0) {
  ratelimit::CounterSnapshot c = ratelimit::EmptyCounters();
  c.Requests = requests;
  c.Waited = waited;
  c.Rejected = rejected;
  c.Status429 = s429;
  return c;
}

class AIToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override { ratelimit::SetHistory(nullptr); }

  std::shared_ptr<CannedHistory> Install() {
    auto h = std::make_shared<CannedHistory>();
    ratelimit::SetHistory(h);
    return h;
  }

  global::Installed<ratelimit::State> limiter_ = ratelimit::InstallState();
};

TEST(Formats, DurationsWindowsAndStamps) {
  const std::pair<std::int64_t, const char*> durations[] = {
      {0, "0s"},          {-5, "0s"},           {999, "999ms"},          {1500, "1.5s"},
      {59'960, "60.0s"},  {60'000, "1m0s"},     {90'700, "1m30s"},       {7'200'000, "2h0m0s"},
      {259'200'000, "72h0m0s"}};
  for (const auto& [ms, want] : durations) EXPECT_EQ(ratelimit::aitools::FmtDur(ms), want) << ms;
  const std::pair<std::int64_t, const char*> windows[] = {
      {60'000, "1m"}, {90'000, "90s"}, {86'400'000, "24h"}, {3'600'000, "1h"}, {1500, "1.5s"}, {250, "250ms"}};
  for (const auto& [ms, want] : windows) EXPECT_EQ(ratelimit::aitools::FmtWindow(ms), want) << ms;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(ratelimit::aitools::FmtStamp(kNow), "03-07 14:05");
}

TEST_F(AIToolsTest, IncidentReport) {
  EXPECT_EQ(BuildIncidentReport(168, "", kNow),
            "Upstream Incidents — last 168 hours\nIncident recording is not initialised yet.\n");
  auto h = Install();
  EXPECT_EQ(BuildIncidentReport(24, "", kNow),
            "Upstream Incidents — last 24 hours\nNo incidents recorded in this window.\n"
            "\nNote: Terminal only sees an upstream while calling it — time without traffic is unknown, not up.\n");
  h->incidents = {
      {.ID = 2, .Host = "*", .Kind = "local-network", .StartedAt = kNow - 2 * 3'600'000,
       .Evidence = "local network outage, no successes anywhere; down: a.example, b.example"},
      {.ID = 1, .Host = "b.example", .Kind = "down", .StartedAt = kNow - 3 * 3'600'000,
       .EndedAt = kNow - 3 * 3'600'000 + 90'000, .EndReason = "recovered",
       .Evidence = "3 failures (3 5xx), 0 successes in 1 min"},
  };
  EXPECT_EQ(BuildIncidentReport(24, "", kNow),
            "Upstream Incidents — last 24 hours\n"
            "- [local-network] * — ongoing since 03-07 12:05 (so far 2h0m0s)\n"
            "  local network outage, no successes anywhere; down: a.example, b.example\n"
            "- [down] b.example — 03-07 11:05 → 03-07 11:06 (1m30s, recovered)\n"
            "  3 failures (3 5xx), 0 successes in 1 min\n"
            "\nNote: Terminal only sees an upstream while calling it — time without traffic is unknown, not up.\n");
  EXPECT_EQ(h->last_from, kNow - 24 * 3'600'000);
  EXPECT_EQ(h->last_to, kNow);
  EXPECT_EQ(h->incident_hosts.back(), "");
  h->fail = true;
  EXPECT_EQ(BuildIncidentReport(1, "b.example", kNow),
            "Upstream Incidents — last 1 hours\nIncident query failed: disk I/O error\n");
  EXPECT_EQ(h->incident_hosts.back(), "b.example");
}

TEST_F(AIToolsTest, HistoryReportWithHostsCallersRulesBottlenecksAndIncidents) {
  std::vector<ratelimit::Rule> rules;
  for (int i = 1; i <= 5; ++i) rules.push_back({.ID = "r" + std::to_string(i), .Limit = i * 10, .WindowMs = i * 30'000});
  ASSERT_FALSE(ratelimit::Default().Declare(
      {.Host = "a.example", .Source = "builtin", .Owner = "test", .Rules = rules}));
  auto h = Install();
  h->aggs = {
      {.Host = "a.example", .Counters = Counts(100, 5)},          // exactly 5% waited: no bottleneck
      {.Host = "b.example", .Counters = Counts(1000, 74)},        // score 7.4
      {.Host = "c.example", .Counters = Counts(1000, 79)},        // score 7.9
      {.Host = "d.example", .Counters = Counts(10, 0, 1)},        // score 10
  };
  ratelimit::CallerStats p1, p2, p3, p4;
  p1.Key = "plugin:p1", p1.Requests = 40;
  p2.Key = "plugin:p2", p2.Requests = 700;
  p3.Key = "builtin:ai/openai", p3.Requests = 200;
  p4.Key = "plugin:p1", p4.Requests = 60;
  h->callers["b.example"] = {p1, p2, p3, p4};
  h->incidents = {{.ID = 1, .Host = "c.example", .Kind = "degraded", .StartedAt = kNow - 10 * kMin,
                   .Evidence = "1 failures (1 5xx), 4 successes in 1 min"}};

  EXPECT_EQ(BuildHistoryReport(60, "", kNow),
            "Rate Limit History — last 60 minutes\n"
            "\n## b.example\n"
            "window: requests 1000 | waited 7.4% | wait p95 0s | rejected 0 | 429s 0 | 5xx 0, timeouts 0, errors 0 | "
            "latency p95 0s\n"
            "top callers: plugin:p2 (700), builtin:ai/openai (200), plugin:p1 (60)\n"
            "status: no live snapshot (host not seen since restart)\n"
            "rules: none (observed host)\n"
            "\n## c.example\n"
            "window: requests 1000 | waited 7.9% | wait p95 0s | rejected 0 | 429s 0 | 5xx 0, timeouts 0, errors 0 | "
            "latency p95 0s\n"
            "callers: none recorded\n"
            "status: no live snapshot (host not seen since restart)\n"
            "rules: none (observed host)\n"
            "\n## a.example\n"
            "window: requests 100 | waited 5.0% | wait p95 0s | rejected 0 | 429s 0 | 5xx 0, timeouts 0, errors 0 | "
            "latency p95 0s\n"
            "callers: none recorded\n"
            "status: " + ratelimit::Default().SnapshotHost("a.example")->Status + " | health: unknown | paused: none\n"
            "rules: r1 10/30s (builtin), r2 20/1m (builtin), r3 30/90s (builtin) +2 more\n"
            "\n## d.example\n"
            "window: requests 10 | waited 0.0% | wait p95 0s | rejected 1 | 429s 0 | 5xx 0, timeouts 0, errors 0 | "
            "latency p95 0s\n"
            "callers: none recorded\n"
            "status: no live snapshot (host not seen since restart)\n"
            "rules: none (observed host)\n"
            "\n## Bottlenecks\n"
            "- d.example: waited 0.0%, 1 rejected, 0 429s\n"
            "- c.example: waited 7.9%, 0 rejected, 0 429s\n"
            "- b.example: waited 7.4%, 0 rejected, 0 429s\n"
            "\n## Incidents\n"
            "- [degraded] c.example — ongoing since 03-07 13:55 (so far 10m0s)\n"
            "  1 failures (1 5xx), 4 successes in 1 min\n");
  EXPECT_EQ(h->last_from, kNow - 60 * kMin);
}

TEST_F(AIToolsTest, UnknownHostAndMissingHistory) {
  auto h = Install();
  h->incidents = {{.ID = 1, .Host = "c.example", .Kind = "down", .StartedAt = kNow - kMin,
                   .EndedAt = kNow, .EndReason = "recovered", .Evidence = "3 failures (3 timeouts), 0 successes in 1 min"}};
  EXPECT_EQ(BuildHistoryReport(60, "nowhere.example", kNow),
            "Rate Limit History — last 60 minutes\n"
            "No upstream traffic recorded in this window.\n"
            "\n## Bottlenecks\nnone\n"
            "\n## Incidents\n"
            "- [down] c.example — 03-07 14:04 → 03-07 14:05 (1m0s, recovered)\n"
            "  3 failures (3 timeouts), 0 successes in 1 min\n");

  ratelimit::SetHistory(nullptr);
  ratelimit::Default().Pause("live.example", std::chrono::seconds(90), "manual");
  auto p = ratelimit::Default().Acquire({}, {.Host = "other.example", .Caller = {.Kind = "plugin", .PluginID = "x"}});
  ASSERT_TRUE(p.ok());
  (*p)->Done({.Status = 200});
  auto text = BuildHistoryReport(60, "other.example", kNow);
  EXPECT_NE(text.find("History recording is not initialised yet — counts below are since process start, not the "
                      "window.\n\n\n## other.example\n"
                      "since Terminal started (history not initialised): requests 1 | waited 0.0%"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("callers: none recorded\n"), std::string::npos);
  EXPECT_EQ(text.find("## Bottlenecks"), std::string::npos);
  EXPECT_EQ(text.find("## Incidents"), std::string::npos);
}

TEST_F(AIToolsTest, ElevenBusyHostsShowTheTopTenTiesByName) {
  auto h = Install();
  for (int i = 0; i < 11; ++i) {
    const std::string name = std::string(1, static_cast<char>('k' - i)) + ".example";  // k..a
    h->aggs.push_back({.Host = name, .Counters = Counts(i < 2 ? 500 : 100 + i)});
  }
  auto text = BuildHistoryReport(60, "", kNow);
  std::vector<std::string> shown;
  for (std::size_t at = text.find("\n## "); at != std::string::npos; at = text.find("\n## ", at + 1)) {
    shown.push_back(text.substr(at + 4, text.find('\n', at + 4) - at - 4));
  }
  // j and k tie at 500 and come in name order; c (102) is the eleventh.
  EXPECT_EQ(shown, (std::vector<std::string>{"j.example", "k.example", "a.example", "b.example", "c.example",
                                             "d.example", "e.example", "f.example", "g.example", "h.example",
                                             "Bottlenecks", "Incidents"}));
}

TEST_F(AIToolsTest, ArgumentsAreClampedAndBadJSONIsAnError) {
  Install();
  auto history = ratelimit::aitools::HistoryTool();
  auto incidents = ratelimit::aitools::IncidentsTool();
  EXPECT_EQ(history.Name, "read_rate_limit_history");
  EXPECT_EQ(history.Scopes, std::vector<std::string>{"system"});
  struct Case {
    const aichat::ScopeTool* tool;
    std::string input;
    std::string header;
  };
  const Case cases[] = {
      {&history, "", "Rate Limit History — last 60 minutes\n"},
      {&history, R"({"window_minutes":0})", "Rate Limit History — last 60 minutes\n"},
      {&history, R"({"window_minutes":-5})", "Rate Limit History — last 60 minutes\n"},
      {&history, R"({"window_minutes":20000})", "Rate Limit History — last 10080 minutes\n"},
      {&history, R"({"window_minutes":15})", "Rate Limit History — last 15 minutes\n"},
      {&incidents, "", "Upstream Incidents — last 168 hours\n"},
      {&incidents, R"({"window_hours":0})", "Upstream Incidents — last 168 hours\n"},
      {&incidents, R"({"window_hours":10000})", "Upstream Incidents — last 8760 hours\n"},
  };
  for (const auto& c : cases) {
    auto out = c.tool->Execute({}, 1, 2, c.input);
    ASSERT_TRUE(out.ok()) << c.input;
    EXPECT_EQ(out->substr(0, c.header.size()), c.header) << c.input;
  }
  for (const auto* tool : {&history, &incidents}) {
    auto bad = tool->Execute({}, 1, 2, "{not json");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Text().rfind("invalid parameters: ", 0), 0u) << bad.error().Text();
  }
}

}  // namespace
