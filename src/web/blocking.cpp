#include "web/blocking.hpp"

#include <exception>

#include "concurrency/task.hpp"
#include "web/internal/exchange.hpp"

namespace web {

bool RunBlocking(Ctx& c, const std::function<void()>& work) {
  internal::Exchange& ex = internal::Access::Of(c);
  if (!ex.to_pool || !concurrency::InTask()) {
    work();
    return true;
  }
  bool accepted = false;
  std::exception_ptr failure;
  // Out of the exchange while `work` runs: a RunBlocking inside it is on
  // the pool already and runs at once.
  auto to_pool = std::move(ex.to_pool);
  ex.to_pool = nullptr;
  // `work`, `accepted` and `failure` live on this task's stack, which stays
  // put while it is parked; the pool's task ends before it wakes this one.
  concurrency::Suspend([&](const concurrency::Wake& wake) {
    accepted = to_pool([&work, &failure, wake] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      wake();
    });
    if (!accepted) wake();
  });
  ex.to_pool = std::move(to_pool);
  if (failure) std::rethrow_exception(failure);
  return accepted;
}

}  // namespace web
