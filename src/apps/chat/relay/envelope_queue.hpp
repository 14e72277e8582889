#pragma once
// The queue between a relay client's reader and the work its envelopes
// need (database and crypto): the reader offers and never waits, a task of
// the queue's own takes them in order.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "global/json.hpp"

namespace chat {

/// Envelopes one relay client holds waiting for their turn.
inline constexpr std::size_t kEnvelopeQueueCapacity = 256;

/// A first-in first-out queue with one drain task of its own. `Offer` never
/// waits: it reports false when the queue is full or stopped. The task runs
/// `drain` on each frame in order until `Stop`, which drops what is still
/// queued. Thread-safe; `Stop` may be called from the drain task.
class EnvelopeQueue {
 public:
  using Drain = std::function<void(json::Value)>;
  EnvelopeQueue(std::size_t capacity, Drain drain);
  ~EnvelopeQueue();
  EnvelopeQueue(const EnvelopeQueue&) = delete;
  EnvelopeQueue& operator=(const EnvelopeQueue&) = delete;

  bool Offer(json::Value frame);
  void Stop();
  /// Frames waiting (not the one being drained).
  std::size_t Waiting() const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<json::Value> frames;
    bool stopped = false;
  };
  const std::size_t capacity_;
  std::shared_ptr<State> state_;
};

}  // namespace chat
