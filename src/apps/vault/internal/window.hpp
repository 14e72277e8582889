#pragma once
// A per-user count in a fixed window of time: at most `limit` counted
// events per user per `window`. A user's window starts with its first
// event; users whose window ended are dropped as the table grows, so it
// stays bounded by the users active in one window. Thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "clk/clock.hpp"

namespace vault::internal {

class UserWindow {
 public:
  UserWindow(int limit, clk::Duration window) : limit_(limit), window_(window) {}

  /// True when the user has fewer than `limit` events in the current window.
  bool Open(std::uint64_t user_id) const {
    std::lock_guard lock(mu_);
    auto it = users_.find(user_id);
    return it == users_.end() || Ended(it->second) || it->second.count < limit_;
  }
  /// Counts one event of the user.
  void Count(std::uint64_t user_id) {
    std::lock_guard lock(mu_);
    if (users_.size() >= kSweepAt) Sweep();
    Slot& s = users_[user_id];
    if (s.count == 0 || Ended(s)) s = {.start = clk::Default().Now(), .count = 0};
    ++s.count;
  }
  /// Takes one event when the window is open; false (and nothing counted)
  /// when it is full.
  bool Take(std::uint64_t user_id) {
    if (!Open(user_id)) return false;
    Count(user_id);
    return true;
  }
  /// Forgets the user's events.
  void Reset(std::uint64_t user_id) {
    std::lock_guard lock(mu_);
    users_.erase(user_id);
  }

 private:
  static constexpr std::size_t kSweepAt = 4096;
  struct Slot {
    clk::TimePoint start;
    int count = 0;
  };
  bool Ended(const Slot& s) const { return clk::Default().Now() - s.start >= window_; }
  void Sweep() {
    for (auto it = users_.begin(); it != users_.end();) it = Ended(it->second) ? users_.erase(it) : std::next(it);
  }

  const int limit_;
  const clk::Duration window_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, Slot> users_;
};

}  // namespace vault::internal
