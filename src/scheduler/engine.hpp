#pragma once
// The timer engine under the task scheduler: jobs that fire on a cron
// pattern, at a fixed interval or once, each fire handed to a bounded
// worker pool.
//
//   scheduler::Engine engine({.clock = &clock});
//   auto id = engine.AddCron("0 * * * *", "hourly", {}, [] { Sweep(); });
//   engine.RunNow(*id);
//   engine.Remove(*id);
//
// Timing runs on the executor given (the server's shared timers) when its
// clock is the engine's, else on one of the engine's own: a cron job arms its next fire with `After` when it
// fires, an interval job runs with `Every` (first fire one interval after
// it was added). The executor's thread only hands the fire to the pool, so
// a slow job never delays another's timing; jobs may overlap themselves.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "concurrency/worker_pool.hpp"
#include "global/error.hpp"
#include "scheduler/cron.hpp"

namespace scheduler {

using JobFn = std::function<void()>;

struct EngineOptions {
  /// Time of every fire; null: clk::Default(). Must outlive the engine.
  const clk::Clock* clock = nullptr;
  /// Times the fires when its clock is `clock`; null or another clock: an
  /// executor of the engine's own. Must outlive the engine.
  concurrency::Executor* executor = nullptr;
  /// Threads that run fires.
  std::size_t workers = 16;
  /// Fires waiting for a worker before further ones are dropped (logged).
  std::size_t queue_capacity = 10'000;
};

/// Options of one job.
struct JobOptions {
  /// Also fire once at once when added.
  bool immediate = false;
};

/// Thread-safe. Job functions run on the pool without any engine lock held,
/// so they may add, run and remove jobs themselves.
class Engine {
 public:
  explicit Engine(EngineOptions options = {});
  /// Stop().
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  /// A job on `pattern` (see ParseCron); returns its ID (a random UUID).
  /// Fails with the parser's error.
  global::Result<std::string> AddCron(std::string_view pattern, std::string name, JobOptions o, JobFn fn);
  /// A job every `interval`, first one interval from now. Fails with
  /// "interval must be greater than 0" for zero or less.
  global::Result<std::string> AddInterval(clk::Duration interval, std::string name, JobOptions o, JobFn fn);
  /// A job that fires once at `at`, or at once when `at` is empty or has
  /// passed. The job leaves the engine when it fires.
  global::Result<std::string> AddOnce(std::optional<clk::TimePoint> at, std::string name, JobFn fn);

  /// Hands the job's function to the pool now, as a timed fire would; its
  /// schedule is unchanged. False when no such job is listed.
  bool RunNow(const std::string& id);
  /// Removes the job; a fire already handed to the pool still runs. False
  /// when no such job is listed.
  bool Remove(const std::string& id);
  /// The job's name; empty when no such job is listed.
  std::optional<std::string> Name(const std::string& id) const;
  /// Jobs listed.
  std::size_t Jobs() const;

  /// Runs `fn` on the engine's one-thread queue after everything posted
  /// before it (listener calls keep their order). False when the queue is
  /// full or stopped.
  bool Post(std::function<void()> fn);

  /// Blocks until no fire is due at the clock's current time and no fire
  /// or posted function is queued or running. For tests and benchmarks.
  void WaitIdle();

  /// Stops timing (no further fires), then lets queued and running fires
  /// finish. Idempotent; must not be called from a job.
  void Stop();

 private:
  struct Job {
    std::string name;
    std::shared_ptr<const JobFn> fn;
    std::optional<CronSchedule> cron;
    bool once = false;
    concurrency::TaskId timer = 0;
  };

  global::Result<std::string> Add(Job job, std::optional<clk::Duration> every, clk::Duration first_delay, bool fire_now);
  void Fire(const std::string& id);
  void Arm(const std::string& id, Job& job);  // cron jobs; mu_ held
  bool Dispatch(concurrency::WorkerPool& pool, std::function<void()> fn, const std::string& what);

  const clk::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, Job> jobs_;
  bool stopped_ = false;
  std::mutex idle_mu_;
  std::condition_variable idle_cv_;
  std::size_t in_flight_ = 0;  // under idle_mu_
  concurrency::WorkerPool pool_;
  concurrency::WorkerPool notify_;
  std::unique_ptr<concurrency::Executor> own_timers_;  // when none is shared
  concurrency::TaskGroup timers_;  // last: its tasks reach the members above
};

}  // namespace scheduler
