#include "concurrency/parked_calls.hpp"

#include <utility>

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
  const bool queued = RunParked([this](std::function<void()> fn) { return pool_->Submit(std::move(fn)); }, work);
  return queued ? Outcome::kRan : Outcome::kRefused;
}

}  // namespace concurrency
