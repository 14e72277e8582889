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
#include <thread>
#include <vector>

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

  /// Refuses new tasks, lets the workers finish every queued task and joins
  /// them. Idempotent; must not be called from a task of this pool.
  void Stop();

  /// Tasks waiting for a worker.
  std::size_t Queued() const;
  std::size_t Threads() const { return threads_.size(); }

 private:
  void Work();

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::size_t waiting_ = 0;  // workers blocked on cv_
  std::mutex stop_mu_;  // serialises Stop callers around the join
  std::vector<std::jthread> threads_;
};

}  // namespace concurrency
