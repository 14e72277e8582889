#pragma once
// For tests that move a fake clock past a deadline that another thread is
// about to set: wait (bounded, in real time) until that thread has
// scheduled its timers, then move the clock.

#include <chrono>
#include <cstddef>
#include <thread>

#include "clk/clock.hpp"

namespace testsupport {

/// True once `fake` holds at least `n` pending timers; false after 10 s of
/// real time.
inline bool WaitForTimers(const clk::Fake& fake, std::size_t n) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fake.PendingTimers() < n) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace testsupport
