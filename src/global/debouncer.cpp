#include "global/debouncer.hpp"

#include <mutex>

namespace global {

struct Debouncer::State {
  const clk::Clock* clock;
  clk::Duration interval;
  std::function<void()> fn;

  std::mutex mu;
  clk::Timer timer;
  bool pending = false;
  // Bumped whenever a timer is replaced or stopped, so that a timer which
  // fired while being stopped recognises itself as stale and does nothing.
  std::uint64_t generation = 0;
};

Debouncer::Debouncer(clk::Duration interval, std::function<void()> fn, const clk::Clock& clock)
    : state_(std::make_shared<State>()) {
  state_->clock = &clock;
  state_->interval = interval;
  state_->fn = std::move(fn);
}

Debouncer::~Debouncer() {
  if (!state_) return;  // moved from
  std::lock_guard lk(state_->mu);
  state_->timer.Stop();
  ++state_->generation;
  state_->pending = false;
}

void Debouncer::Trigger() {
  std::lock_guard lk(state_->mu);
  state_->pending = true;
  state_->timer.Stop();
  std::uint64_t gen = ++state_->generation;
  std::weak_ptr<State> weak = state_;
  state_->timer = state_->clock->ScheduleAfter(state_->interval, [weak, gen] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lk(s->mu);
      if (s->generation != gen || !s->pending) return;
      s->pending = false;
      s->timer = clk::Timer();
    }
    s->fn();
  });
}

void Debouncer::Flush() {
  bool run = false;
  {
    std::lock_guard lk(state_->mu);
    state_->timer.Stop();
    state_->timer = clk::Timer();
    ++state_->generation;
    run = state_->pending;
    state_->pending = false;
  }
  // Run outside the lock so that the function may Trigger again.
  if (run) state_->fn();
}

Debouncer NewDebouncer(clk::Duration interval, std::function<void()> fn) {
  return Debouncer(interval, std::move(fn));
}

}  // namespace global
