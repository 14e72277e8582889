#include "concurrency/executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "global/logging.hpp"

namespace {

using namespace std::chrono_literals;

const clk::TimePoint kStart = clk::FromUnix(1'700'000'000);

class ExecutorTest : public ::testing::Test {
 protected:
  void Move(clk::Duration d) {
    fake_.Advance(d);
    ex_.WaitIdle();
  }
  clk::Fake fake_{kStart};
  concurrency::Executor ex_{fake_};
};

TEST_F(ExecutorTest, PeriodicTaskRunsOncePerIntervalAndDropsMissedRuns) {
  std::atomic<int> runs{0};
  ex_.Every(1s, [&] { ++runs; });
  Move(999ms);
  EXPECT_EQ(runs, 0);
  Move(1ms);
  EXPECT_EQ(runs, 1);
  Move(1s);
  EXPECT_EQ(runs, 2);
  Move(3500ms);  // now 5.5s: runs due at 3s, 4s and 5s collapse into one
  EXPECT_EQ(runs, 3);
  Move(499ms);
  EXPECT_EQ(runs, 3);
  Move(1ms);  // 6s: the schedule kept its phase
  EXPECT_EQ(runs, 4);
}

TEST_F(ExecutorTest, DelayedTasksRunOnceInTimeOrder) {
  std::mutex mu;
  std::vector<std::string> ran;
  auto log = [&](std::string s) {
    return [&, s] {
      std::lock_guard lk(mu);
      ran.push_back(s);
    };
  };
  ex_.After(3s, log("c"));
  ex_.After(1s, log("a"));
  ex_.After(2s, log("b"));
  Move(5s);
  Move(5s);
  std::lock_guard lk(mu);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ex_.Scheduled(), 0u);
}

TEST_F(ExecutorTest, CancelStopsFutureRunsEvenFromInsideTheTask) {
  std::atomic<int> a{0}, b{0};
  auto id_a = ex_.Every(1s, [&] { ++a; });
  concurrency::TaskId id_b = 0;
  std::promise<concurrency::TaskId> id_b_known;
  auto id_b_future = id_b_known.get_future().share();
  id_b = ex_.Every(1s, [&, id_b_future] {
    ++b;
    ex_.Cancel(id_b_future.get());
  });
  id_b_known.set_value(id_b);
  Move(1s);
  EXPECT_TRUE(ex_.Cancel(id_a));
  EXPECT_FALSE(ex_.Cancel(id_a));
  Move(5s);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(ex_.Scheduled(), 0u);
}

TEST_F(ExecutorTest, ThrowingTaskIsLoggedAndKeepsItsSchedule) {
  logging::Capture cap;
  std::atomic<int> runs{0};
  ex_.Every(1s, [&] {
    ++runs;
    throw std::runtime_error("sweep failed");
  });
  Move(1s);
  Move(1s);
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(cap.Contains(logging::Level::kError, "sweep failed")) << cap.Text();
}

TEST_F(ExecutorTest, TaskScheduledByATaskRuns) {
  std::atomic<int> inner{0};
  ex_.After(1s, [&] { ex_.After(1s, [&] { ++inner; }); });
  Move(1s);
  EXPECT_EQ(inner, 0);
  Move(1s);
  EXPECT_EQ(inner, 1);
}

TEST_F(ExecutorTest, StopDropsPendingTasksAndRefusesNewOnes) {
  std::atomic<int> runs{0};
  ex_.After(1s, [&] { ++runs; });
  ex_.Stop();
  fake_.Advance(10s);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(ex_.After(1s, [] {}), 0u);
  ex_.WaitIdle();  // returns at once once stopped
}

TEST(Executor, RunsOnTheRealClock) {
  concurrency::Executor ex(clk::Real());
  std::promise<void> ran;
  ex.After(1ms, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
