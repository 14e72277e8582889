#include "web/blocking.hpp"

#include "concurrency/task.hpp"
#include "web/internal/exchange.hpp"

namespace web {

bool RunBlocking(Ctx& c, const std::function<void()>& work) {
  internal::Exchange& ex = internal::Access::Of(c);
  if (!ex.to_pool || !concurrency::InTask()) {
    work();
    return true;
  }
  // Out of the exchange while `work` runs: a RunBlocking inside it is on
  // the pool already and runs at once.
  auto to_pool = std::move(ex.to_pool);
  ex.to_pool = nullptr;
  struct Restore {
    internal::Exchange& ex;
    std::function<bool(std::function<void()>)>& to_pool;
    ~Restore() { ex.to_pool = std::move(to_pool); }
  } restore{ex, to_pool};
  return concurrency::RunParked(to_pool, work);
}

}  // namespace web
