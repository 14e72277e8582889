#pragma once
// Calls that may take long (another instance, an outside provider), made on
// a pool of their own while the task that asked for one is parked, so a
// slow or silent peer holds none of the web layer's workers. Each key (a
// user) has a share of calls under way at once; one more is refused at
// once instead of queued:
//
//   concurrency::ParkedCalls calls(16, 4);
//   Answer a;
//   switch (calls.Run(uid, [&] { a = AskTheHost(); })) {
//     case ParkedCalls::Outcome::kRan: ...               // `a` holds the answer
//     case ParkedCalls::Outcome::kShareTaken: ...        // 429
//     case ParkedCalls::Outcome::kRefused: ...           // the pool is full or stopping
//   }

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "concurrency/worker_pool.hpp"

namespace concurrency {

/// Thread-safe.
class ParkedCalls {
 public:
  enum class Outcome { kRan, kShareTaken, kRefused };

  /// Up to `threads` threads (started as calls come, ended when idle) and
  /// `share` calls under way per key; the pool queues up to `share` calls
  /// per thread beyond those running.
  ParkedCalls(std::size_t threads, int share);
  /// Stop().
  ~ParkedCalls();
  ParkedCalls(const ParkedCalls&) = delete;
  ParkedCalls& operator=(const ParkedCalls&) = delete;

  /// Runs `work` for `key` and returns once it has returned. Inside a task
  /// it runs on the pool while the task is parked; outside one (a command,
  /// a direct call in a test) on the calling thread, still within the
  /// share. An exception that leaves `work` comes out of this call, the
  /// share given back. Without running `work`: kShareTaken when `key` has
  /// its share under way, kRefused when the pool has no room or stops.
  Outcome Run(std::uint64_t key, const std::function<void()>& work);
  /// Calls `key` has under way now.
  int Held(std::uint64_t key) const;
  /// Lets the calls under way and queued finish, then refuses new ones.
  void Stop();

 private:
  const int share_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, int> held_;
  std::unique_ptr<WorkerPool> pool_;
};

}  // namespace concurrency
