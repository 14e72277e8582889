#include "concurrency/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <stdexcept>
#include <vector>

#include "global/logging.hpp"

namespace {

TEST(WorkerPool, StopFinishesEveryQueuedTask) {
  concurrency::WorkerPool pool(1, 100);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::vector<int> order;
  std::latch started(1);
  ASSERT_TRUE(pool.Submit([gate, &order, &started] {
    started.count_down();
    gate.wait();
    order.push_back(0);
  }));
  started.wait();
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(pool.Submit([i, &order] { order.push_back(i); }));
  EXPECT_EQ(pool.Queued(), 10u);
  auto stopped = std::async(std::launch::async, [&] { pool.Stop(); });
  release.set_value();
  stopped.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_FALSE(pool.Submit([] {})) << "a stopped pool refuses work";
}

TEST(WorkerPool, SubmitRefusesWhenQueueIsFull) {
  concurrency::WorkerPool pool(1, 2);
  std::latch started(1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  ASSERT_TRUE(pool.Submit([&, gate] {
    started.count_down();
    gate.wait();
  }));
  started.wait();
  EXPECT_TRUE(pool.Submit([] {}));
  EXPECT_TRUE(pool.Submit([] {}));
  EXPECT_FALSE(pool.Submit([] {}));
  release.set_value();
}

TEST(WorkerPool, ThrowingTaskIsLoggedAndWorkerCarriesOn) {
  logging::Capture cap;
  std::atomic<int> ran{0};
  {
    concurrency::WorkerPool pool(1, 10);
    ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(pool.Submit([&] { ++ran; }));
  }
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(cap.Contains(logging::Level::kError, "boom")) << cap.Text();
}

TEST(WorkerPool, RunsTasksInParallel) {
  concurrency::WorkerPool pool(4, 16);
  std::latch all_running(4);
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      all_running.arrive_and_wait();  // deadlocks unless four run at once
      ++done;
    }));
  }
  pool.Stop();
  EXPECT_EQ(done.load(), 4);
}

}  // namespace

namespace {

TEST(WorkerPool, RequestStopEndsStopAwareTasksEarly) {
  concurrency::WorkerPool pool(1, 10);
  std::latch started(1);
  std::atomic<bool> saw_stop{false};
  ASSERT_TRUE(pool.Submit([&](std::stop_token st) {
    started.count_down();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // Without a stop request this waits forever.
    saw_stop = !cv.wait(lk, st, [] { return false; });
  }));
  started.wait();
  pool.RequestStop();
  pool.Stop();
  EXPECT_TRUE(saw_stop.load());
}

}  // namespace
