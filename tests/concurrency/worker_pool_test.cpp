#include "concurrency/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <set>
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

// Stop ends what runs, returns once it has ended, and the pool takes work
// again afterwards on a fresh set of workers.
TEST(RenewablePool, StopEndsTheRunningTasksAndTheNextSubmitStartsAgain) {
  concurrency::RenewablePool pool(2, 2);
  pool.Stop();  // nothing made yet: nothing to do
  std::latch started(2);
  std::atomic<int> ended{0};
  auto wait_for_stop = [&](std::stop_token st) {
    started.count_down();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    if (!cv.wait(lk, st, [] { return false; })) ended.fetch_add(1);
  };
  ASSERT_TRUE(pool.Submit(wait_for_stop));
  ASSERT_TRUE(pool.Submit(wait_for_stop));
  started.wait();
  pool.Stop();
  EXPECT_EQ(ended.load(), 2) << "Stop returned before its tasks saw their tokens stopped";

  std::promise<bool> later;
  ASSERT_TRUE(pool.Submit([&](std::stop_token st) { later.set_value(st.stop_requested()); }));
  auto f = later.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_FALSE(f.get()) << "a task after the stop ran with a stopped token";
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// Polls `done` for up to a minute: a loaded machine may take its time to
// end an idle worker, but a pool that never shrinks fails.
template <class F>
bool Eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(WorkerPoolSize, WorkersStartAsWorkArrivesAndIdleOnesEndDownToTheFloor) {
  concurrency::WorkerPool pool(4, 16, {.min_threads = 1, .idle_exit = 20ms});
  EXPECT_EQ(pool.Threads(), 1u);
  EXPECT_EQ(pool.MaxThreads(), 4u);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::latch started(4);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.Submit([&started, gate, i] {
      if (i < 4) started.count_down();
      gate.wait();
    }));
  }
  started.wait();  // four run at once: the pool grew to its size
  EXPECT_EQ(pool.Threads(), 4u) << "never more workers than the pool's size";
  EXPECT_EQ(pool.Queued(), 2u);
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 1; })) << pool.Threads() << " workers after idling";
  // A shrunk pool grows again.
  std::latch again(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit([&again] { again.arrive_and_wait(); }));
  again.wait();
  pool.Stop();
}

TEST(WorkerPoolSize, AWorkerStaysWhileATaskMayStillResumeOnIt) {
  concurrency::WorkerPool pool(2, 16, {.min_threads = 0, .idle_exit = 10ms});
  std::promise<std::function<void(std::function<void()>)>> handed;
  std::promise<std::thread::id> first;
  ASSERT_TRUE(pool.Submit([&] {
    first.set_value(std::this_thread::get_id());
    handed.set_value(pool.PinnedToCurrentWorker());
  }));
  const std::thread::id home = first.get_future().get();
  auto pinned = handed.get_future().get();
  ASSERT_TRUE(pinned);
  // Well past the idle time: the worker must still be there.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pool.Threads(), 1u);
  std::promise<std::thread::id> resumed;
  pinned([&resumed] { resumed.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(resumed.get_future().get(), home) << "the continuation runs on the worker it was pinned to";
  pinned = nullptr;
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; })) << "the last lease gone, the worker may end";
}

TEST(WorkerPoolWake, AQuietPoolHandsEachTaskToTheWorkerThatParkedLast) {
  // Four workers all parked; tasks one at a time, each after the last has
  // ended and its worker has parked again: the same warm worker takes them
  // (a pool that woke its workers in turn would spread them over all four).
  concurrency::WorkerPool pool(4, 16, {.min_threads = 4, .idle_exit = 60s});
  std::set<std::thread::id> ran_on;
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(20ms);  // well past a worker's spin before it parks
    std::promise<std::thread::id> on;
    ASSERT_TRUE(pool.Submit([&on] { on.set_value(std::this_thread::get_id()); }));
    ran_on.insert(on.get_future().get());
  }
  EXPECT_EQ(pool.Threads(), 4u);
  // One, or two when a descheduled worker had not parked yet in time.
  EXPECT_LE(ran_on.size(), 2u);
}

TEST(WorkerPoolWake, NoTaskIsLostWhileWorkersSpinParkAndWake) {
  // Producers hand over one task at a time with pauses around a worker's
  // spin, so tasks arrive while workers spin, park and are woken; a lost
  // wake-up leaves a task waiting and fails the wait.
  concurrency::WorkerPool pool(6, 64, {.min_threads = 1, .idle_exit = 2ms});
  std::atomic<int> ran{0};
  std::atomic<int> lost{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 400 && lost.load() == 0; ++i) {
        auto done = std::make_shared<std::promise<void>>();
        auto f = done->get_future();
        if (!pool.Submit([&ran, done] {
              ++ran;
              done->set_value();
            })) {
          ++lost;
          return;
        }
        if (f.wait_for(10s) != std::future_status::ready) {
          ++lost;
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds((i * 37 + p * 101) % 400));
      }
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(ran.load(), 1600);
  pool.Stop();
}

TEST(WorkerPoolSize, StopAfterShrinkingJoinsEveryWorkerAndRunsWhatIsQueued) {
  concurrency::WorkerPool pool(3, 16, {.min_threads = 0, .idle_exit = 5ms});
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit([&ran] { ++ran; }));
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Submit([&ran] { ++ran; }));
  pool.Stop();
  EXPECT_EQ(ran.load(), 8);
  EXPECT_EQ(pool.Threads(), 0u);
}

}  // namespace
