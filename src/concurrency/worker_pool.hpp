#pragma once
// Worker threads draining one bounded task queue. Blocking work (database
// calls, plugin calls, HTTP handlers) runs here, never on the socket
// threads. Workers start as work arrives, up to the pool's size, and a
// worker idle for a while ends, down to the pool's floor: an idle server
// holds few threads however large its pools may grow.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace concurrency {

struct WorkerPoolOptions {
  /// Workers kept however long they idle (at most the pool's size).
  std::size_t min_threads = 0;
  /// How long a worker above the floor waits for work before it ends.
  std::chrono::milliseconds idle_exit = std::chrono::seconds(10);
};

/// Thread-safe. Tasks run in submission order as workers free up; a task
/// that throws is logged and the worker carries on.
class WorkerPool {
 public:
  /// Up to `threads` workers (at least 1) with room for `queue_capacity`
  /// waiting tasks (at least 1); `min_threads` of them start at once.
  WorkerPool(std::size_t threads, std::size_t queue_capacity, WorkerPoolOptions options = {});
  /// Stop().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Queues `task`, starting a worker when none is free and the pool may
  /// grow; false when the queue is full or the pool is stopping. Never
  /// blocks on running tasks.
  bool Submit(std::function<void()> task);
  /// As above for long work that should end early on shutdown: the task
  /// gets its worker's stop token, which RequestStop stops.
  bool Submit(std::function<void(std::stop_token)> task);

  /// Asks running and queued stop-aware tasks to end early by stopping the
  /// workers' tokens. Queued tasks still run (and see the stopped token).
  /// Does not wait; follow with Stop().
  void RequestStop();

  /// Refuses new tasks, lets the workers finish every queued task and joins
  /// them. Idempotent; must not be called from a task of this pool.
  void Stop();

  /// Inside a task of this pool: queues functions for the calling worker
  /// itself, ahead of the shared queue and beyond its capacity (a parked
  /// task's continuation must neither move to another thread nor be
  /// refused). The worker stays while any copy of the function lives.
  /// Empty outside the pool's workers.
  std::function<void(std::function<void()>)> PinnedToCurrentWorker();

  /// Tasks waiting for a worker.
  std::size_t Queued() const;
  /// Workers running now.
  std::size_t Threads() const;
  /// The most workers the pool starts.
  std::size_t MaxThreads() const { return slots_.size(); }

 private:
  using Task = std::variant<std::function<void()>, std::function<void(std::stop_token)>>;
  struct Slot {
    std::jthread thread;
    bool running = false;
    // On idle_, asleep or about to sleep on `wake` (mu_).
    bool parked = false;
    // Raised once per wake-up; the worker sleeps on it, so a wake-up is one
    // system call of the waker's that never waits for a lock.
    std::atomic<std::uint32_t> wake{0};
    // Continuations that must run on this slot's worker.
    std::deque<std::function<void()>> pinned;
    // Copied into every pinned function handed out: while a copy lives the
    // worker may still be asked to resume a task, so it stays.
    std::shared_ptr<int> lease = std::make_shared<int>(0);
  };
  bool Push(Task task);
  void PushPinned(std::size_t worker, std::function<void()> fn);
  void Work(std::size_t index, const std::stop_token& st);
  // Starts a worker in a free slot; mu_ held. False when none is free.
  bool StartWorkerLocked();
  // Takes `worker` off idle_ and raises its wake word; mu_ held. The caller
  // wakes it (Wake) once it has let go of mu_.
  void UnparkLocked(std::size_t worker);
  void Wake(std::size_t worker);
  // Unparks every parked worker; mu_ held. The ones to Wake.
  std::vector<std::size_t> UnparkAllLocked();

  const std::size_t capacity_;
  const WorkerPoolOptions options_;
  mutable std::mutex mu_;
  std::deque<Task> queue_;
  std::vector<Slot> slots_;
  // Parked workers, the one that parked last at the back: a task wakes the
  // warmest, and the others idle until they end.
  std::vector<std::size_t> idle_;
  std::size_t pinned_count_ = 0;
  bool stopping_ = false;
  bool stop_requested_ = false;
  std::size_t running_ = 0;  // workers started and not ended
  std::atomic<std::size_t> busy_{0};  // workers running a task (raised under mu_)
  // Work that arrives while a worker is still spinning needs no wake-up.
  std::atomic<std::size_t> queued_{0};   // queue_.size(), readable without mu_
  std::atomic<std::size_t> spinning_{0};
  std::mutex stop_mu_;  // serialises Stop callers around the join
};

/// A pool that is made on its first task and can be ended while its tasks
/// run: Stop stops their tokens, waits for them and lets the pool go, and
/// the next Submit makes a new one. For long-lived work of a whole package
/// (streams that last as long as their readers) that shutdown must end.
class RenewablePool {
 public:
  RenewablePool(std::size_t threads, std::size_t queue_capacity) : threads_(threads), capacity_(queue_capacity) {}
  /// Stop().
  ~RenewablePool();
  RenewablePool(const RenewablePool&) = delete;
  RenewablePool& operator=(const RenewablePool&) = delete;

  /// As WorkerPool::Submit; false when the pool is full.
  bool Submit(std::function<void(std::stop_token)> task);
  /// Stops the running tasks' tokens and joins them; queued tasks still run
  /// and see their token stopped. Must not be called from one of its tasks.
  void Stop();

 private:
  const std::size_t threads_;
  const std::size_t capacity_;
  std::mutex mu_;
  std::unique_ptr<WorkerPool> pool_;
};

}  // namespace concurrency
