#pragma once
// How the server's heap gives memory back. glibc's allocator keeps one
// arena per thread that allocates, up to eight per core, and keeps the
// peak size of each: after a burst across the worker threads (large JSON
// bodies, deep documents) an idle server stayed at several times its idle
// size. Two measures bring it back:
//
//   - few arenas (`LimitArenas`, at program start, before any thread): the
//     workers share them, so one burst's free memory is reused by the next
//     instead of sitting in another thread's arena;
//   - a trim after bursts (`Trimmer`, on the services' executor): when the
//     heap holds more free memory than a threshold, it is returned to the
//     system with malloc_trim.

#include <chrono>
#include <cstddef>
#include <functional>

#include "concurrency/executor.hpp"

namespace server {

/// The number of malloc arenas when the environment does not set
/// MALLOC_ARENA_MAX.
inline constexpr int kMallocArenas = 4;

/// Sets the arena count to kMallocArenas unless MALLOC_ARENA_MAX is set
/// (the operator's choice wins). Call first thing in main.
void LimitArenas();

/// Free heap memory above which the trimmer gives memory back.
inline constexpr std::size_t kTrimAbove = std::size_t{32} << 20;
inline constexpr auto kTrimEvery = std::chrono::seconds(10);

/// Trims the heap when it holds more free memory than `threshold`.
class Trimmer {
 public:
  struct Hooks {
    /// Free bytes the heap holds; mallinfo2 when empty.
    std::function<std::size_t()> free_bytes;
    /// Gives free memory back; malloc_trim(0) when empty. True when some
    /// memory was released.
    std::function<bool()> trim;
  };

  explicit Trimmer(std::size_t threshold = kTrimAbove, Hooks hooks = {});

  /// One check: trims when the free memory is above the threshold. Returns
  /// whether it trimmed.
  bool CheckOnce();

  /// Runs CheckOnce every `every` on `executor` until the executor stops.
  /// The trimmer must outlive the executor's run.
  void Start(concurrency::Executor& executor, std::chrono::nanoseconds every = kTrimEvery);

 private:
  std::size_t threshold_;
  Hooks hooks_;
};

}  // namespace server
