#pragma once
// For tests that move a fake clock past a deadline that another thread is
// about to set: wait (bounded, in real time) until that thread has
// scheduled its timers, then move the clock.

#include <chrono>
#include <cstddef>

#include "clk/clock.hpp"
#include "support/wait_until.hpp"

namespace testsupport {

/// True once `fake` holds at least `n` pending timers; false after 10 s of
/// real time.
inline bool WaitForTimers(const clk::Fake& fake, std::size_t n) {
  return WaitUntil([&] { return fake.PendingTimers() >= n; }, std::chrono::seconds(10));
}

}  // namespace testsupport
