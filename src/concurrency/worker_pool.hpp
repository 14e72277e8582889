#pragma once
// A fixed set of worker threads draining one bounded task queue. Blocking
// work (database calls, plugin calls, HTTP handlers) runs here, never on the
// socket threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <stop_token>
#include <thread>
#include <variant>
#include <vector>
#include <atomic>

namespace concurrency {

/// Thread-safe. Tasks run in submission order as workers free up; a task
/// that throws is logged and the worker carries on.
class WorkerPool {
 public:
  /// Starts `threads` workers (at least 1) with room for `queue_capacity`
  /// waiting tasks (at least 1).
  WorkerPool(std::size_t threads, std::size_t queue_capacity);
  /// Stop().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Queues `task`; false when the queue is full or the pool is stopping.
  /// Never blocks on running tasks.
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
  /// refused). Empty outside the pool's workers.
  std::function<void(std::function<void()>)> PinnedToCurrentWorker();

  /// Tasks waiting for a worker.
  std::size_t Queued() const;
  std::size_t Threads() const { return threads_.size(); }

 private:
  using Task = std::variant<std::function<void()>, std::function<void(std::stop_token)>>;
  bool Push(Task task);
  void PushPinned(std::size_t worker, std::function<void()> fn);
  void Work(std::size_t index, const std::stop_token& st);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  // Per worker: continuations that must run on that worker.
  std::vector<std::deque<std::function<void()>>> pinned_;
  std::size_t pinned_count_ = 0;
  bool stopping_ = false;
  std::size_t waiting_ = 0;  // workers blocked on cv_
  // Work that arrives while a worker is still spinning needs no wake-up.
  std::atomic<std::size_t> queued_{0};   // queue_.size(), readable without mu_
  std::atomic<std::size_t> spinning_{0};
  std::mutex stop_mu_;  // serialises Stop callers around the join
  std::vector<std::jthread> threads_;
};

}  // namespace concurrency
