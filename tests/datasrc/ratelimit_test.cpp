// Per-command limits on a fake clock: rule lookup, groups, identities,
// costs paid in chunks, the registry's statistics and its pruning.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <future>
#include <thread>
#include <limits>

#include "clk/clock.hpp"
#include "concurrency/task.hpp"
#include "datasrc/ratelimit/ratelimit.hpp"
#include "support/manual_home.hpp"

namespace {

using namespace datasrc::ratelimit;
using namespace std::chrono_literals;

class RateLimitTest : public testing::Test {
 protected:
  // A context that gives up unless the tokens are there at once.
  std::pair<context::Context, context::CancelFn> NoWait() {
    return context::WithDeadline(context::Background(), clock_.Now() + 1us, clock_);
  }
  global::Error Enforce(const CommandRateLimitEnforcer& e, const std::string& cmd, const IdentityProvider& ids) {
    auto [c, cancel] = NoWait();
    auto err = e.EnforceCommand(c, cmd, ids);
    cancel();
    return err;
  }

  clk::Fake clock_{clk::FromUnix(1'700'000'000)};
  std::shared_ptr<RateLimiter> limiter_ = std::make_shared<RateLimiter>(Config{}, clock_);
};

TEST_F(RateLimitTest, GroupMembersShareTheStrictestBucket) {
  CommandRateLimitEnforcer e(limiter_, "S",
                             {{.Command = "A", .Scope = {"apikey"}, .RPS = 5, .Burst = 10, .Group = "G"},
                              {.Command = "B", .Scope = {"ip"}, .RPS = 2, .Burst = 20, .Group = "G"}});
  auto ids = NewIdentityGetter(9, "key-1");
  const std::string h = HashString("key-1");
  ASSERT_EQ(h.size(), 64u);
  for (const char* cmd : {"A", "B"}) {
    SCOPED_TRACE(cmd);
    auto [key, rule] = e.Resolve(cmd, ids);
    EXPECT_EQ(key.String(), "S:apikey:" + h + ":group:G");
    EXPECT_EQ(rule.RPS, 2);
    EXPECT_EQ(rule.Burst, 10);
  }
  // Ten calls through at once, across both commands; the eleventh must wait 0.5 s.
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(Enforce(e, i % 2 ? "A" : "B", ids)) << i;
  global::Error err = Enforce(e, "A", ids);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(global::errs::kDeadline)) << err.Text();
  clock_.Advance(499ms);
  EXPECT_TRUE(Enforce(e, "B", ids));
  clock_.Advance(1ms);
  EXPECT_FALSE(Enforce(e, "B", ids));
  EXPECT_EQ(limiter_->GetStats()["active_limiters"], 1);
}

TEST_F(RateLimitTest, CostAboveTheBurstIsPaidInChunks) {
  CommandRateLimitEnforcer e(limiter_, "S", {{.Command = "import", .Scope = {"ip"}, .RPS = 1, .Burst = 3, .Cost = 7}});
  auto ids = NewIdentityGetter(1, "");
  auto done = std::async(std::launch::async, [&] { return e.EnforceCommand(context::Background(), "import", ids); });
  auto bucket = [&] { return limiter_->Bucket({.Service = "S", .Scope = {"ip"}, .Identity = "ip", .Endpoint = "import"}); };
  // 3 at once, then a wait for 3 more.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  ASSERT_NE(bucket(), nullptr);
  EXPECT_DOUBLE_EQ(bucket()->Tokens(), -3);
  clock_.Advance(3s);
  // Then a wait for the last 1.
  // The woken waiter takes its last chunk on its own thread: until then the
  // clock may still count it as the earlier sleeper, so give it wall time
  // (a loaded machine can take long) rather than a number of checks.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (bucket()->Tokens() != -1 && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    std::this_thread::yield();
  }
  EXPECT_DOUBLE_EQ(bucket()->Tokens(), -1);
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  clock_.Advance(1s);
  EXPECT_FALSE(done.get());
  EXPECT_DOUBLE_EQ(bucket()->Tokens(), 0);

  // Cost 0 and -3 take one token each.
  for (std::int64_t cost : {0, -3}) {
    SCOPED_TRACE(cost);
    CommandRateLimitEnforcer one(limiter_, "C", {{.Command = "x", .RPS = 1, .Burst = 2, .Cost = cost}});
    EXPECT_FALSE(Enforce(one, "x", ids));
    EXPECT_FALSE(Enforce(one, "x", ids));
    EXPECT_TRUE(Enforce(one, "x", ids));
    limiter_->Shutdown();
  }
}

using testsupport::ManualHome;

// A request that waits for its tokens parks its task on a timer: the thread
// that runs it goes on with other work, the clock wakes the task once per
// chunk of its cost, and the end of the request's context (its client hung
// up) wakes it at once and gives the reserved tokens back.
TEST_F(RateLimitTest, WaitsParkTheRequestTaskAndEndWithItsContext) {
  CommandRateLimitEnforcer e(limiter_, "S", {{.Command = "import", .Scope = {"connection_id"}, .RPS = 1, .Burst = 3, .Cost = 7}});
  auto bucket = [&](std::uint64_t conn) {
    return limiter_->Bucket(
        {.Service = "S", .Scope = {"connection_id"}, .Identity = std::to_string(conn), .Endpoint = "import"});
  };
  ManualHome home;
  const auto ids = NewIdentityGetter(1, "");
  std::optional<global::Error> paid;
  ASSERT_FALSE(concurrency::StartTask(home.Poster(), [&] { paid = e.EnforceCommand(context::Background(), "import", ids); }))
      << "the wait held the thread";
  // 3 at once, then 3 (3 s), then 1 (1 s): after each step the task is
  // parked or done, never holding the thread.
  struct Step {
    clk::Duration advance;
    std::size_t woken;
    double tokens;
    bool done;
  } steps[] = {{0s, 0, -3, false},        {2999ms, 0, -0.001, false}, {1ms, 1, -1, false},
               {999ms, 0, -0.001, false}, {1ms, 1, 0, true}};
  for (const Step& s : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(s.advance).count());
    clock_.Advance(s.advance);
    EXPECT_EQ(home.Drain(), s.woken);
    ASSERT_NE(bucket(1), nullptr);
    EXPECT_NEAR(bucket(1)->Tokens(), s.tokens, 1e-9);
    EXPECT_EQ(paid.has_value(), s.done);
    EXPECT_EQ(concurrency::LiveTasks(), s.done ? 0u : 1u);
  }
  ASSERT_TRUE(paid.has_value());
  EXPECT_FALSE(*paid) << paid->Text();

  // A request whose client goes away mid-wait: the task ends without the
  // clock moving, with the context's error, and its reservation is returned.
  auto [c, hang_up] = context::WithCancel(context::Background());
  const auto other = NewIdentityGetter(2, "");
  std::optional<global::Error> dropped;
  ASSERT_FALSE(concurrency::StartTask(home.Poster(), [&, c = c] { dropped = e.EnforceCommand(c, "import", other); }));
  EXPECT_DOUBLE_EQ(bucket(2)->Tokens(), -3);
  hang_up();
  EXPECT_EQ(home.Drain(), 1u);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_TRUE(dropped->Is(global::errs::kCanceled)) << dropped->Text();
  EXPECT_DOUBLE_EQ(bucket(2)->Tokens(), 0);
  EXPECT_EQ(concurrency::LiveTasks(), 0u);
  // A context that has ended already takes nothing.
  std::optional<global::Error> late;
  ASSERT_TRUE(concurrency::StartTask(home.Poster(), [&, c = c] { late = e.EnforceCommand(c, "import", ids); }));
  EXPECT_TRUE(late && late->Is(global::errs::kCanceled));
  EXPECT_DOUBLE_EQ(bucket(1)->Tokens(), 0);
}

TEST_F(RateLimitTest, RulesAndIdentitiesPickTheBucket) {
  CommandRateLimitEnforcer e(limiter_, "svc",
                             {{.Command = "getModels", .Scope = {"apikey"}, .RPS = 1, .Burst = 5},
                              {.Command = "*", .Scope = {"connection_id", "apikey"}, .RPS = 1, .Burst = 5}});
  struct Case {
    std::string command;
    std::string api_key;
    std::string want;
  } cases[] = {
      {"getModels", "", "svc:apikey:unknown:getModels"},
      {"getModels", "k", "svc:apikey:" + HashString("k") + ":getModels"},
      {"other", "", "svc:connection_id:apikey:4:none:other"},
      {"other", "k", "svc:connection_id:apikey:4:" + HashString("k") + ":other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + "/" + c.api_key);
    EXPECT_EQ(e.Resolve(c.command, NewIdentityGetter(4, c.api_key)).first.String(), c.want);
  }
  // No rules: 10/s, burst 20, shared by every connection through "ip".
  CommandRateLimitEnforcer none(limiter_, "svc", {});
  auto [k1, r1] = none.Resolve("x", NewIdentityGetter(1, "a"));
  auto [k2, r2] = none.Resolve("x", NewIdentityGetter(2, "b"));
  EXPECT_EQ(k1.String(), "svc:ip:ip:x");
  EXPECT_EQ(k2.String(), k1.String());
  EXPECT_EQ(r1, DefaultRule());
  // A raw key never enters a bucket key.
  EXPECT_EQ(e.Resolve("getModels", NewIdentityGetter(4, "sk-raw")).first.String().find("sk-raw"), std::string::npos);
}

TEST_F(RateLimitTest, InvalidRatesFallBack) {
  const double bad[] = {0, -1, std::nan(""), std::numeric_limits<double>::infinity()};
  for (double rps : bad) {
    SCOPED_TRACE(rps);
    auto out = SanitizeLimits("s", {{.Command = "a", .RPS = rps, .Burst = 5}, {.Command = "b", .RPS = rps, .Burst = 50}});
    EXPECT_EQ(out[0].RPS, 10);
    EXPECT_EQ(out[0].Burst, 20);
    EXPECT_EQ(out[1].Burst, 50);
  }
  const std::vector<CommandRateLimit> fine = {{.Command = "a", .RPS = 3, .Burst = 1}};
  EXPECT_EQ(SanitizeLimits("s", fine), fine);
}

TEST_F(RateLimitTest, StatsAndPruning) {
  for (const char* e : {"a", "b", "c"}) ASSERT_TRUE(limiter_->TryAcquire({.Service = "s", .Endpoint = e}));
  json::Value stats = limiter_->GetStats();
  EXPECT_EQ(stats, (json::Value{{"active_limiters", 3}, {"default_rps", 10.0}, {"default_burst", 20}}));
  EXPECT_FALSE(limiter_->Shutdown());
  EXPECT_EQ(limiter_->GetStats()["active_limiters"], 0);

  // Past the bound, buckets that have refilled are dropped; a bucket still
  // short of tokens stays.
  ASSERT_TRUE(limiter_->TryAcquire({.Service = "s", .Endpoint = "busy"}));
  for (std::size_t i = 0; i < RateLimiter::kPruneAbove; ++i) {
    ASSERT_TRUE(limiter_->TryAcquire({.Service = "s", .Endpoint = "k" + std::to_string(i)}));
    if (i == 0) clock_.Advance(10s);  // k0 and busy refill; the rest are one token short
  }
  auto count = limiter_->GetStats()["active_limiters"].get<std::size_t>();
  EXPECT_LT(count, RateLimiter::kPruneAbove);
  EXPECT_EQ(limiter_->Bucket({.Service = "s", .Endpoint = "busy"}), nullptr);
  EXPECT_NE(limiter_->Bucket({.Service = "s", .Endpoint = "k5"}), nullptr);
}

}  // namespace
