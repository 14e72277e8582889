#pragma once
// A bounded, closable queue for many producers and many consumers.
//
//   concurrency::Channel<Job> jobs(64);
//   if (auto err = jobs.Send(job, c)) return err;        // waits while full
//   auto next = jobs.Receive(c);                          // waits while empty
//   if (!next.ok()) ...  // kClosed once closed and drained, or c.Err()

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "context/context.hpp"
#include "global/error.hpp"

namespace concurrency {

/// Thread-safe. Items are received in the order they were sent. After
/// `Close`, sends fail with global::errs::kClosed while receivers still get
/// the items queued before, then kClosed.
template <class T>
class Channel {
 public:
  /// `capacity` is at least 1.
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  /// Queues `item` when there is room and the channel is open; otherwise
  /// returns false and `item` is left untouched.
  bool TrySend(T& item) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    not_empty_.notify_one();
    return true;
  }
  bool TrySend(T&& item) { return TrySend(item); }

  /// Waits for room, then queues `item`. Fails with kClosed when the channel
  /// is or becomes closed, or with c.Err() when `c` is done first.
  global::Error Send(T item, const context::Context& c) {
    {
      std::unique_lock lk(mu_);
      bool ready = not_full_.wait(lk, c.StopToken(), [&] { return closed_ || items_.size() < capacity_; });
      if (!ready) return c.Err();
      if (closed_) return global::errs::kClosed;
      items_.push_back(std::move(item));
    }
    not_empty_.notify_one();
    return {};
  }

  /// The oldest item, if any.
  std::optional<T> TryReceive() {
    std::optional<T> out;
    {
      std::lock_guard lk(mu_);
      if (items_.empty()) return out;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return out;
  }

  /// Waits for an item. Fails with kClosed when the channel is closed and
  /// empty, or with c.Err() when `c` is done first.
  global::Result<T> Receive(const context::Context& c) {
    std::optional<T> out;
    {
      std::unique_lock lk(mu_);
      bool ready = not_empty_.wait(lk, c.StopToken(), [&] { return closed_ || !items_.empty(); });
      if (!ready) return c.Err();
      if (items_.empty()) return global::errs::kClosed;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return std::move(*out);
  }

  /// Closes the channel and wakes every waiter. Idempotent.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_full_;
  std::condition_variable_any not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace concurrency
