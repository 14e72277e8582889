#pragma once
// A task's home run by hand on the test thread: what a parked task hands
// it (its continuation) waits in a queue until Drain runs it, so a test
// sees exactly when a wait woke.
//
//   testsupport::ManualHome home;
//   concurrency::StartTask(home.Poster(), [&] { r = bucket.Wait(c); });
//   clock.Advance(1s);
//   EXPECT_EQ(home.Drain(), 1u);   // the task was woken and ran on

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "concurrency/task.hpp"

namespace testsupport {

struct ManualHome {
  std::mutex mu;
  std::deque<std::function<void()>> queue;

  concurrency::Home Poster() {
    return [this](std::function<void()> fn) {
      std::lock_guard lk(mu);
      queue.push_back(std::move(fn));
    };
  }
  /// Runs what was queued, including what the runs queue, until nothing is
  /// left; returns how many functions ran.
  std::size_t Drain() {
    std::size_t n = 0;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu);
        if (queue.empty()) return n;
        fn = std::move(queue.front());
        queue.pop_front();
      }
      fn();
      ++n;
    }
  }
};

}  // namespace testsupport
