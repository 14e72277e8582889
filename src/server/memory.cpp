#include "server/memory.hpp"

#include <malloc.h>

#include <cstdlib>

#include "global/logging.hpp"
#include "server/internal/log.hpp"

namespace server {

void LimitArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  (void)::mallopt(M_ARENA_MAX, kMallocArenas);
}

Trimmer::Trimmer(std::size_t threshold, Hooks hooks) : threshold_(threshold), hooks_(std::move(hooks)) {
  if (!hooks_.free_bytes) {
    hooks_.free_bytes = [] {
      struct mallinfo2 mi = ::mallinfo2();
      return mi.fordblks;  // free bytes in the arenas' chunks
    };
  }
  if (!hooks_.trim) hooks_.trim = [] { return ::malloc_trim(0) != 0; };
}

bool Trimmer::CheckOnce() {
  const std::size_t free_bytes = hooks_.free_bytes();
  if (free_bytes <= threshold_) return false;
  const bool released = hooks_.trim();
  Log().Debugf("Heap trimmed: %d MiB were free (released: %v)", static_cast<long long>(free_bytes >> 20), released);
  return true;
}

void Trimmer::Start(concurrency::Executor& executor, std::chrono::nanoseconds every) {
  executor.Every(every, [this] { CheckOnce(); });
}

}  // namespace server
