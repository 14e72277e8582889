#include "concurrency/executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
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

TEST_F(ExecutorTest, TaskGroupCloseEndsOnlyItsOwnTasks) {
  std::atomic<int> mine{0}, once{0}, other{0};
  concurrency::TaskGroup group(ex_);
  EXPECT_NE(group.Every(1s, [&] { ++mine; }), 0u);
  EXPECT_NE(group.After(3s, [&] { ++once; }), 0u);
  const concurrency::TaskId others_id = ex_.Every(1s, [&] { ++other; });
  std::atomic<int> cancelled{0};
  const concurrency::TaskId cancel_id = group.Every(1s, [&] { ++cancelled; });
  EXPECT_FALSE(group.Cancel(others_id));  // not the group's: stays
  EXPECT_TRUE(group.Cancel(cancel_id));
  EXPECT_FALSE(group.Cancel(cancel_id));
  EXPECT_EQ(group.Scheduled(), 2u);
  Move(1s);
  EXPECT_EQ(mine, 1);
  EXPECT_EQ(cancelled, 0);
  group.Close();
  EXPECT_EQ(ex_.Scheduled(), 1u);  // the executor's own task stays
  EXPECT_EQ(group.Scheduled(), 0u);
  for (int i = 0; i < 5; ++i) Move(1s);
  EXPECT_EQ(mine, 1);
  EXPECT_EQ(once, 0);
  EXPECT_EQ(other, 6);
  EXPECT_EQ(group.After(1s, [&] { ++once; }), 0u);
  EXPECT_EQ(group.Every(1s, [&] { ++once; }), 0u);
  EXPECT_EQ(ex_.Scheduled(), 1u);
  group.Close();  // idempotent
}

TEST_F(ExecutorTest, TaskGroupForgetsOneShotTasksOnceRunAndLetsTasksAddMore) {
  concurrency::TaskGroup group(ex_);
  std::atomic<int> inner{0};
  group.After(1s, [&] { group.After(1s, [&] { ++inner; }); });
  group.Every(10s, [] {});
  Move(1s);
  EXPECT_EQ(group.Scheduled(), 2u);  // the first one-shot ran and left; its follower joined
  Move(1s);
  EXPECT_EQ(inner, 1);
  EXPECT_EQ(group.Scheduled(), 1u);
}

TEST(TaskGroup, CloseWaitsForARunInProgressAndStopsTheRest) {
  concurrency::Executor ex(clk::Real());
  concurrency::TaskGroup group(ex);
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  group.Every(1ms, [&, f = release.get_future().share()] {
    if (runs++ == 0) {
      started.set_value();
      f.wait();
      finished = true;
    }
  });
  started.get_future().wait();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    group.Close();
    closed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(closed) << "Close returned while a run was in progress";
  release.set_value();
  closer.join();
  EXPECT_TRUE(finished);
  int after_close = runs;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs, after_close);
  EXPECT_EQ(ex.Scheduled(), 0u);
}

TEST(TaskGroup, OutlivesAStoppedExecutor) {
  concurrency::Executor ex(clk::Real());
  concurrency::TaskGroup group(ex);
  group.Every(1h, [] {});
  ex.Stop();
  EXPECT_EQ(group.After(1s, [] {}), 0u);
  group.Close();
  EXPECT_EQ(group.Scheduled(), 0u);
}

}  // namespace
