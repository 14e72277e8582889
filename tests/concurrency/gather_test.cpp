#include "concurrency/gather.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "clk/clock.hpp"
#include "support/manual_home.hpp"
#include "support/wait_until.hpp"

namespace concurrency {
namespace {

using namespace std::chrono_literals;
using Answers = std::vector<std::optional<int>>;

TEST(GatherTest, CallsRunAtOnceAndAnswerInIndexOrder) {
  WorkerPool pool(4, 16);
  constexpr int kCalls = 3;
  std::atomic<int> started{0};
  std::atomic<bool> last_done{false};
  // Each call waits for all of them to have started: one after another the
  // first would never see the others and answer -1. The last index
  // finishes first.
  Answers got = Gather<int>(context::Context(), pool, kCalls, [&](const context::Context&, std::size_t i) {
    ++started;
    if (!testsupport::WaitUntil([&] { return started.load() == kCalls; })) return -1;
    if (i + 1 == kCalls) {
      last_done = true;
    } else if (!testsupport::WaitUntil([&] { return last_done.load(); })) {
      return -2;
    }
    return static_cast<int>(i) * 10;
  });
  EXPECT_EQ(got, (Answers{0, 10, 20}));
  EXPECT_TRUE(Gather<int>(context::Context(), pool, 0, [](const context::Context&, std::size_t) { return 1; }).empty());
}

TEST(GatherTest, TheDeadlineEndsTheWaitAndDropsTheLateAnswer) {
  clk::Fake clock;
  // Two workers taking calls in order: call 0 holds one of them, and calls
  // 1, 2 and 3 run one after another on the other, so once call 3 started
  // the answers of 1 and 2 are in (they are kept after a call returns,
  // which the test cannot see from inside the call).
  WorkerPool pool(2, 16);
  auto [ctx, cancel] = context::WithTimeout(context::Context(), 5s, clock);
  std::atomic<int> late_started{0};
  std::atomic<int> late_saw_end{0};
  Answers got;
  std::thread caller([&, ctx = ctx] {
    got = Gather<int>(ctx, pool, 4, [&](const context::Context& each, std::size_t i) {
      if (i == 1 || i == 2) return static_cast<int>(i) + 1;
      // Sources that answer only once their context ends.
      ++late_started;
      if (each.Wait(1h)) ++late_saw_end;
      return 99;
    });
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return late_started.load() == 2; }));
  clock.Advance(5s);
  caller.join();
  EXPECT_EQ(got, (Answers{std::nullopt, 2, 3, std::nullopt}));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return late_saw_end.load() == 2; }, 20s))
      << "the late calls' contexts were not cancelled";
  pool.Stop();
}

TEST(GatherTest, InsideATaskTheCallerParksAndItsThreadGoesOn) {
  WorkerPool pool(2, 16);
  testsupport::ManualHome home;
  std::atomic<bool> release{false};
  Answers got;
  bool finished = StartTask(home.Poster(), [&] {
    got = Gather<int>(context::Context(), pool, 2, [&](const context::Context&, std::size_t i) {
      testsupport::WaitUntil([&] { return release.load(); });
      return static_cast<int>(i) + 7;
    });
  });
  EXPECT_FALSE(finished) << "the task should have parked while the calls run";
  EXPECT_EQ(home.Drain(), 0u);
  release = true;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    std::lock_guard lk(home.mu);
    return !home.queue.empty();
  }));
  EXPECT_EQ(home.Drain(), 1u);
  EXPECT_EQ(got, (Answers{7, 8}));
  EXPECT_EQ(LiveTasks(), 0u);
}

TEST(GatherTest, RefusedAndThrowingCallsAnswerNothing) {
  {
    WorkerPool pool(2, 16);
    Answers got = Gather<int>(context::Context(), pool, 3, [](const context::Context&, std::size_t i) {
      if (i == 0) throw std::runtime_error("source broke");
      return static_cast<int>(i);
    });
    EXPECT_EQ(got, (Answers{std::nullopt, 1, 2}));
  }
  WorkerPool stopped(2, 16);
  stopped.Stop();
  std::atomic<int> ran{0};
  Answers got = Gather<int>(context::Context(), stopped, 2, [&ran](const context::Context&, std::size_t) {
    ++ran;
    return 1;
  });
  EXPECT_EQ(got, (Answers{std::nullopt, std::nullopt}));
  EXPECT_EQ(ran.load(), 0);
  // An ended context asks nothing and returns at once.
  auto [ended, cancel] = context::WithCancel(context::Context());
  cancel();
  WorkerPool pool(2, 16);
  EXPECT_EQ(Gather<int>(ended, pool, 2, [](const context::Context&, std::size_t) { return 1; }),
            (Answers{std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace concurrency
