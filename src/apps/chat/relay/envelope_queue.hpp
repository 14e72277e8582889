#pragma once
// The queue between a relay client's reader and the work its envelopes
// need (database and crypto): the reader offers and never waits, a task of
// the queue's own takes them in order.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "global/json.hpp"

namespace chat {

/// Envelopes one relay client holds waiting for their turn.
inline constexpr std::size_t kEnvelopeQueueCapacity = 256;

/// A first-in first-out queue with one drain task of its own. `Offer` never
/// waits: it reports false when the queue is full or stopped. The task runs
/// `drain` on each frame in order until `Stop`, which drops what is still
/// queued; then it runs `ended` (when set) as its last act. Thread-safe;
/// `Stop` may be called from the drain task, the destructor may not.
class EnvelopeQueue {
 public:
  using Drain = std::function<void(json::Value)>;
  EnvelopeQueue(std::size_t capacity, Drain drain, std::function<void()> ended = {});
  /// Stop, then waits for the drain task to return.
  ~EnvelopeQueue();
  EnvelopeQueue(const EnvelopeQueue&) = delete;
  EnvelopeQueue& operator=(const EnvelopeQueue&) = delete;

  bool Offer(json::Value frame);
  void Stop();
  /// Frames waiting (not the one being drained).
  std::size_t Waiting() const;

 private:
  void DrainInOrder();

  const std::size_t capacity_;
  const Drain drain_;
  const std::function<void()> ended_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<json::Value> frames_;
  bool stopped_ = false;
  std::jthread task_;  // last: it starts once the rest is in place
};

}  // namespace chat
