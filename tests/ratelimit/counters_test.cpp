#include <gtest/gtest.h>

#include "global/rec.hpp"
#include "ratelimit/fixture.hpp"
#include "ratelimit/internal/upstream.hpp"
#include "ratelimit/registry.hpp"

namespace ratelimittest {
namespace {

using ratelimit::CounterSnapshot;
using ratelimit::internal::Counters;

TEST(Counters, HistogramEntryIsTheNumberOfBoundsBelow) {
  struct Case {
    bool wait;
    std::int64_t v;
    std::size_t want;
  } cases[] = {
      {true, 1, 1},   {true, 7, 3},  {true, 10, 3}, {true, 11, 4}, {true, 12000, 12},
      {false, 10, 0}, {false, 11, 1}, {false, 30000, 10}, {false, 45000, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.v));
    auto bounds = c.wait ? std::span<const std::int64_t>(ratelimit::kWaitBoundsMs)
                         : std::span<const std::int64_t>(ratelimit::kLatencyBoundsMs);
    EXPECT_EQ(ratelimit::internal::HistIndex(bounds, c.v), c.want);
  }
}

TEST(Counters, AdmissionsCountWaitsOnlyWhenThereWasOne) {
  Counters c;
  c.Add(0);
  CounterSnapshot s = c.Snapshot();
  EXPECT_EQ(s.Requests, 1);
  EXPECT_EQ(s.Waited, 0);
  EXPECT_EQ(s.WaitHist, std::vector<std::int64_t>(13, 0));
  c.Add(7);
  c.Add(3);
  s = c.Snapshot();
  EXPECT_EQ(s.Requests, 3);
  EXPECT_EQ(s.Waited, 2);
  EXPECT_EQ(s.WaitMs, 10);
  EXPECT_EQ(s.WaitMaxMs, 7) << "a shorter later wait leaves the maximum";
  EXPECT_EQ(s.WaitHist[3], 1);
  EXPECT_EQ(s.WaitHist[2], 1);
}

TEST(Counters, OutcomesByStatusAndFailure) {
  const global::Error deadline = global::Errorf("Get \"x\": %w", global::errs::kDeadline);
  const global::Error timeout = global::Errorf("Get \"x\": %w", global::errs::kTimeout);
  const global::Error refused = global::Error::New("connection refused");
  struct Case {
    std::string name;
    int status;
    global::Error err;
    std::int64_t CounterSnapshot::*field;  // null: no status counter
    bool latency;
  } cases[] = {
      {"200", 200, {}, &CounterSnapshot::Status2xx, true},
      {"302", 302, {}, &CounterSnapshot::Status3xx, true},
      {"404", 404, {}, &CounterSnapshot::Status4xx, true},
      {"418", 418, {}, &CounterSnapshot::Status429, true},
      {"429", 429, {}, &CounterSnapshot::Status429, true},
      {"503", 503, {}, &CounterSnapshot::Status5xx, true},
      {"101", 101, {}, nullptr, true},
      {"deadline", 0, deadline, &CounterSnapshot::Timeouts, false},
      {"transport timeout", 0, timeout, &CounterSnapshot::Timeouts, false},
      {"refused", 0, refused, &CounterSnapshot::Errors, false},
      {"nothing at all", 0, {}, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Counters counters;
    counters.CountOutcome(c.status, c.err, 45ms);
    CounterSnapshot s = counters.Snapshot();
    CounterSnapshot want = ratelimit::EmptyCounters();
    if (c.field != nullptr) want.*c.field = 1;
    if (c.latency) {
      want.LatencyMs = 45;
      want.LatHist[2] = 1;
    }
    EXPECT_EQ(s, want);
  }
}

TEST(CounterSnapshot, AddAndSubKeepTheFirstListsLengthAndMaximum) {
  CounterSnapshot a = ratelimit::EmptyCounters();
  a.Requests = 10;
  a.WaitMaxMs = 40;
  a.WaitHist[1] = 4;
  CounterSnapshot b = ratelimit::EmptyCounters();
  b.Requests = 3;
  b.WaitMaxMs = 90;
  b.WaitHist[1] = 1;

  CounterSnapshot sum = a.Add(b);
  EXPECT_EQ(sum.Requests, 13);
  EXPECT_EQ(sum.WaitMaxMs, 90);
  EXPECT_EQ(sum.WaitHist[1], 5);
  CounterSnapshot diff = a.Sub(b);
  EXPECT_EQ(diff.Requests, 7);
  EXPECT_EQ(diff.WaitMaxMs, 40) << "a running maximum has no difference";
  EXPECT_EQ(diff.WaitHist[1], 3);

  CounterSnapshot bare;  // no histogram entries
  EXPECT_TRUE(bare.Add(a).WaitHist.empty());
  EXPECT_TRUE(bare.Add(a).LatHist.empty());
  EXPECT_EQ(a.Add(bare).WaitHist, a.WaitHist);
}

TEST(CounterSnapshot, Percentiles) {
  CounterSnapshot s = ratelimit::EmptyCounters();
  s.WaitHist[1] = 5;
  s.WaitHist[2] = 3;
  s.WaitHist[4] = 2;
  EXPECT_EQ(s.WaitPercentileMs(0.5), 1);
  EXPECT_EQ(s.WaitPercentileMs(0.8), 5);
  EXPECT_EQ(s.WaitPercentileMs(0.95), 50);
  EXPECT_EQ(s.WaitPercentileMs(0), 1) << "the target is at least one count";

  CounterSnapshot last = ratelimit::EmptyCounters();
  last.LatHist[11] = 7;
  last.WaitHist[12] = 1;
  for (double p : {0.01, 0.5, 0.99}) {
    EXPECT_EQ(last.LatencyPercentileMs(p), 30000);
    EXPECT_EQ(last.WaitPercentileMs(p), 10000);
  }
  EXPECT_EQ(ratelimit::EmptyCounters().LatencyPercentileMs(0.5), 0);
}

TEST_F(RegistryTest, SnapshotStatusFollowsPauseThrottleAndRules) {
  struct Case {
    std::string name;
    bool rules;
    std::optional<std::chrono::seconds> throttled_ago;
    bool paused;
    std::string want;
  } cases[] = {
      {"paused while throttled", true, 1s, true, "paused"},
      {"throttled 29 s ago", true, 29s, false, "throttling"},
      {"throttled 31 s ago", true, 31s, false, "ok"},
      {"throttled 31 s ago, no rules", false, 31s, false, "norules"},
      {"never declared", false, std::nullopt, false, "norules"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clk::Fake fake(kStart);
    ratelimit::Registry reg({.Now = [&] { return fake.Now(); }});
    // A trading request refused on an empty bucket sets the throttle time.
    ratelimit::Rule one{.ID = "r", .Limit = 1, .WindowMs = 3'600'000};
    ASSERT_FALSE(reg.Declare({.Host = "h", .Source = "builtin", .Rules = {one}}));
    if (c.throttled_ago) {
      ratelimit::Request trading{.Host = "h", .Caller = {.Kind = "builtin", .Class = "trading"}};
      ASSERT_TRUE(reg.Acquire({}, trading).ok());
      ASSERT_FALSE(reg.Acquire({}, trading).ok());
      fake.Advance(*c.throttled_ago);
    }
    if (!c.rules) reg.Withdraw("h", "builtin", "");
    if (c.paused) reg.Pause("h", 10s, "test");
    EXPECT_EQ(reg.Snapshot().at(0).Status, c.want);
  }
}

TEST_F(RegistryTest, SnapshotsOfUnknownHostsMakeNothing) {
  EXPECT_FALSE(reg_.SnapshotHost("nowhere.example").has_value());
  EXPECT_TRUE(reg_.Snapshot().empty());
  EXPECT_EQ(rec::ToJSON(reg_.Snapshot()), "[]");
  reg_.Pause("h", 1s, "x");
  reg_.Resume("h");
  std::string json = rec::ToJSON(reg_.Snapshot().at(0));
  EXPECT_NE(json.find(R"("rules":null,"declarations":[])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("classes":[])"), std::string::npos) << json;
  EXPECT_EQ(json.find("\"callers\""), std::string::npos) << "summaries carry no callers";
  EXPECT_EQ(json.find("\"pausedUntil\""), std::string::npos) << json;
}

TEST_F(RegistryTest, DetailAndStatsRowsCarryClassesAndCallers) {
  ASSERT_FALSE(reg_.Declare({.Host = "h", .Source = "builtin", .Rules = {PerSecond("r", 100)}}));
  const ratelimit::Caller plugin{.Kind = "plugin", .PluginID = "binance", .ConnectionID = 12, .Class = "trading"};
  const ratelimit::Caller ai{.Kind = "builtin", .Component = "ai/openai", .Class = "background"};
  ASSERT_TRUE(reg_.Acquire({}, {.Host = "h", .Caller = plugin}).ok());
  ASSERT_TRUE(reg_.Acquire({}, {.Host = "h", .Caller = ai}).ok());
  ASSERT_TRUE(reg_.Acquire({}, {.Host = "h", .Caller = ai}).ok());
  ASSERT_TRUE(reg_.Acquire({}, {.Host = "h"}).ok());

  auto rows = reg_.StatsRows();
  std::vector<std::string> got;
  for (const auto& r : rows) got.push_back(r.Host + "|" + r.Class + "|" + r.CallerKey + "|" + std::to_string(r.Counters.Requests));
  EXPECT_EQ(got, std::vector<std::string>({"h|background||2", "h|interactive||1", "h|trading||1",
                                           "h|background|builtin:ai/openai|2", "h|trading|plugin:binance#12|1",
                                           "h|interactive|unknown|1"}));
  EXPECT_EQ(rows[4].Caller, plugin);

  auto detail = reg_.SnapshotHost("h");
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ(detail->Totals.Requests, 4);
  ASSERT_EQ(detail->Callers.size(), 3u);
  EXPECT_EQ(detail->Callers[0].Key, "builtin:ai/openai");
  ASSERT_EQ(detail->Buckets.size(), 1u);
  EXPECT_DOUBLE_EQ(detail->Buckets[0].Capacity, 100);
  EXPECT_DOUBLE_EQ(detail->Buckets[0].Tokens, 96);
  EXPECT_NEAR(detail->Usage, 0.04, 1e-9);
}

TEST(CallerKey, KindIdentityAndConnection) {
  struct Case {
    ratelimit::Caller caller;
    std::string key, credential;
  } cases[] = {
      {{}, "unknown", ""},
      {{.Kind = "builtin", .Component = "ai/openai"}, "builtin:ai/openai", ""},
      {{.Kind = "plugin", .PluginID = "kraken", .ConnectionID = 12}, "plugin:kraken#12", "12"},
      {{.Kind = "builtin", .PluginID = "ignored", .ConnectionID = 3, .Component = "websearch/brave"},
       "builtin:websearch/brave#3", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.caller.Key(), c.key);
    EXPECT_EQ(c.caller.Credential(), c.credential);
  }
  EXPECT_EQ(rec::ToJSON(ratelimit::Caller{.Kind = "builtin", .Component = "ai/x"}),
            R"({"kind":"builtin","component":"ai/x","class":""})");
}

TEST(Inbound, SourcesAreJoinedSortedAndRemovable) {
  auto state = ratelimit::InstallState();
  ratelimit::RegisterInbound("never", nullptr);
  EXPECT_TRUE(ratelimit::InboundSnapshot().empty());
  ratelimit::RegisterInbound("telegram", [] {
    return std::vector<ratelimit::InboundStat>{{.Source = "telegram", .Name = "/bot", .Allowed = 1}};
  });
  ratelimit::RegisterInbound("extapi", [] {
    return std::vector<ratelimit::InboundStat>{{.Source = "extapi", .Name = "/z", .Rejected = 2},
                                               {.Source = "extapi", .Name = "/a", .Allowed = 3}};
  });
  auto rows = ratelimit::InboundSnapshot();
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.Source + r.Name);
  EXPECT_EQ(names, std::vector<std::string>({"extapi/a", "extapi/z", "telegram/bot"}));
  EXPECT_EQ(rec::ToJSON(rows[0]), R"({"source":"extapi","name":"/a","kind":"","limit":"","allowed":3,"rejected":0})");

  // A source may re-register itself while being read.
  ratelimit::RegisterInbound("self", [] {
    ratelimit::RegisterInbound("extapi", nullptr);
    return std::vector<ratelimit::InboundStat>{};
  });
  ratelimit::InboundSnapshot();
  rows = ratelimit::InboundSnapshot();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Source, "telegram");

  EXPECT_EQ(ratelimit::History(), nullptr);
}

}  // namespace
}  // namespace ratelimittest
