#pragma once
// One thread that runs delayed and periodic tasks on a clock.
//
//   concurrency::Executor ex(clk::Default());
//   auto id = ex.Every(std::chrono::seconds(60), [&] { store.Sweep(); });
//   ...
//   ex.Cancel(id);
//
// With a clk::Fake, tasks run after the test moves the clock; `WaitIdle`
// then returns once everything due has run.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

#include "clk/clock.hpp"

namespace concurrency {

using TaskId = std::uint64_t;  // 0 is never a valid ID

/// Thread-safe. Tasks run one at a time on the executor's thread, without
/// any executor lock held, so they may call Every/After/Cancel themselves.
/// A slow task delays the others: hand long work to a WorkerPool. A task
/// that throws is logged; a periodic one keeps its schedule.
class Executor {
 public:
  /// The clock must outlive the executor.
  explicit Executor(const clk::Clock& clock = clk::Default());
  /// Stop().
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  /// Runs `fn` every `interval`, first one interval from now. When the clock
  /// jumps past several runs, or a run overruns, the missed runs are
  /// dropped and the schedule keeps its phase. A non-positive interval is
  /// treated as 1ns. Returns 0 once stopped.
  TaskId Every(clk::Duration interval, std::function<void()> fn);
  /// Runs `fn` once, `delay` from now. Returns 0 once stopped.
  TaskId After(clk::Duration delay, std::function<void()> fn);
  /// Removes the task; true when it was still scheduled. A run already in
  /// progress finishes, but a periodic task is not scheduled again.
  bool Cancel(TaskId id);
  /// Stops the thread after the task in progress, if any; tasks not yet run
  /// are dropped. Idempotent; must not be called from a task.
  void Stop();
  /// Blocks until no task is due at the clock's current time and none is
  /// running (or the executor stopped). For tests.
  void WaitIdle();
  /// Tasks scheduled and not cancelled.
  std::size_t Scheduled() const;

 private:
  struct Task {
    std::function<void()> fn;
    clk::Duration interval{0};  // zero: run once
    clk::TimePoint next;
  };

  TaskId Add(clk::Duration delay, clk::Duration interval, std::function<void()> fn);
  void Loop(std::stop_token st);
  bool IdleLocked() const;

  const clk::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable idle_cv_;
  std::map<TaskId, Task> tasks_;
  std::set<std::pair<clk::TimePoint, TaskId>> queue_;
  TaskId next_id_ = 1;
  TaskId running_ = 0;
  bool stopped_ = false;
  std::stop_source wake_;  // replaced before every sleep; stopped to wake it
  std::jthread thread_;    // last: starts after the members above exist
};

}  // namespace concurrency
