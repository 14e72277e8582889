#include "services/services.hpp"

namespace services {

Services::Services() : timers_(std::make_unique<concurrency::Executor>()) {}

Services::~Services() {
  // Nothing periodic may start while the objects it uses are ending.
  timers_->Stop();
  for (const auto& step : before_end_) step();
  while (!entries_.empty()) entries_.pop_back();
  timers_.reset();
}

std::optional<std::size_t> Services::PlaceOfSlot(const void* slot) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].slot == slot) return i;
  }
  return std::nullopt;
}

}  // namespace services
