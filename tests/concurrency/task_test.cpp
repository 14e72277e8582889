#include "concurrency/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "concurrency/token_bucket.hpp"
#include "concurrency/worker_pool.hpp"
#include "support/manual_home.hpp"

namespace concurrency {
namespace {

using namespace std::chrono_literals;

using testsupport::ManualHome;

int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  return depth == 0 ? frame[0] : Recurse(depth - 1) + frame[0];
}

TEST(TaskTest, RunsToTheEndOnTheCallingThreadWhenNothingWaits) {
  ManualHome home;
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  bool finished = StartTask(home.Poster(), [&] {
    EXPECT_TRUE(InTask());
    ran_on = std::this_thread::get_id();
    // A task's stack is as deep as a thread's: 4 MB of frames.
    Recurse(4000);
  });
  EXPECT_TRUE(finished);
  EXPECT_EQ(ran_on, caller);
  EXPECT_FALSE(InTask());
  EXPECT_EQ(home.Drain(), 0u);
  EXPECT_EQ(LiveTasks(), 0u);

  // A task that throws ends; the thread carries on.
  EXPECT_TRUE(StartTask(home.Poster(), [] { throw std::runtime_error("boom"); }));
  EXPECT_EQ(LiveTasks(), 0u);
}

// Tasks one after another on one thread, each parking a number of times:
// the state a finished task leaves is used again, and must not carry what
// the task before held (its functions' captures, its home, its body), nor
// lose a count to a wake of that task that is still kept.
TEST(TaskTest, TasksOneAfterAnotherKeepNothingOfTheTaskBefore) {
  struct Case {
    const char* name;
    std::vector<int> parks;  // per task, in the order they start
  };
  const Case cases[] = {
      {"none parks", {0, 0, 0}},
      {"each parks once", {1, 1, 1}},
      {"a parked task, then one that does not", {1, 0, 2}},
      {"a task that does not, then parked ones", {0, 3, 1}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::size_t n = tc.parks.size();
    std::vector<ManualHome> homes(n);
    std::vector<std::weak_ptr<int>> body_held(n), home_held(n);
    std::vector<std::pair<std::size_t, int>> ran;  // (task, stretch)
    Wake wake;   // of the task now parked
    Wake stale;  // the last wake of the task before, kept past its end
    const auto nothing_queued = [&] {
      for (auto& h : homes) {
        std::lock_guard lk(h.mu);
        if (!h.queue.empty()) return false;
      }
      return true;
    };
    for (std::size_t i = 0; i < n; ++i) {
      SCOPED_TRACE("task " + std::to_string(i));
      auto body_token = std::make_shared<int>(1);
      auto home_token = std::make_shared<int>(2);
      body_held[i] = body_token;
      home_held[i] = home_token;
      Home home = [post = homes[i].Poster(), home_token](std::function<void()> fn) { post(std::move(fn)); };
      const int parks = tc.parks[i];
      home_token.reset();
      const bool finished = StartTask(std::move(home), [&, i, parks, body_token = std::move(body_token)] {
        for (int p = 0; p < parks; ++p) {
          ran.emplace_back(i, p);
          Suspend([&](Wake w) { wake = std::move(w); });
        }
        ran.emplace_back(i, parks);
      });
      EXPECT_EQ(finished, parks == 0);
      // Dropping the previous task's last wake gives its state's last count
      // back; the task now running must keep its own.
      stale = nullptr;
      for (std::size_t j = 0; j < i; ++j) {
        EXPECT_TRUE(body_held[j].expired()) << "task " << j;
        EXPECT_TRUE(home_held[j].expired()) << "task " << j;
      }
      for (int p = 0; p < parks; ++p) {
        ASSERT_TRUE(wake);
        EXPECT_EQ(LiveTasks(), 1u);
        EXPECT_TRUE(nothing_queued());
        Wake w = std::move(wake);
        wake = nullptr;
        w();
        // The continuation went to this task's own home, and only there.
        EXPECT_EQ(homes[i].Drain(), 1u);
        EXPECT_TRUE(nothing_queued());
        if (p + 1 == parks) stale = std::move(w);
      }
      EXPECT_EQ(LiveTasks(), 0u);
      if (!stale) {
        EXPECT_TRUE(body_held[i].expired());
        EXPECT_TRUE(home_held[i].expired());
      }
    }
    // A wake called again after its task ended does nothing.
    if (stale) stale();
    EXPECT_TRUE(nothing_queued());
    stale = nullptr;
    EXPECT_TRUE(body_held[n - 1].expired());
    EXPECT_TRUE(home_held[n - 1].expired());
    std::vector<std::pair<std::size_t, int>> want;
    for (std::size_t i = 0; i < n; ++i) {
      for (int p = 0; p <= tc.parks[i]; ++p) want.emplace_back(i, p);
    }
    EXPECT_EQ(ran, want);
  }
}

TEST(TaskTest, ManyWaitsOnOneThreadHoldNoThread) {
  clk::Fake clock;
  ManualHome home;
  const auto start = clock.Now();
  constexpr int kTasks = 500;
  std::vector<int> order;
  for (int i = 0; i < kTasks; ++i) {
    // Task i waits until second i % 5 + 1.
    bool finished = StartTask(home.Poster(), [&, i] {
      bool reached = WaitUntil(context::Context(), start + std::chrono::seconds(i % 5 + 1), clock);
      EXPECT_TRUE(reached);
      EXPECT_GE(clock.Now(), start + std::chrono::seconds(i % 5 + 1));
      order.push_back(i % 5);
    });
    EXPECT_FALSE(finished);
  }
  // Every task is parked and this thread is free.
  EXPECT_EQ(LiveTasks(), static_cast<std::size_t>(kTasks));
  EXPECT_EQ(clock.PendingTimers(), static_cast<std::size_t>(kTasks));
  EXPECT_EQ(home.Drain(), 0u);
  for (int s = 1; s <= 5; ++s) {
    clock.Advance(1s);
    EXPECT_EQ(home.Drain(), static_cast<std::size_t>(kTasks / 5)) << "second " << s;
  }
  EXPECT_EQ(LiveTasks(), 0u);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kTasks));
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(TaskTest, AnEndedContextEndsTheWaitAndItsTimer) {
  clk::Fake clock;
  ManualHome home;
  auto [ctx, cancel] = context::WithCancel(context::Context());
  std::optional<bool> result;
  EXPECT_FALSE(StartTask(home.Poster(), [&, c = ctx] { result = WaitUntil(c, clock.Now() + 1h, clock); }));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  cancel();
  EXPECT_EQ(home.Drain(), 1u);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_EQ(LiveTasks(), 0u);

  // A context that has ended already does not park at all.
  result.reset();
  EXPECT_TRUE(StartTask(home.Poster(), [&, c = ctx] { result = WaitUntil(c, clock.Now() + 1h, clock); }));
  EXPECT_EQ(result, false);
}

TEST(TaskTest, OutsideATaskTheThreadWaits) {
  clk::Fake clock;
  auto done = std::async(std::launch::async, [&] { return WaitUntil(context::Context(), clock.Now() + 1s, clock); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1s);
  EXPECT_TRUE(done.get());

  // Suspend outside a task blocks until the wake comes from another thread.
  std::atomic<bool> woken{false};
  std::thread waker;
  Suspend([&](Wake wake) {
    waker = std::thread([&woken, wake] {
      std::this_thread::sleep_for(10ms);
      woken = true;
      wake();
    });
  });
  EXPECT_TRUE(woken.load());
  waker.join();
}

TEST(TaskTest, ParkedTasksOnAPoolContinueOnTheirOwnWorker) {
  clk::Fake clock;
  WorkerPool pool(4, 64);
  constexpr int kTasks = 64;
  std::atomic<int> same{0}, finished{0};
  std::atomic<int> started{0};
  const auto at = clock.Now() + 1s;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      Home home = pool.PinnedToCurrentWorker();
      ASSERT_TRUE(home);
      StartTask(home, [&] {
        auto before = std::this_thread::get_id();
        ++started;
        WaitUntil(context::Context(), at, clock);
        if (std::this_thread::get_id() == before) ++same;
        ++finished;
      });
    }));
  }
  // All 64 park on four workers: none of them holds its worker.
  for (int i = 0; i < 500 && started.load() < kTasks; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(started.load(), kTasks);
  EXPECT_EQ(finished.load(), 0);
  clock.Advance(1s);
  pool.Stop();  // drains the continuations
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_EQ(same.load(), kTasks);
  EXPECT_FALSE(WorkerPool(1, 1).PinnedToCurrentWorker());
}

TEST(TaskTest, TokenBucketWaitsParkTheTaskAndGiveTokensBackOnCancel) {
  clk::Fake clock;
  ManualHome home;
  TokenBucket bucket(1.0, 1, clock);  // one per second
  std::vector<global::Error> results(3);
  std::vector<std::function<void()>> cancels;
  for (int i = 0; i < 3; ++i) {
    auto [ctx, cancel] = context::WithCancel(context::Context());
    cancels.push_back(cancel);
    StartTask(home.Poster(), [&, i, c = ctx] { results[i] = bucket.Wait(c); });
  }
  // The first took the token; the second and third are parked in the bucket.
  EXPECT_EQ(LiveTasks(), 2u);
  cancels[2]();
  EXPECT_EQ(home.Drain(), 1u);
  EXPECT_TRUE(results[2]);
  clock.Advance(1s);
  EXPECT_EQ(home.Drain(), 1u);
  EXPECT_FALSE(results[1]) << results[1].Text();
  EXPECT_EQ(LiveTasks(), 0u);
  // The third's reservation was given back: a token is there one second on.
  clock.Advance(1s);
  EXPECT_TRUE(bucket.Allow());
}

}  // namespace
}  // namespace concurrency
