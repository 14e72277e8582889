#include "concurrency/token_bucket.hpp"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace std::chrono_literals;
namespace errs = global::errs;

const clk::TimePoint kStart = clk::FromUnix(1'700'000'000);

class TokenBucketTest : public ::testing::Test {
 protected:
  clk::Fake fake_{kStart};
};

TEST_F(TokenBucketTest, AllowSpendsTheBurstThenRefillsAtTheRate) {
  concurrency::TokenBucket b(2.0, 3, fake_);  // one token per 500ms
  EXPECT_DOUBLE_EQ(b.Tokens(), 3.0);
  EXPECT_TRUE(b.Allow());
  EXPECT_TRUE(b.Allow());
  EXPECT_TRUE(b.Allow());
  EXPECT_FALSE(b.Allow());
  fake_.Advance(499ms);
  EXPECT_FALSE(b.Allow());
  fake_.Advance(1ms);
  EXPECT_TRUE(b.Allow());
  fake_.Advance(1h);
  EXPECT_DOUBLE_EQ(b.Tokens(), 3.0) << "never more than the burst";
  EXPECT_FALSE(b.AllowN(fake_.Now(), 4)) << "more than the burst never passes";
  EXPECT_TRUE(b.AllowN(fake_.Now(), 3));
}

TEST_F(TokenBucketTest, SpecialLimits) {
  concurrency::TokenBucket inf(concurrency::TokenBucket::kInf, 0, fake_);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(inf.Allow());
  concurrency::TokenBucket zero(0, 2, fake_);
  EXPECT_TRUE(zero.Allow());
  EXPECT_TRUE(zero.Allow());
  fake_.Advance(1h);
  EXPECT_FALSE(zero.Allow()) << "a zero rate never refills";
}

TEST_F(TokenBucketTest, WaitFailsAtOnceWhenDeadlineCannotBeMet) {
  concurrency::TokenBucket b(1.0, 1, fake_);
  ASSERT_TRUE(b.Allow());
  auto [c, cancel] = context::WithTimeout(context::Background(), 500ms, fake_);
  // Runs on this thread: a wait here would hang the test, the clock never moves.
  global::Error err = b.Wait(c);
  EXPECT_TRUE(err.Is(errs::kDeadline));
  EXPECT_EQ(err.Text(), "rate: Wait(n=1) would exceed context deadline");
  EXPECT_DOUBLE_EQ(b.Tokens(), 0.0) << "a refused wait takes nothing";
}

TEST_F(TokenBucketTest, WaitRefusals) {
  concurrency::TokenBucket b(1.0, 2, fake_);
  EXPECT_EQ(b.WaitN(context::Background(), 3).Text(), "rate: Wait(n=3) exceeds limiter's burst 2");
  auto [c, cancel] = context::WithCancel(context::Background());
  cancel();
  EXPECT_TRUE(b.Wait(c).Is(errs::kCanceled));
  EXPECT_DOUBLE_EQ(b.Tokens(), 2.0);
}

TEST_F(TokenBucketTest, WaitSleepsOnTheClockUntilTheTokenIsThere) {
  concurrency::TokenBucket b(1.0, 1, fake_);
  ASSERT_TRUE(b.Allow());
  auto [c, cancel] = context::WithTimeout(context::Background(), 2s, fake_);
  auto waited = std::async(std::launch::async, [&, c = c] { return b.Wait(c); });
  ASSERT_TRUE(fake_.WaitForSleepers(1));
  EXPECT_DOUBLE_EQ(b.Tokens(), -1.0) << "the waiter holds a reservation";
  fake_.Advance(1s);
  EXPECT_TRUE(waited.get().Ok());
  EXPECT_DOUBLE_EQ(b.Tokens(), 0.0);
}

TEST_F(TokenBucketTest, CancelledWaitGivesTheTokenBack) {
  concurrency::TokenBucket b(1.0, 1, fake_);
  ASSERT_TRUE(b.Allow());
  auto [c, cancel] = context::WithCancel(context::Background());
  auto waited = std::async(std::launch::async, [&, c = c] { return b.Wait(c); });
  ASSERT_TRUE(fake_.WaitForSleepers(1));
  cancel();
  EXPECT_TRUE(waited.get().Is(errs::kCanceled));
  EXPECT_DOUBLE_EQ(b.Tokens(), 0.0);
  fake_.Advance(1s);
  EXPECT_TRUE(b.Allow());
}

TEST_F(TokenBucketTest, ReserveQueuesEventsAndCancelRestores) {
  concurrency::TokenBucket b(1.0, 1, fake_);
  auto first = b.Reserve();
  auto second = b.Reserve();
  ASSERT_TRUE(first.Ok());
  ASSERT_TRUE(second.Ok());
  EXPECT_EQ(first.DelayFrom(fake_.Now()), 0s);
  EXPECT_EQ(second.DelayFrom(fake_.Now()), 1s);
  EXPECT_EQ(b.ReserveN(fake_.Now(), 2).Ok(), false) << "more than the burst";
  second.Cancel();
  EXPECT_DOUBLE_EQ(b.Tokens(), 0.0);
  second.Cancel();
  EXPECT_DOUBLE_EQ(b.Tokens(), 0.0) << "a second cancel restores nothing";
}

TEST_F(TokenBucketTest, SetLimitAndSetBurstApplyInPlace) {
  concurrency::TokenBucket b(1.0, 10, fake_);
  ASSERT_TRUE(b.AllowN(fake_.Now(), 10));
  fake_.Advance(500ms);  // 0.5 tokens gathered at the old rate are kept
  b.SetLimit(10.0);
  EXPECT_DOUBLE_EQ(b.Limit(), 10.0);
  fake_.Advance(100ms);
  EXPECT_NEAR(b.Tokens(), 1.5, 1e-9);
  b.SetBurst(1);
  EXPECT_EQ(b.Burst(), 1);
  EXPECT_DOUBLE_EQ(b.Tokens(), 1.0) << "capped by the new burst";
  b.SetBurst(20);
  fake_.Advance(1h);
  EXPECT_DOUBLE_EQ(b.Tokens(), 20.0);
}

TEST_F(TokenBucketTest, OwnTimesFromAStartTimeReservationsRunBelowZero) {
  // The owner's times, not the bucket's clock: fill, reservations and
  // cancels all follow the times passed in.
  const clk::TimePoint t0 = kStart + 1h;
  concurrency::TokenBucket b(2.0, 4, t0, fake_);
  EXPECT_DOUBLE_EQ(b.TokensAt(t0), 4.0);
  ASSERT_TRUE(b.ReserveN(t0, 4).Ok());
  auto pending = b.ReserveN(t0, 3);
  ASSERT_TRUE(pending.Ok());
  EXPECT_EQ(pending.TimeToAct(), t0 + 1500ms);
  EXPECT_DOUBLE_EQ(b.TokensAt(t0), -3.0);
  EXPECT_DOUBLE_EQ(b.TokensAt(t0 + 1s), -1.0);
  pending.CancelAt(t0 + 1s);
  EXPECT_DOUBLE_EQ(b.TokensAt(t0 + 1s), 2.0) << "a cancelled reservation gives its tokens back";
}

}  // namespace
