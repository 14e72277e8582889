#include <gtest/gtest.h>

#include "ratelimit/caller_context.hpp"
#include "ratelimit/fixture.hpp"
#include "ratelimit/registry.hpp"

namespace ratelimittest {
namespace {

using ratelimit::Caller;
using ratelimit::LimitError;
using ratelimit::Request;

const Caller kTradingCaller{.Kind = "plugin", .PluginID = "p", .Class = "trading"};
const Caller kInteractiveCaller{.Kind = "plugin", .PluginID = "p", .Class = "interactive"};
const Caller kBackgroundCaller{.Kind = "builtin", .Component = "ai/x", .Class = "background"};

const LimitError* Refusal(const global::Result<ratelimit::PermitPtr>& r) {
  return r.ok() ? nullptr : r.error().As<LimitError>();
}

TEST(LimitError, TextsAndTheSentinel) {
  struct Case {
    LimitError e;
    std::string want;
  } cases[] = {
      {{.Host = "h", .Reason = "limit", .RuleID = "orders", .RetryAfter = 90s},
       "rate limited: h limit rule orders, retry after 1m30s"},
      {{.Host = "h", .Reason = "reserve", .RuleID = "r", .RetryAfter = 2500ms},
       "rate limited: h reserve rule r, retry after 2.5s"},
      {{.Host = "api.example.com", .Reason = "paused", .RetryAfter = 120s},
       "rate limited: api.example.com paused, retry after 2m0s"},
      {{.Host = "h", .Reason = "paused", .RetryAfter = 250ms}, "rate limited: h paused, retry after 250ms"},
  };
  for (const auto& c : cases) {
    global::Error err = c.e.ToError();
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_TRUE(err.Is(ratelimit::ErrRateLimited));
    EXPECT_EQ(ratelimit::ErrRateLimited.Text(), "rate limited");
    global::Error wrapped = global::Errorf("Get \"https://h/x\": %w", err);
    ASSERT_NE(wrapped.As<LimitError>(), nullptr);
    EXPECT_EQ(wrapped.As<LimitError>()->RetryAfter, c.e.RetryAfter);
    EXPECT_TRUE(wrapped.Is(ratelimit::ErrRateLimited));
  }
  EXPECT_EQ(rec::ToJSON(cases[0].e), R"({"host":"h","reason":"limit","ruleId":"orders","retryAfter":90000000000})");
}

TEST(Classes, ParseAndDefaultWaits) {
  struct Case {
    std::string in, cls;
    std::chrono::nanoseconds wait;
  } cases[] = {
      {"trading", "trading", 0s},       {"interactive", "interactive", 2s}, {"background", "background", 60s},
      {"", "interactive", 2s},          {"Trading", "interactive", 2s},     {"batch", "interactive", 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ratelimit::ParseClass(c.in), c.cls);
    EXPECT_EQ(ratelimit::DefaultMaxWait(ratelimit::ParseClass(c.in)), c.wait);
  }
}

// One rule of capacity 10 refilling one token per second: a request that
// finds it empty needs n seconds for the n-th missing token.
class AdmissionTest : public RegistryTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(reg_.Declare({.Host = "h",
                               .Source = "builtin",
                               .Rules = {{.ID = "orders", .Limit = 10, .WindowMs = 10'000}},
                               .TradingReserve = 0.0}));
  }
  void Spend(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(reg_.Acquire({}, {.Host = "h", .Caller = kTradingCaller}).ok());
  }
  ratelimit::CounterSnapshot ClassCounters(const std::string& cls) {
    auto snap = reg_.SnapshotHost("h");  // held: the loop reads into it
    for (const auto& c : snap->Classes) {
      if (c.Class == cls) return c;
    }
    return {};
  }
};

// A registry whose sleeps are only recorded: the clock stands still, so
// reservations pile up below zero exactly as taken.
class StillClockTest : public RegistryTest {
 protected:
  ratelimit::Registry still_{{.Now = [this] { return fake_.Now(); },
                              .Sleep = [this](const context::Context&, std::chrono::nanoseconds d) {
                                sleeps_.push_back(d);
                                return global::Error();
                              }}};
  double Tokens(const std::string& rule) {
    auto snap = still_.SnapshotHost("h");
    for (const auto& b : snap->Buckets) {
      if (b.RuleID == rule) return b.Tokens;
    }
    return kNoBucket;
  }
  static constexpr double kNoBucket = -1e9;
};

TEST_F(StillClockTest, WaitsWithinTheClassLimitAndRefusesBeyondIt) {
  struct Case {
    std::string name;
    Caller caller;
    std::chrono::nanoseconds max_wait;
    int missing;  // tokens short when the request comes
    bool admitted;
    std::chrono::nanoseconds want;  // the sleep, or the refusal's RetryAfter
  } cases[] = {
      {"trading never waits by default", kTradingCaller, 0s, 1, false, 1s},
      {"trading with its own 1 s", kTradingCaller, 1s, 1, true, 1s},
      {"trading with its own 1 s, 2 s short", kTradingCaller, 1s, 2, false, 2s},
      {"interactive waits 1 s", kInteractiveCaller, 0s, 1, true, 1s},
      {"interactive up to 2 s", kInteractiveCaller, 0s, 2, true, 2s},
      {"interactive refused at 3 s", kInteractiveCaller, 0s, 3, false, 3s},
      {"background waits 60 s", kBackgroundCaller, 0s, 60, true, 60s},
      {"background refused at 61 s", kBackgroundCaller, 0s, 61, false, 61s},
      {"never wait, nothing owed", kBackgroundCaller, -1ns, 0, true, 0s},
      {"never wait, something owed", kBackgroundCaller, -1ns, 1, false, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One token per second; each case starts from a full bucket.
    ASSERT_FALSE(still_.Declare({.Host = "h",
                                 .Source = "builtin",
                                 .Owner = c.name,
                                 .Rules = {{.ID = "orders", .Limit = 100, .WindowMs = 100'000}},
                                 .TradingReserve = 0.0}));
    fake_.Advance(1h);
    for (int i = 0; i < 100 + c.missing - 1; ++i) {
      ASSERT_TRUE(still_.Acquire({}, {.Host = "h", .Caller = kTradingCaller, .MaxWait = 1h}).ok());
    }
    sleeps_.clear();
    const double before = Tokens("orders");
    auto r = still_.Acquire({}, {.Host = "h", .Caller = c.caller, .MaxWait = c.max_wait});
    EXPECT_EQ(r.ok(), c.admitted);
    if (c.admitted) {
      if (c.want > 0s) {
        EXPECT_EQ(sleeps_, std::vector<std::chrono::nanoseconds>({c.want}));
      } else {
        EXPECT_TRUE(sleeps_.empty());
      }
    } else {
      ASSERT_NE(Refusal(r), nullptr) << r.error().Text();
      EXPECT_EQ(Refusal(r)->Reason, "limit");
      EXPECT_EQ(Refusal(r)->RuleID, "orders");
      EXPECT_EQ(Refusal(r)->RetryAfter, c.want);
      EXPECT_TRUE(sleeps_.empty());
      EXPECT_DOUBLE_EQ(Tokens("orders"), before) << "a refusal takes no tokens";
    }
    still_.Withdraw("h", "builtin", c.name);
  }
}

TEST_F(StillClockTest, WeightedCostsAndPathPrefixes) {
  struct Case {
    std::string name;
    int cost;
    std::string path;
    double want_w, want_orders;
  } cases[] = {
      {"cost 0 takes 1", 0, "/other", 2, kNoBucket},
      {"cost 5 is capped at the capacity 3", 5, "/api/v3/orders", 0, 99},
      {"a path differing before the prefix ends", 2, "/api/v2/order", 1, kNoBucket},
      {"the prefix itself", 1, "/api/v3/order", 2, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(still_.Declare(
        {.Host = "h",
         .Source = "builtin",
         .Owner = c.name,
         .Rules = {{.ID = "w", .Limit = 3, .WindowMs = 3'600'000, .Weighted = true},
                   {.ID = "orders", .Limit = 100, .WindowMs = 1000, .Paths = {"/api/v3/order"}}},
         .TradingReserve = 0.0}));
    ASSERT_TRUE(still_.Acquire({}, {.Host = "h", .Path = c.path, .Cost = c.cost, .Caller = kBackgroundCaller}).ok());
    EXPECT_NEAR(Tokens("w"), c.want_w, 1e-6);
    EXPECT_NEAR(Tokens("orders"), c.want_orders, 1e-6);
    still_.Withdraw("h", "builtin", c.name);  // drops the buckets
  }
}

TEST_F(AdmissionTest, TheRecordedWaitIsTheSleepInMilliseconds) {
  ASSERT_FALSE(reg_.SetOverride("h", {.Rules = {{.ID = "orders", .Limit = 2, .WindowMs = 3000}},
                                      .TradingReserve = 0.0}));
  Spend(2);
  auto r = reg_.Acquire({}, {.Host = "h", .Caller = kInteractiveCaller});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(sleeps_, std::vector<std::chrono::nanoseconds>({1500ms}));
  auto c = ClassCounters("interactive");
  EXPECT_EQ(c.Waited, 1);
  EXPECT_EQ(c.WaitMs, 1500);
  EXPECT_EQ(c.WaitHist[9], 1);
  EXPECT_EQ(reg_.SnapshotHost("h")->Status, "throttling");
}

TEST_F(AdmissionTest, AContextDeadlineShortensTheWait) {
  auto [c, cancel] = context::WithTimeout(context::Background(), 1s, fake_);
  Spend(10);
  // The next token is 1 s away, the deadline leaves 750 ms.
  auto r = reg_.Acquire(c, {.Host = "h", .Caller = kBackgroundCaller});
  ASSERT_NE(Refusal(r), nullptr);
  EXPECT_EQ(Refusal(r)->RetryAfter, 1s);
  fake_.Advance(250ms);  // now 750 ms of token wait against 500 ms left
  r = reg_.Acquire(c, {.Host = "h", .Caller = kBackgroundCaller});
  EXPECT_NE(Refusal(r), nullptr);
  auto [c2, cancel2] = context::WithTimeout(context::Background(), 1100ms, fake_);
  r = reg_.Acquire(c2, {.Host = "h", .Caller = kBackgroundCaller});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(sleeps_.back(), 750ms);
  cancel();
  cancel2();
}

TEST_F(AdmissionTest, AnEndedContextDuringTheSleepGivesTheTokensBack) {
  Spend(10);
  auto [c, cancel] = context::WithCancel(context::Background());
  cancel();
  auto r = reg_.Acquire(c, {.Host = "h", .Caller = kInteractiveCaller});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(global::errs::kCanceled));
  EXPECT_EQ(r.error().As<LimitError>(), nullptr);
  EXPECT_DOUBLE_EQ(reg_.SnapshotHost("h")->Buckets[0].Tokens, 0.0);
  EXPECT_EQ(ClassCounters("interactive").Rejected, 0) << "an ended context is not a refusal";
  EXPECT_EQ(ClassCounters("interactive").Requests, 0);
}

TEST_F(RegistryTest, TheTradingReserveHoldsBackTheSharedBucket) {
  ASSERT_FALSE(reg_.Declare({.Host = "h", .Source = "builtin", .Rules = {{.ID = "r", .Limit = 10, .WindowMs = 60'000}}}));
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(reg_.Acquire({}, {.Host = "h", .Caller = kInteractiveCaller}).ok()) << i;
  }
  EXPECT_TRUE(sleeps_.empty());
  auto ninth = reg_.Acquire({}, {.Host = "h", .Caller = kInteractiveCaller});
  ASSERT_NE(Refusal(ninth), nullptr);
  EXPECT_EQ(Refusal(ninth)->Reason, "reserve");
  EXPECT_EQ(Refusal(ninth)->RuleID, "r");
  EXPECT_EQ(Refusal(ninth)->RetryAfter, 7500ms) << "8 per minute in the shared bucket";
  EXPECT_TRUE(reg_.Acquire({}, {.Host = "h", .Caller = kTradingCaller}).ok());
  EXPECT_TRUE(reg_.Acquire({}, {.Host = "h", .Caller = kTradingCaller}).ok());
  auto spent = reg_.Acquire({}, {.Host = "h", .Caller = kTradingCaller});
  ASSERT_NE(Refusal(spent), nullptr);
  EXPECT_EQ(Refusal(spent)->Reason, "limit") << "trading never uses the shared bucket";
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(RegistryTest, APausedHostRefusesShortWaitsAndSleepsLongOnes) {
  ASSERT_FALSE(reg_.Declare({.Host = "h", .Source = "builtin", .Rules = {PerSecond("r", 100)}}));
  reg_.Pause("h", 10s, "admin");
  auto r = reg_.Acquire({}, {.Host = "h", .Caller = kInteractiveCaller});
  ASSERT_NE(Refusal(r), nullptr);
  EXPECT_EQ(Refusal(r)->Reason, "paused");
  EXPECT_EQ(Refusal(r)->RuleID, "");
  EXPECT_EQ(Refusal(r)->RetryAfter, 10s);
  EXPECT_EQ(r.error().Text(), "rate limited: h paused, retry after 10s");
  Drain();

  auto bg = reg_.Acquire({}, {.Host = "h", .Caller = kBackgroundCaller});
  ASSERT_TRUE(bg.ok());
  EXPECT_EQ(sleeps_, std::vector<std::chrono::nanoseconds>({10s}));
  auto detail = reg_.SnapshotHost("h");
  ASSERT_EQ(detail->Classes.size(), 2u);
  EXPECT_EQ(detail->Classes[0].WaitMs, 10000) << "background waited the pause";
  EXPECT_EQ(detail->Classes[1].Rejected, 1) << "interactive refused";
  EXPECT_TRUE(Drain().empty()) << "a paused refusal emits nothing";
}

TEST_F(AdmissionTest, OneLimitRejectEventPerTenSeconds) {
  Spend(10);
  auto first = reg_.Acquire({}, {.Host = "h", .Caller = kTradingCaller});
  fake_.Advance(5s);
  Spend(5);
  auto second = reg_.Acquire({}, {.Host = "h", .Caller = kTradingCaller});
  ASSERT_FALSE(first.ok());
  ASSERT_FALSE(second.ok());
  auto events = Drain();
  ASSERT_EQ(Kinds(events), std::vector<std::string>({"rules-changed", "limit-reject"}));
  EXPECT_EQ(events[1].Caller, "plugin:p");
  EXPECT_EQ(events[1].Detail, "rule orders, retry after 1s");
  EXPECT_EQ(ClassCounters("trading").Rejected, 2);
  fake_.Advance(10s);
  Spend(10);
  ASSERT_FALSE(reg_.Acquire({}, {.Host = "h", .Caller = kTradingCaller}).ok());
  EXPECT_EQ(Kinds(Drain()), std::vector<std::string>({"limit-reject"}));
}

TEST_F(RegistryTest, TheCallerComesFromTheRequestThenTheContext) {
  const Caller from_ctx{.Kind = "plugin", .PluginID = "ctx", .Class = "background"};
  const context::Context c = ratelimit::WithCaller(context::Background(), from_ctx);
  auto own = reg_.Acquire(c, {.Host = "h", .Caller = {.Kind = "builtin", .Component = "own"}});
  ASSERT_TRUE(own.ok());
  EXPECT_EQ((*own)->CallerKey(), "builtin:own");
  EXPECT_EQ((*own)->Class(), "interactive");
  auto taken = reg_.Acquire(c, {.Host = "h"});
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ((*taken)->CallerKey(), "plugin:ctx");
  EXPECT_EQ((*taken)->Class(), "background");
  auto none = reg_.Acquire({}, {.Host = "h", .Caller = {.Class = "trading"}});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->CallerKey(), "unknown");
  EXPECT_EQ((*none)->Class(), "trading");
  auto bare = reg_.Acquire({}, {.Host = "h"});
  EXPECT_EQ((*bare)->CallerKey(), "unknown");
  EXPECT_EQ((*bare)->Class(), "interactive");
}

}  // namespace
}  // namespace ratelimittest
