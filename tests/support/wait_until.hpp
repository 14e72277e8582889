#pragma once
// For tests that wait for another thread (a server's worker, a poller, a
// peer process) to get somewhere: poll a condition, bounded in real time.
// Never a way to let time pass: what a test's clock shows is moved by the
// test itself.

#include <chrono>
#include <thread>

namespace testsupport {

/// True once `done()` holds; false when it still does not after `limit` of
/// real time. Generous by default: a loaded machine runs the whole suite at
/// once, and only a failing test waits that long.
template <class Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testsupport
