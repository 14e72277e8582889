#pragma once
// Collapses bursts of calls into one run after a quiet interval.
//
//   auto progress = global::NewDebouncer(std::chrono::milliseconds(500), [&] { SendProgress(); });
//   progress.Trigger();   // many times while work goes on
//   progress.Flush();     // at the end: runs now if a run is still due

#include <cstdint>
#include <functional>
#include <memory>

#include "clk/clock.hpp"

namespace global {

/// Thread-safe. Trigger, Flush and the timer's expiry are serialised by one
/// lock that is never held while the function runs. The function runs on
/// one of the clock's timer threads after expiry (so it should be quick), or on the
/// caller's thread in Flush. Move-only; destroying it cancels a pending run
/// without running it.
class Debouncer {
 public:
  Debouncer(clk::Duration interval, std::function<void()> fn, const clk::Clock& clock = clk::Default());
  ~Debouncer();
  Debouncer(Debouncer&&) noexcept = default;
  Debouncer& operator=(Debouncer&&) noexcept = default;

  /// Marks a run as due and restarts the timer: the function runs once the
  /// interval has passed without another Trigger.
  void Trigger();
  /// Stops the timer; when a run is due, runs the function now, on this
  /// thread, and returns after it.
  void Flush();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// An idle debouncer on clk::Default().
Debouncer NewDebouncer(clk::Duration interval, std::function<void()> fn);

}  // namespace global
