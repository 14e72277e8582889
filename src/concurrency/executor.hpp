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
//
// An object that puts its work on an executor it does not own (the server's
// shared timers) adds it through a TaskGroup, which ends it all at once:
//
//   concurrency::TaskGroup tasks(shared);
//   tasks.Every(5min, [this] { Sweep(); });
//   ...
//   tasks.Close();  // before the members the tasks use go

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
  /// The clock the tasks run on.
  const clk::Clock& Clock() const { return clock_; }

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

/// Tasks that one object puts on an executor it does not own. Close cancels
/// them all and returns once a run in progress has finished, so no task of
/// the group runs after it: the object's members may go then. Thread-safe;
/// the executor must outlive Close (it may be stopped before).
class TaskGroup {
 public:
  explicit TaskGroup(Executor& executor);
  /// Close().
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  /// As Executor::Every and After; 0 once the group is closed or the
  /// executor stopped.
  TaskId Every(clk::Duration interval, std::function<void()> fn);
  TaskId After(clk::Duration delay, std::function<void()> fn);
  /// As Executor::Cancel, for a task of this group; false for any other.
  bool Cancel(TaskId id);
  /// Cancels every task of the group and waits for a run in progress. Later
  /// Every/After return 0. Idempotent; must not be called from a task of
  /// the group.
  void Close();
  /// Tasks of the group scheduled and not yet finished or cancelled.
  std::size_t Scheduled() const;
  Executor& executor() const { return executor_; }

 private:
  struct State;
  TaskId Add(bool periodic, clk::Duration d, std::function<void()> fn);

  Executor& executor_;
  std::shared_ptr<State> state_;  // shared with the tasks, which may run after the group's end
};

}  // namespace concurrency
