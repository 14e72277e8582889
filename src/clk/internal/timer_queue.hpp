#pragma once
// Pending scheduled functions of one clock, ordered by time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "clk/clock.hpp"

namespace clk::internal {

struct TimerEntry {
  enum State : int { kPending = 0, kFired = 1, kStopped = 2 };
  std::atomic<int> state{kPending};
  std::function<void()> fn;
  std::pair<TimePoint, std::uint64_t> key;
  std::weak_ptr<TimerQueue> queue;
};

/// Thread-safe. Entries are removed when stopped, so cancelled timers do not
/// pile up until their time.
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  Timer Add(TimePoint at, std::function<void()> fn);
  void Remove(const std::pair<TimePoint, std::uint64_t>& key);
  /// Takes every entry due at `now` out of the queue, in time order.
  std::vector<std::shared_ptr<TimerEntry>> TakeDue(TimePoint now);
  /// Earliest pending time, or TimePoint::max() when empty.
  TimePoint Earliest() const;
  std::size_t Size() const;
  /// Called (outside the queue lock) after an entry was added.
  void SetOnAdd(std::function<void(TimePoint)> on_add) { on_add_ = std::move(on_add); }

  /// Claims and runs the entries, skipping those stopped meanwhile.
  static void Run(const std::vector<std::shared_ptr<TimerEntry>>& due);

 private:
  mutable std::mutex mu_;
  std::uint64_t seq_ = 0;
  std::map<std::pair<TimePoint, std::uint64_t>, std::shared_ptr<TimerEntry>> entries_;
  std::function<void(TimePoint)> on_add_;
};

}  // namespace clk::internal
