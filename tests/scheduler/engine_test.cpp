// The timer engine on a fake clock: cron, interval and one-shot jobs, run
// now, removal and contained failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "clk/clock.hpp"
#include "global/logging.hpp"
#include "scheduler/engine.hpp"

namespace {

using namespace std::chrono_literals;

class EngineTest : public ::testing::Test {
 protected:
  void Advance(clk::Duration d) {
    clock_.Advance(d);
    engine_.WaitIdle();
  }
  clk::Fake clock_{clk::FromUnix(1'777'636'800)};  // 2026-05-01T12:00:00Z
  clk::ScopedDefault use_{clock_};
  scheduler::Engine engine_{{.clock = &clock_, .workers = 2}};
};

TEST_F(EngineTest, CronJobFiresAtEachOccurrence) {
  std::atomic<int> n{0};
  auto id = engine_.AddCron("*/10 * * * * *", "tens", {}, [&] { ++n; });
  ASSERT_TRUE(id.ok()) << id.error().Text();
  Advance(9s);
  EXPECT_EQ(n.load(), 0);
  Advance(1s);
  EXPECT_EQ(n.load(), 1);
  for (int i = 0; i < 6; ++i) Advance(10s);
  EXPECT_EQ(n.load(), 7);
}

TEST_F(EngineTest, IntervalAndEveryJobsRunOneIntervalAfterTheyAreAddedUnlessImmediate) {
  struct Case {
    const char* name;
    bool immediate;
    bool every_pattern;
  };
  const Case cases[] = {{"interval", false, false}, {"interval-immediate", true, false}, {"@every", false, true}};
  std::map<std::string, std::atomic<int>> runs;
  for (const auto& tc : cases) {
    runs[tc.name] = 0;
    auto fn = [&runs, name = std::string(tc.name)] { ++runs[name]; };
    auto id = tc.every_pattern ? engine_.AddCron("@every 90s", tc.name, {}, fn)
                               : engine_.AddInterval(90s, tc.name, {.immediate = tc.immediate}, fn);
    ASSERT_TRUE(id.ok());
  }
  engine_.WaitIdle();
  EXPECT_EQ(runs["interval"].load(), 0);
  EXPECT_EQ(runs["interval-immediate"].load(), 1);
  EXPECT_EQ(runs["@every"].load(), 0);
  Advance(89s);
  EXPECT_EQ(runs["interval"].load(), 0);
  EXPECT_EQ(runs["@every"].load(), 0);
  Advance(1s);
  EXPECT_EQ(runs["interval"].load(), 1);
  EXPECT_EQ(runs["@every"].load(), 1);
  Advance(90s);
  EXPECT_EQ(runs["interval"].load(), 2);
  EXPECT_EQ(runs["interval-immediate"].load(), 3);
  EXPECT_EQ(runs["@every"].load(), 2);
  EXPECT_FALSE(engine_.AddInterval(0s, "zero", {}, [] {}).ok());
  EXPECT_FALSE(engine_.AddInterval(-1s, "negative", {}, [] {}).ok());
}

TEST_F(EngineTest, OneShotJobsFireOnceAndLeaveTheListing) {
  std::atomic<int> later{0}, past{0};
  auto a = engine_.AddOnce(clock_.Now() + 1h, "later", [&] { ++later; });
  auto b = engine_.AddOnce(clock_.Now() - 1h, "past", [&] { ++past; });
  ASSERT_TRUE(a.ok() && b.ok());
  engine_.WaitIdle();
  EXPECT_EQ(past.load(), 1);
  EXPECT_FALSE(engine_.Name(*b).has_value());
  EXPECT_EQ(engine_.Name(*a), "later");
  Advance(1h);
  EXPECT_EQ(later.load(), 1);
  EXPECT_FALSE(engine_.RunNow(*a));
  Advance(24h);
  EXPECT_EQ(later.load(), 1);
}

TEST_F(EngineTest, RunNowKeepsTheScheduleAndRemoveStopsIt) {
  std::atomic<int> n{0};
  auto id = engine_.AddCron("0 * * * *", "hourly", {}, [&] { ++n; });
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(engine_.RunNow(*id));
  engine_.WaitIdle();
  EXPECT_EQ(n.load(), 1);
  Advance(1h);
  EXPECT_EQ(n.load(), 2);
  EXPECT_TRUE(engine_.Remove(*id));
  EXPECT_FALSE(engine_.Remove(*id));
  EXPECT_FALSE(engine_.RunNow(*id));
  Advance(3h);
  EXPECT_EQ(n.load(), 2);
  EXPECT_EQ(engine_.Jobs(), 0u);
}

TEST_F(EngineTest, AThrowingJobIsLoggedAndKeepsItsSchedule) {
  logging::Capture capture;
  std::atomic<int> n{0};
  auto id = engine_.AddInterval(1min, "thrower", {}, [&] {
    ++n;
    throw std::runtime_error("kaput");
  });
  ASSERT_TRUE(id.ok());
  Advance(1min);
  Advance(1min);
  EXPECT_EQ(n.load(), 2);
  EXPECT_TRUE(capture.Contains(logging::Level::kError, "kaput"));
}

TEST_F(EngineTest, PostedCallsRunInOrder) {
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(engine_.Post([&, i] {
      std::lock_guard lk(mu);
      order.push_back(i);
    }));
  }
  engine_.WaitIdle();
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(EngineTest, AStoppedEngineRefusesJobsAndFiresNothing) {
  std::atomic<int> n{0};
  auto id = engine_.AddInterval(1s, "tick", {}, [&] { ++n; });
  ASSERT_TRUE(id.ok());
  engine_.Stop();
  clock_.Advance(10s);
  EXPECT_EQ(n.load(), 0);
  EXPECT_FALSE(engine_.AddInterval(1s, "late", {}, [] {}).ok());
  EXPECT_FALSE(engine_.RunNow(*id));
}

}  // namespace
