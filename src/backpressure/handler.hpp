#pragma once
// A bounded queue with a drop policy and a consumer that drains it at a
// fixed interval on the program's executor. Producers never wait: when the
// queue is full an item is dropped (the new one, or the oldest one to make
// room) and counted.
//
//   auto traces = backpressure::New<Trace>(
//       [&](const Trace& t) { return Report(t); }, 10, backpressure::Strategy::kDropOldest,
//       std::chrono::milliseconds(100), executor);
//   traces->Send(t);

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "concurrency/channel.hpp"
#include "concurrency/executor.hpp"
#include "global/error.hpp"
#include "global/logging.hpp"
#include "backpressure/internal/log.hpp"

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

/// Thread-safe. The processor runs only in the handler's drain task on the
/// executor, one item at a time, in queue order; keep it short. An item the
/// processor fails (error or exception) is neither counted nor retried.
template <class T>
class Handler {
 public:
  using Processor = std::function<global::Error(const T&)>;

  /// Starts draining every `drain_interval` on `executor`, which must
  /// outlive the handler. A capacity of 0 counts as 1.
  Handler(Processor processor, std::size_t capacity, Strategy strategy, clk::Duration drain_interval,
          concurrency::Executor& executor)
      : state_(std::make_shared<State>(std::move(processor), capacity)), strategy_(strategy), executor_(executor) {
    tick_ = executor_.Every(drain_interval, [s = state_] { s->Drain(); });
  }
  /// Close().
  ~Handler() { Close(); }
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  /// Queues `item` without ever waiting; a full queue drops per the
  /// strategy. After Close every item is dropped.
  void Send(T item) {
    auto& buffer = state_->buffer;
    if (buffer.TrySend(item)) return;
    if (strategy_ == Strategy::kDropOldest && !buffer.Closed()) {
      if (buffer.TryReceive().has_value()) {
        state_->dropped.fetch_add(1, std::memory_order_relaxed);
        if (buffer.TrySend(item)) return;
      }
    }
    state_->dropped.fetch_add(1, std::memory_order_relaxed);
  }

  Stats GetStats() const {
    return Stats{state_->dropped.load(std::memory_order_relaxed), state_->processed.load(std::memory_order_relaxed)};
  }

  /// Stops draining and returns once a drain in progress has stopped; items
  /// still queued are never processed. Idempotent; must not be called by
  /// the processor.
  void Close() {
    state_->buffer.Close();
    executor_.Cancel(tick_);
    std::unique_lock lk(state_->mu);
    state_->closed.store(true);
    state_->idle.wait(lk, [&] { return !state_->draining; });
  }

  /// Items waiting for the next drain.
  std::size_t Queued() const { return state_->buffer.Size(); }

 private:
  // Shared with the drain task, which may outlive the handler by a moment.
  struct State {
    State(Processor p, std::size_t capacity) : buffer(capacity), processor(std::move(p)) {}

    void Drain() {
      {
        std::lock_guard lk(mu);
        if (closed.load()) return;
        draining = true;
      }
      // Checked per item so that nothing is processed once Close was called.
      while (!closed.load()) {
        std::optional<T> item = buffer.TryReceive();
        if (!item) break;
        if (Process(*item)) processed.fetch_add(1, std::memory_order_relaxed);
      }
      std::lock_guard lk(mu);
      draining = false;
      idle.notify_all();
    }

    bool Process(const T& item) {
      try {
        return processor(item).Ok();
      } catch (const std::exception& e) {
        Log().Errorf("processor failed: %s", std::string(e.what()));
        return false;
      }
    }

    concurrency::Channel<T> buffer;
    const Processor processor;
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> processed{0};
    std::mutex mu;
    std::condition_variable idle;
    std::atomic<bool> closed{false};
    bool draining = false;
  };

  std::shared_ptr<State> state_;
  const Strategy strategy_;
  concurrency::Executor& executor_;
  concurrency::TaskId tick_ = 0;
};

/// A running handler; see Handler.
template <class T>
std::unique_ptr<Handler<T>> New(typename Handler<T>::Processor processor, std::size_t capacity, Strategy strategy,
                                clk::Duration drain_interval, concurrency::Executor& executor) {
  return std::make_unique<Handler<T>>(std::move(processor), capacity, strategy, drain_interval, executor);
}

}  // namespace backpressure
