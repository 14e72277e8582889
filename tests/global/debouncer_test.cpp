#include "global/debouncer.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace std::chrono_literals;

class DebouncerTest : public ::testing::Test {
 protected:
  clk::Fake fake_{clk::FromUnix(1'700'000'000)};
  std::atomic<int> runs_{0};
  global::Debouncer deb_{500ms, [this] { ++runs_; }, fake_};
};

TEST_F(DebouncerTest, TriggersWithinTheIntervalRunOnceAfterQuiet) {
  deb_.Trigger();
  fake_.Advance(300ms);
  deb_.Trigger();  // restarts the interval
  fake_.Advance(300ms);
  EXPECT_EQ(runs_, 0);
  fake_.Advance(200ms);
  EXPECT_EQ(runs_, 1);
  fake_.Advance(10s);
  EXPECT_EQ(runs_, 1);
}

TEST_F(DebouncerTest, FlushRunsAPendingRunNowAndOnlyOnce) {
  deb_.Trigger();
  deb_.Flush();
  EXPECT_EQ(runs_, 1);
  fake_.Advance(1s);
  EXPECT_EQ(runs_, 1) << "the stopped timer must not run it again";
  EXPECT_EQ(fake_.PendingTimers(), 0u);
}

TEST_F(DebouncerTest, FlushWhenIdleDoesNothing) {
  deb_.Flush();
  EXPECT_EQ(runs_, 0);
  deb_.Trigger();
  fake_.Advance(500ms);
  ASSERT_EQ(runs_, 1);
  deb_.Flush();
  EXPECT_EQ(runs_, 1) << "nothing pending after the timer ran";
}

TEST_F(DebouncerTest, FunctionMayTriggerAgainFromFlush) {
  int calls = 0;
  global::Debouncer* self = nullptr;
  global::Debouncer again(100ms, [&] {
    if (++calls == 1) self->Trigger();
  }, fake_);
  self = &again;
  again.Trigger();
  again.Flush();  // would deadlock if the function ran under the lock
  EXPECT_EQ(calls, 1);
  fake_.Advance(100ms);
  EXPECT_EQ(calls, 2);
}

TEST_F(DebouncerTest, DestroyingCancelsThePendingRun) {
  {
    global::Debouncer gone(100ms, [this] { ++runs_; }, fake_);
    gone.Trigger();
  }
  fake_.Advance(1s);
  EXPECT_EQ(runs_, 0);
}

}  // namespace
