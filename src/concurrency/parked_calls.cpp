#include "concurrency/parked_calls.hpp"

#include <exception>

#include "concurrency/task.hpp"

namespace concurrency {

ParkedCalls::ParkedCalls(std::size_t threads, int share)
    : share_(share < 1 ? 1 : share),
      pool_(std::make_unique<WorkerPool>(threads, threads * static_cast<std::size_t>(share_))) {}

ParkedCalls::~ParkedCalls() { Stop(); }

void ParkedCalls::Stop() { pool_->Stop(); }

int ParkedCalls::Held(std::uint64_t key) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(key);
  return it == held_.end() ? 0 : it->second;
}

ParkedCalls::Outcome ParkedCalls::Run(std::uint64_t key, const std::function<void()>& work) {
  {
    std::lock_guard lock(mu_);
    int& n = held_[key];
    if (n >= share_) return Outcome::kShareTaken;
    ++n;
  }
  struct Release {
    ParkedCalls* calls;
    std::uint64_t key;
    ~Release() {
      std::lock_guard lock(calls->mu_);
      if (auto it = calls->held_.find(key); it != calls->held_.end() && --it->second <= 0) calls->held_.erase(it);
    }
  } release{this, key};
  if (!InTask()) {
    work();
    return Outcome::kRan;
  }
  // The task stays parked, and with it this frame, until the call has run
  // and woken it: the references below stay valid.
  std::exception_ptr failure;
  bool queued = false;
  Suspend([&](const Wake& wake) {
    queued = pool_->Submit([&work, &failure, wake] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      wake();
    });
    if (!queued) wake();
  });
  if (!queued) return Outcome::kRefused;
  if (failure) std::rethrow_exception(failure);
  return Outcome::kRan;
}

}  // namespace concurrency
