#include "ratelimit/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ratelimit/fixture.hpp"

namespace ratelimittest {
namespace {

using ratelimit::Declaration;
using ratelimit::Rule;

TEST(NormalizeHost, TableOfURLs) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://API.Example.COM:443/v1", "api.example.com"},
      {"https://api.example.com/v1", "api.example.com"},
      {"http://api.example.com:80/x", "api.example.com"},
      {"http://api.example.com:8443/x", "api.example.com:8443"},
      {"http://api.example.com:443/x", "api.example.com:443"},
      {"wss://stream.example.com:443/ws", "stream.example.com"},
      {"ws://stream.example.com:8080/ws", "stream.example.com:8080"},
      {"ftp://files.example.com:21/", "files.example.com:21"},
      {"HTTPS://Mixed.Example.com:443", "mixed.example.com"},
      {"http://[::1]:8080/x", "::1:8080"},
      {"https://[::1]/x", "::1"},
      {"/just/a/path", ""},
      {"http://", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ratelimit::NormalizeHost(c.url), c.want);
  }
}

TEST(HostFromPattern, WildcardsAndSchemelessPatternsNameNoHost) {
  struct Case {
    std::string pattern;
    std::optional<std::string> want;
  } cases[] = {
      {"https://API.example.com/v1/*", "api.example.com"},
      {"https://api.example.com:443/*", "api.example.com"},
      {"http://api.example.com:8080/*", "api.example.com:8080"},
      {"https://*/v1", std::nullopt},
      {"https://*.example.com/v1", std::nullopt},
      {"api.example.com/v1/*", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(ratelimit::HostFromPattern(c.pattern), c.want);
  }
}

TEST_F(RegistryTest, ValidationMessagesAndNothingStored) {
  struct Case {
    std::string name;
    Declaration d;
    std::string want;
  } cases[] = {
      {"empty host", {.Source = "builtin"}, "ratelimit: declaration host is empty"},
      {"bad source", {.Host = "h", .Source = "user"}, "ratelimit: invalid declaration source \"user\""},
      {"reserve", {.Host = "h", .Source = "builtin", .TradingReserve = 1.5},
       "ratelimit: tradingReserve 1.5 out of range [0, 1]"},
      {"empty id", {.Host = "h", .Source = "builtin", .Rules = {{.Limit = 1, .WindowMs = 1}}},
       "ratelimit: rule 0: rule id is empty"},
      {"limit", {.Host = "h", .Source = "builtin", .Rules = {PerSecond("a", 1), {.ID = "b", .WindowMs = 1}}},
       "ratelimit: rule 1: rule b: limit must be > 0"},
      {"window", {.Host = "h", .Source = "builtin", .Rules = {{.ID = "w", .Limit = 1}}},
       "ratelimit: rule 0: rule w: windowMs must be > 0"},
      {"burst", {.Host = "h", .Source = "builtin", .Rules = {{.ID = "b", .Limit = 1, .WindowMs = 1, .Burst = -1}}},
       "ratelimit: rule 0: rule b: burst must be >= 0"},
      {"scope in upper case",
       {.Host = "h", .Source = "builtin", .Rules = {{.ID = "s", .Limit = 1, .WindowMs = 1, .Scope = "IP"}}},
       "ratelimit: rule 0: rule s: invalid scope \"IP\""},
      {"header missing name", {.Host = "h", .Source = "builtin", .UsageHeaders = {{.Prefix = "x-used-", .Field = "used"}}},
       "ratelimit: usage header 0: prefix and name are required"},
      {"header upper case",
       {.Host = "h", .Source = "builtin", .UsageHeaders = {{.Prefix = "X-Used-", .Name = "w", .Field = "used"}}},
       "ratelimit: usage header 0: prefix and name must be lowercase"},
      {"header field",
       {.Host = "h", .Source = "builtin", .UsageHeaders = {{.Prefix = "x-", .Name = "w", .Field = "total"}}},
       "ratelimit: usage header 0: invalid field \"total\""},
      {"duplicate prefix",
       {.Host = "h",
        .Source = "builtin",
        .UsageHeaders = {{.Prefix = "x-w-", .Name = "a", .Field = "used"}, {.Prefix = "x-w-", .Name = "b", .Field = "limit"}}},
       "ratelimit: duplicate usage header prefix \"x-w-\" in declaration"},
      {"duplicate rule", {.Host = "h", .Source = "builtin", .Rules = {PerSecond("a", 1), PerSecond("a", 2)}},
       "ratelimit: duplicate rule id \"a\" in declaration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    global::Error err = reg_.Declare(c.d);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
  }
  EXPECT_TRUE(Drain().empty());
  EXPECT_FALSE(reg_.SnapshotHost("h").has_value()) << "a refused declaration makes no upstream";
}

TEST_F(RegistryTest, MergeKeepsTheStricterRuleAndBreaksTiesByOrder) {
  struct Case {
    std::string name;
    std::vector<Declaration> decls;
    std::string want_owner, want_source;
    int want_limit, want_capacity;
  } cases[] = {
      {"lower rate wins",
       {{.Host = "h", .Source = "manifest", .Owner = "a", .Rules = {PerSecond("orders", 10)}},
        {.Host = "h", .Source = "manifest", .Owner = "b", .Rules = {PerSecond("orders", 5)}}},
       "b", "manifest", 5, 5},
      {"equal rate, lower capacity wins",
       {{.Host = "h", .Source = "manifest", .Owner = "a", .Rules = {PerSecond("orders", 10, 20)}},
        {.Host = "h", .Source = "manifest", .Owner = "b", .Rules = {PerSecond("orders", 10, 10)}}},
       "b", "manifest", 10, 10},
      {"full tie: first owner in byte order, whatever the arrival",
       {{.Host = "h", .Source = "manifest", .Owner = "zeta", .Rules = {PerSecond("orders", 10)}},
        {.Host = "h", .Source = "manifest", .Owner = "Alpha", .Rules = {PerSecond("orders", 10)}}},
       "Alpha", "manifest", 10, 10},
      {"builtin beats manifest on a tie",
       {{.Host = "h", .Source = "manifest", .Owner = "a", .Rules = {PerSecond("orders", 10)}},
        {.Host = "h", .Source = "builtin", .Owner = "z", .Rules = {PerSecond("orders", 10)}}},
       "z", "builtin", 10, 10},
      {"rate compares per second across windows",
       {{.Host = "h", .Source = "manifest", .Owner = "a", .Rules = {{.ID = "orders", .Limit = 600, .WindowMs = 60000}}},
        {.Host = "h", .Source = "manifest", .Owner = "b", .Rules = {PerSecond("orders", 11)}}},
       "a", "manifest", 600, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ratelimit::Registry reg({.Now = [this] { return fake_.Now(); }});
    for (const auto& d : c.decls) ASSERT_FALSE(reg.Declare(d));
    auto [rules, reserve] = reg.Effective("h");
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].Owner, c.want_owner);
    EXPECT_EQ(rules[0].Source, c.want_source);
    EXPECT_EQ(rules[0].Limit, c.want_limit);
    EXPECT_EQ(rules[0].Capacity(), c.want_capacity);
  }
}

TEST_F(RegistryTest, TradingReserveTakesTheSmallestStatedOrTheDefault) {
  struct Case {
    std::string name;
    std::vector<std::optional<double>> stated;
    std::optional<std::optional<double>> override_reserve;  // set: an override with this reserve
    double want;
  } cases[] = {
      {"0.5 and 0.3", {0.5, 0.3}, std::nullopt, 0.3},
      {"0.3 and 0.5", {0.3, 0.5}, std::nullopt, 0.3},
      {"a single 0.5", {0.5}, std::nullopt, 0.5},
      {"none stated", {std::nullopt, std::nullopt}, std::nullopt, 0.2},
      {"zero stated", {0.0, std::nullopt}, std::nullopt, 0.0},
      {"override without a reserve", {0.05}, std::optional<double>(), 0.2},
      {"override with a reserve", {0.05}, std::optional<double>(0.4), 0.4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ratelimit::Registry reg({.Now = [this] { return fake_.Now(); }});
    for (std::size_t i = 0; i < c.stated.size(); ++i) {
      ASSERT_FALSE(reg.Declare({.Host = "h",
                                .Source = "manifest",
                                .Owner = "p" + std::to_string(i),
                                .Rules = {PerSecond("r", 10)},
                                .TradingReserve = c.stated[i]}));
    }
    if (c.override_reserve) {
      ASSERT_FALSE(reg.SetOverride("h", {.Rules = {PerSecond("r", 3)}, .TradingReserve = *c.override_reserve}));
    }
    EXPECT_DOUBLE_EQ(reg.Effective("h").second, c.want);
  }
  auto [none, reserve] = reg_.Effective("never.seen");
  EXPECT_TRUE(none.empty());
  EXPECT_DOUBLE_EQ(reserve, 0.2);
}

TEST_F(RegistryTest, OnlyRealChangesRecomputeAndEmit) {
  Declaration d{.Host = "h", .Source = "manifest", .Owner = "p", .Rules = {PerSecond("r", 10)}};
  ASSERT_FALSE(reg_.Declare(d));
  ASSERT_FALSE(reg_.Declare(d));
  auto events = Drain();
  ASSERT_EQ(Kinds(events), std::vector<std::string>({"rules-changed"}));
  EXPECT_EQ(events[0].Detail, "p");

  ASSERT_FALSE(reg_.SetOverride("h", {.Rules = {PerSecond("r", 2)}, .UpdatedAt = 1}));
  ASSERT_FALSE(reg_.SetOverride("h", {.Rules = {PerSecond("r", 2)}, .UpdatedAt = 2}));
  EXPECT_EQ(Kinds(Drain()), std::vector<std::string>({"override-set"}));
  EXPECT_EQ(reg_.Effective("h").first[0].Source, "user");
  EXPECT_EQ(reg_.Effective("h").first[0].Owner, "");

  reg_.ClearOverride("h");
  reg_.ClearOverride("h");
  reg_.ClearOverride("unknown");
  EXPECT_EQ(Kinds(Drain()), std::vector<std::string>({"override-cleared"}));
  EXPECT_EQ(reg_.Effective("h").first[0].Limit, 10) << "the declarations apply again";

  global::Error err = reg_.SetOverride("", {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "ratelimit: override host is empty");
  err = reg_.SetOverride("h", {.Rules = {PerSecond("r", 1)}, .TradingReserve = -0.1});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "ratelimit: tradingReserve -0.1 out of range [0, 1]");
}

TEST_F(RegistryTest, WithdrawingTheLastDeclarationDropsRulesAndBuckets) {
  ASSERT_FALSE(reg_.Declare({.Host = "h", .Source = "manifest", .Owner = "p", .Rules = {PerSecond("r", 10)},
                             .TradingReserve = 0.5}));
  ASSERT_TRUE(reg_.Acquire({}, {.Host = "h"}).ok());
  ASSERT_EQ(reg_.SnapshotHost("h")->Buckets.size(), 1u);
  Drain();
  reg_.Withdraw("h", "manifest", "other");
  EXPECT_TRUE(Drain().empty()) << "nothing of that owner: nothing changes";
  reg_.Withdraw("h", "manifest", "p");
  EXPECT_EQ(Kinds(Drain()), std::vector<std::string>({"rules-changed"}));
  auto [rules, reserve] = reg_.Effective("h");
  EXPECT_TRUE(rules.empty());
  EXPECT_DOUBLE_EQ(reserve, 0.2);
  EXPECT_TRUE(reg_.SnapshotHost("h")->Buckets.empty());
  EXPECT_FALSE(reg_.NeedsKey("h"));
}

TEST_F(RegistryTest, HostsPastTheCapShareTheOtherUpstream) {
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(reg_.Acquire({}, {.Host = "h" + std::to_string(i) + ".example"}).ok());
  }
  Drain();
  ASSERT_TRUE(reg_.Acquire({}, {.Host = "new1.example"}).ok());
  ASSERT_TRUE(reg_.Acquire({}, {.Host = "new2.example"}).ok());
  auto events = Drain();
  ASSERT_EQ(Kinds(events), std::vector<std::string>({"observed"})) << "the overflow upstream is observed once";
  EXPECT_EQ(events[0].Host, "_other");
  EXPECT_FALSE(reg_.SnapshotHost("new1.example").has_value());
  auto other = reg_.SnapshotHost("_other");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->Totals.Requests, 2);

  // Declarations still get a host of their own.
  ASSERT_FALSE(reg_.Declare({.Host = "declared.example", .Source = "builtin", .Rules = {PerSecond("r", 1)}}));
  EXPECT_TRUE(reg_.SnapshotHost("declared.example").has_value());
}

TEST_F(RegistryTest, FirstAdmissionToANewHostIsObservedOnce) {
  ratelimit::Caller caller{.Kind = "builtin", .Component = "ai/openai"};
  ASSERT_TRUE(reg_.Acquire({}, {.Host = "a.example", .Caller = caller}).ok());
  ASSERT_TRUE(reg_.Acquire({}, {.Host = "a.example", .Caller = caller}).ok());
  auto events = Drain();
  ASSERT_EQ(Kinds(events), std::vector<std::string>({"observed"}));
  EXPECT_EQ(events[0].Host, "a.example");
  EXPECT_EQ(events[0].Caller, "builtin:ai/openai");
  EXPECT_EQ(events[0].Time, NowMs());
}

TEST_F(RegistryTest, KeysPastTheCapShareOneOtherBucket) {
  ASSERT_FALSE(reg_.Declare({.Host = "h",
                             .Source = "builtin",
                             .Rules = {{.ID = "m", .Limit = 2, .WindowMs = 60000, .PerKey = true}},
                             .TradingReserve = 0.0}));
  ASSERT_TRUE(reg_.NeedsKey("h"));
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(reg_.Acquire({}, {.Host = "h", .Key = "k" + std::to_string(i)}).ok());
  const ratelimit::Request trading_k1025{.Host = "h", .Key = "k1024", .Caller = {.Kind = "builtin", .Class = "trading"}};
  ASSERT_TRUE(reg_.Acquire({}, trading_k1025).ok());
  ASSERT_TRUE(reg_.Acquire({}, {.Host = "h", .Key = "k1025", .Caller = trading_k1025.Caller}).ok());
  // The overflow bucket (capacity 2) is spent by the two late keys together.
  auto third = reg_.Acquire({}, {.Host = "h", .Key = "k1026", .Caller = trading_k1025.Caller});
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().As<ratelimit::LimitError>()->Reason, "limit");
  // An early key still has its own bucket.
  EXPECT_TRUE(reg_.Acquire({}, {.Host = "h", .Key = "k7", .Caller = trading_k1025.Caller}).ok());

  auto snap = reg_.SnapshotHost("h");
  ASSERT_EQ(snap->Buckets.size(), 1025u);
  int other = 0;
  for (const auto& b : snap->Buckets) other += b.Key == "_other" ? 1 : 0;
  EXPECT_EQ(other, 1);
}

TEST_F(RegistryTest, MaintenanceDropsIdleKeyedBucketsOnly) {
  ASSERT_FALSE(reg_.Declare({.Host = "h",
                             .Source = "builtin",
                             .Rules = {PerSecond("host", 100), {.ID = "key", .Limit = 100, .WindowMs = 1000, .PerKey = true}}}));
  ASSERT_TRUE(reg_.Acquire({}, {.Host = "h", .Key = "old"}).ok());
  fake_.Advance(20min);
  ASSERT_TRUE(reg_.Acquire({}, {.Host = "h", .Key = "fresh"}).ok());
  fake_.Advance(11min);
  reg_.Maintain(fake_.Now());
  auto snap = reg_.SnapshotHost("h");
  std::vector<std::string> left;
  for (const auto& b : snap->Buckets) left.push_back(b.RuleID + "/" + b.Key);
  EXPECT_EQ(left, std::vector<std::string>({"host/", "key/fresh"}));
}

TEST_F(RegistryTest, PauseResumeAndHealthEvents) {
  reg_.Resume("unknown");
  reg_.SetHealth("unknown", "degraded");
  EXPECT_TRUE(Drain().empty());
  EXPECT_FALSE(reg_.SnapshotHost("unknown").has_value());

  reg_.Pause("h", 10s, "maintenance window");
  reg_.SetHealth("h", "degraded");
  reg_.SetHealth("h", "degraded");
  reg_.Resume("h");
  auto events = Drain();
  ASSERT_EQ(Kinds(events), std::vector<std::string>({"paused", "health", "resumed"}));
  EXPECT_EQ(events[0].Detail, "maintenance window");
  EXPECT_EQ(events[1].Detail, "degraded");
  auto snap = reg_.SnapshotHost("h");
  EXPECT_EQ(snap->Health, "degraded");
  EXPECT_EQ(snap->PausedUntil, 0);
  ASSERT_EQ(snap->Events.size(), 3u);
  EXPECT_EQ(snap->Events[0].Kind, "resumed") << "the ring holds the newest first";

  // A pause far beyond any representable time saturates instead of wrapping.
  reg_.Pause("h", std::chrono::nanoseconds::max(), "forever");
  EXPECT_GT(reg_.SnapshotHost("h")->PausedUntil, NowMs());
  EXPECT_EQ(reg_.SnapshotHost("h")->Status, "paused");
}

TEST_F(RegistryTest, AFullChannelCountsLostEventsWhileRingsKeepThem) {
  reg_.Pause("h", 0s, "made");
  for (int i = 1; i < 1024; ++i) reg_.SetHealth("h", "state" + std::to_string(i));
  EXPECT_EQ(reg_.DroppedEvents(), 0);
  reg_.SetHealth("h", "late1");
  reg_.SetHealth("h", "late2");
  EXPECT_EQ(reg_.DroppedEvents(), 2);
  auto snap = reg_.SnapshotHost("h");
  ASSERT_EQ(snap->Events.size(), 50u);
  EXPECT_EQ(snap->Events[0].Detail, "late2");
  EXPECT_EQ(Drain().size(), 1024u);
}

TEST_F(RegistryTest, UsageHeadersJoinInArrivalOrderFirstPrefixWins) {
  ASSERT_FALSE(reg_.Declare({.Host = "h",
                             .Source = "manifest",
                             .Owner = "zeta",
                             .UsageHeaders = {{.Prefix = "x-used-", .Name = "weight", .Field = "used"}}}));
  ASSERT_FALSE(reg_.Declare({.Host = "h",
                             .Source = "builtin",
                             .Owner = "alpha",
                             .UsageHeaders = {{.Prefix = "x-used-", .Name = "other", .Field = "limit"},
                                              {.Prefix = "x-count-", .Name = "orders", .Field = "used"}}}));
  auto headers = reg_.UsageHeaders("h");
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].Name, "weight") << "the earlier declaration's header keeps its prefix";
  EXPECT_EQ(headers[1].Prefix, "x-count-");
  ASSERT_FALSE(reg_.SetOverride("h", {.Rules = {PerSecond("r", 1)}}));
  EXPECT_EQ(reg_.UsageHeaders("h").size(), 2u) << "an override keeps the declared headers";
  EXPECT_TRUE(reg_.UsageHeaders("unknown").empty());
}

TEST(RuleJSON, EffectiveRulesFlattenTheRuleAndDeclarationsRoundTrip) {
  ratelimit::EffectiveRule e;
  static_cast<Rule&>(e) = {.ID = "orders", .Limit = 10, .WindowMs = 1000, .Scope = "credential", .Paths = {"/api/v3/order"}};
  e.Source = "manifest";
  e.Owner = "binance";
  EXPECT_EQ(rec::ToJSON(e), R"({"id":"orders","limit":10,"windowMs":1000,"scope":"credential",)"
                            R"("paths":["/api/v3/order"],"source":"manifest","owner":"binance"})");
  Declaration d;
  ASSERT_FALSE(rec::FromJSON(R"({"host":"api.binance.com","source":"manifest","owner":"binance",)"
                             R"("rules":[{"id":"w","limit":1200,"windowMs":60000,"weighted":true}],"tradingReserve":0.3,)"
                             R"("usageHeaders":[{"prefix":"x-mbx-used-weight-","name":"weight","field":"used"}]})",
                             d));
  EXPECT_EQ(d.Rules.at(0).Weighted, true);
  EXPECT_EQ(d.TradingReserve, 0.3);
  EXPECT_EQ(rec::ToJSON(Declaration{.Host = "h", .Source = "builtin"}),
            R"({"host":"h","source":"builtin","owner":"","rules":[]})");
}

TEST_F(RegistryTest, ConcurrentAdmissionsNeverOverspendABucket) {
  ASSERT_FALSE(reg_.Declare({.Host = "h",
                             .Source = "builtin",
                             .Rules = {{.ID = "r", .Limit = 1000, .WindowMs = 3'600'000}},
                             .TradingReserve = 0.0}));
  std::atomic<int> admitted{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        auto p = reg_.Acquire({}, {.Host = "h", .Caller = {.Kind = "builtin", .Component = "c", .Class = "trading"}});
        if (p.ok()) {
          ++admitted;
          (*p)->Done({.Status = 200});
        } else {
          ++refused;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 1000);
  EXPECT_EQ(refused.load(), 1000);
  auto snap = reg_.SnapshotHost("h");
  EXPECT_EQ(snap->Totals.Requests, 1000);
  EXPECT_EQ(snap->Totals.Rejected, 1000);
  EXPECT_EQ(snap->Totals.Status2xx, 1000);
}

TEST_F(RegistryTest, FarDeadlinesAndEndlessPausesDoNotOverflow) {
  ASSERT_FALSE(reg_.Declare(
      {.Host = "h", .Source = "builtin", .Rules = {{.ID = "r", .Limit = 1, .WindowMs = 100'000}}, .TradingReserve = 0.0}));
  // A deadline at the end of time leaves the class's own limit in force.
  auto [far, cancel] = context::WithDeadline(context::Background(), clk::TimePoint::max(), fake_);
  const ratelimit::Caller bg{.Kind = "builtin", .Component = "c", .Class = "background"};
  ASSERT_TRUE(reg_.Acquire(far, {.Host = "h", .Caller = bg, .MaxWait = -1ns}).ok());
  auto r = reg_.Acquire(far, {.Host = "h", .Caller = bg});
  ASSERT_FALSE(r.ok()) << "100 s of wait against the 60 s of a background request";
  EXPECT_EQ(r.error().As<ratelimit::LimitError>()->RetryAfter, 100s);
  cancel();

  reg_.Pause("h", std::chrono::nanoseconds::max(), "until resumed");
  r = reg_.Acquire({}, {.Host = "h", .Caller = bg});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().As<ratelimit::LimitError>()->Reason, "paused");
  EXPECT_GT(r.error().As<ratelimit::LimitError>()->RetryAfter, 24h * 365 * 100);

  auto [done, stop] = context::WithCancel(context::Background());
  stop();
  EXPECT_TRUE(ratelimit::SleepContext(done, std::chrono::nanoseconds::max()).Is(global::errs::kCanceled));
}

}  // namespace
}  // namespace ratelimittest
