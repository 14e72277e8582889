#pragma once
// A bounded queue with a drop policy and a consumer that drains it at a
// fixed interval. Producers never wait: when the queue is full an item is
// dropped (the new one, or the oldest one to make room) and counted.
//
//   auto traces = backpressure::New<Trace>(
//       [&](const Trace& t) { return Report(t); }, 10, backpressure::Strategy::kDropOldest,
//       std::chrono::milliseconds(100));
//   traces->Send(t);

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "clock/clock.hpp"
#include "concurrency/channel.hpp"
#include "global/error.hpp"
#include "global/logging.hpp"

namespace backpressure {

/// What a full queue drops. Values outside the two act as kDropNewest.
enum class Strategy : int {
  kDropNewest = 0,  // the item being sent
  kDropOldest = 1,  // the oldest queued item, to make room
};

/// A snapshot of the counters.
struct Stats {
  std::uint64_t Dropped = 0;    // items thrown away by Send
  std::uint64_t Processed = 0;  // items the processor accepted without error
};

/// Thread-safe. The processor runs only on the handler's consumer thread,
/// one item at a time, in queue order. An item the processor fails (error
/// or exception) is neither counted nor retried.
template <class T>
class Handler {
 public:
  using Processor = std::function<global::Error(const T&)>;

  /// Starts the consumer at once. A capacity of 0 counts as 1; a
  /// non-positive interval as 1ns.
  Handler(Processor processor, std::size_t capacity, Strategy strategy, clk::Duration drain_interval,
          const clk::Clock& clock = clk::Default())
      : buffer_(capacity),
        processor_(std::move(processor)),
        strategy_(strategy),
        interval_(std::chrono::duration_cast<clk::TimePoint::duration>(
            drain_interval > clk::Duration::zero() ? drain_interval : clk::Duration(1))),
        clock_(clock) {
    if (interval_ <= clk::TimePoint::duration::zero()) interval_ = clk::TimePoint::duration(1);
    consumer_ = std::jthread([this](std::stop_token st) { Consume(st); });
  }
  /// Close().
  ~Handler() { Close(); }
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  /// Queues `item` without ever waiting; a full queue drops per the
  /// strategy. After Close every item is dropped.
  void Send(T item) {
    if (buffer_.TrySend(item)) return;
    if (strategy_ == Strategy::kDropOldest && !buffer_.Closed()) {
      if (buffer_.TryReceive().has_value()) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        if (buffer_.TrySend(item)) return;
      }
    }
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }

  Stats GetStats() const {
    return Stats{dropped_.load(std::memory_order_relaxed), processed_.load(std::memory_order_relaxed)};
  }

  /// Stops the consumer and returns once it has stopped; items still queued
  /// are never processed. Idempotent; must not be called by the processor.
  void Close() {
    buffer_.Close();
    consumer_.request_stop();
    std::lock_guard lk(join_mu_);
    if (consumer_.joinable()) consumer_.join();
  }

  /// Items waiting for the next drain.
  std::size_t Queued() const { return buffer_.Size(); }

 private:
  void Consume(const std::stop_token& st) {
    clk::TimePoint next = clock_.Now() + interval_;
    while (clock_.SleepUntil(next, st)) {
      clk::TimePoint now = clock_.Now();
      next += interval_ * ((now - next) / interval_ + 1);
      // Checked per item so that nothing is processed once Close was called.
      while (!st.stop_requested()) {
        std::optional<T> item = buffer_.TryReceive();
        if (!item) break;
        if (Process(*item)) processed_.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  bool Process(const T& item) {
    try {
      return processor_(item).Ok();
    } catch (const std::exception& e) {
      logging::Errorf("backpressure: processor failed: %s", std::string(e.what()));
      return false;
    }
  }

  concurrency::Channel<T> buffer_;
  const Processor processor_;
  const Strategy strategy_;
  clk::TimePoint::duration interval_;
  const clk::Clock& clock_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> processed_{0};
  std::mutex join_mu_;
  std::jthread consumer_;
};

/// A running handler; see Handler.
template <class T>
std::unique_ptr<Handler<T>> New(typename Handler<T>::Processor processor, std::size_t capacity, Strategy strategy,
                                clk::Duration drain_interval, const clk::Clock& clock = clk::Default()) {
  return std::make_unique<Handler<T>>(std::move(processor), capacity, strategy, drain_interval, clock);
}

}  // namespace backpressure
