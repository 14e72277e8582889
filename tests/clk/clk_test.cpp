#include "clk/clock.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const clk::TimePoint kStart = clk::FromUnix(1'700'000'000);

TEST(FakeClock, SleeperWakesOnlyWhenTimeReachesDeadline) {
  clk::Fake fake(kStart);
  std::stop_source stop;
  auto slept = std::async(std::launch::async, [&] { return fake.SleepFor(10s, stop.get_token()); });
  ASSERT_TRUE(fake.WaitForSleepers(1));
  fake.Advance(9s);
  EXPECT_EQ(slept.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(fake.Sleepers(), 1u);
  fake.Advance(1s);
  EXPECT_TRUE(slept.get());
  EXPECT_EQ(fake.Sleepers(), 0u);
  EXPECT_EQ(fake.Now(), kStart + 10s);
}

TEST(FakeClock, StopRequestEndsSleepWithFalse) {
  clk::Fake fake(kStart);
  std::stop_source stop;
  auto slept = std::async(std::launch::async, [&] { return fake.SleepFor(1h, stop.get_token()); });
  ASSERT_TRUE(fake.WaitForSleepers(1));
  stop.request_stop();
  EXPECT_FALSE(slept.get());
}

TEST(FakeClock, PastDeadlineReturnsAtOnce) {
  clk::Fake fake(kStart);
  EXPECT_TRUE(fake.SleepUntil(kStart - 1s, {}));
  EXPECT_TRUE(fake.SleepUntil(kStart, {}));
}

TEST(FakeClock, ScheduledFunctionsRunInTimeOrderWhenReached) {
  clk::Fake fake(kStart);
  std::vector<std::string> ran;
  fake.ScheduleAfter(3s, [&] { ran.push_back("c"); });
  fake.ScheduleAfter(1s, [&] { ran.push_back("a"); });
  auto b = fake.ScheduleAfter(2s, [&] { ran.push_back("b"); });
  fake.Advance(1500ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(b.Pending());
  fake.Advance(10s);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(b.Pending());
  EXPECT_FALSE(b.Stop()) << "already ran";
  EXPECT_EQ(fake.PendingTimers(), 0u);
}

TEST(FakeClock, StoppedTimerNeverRunsAndLeavesTheQueue) {
  clk::Fake fake(kStart);
  int runs = 0;
  auto t = fake.ScheduleAfter(1s, [&] { ++runs; });
  EXPECT_EQ(fake.PendingTimers(), 1u);
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  EXPECT_EQ(fake.PendingTimers(), 0u);
  fake.Advance(5s);
  EXPECT_EQ(runs, 0);
}

TEST(FakeClock, AlreadyDueTimerAndChainedTimersFireOnNextMove) {
  clk::Fake fake(kStart);
  int runs = 0;
  fake.Schedule(kStart - 1s, [&] {
    ++runs;
    // Scheduled from inside a timer and already due: runs in the same move.
    fake.Schedule(fake.Now(), [&] { ++runs; });
  });
  EXPECT_EQ(runs, 0);
  fake.Advance(0s);
  EXPECT_EQ(runs, 2);
}

TEST(FakeClock, SetMovesBackwards) {
  clk::Fake fake(kStart);
  fake.Set(kStart - 1h);
  EXPECT_EQ(fake.Now(), kStart - 1h);
  fake.Advance(-5s);
  EXPECT_EQ(fake.Now(), kStart - 1h);
}

TEST(DefaultClock, ScopedReplacementIsRestored) {
  EXPECT_EQ(&clk::Default(), &clk::Real());
  {
    clk::Fake fake(kStart);
    clk::ScopedDefault use(fake);
    EXPECT_EQ(&clk::Default(), &fake);
    EXPECT_EQ(clk::Default().Now(), kStart);
  }
  EXPECT_EQ(&clk::Default(), &clk::Real());
}

TEST(RealClock, StopInterruptsLongSleep) {
  std::stop_source stop;
  auto slept = std::async(std::launch::async, [&] { return clk::Real().SleepFor(1h, stop.get_token()); });
  stop.request_stop();
  ASSERT_EQ(slept.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(slept.get());
}

TEST(RealClock, ScheduleRunsOnTimerThreadAndStopCancels) {
  std::promise<std::thread::id> ran;
  auto far = clk::Real().ScheduleAfter(1h, [] { FAIL() << "far timer ran"; });
  EXPECT_TRUE(far.Stop());
  clk::Real().ScheduleAfter(5ms, [&] { ran.set_value(std::this_thread::get_id()); });
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

}  // namespace

namespace {

TEST(RealClock, EarlierTimerWakesTheTimerThreadWaitingForALaterOne) {
  auto far = clk::Real().ScheduleAfter(std::chrono::hours(1), [] {});
  std::promise<void> ran;
  clk::Real().ScheduleAfter(std::chrono::milliseconds(1), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(far.Stop());
}

}  // namespace

namespace {

TEST(RealClock, BlockedTimerFunctionDoesNotHoldUpOthers) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> blocked_started;
  clk::Real().ScheduleAfter(std::chrono::milliseconds(1), [&, gate] {
    blocked_started.set_value();
    gate.wait();
  });
  ASSERT_EQ(blocked_started.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  std::promise<void> ran;
  clk::Real().ScheduleAfter(std::chrono::milliseconds(1), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  release.set_value();
}

}  // namespace
