#pragma once
// A bounded, closable queue for many producers and many consumers.
//
//   concurrency::Channel<Job> jobs(64);
//   if (auto err = jobs.Send(job, c)) return err;        // waits while full
//   auto next = jobs.Receive(c);                          // waits while empty
//   if (!next.ok()) ...  // kClosed once closed and drained, or c.Err()
//
// Inside a task (concurrency::StartTask), SendFromTask parks the task
// instead of its thread while the channel is full: the thread serves other
// work, and a receiver that makes room moves the parked item into the queue
// itself before it wakes the sender.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "concurrency/task.hpp"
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
    bool wake;
    {
      std::lock_guard lk(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      wake = receivers_waiting_ > 0;
    }
    if (wake) not_empty_.notify_one();
    return true;
  }
  bool TrySend(T&& item) { return TrySend(item); }

  /// Waits for room, then queues `item`. Fails with kClosed when the channel
  /// is or becomes closed, or with c.Err() when `c` is done first.
  global::Error Send(T item, const context::Context& c) {
    bool wake;
    {
      std::unique_lock lk(mu_);
      if (!closed_ && items_.size() >= capacity_) {
        ++senders_waiting_;
        bool ready = not_full_.wait(lk, c.StopToken(), [&] { return closed_ || items_.size() < capacity_; });
        --senders_waiting_;
        if (!ready) return c.Err();
      }
      if (closed_) return global::errs::kClosed;
      items_.push_back(std::move(item));
      wake = receivers_waiting_ > 0;
    }
    if (wake) not_empty_.notify_one();
    return {};
  }

  /// As Send, but inside a task a wait for room parks the task, not its
  /// thread; outside a task it is Send. Items of parked senders enter the
  /// queue in the order the senders parked, ahead of later senders. The
  /// caller holds no lock across the call: its thread runs other tasks
  /// meanwhile.
  global::Error SendFromTask(T item, const context::Context& c) {
    if (!InTask()) return Send(std::move(item), c);
    Parked p{&item};
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) return global::errs::kClosed;
      if (items_.size() < capacity_ && parked_.empty()) {
        items_.push_back(std::move(item));
        p.taken = true;
        wake = receivers_waiting_ > 0;
      } else {
        if (c.IsDone()) return c.Err();
        parked_.push_back(&p);
      }
    }
    if (p.taken) {
      if (wake) not_empty_.notify_one();
      return {};
    }
    context::Registration on_cancel;
    Suspend([&](const Wake& wake_task) {
      {
        std::lock_guard lk(mu_);
        if (!p.taken && !p.dropped) p.wake = wake_task;
      }
      if (p.taken || p.dropped) {
        wake_task();
        return;
      }
      on_cancel = c.OnCancel(wake_task);
    });
    on_cancel = {};
    std::lock_guard lk(mu_);
    if (p.taken) return {};
    if (!p.dropped) std::erase(parked_, &p);
    if (closed_) return global::errs::kClosed;
    return c.Err();
  }

  /// The oldest item, if any.
  std::optional<T> TryReceive() {
    std::optional<T> out;
    Made made;
    {
      std::lock_guard lk(mu_);
      if (items_.empty()) return out;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      made = RoomMadeLocked(1);
    }
    made.Deliver(*this);
    return out;
  }

  /// Waits for an item. Fails with kClosed when the channel is closed and
  /// empty, or with c.Err() when `c` is done first.
  global::Result<T> Receive(const context::Context& c) {
    std::optional<T> out;
    Made made;
    {
      std::unique_lock lk(mu_);
      if (auto err = WaitForItemLocked(lk, c)) return err;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      made = RoomMadeLocked(1);
    }
    made.Deliver(*this);
    return std::move(*out);
  }

  /// Closes the channel and wakes every waiter. Idempotent.
  void Close() {
    std::vector<Wake> wakes;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      for (Parked* p : parked_) {
        p->dropped = true;
        if (p->wake) wakes.push_back(std::move(p->wake));
      }
      parked_.clear();
    }
    not_full_.notify_all();
    not_empty_.notify_all();
    for (auto& w : wakes) w();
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
  // A sender parked in SendFromTask; it lives on the parked task's stack.
  struct Parked {
    T* item;
    Wake wake;             // set once the task has stopped running
    bool taken = false;    // its item is in the queue
    bool dropped = false;  // off parked_ without its item (closed)
  };

  // What a receive that made room owes once it lets go of the lock: the
  // wakes of the parked senders whose items took the room (empty for one
  // still parking: it sees `taken`), and wake-ups of waiting threads.
  struct Made {
    std::vector<Wake> parked;
    std::size_t senders = 0;
    void Deliver(Channel& ch) {
      for (std::size_t i = 0; i < senders; ++i) ch.not_full_.notify_one();
      for (auto& w : parked) {
        if (w) w();
      }
    }
  };

  // `n` items were taken. Parked senders exist only while the queue is
  // full, so the room goes to them first, in the order they parked.
  Made RoomMadeLocked(std::size_t n) {
    Made made;
    while (n > 0 && !parked_.empty() && !closed_) {
      Parked* p = parked_.front();
      parked_.pop_front();
      items_.push_back(std::move(*p->item));
      p->taken = true;
      made.parked.push_back(std::move(p->wake));
      --n;
    }
    made.senders = std::min(n, senders_waiting_);
    return made;
  }

  global::Error WaitForItemLocked(std::unique_lock<std::mutex>& lk, const context::Context& c) {
    if (items_.empty() && !closed_) {
      ++receivers_waiting_;
      bool ready = not_empty_.wait(lk, c.StopToken(), [&] { return closed_ || !items_.empty(); });
      --receivers_waiting_;
      if (!ready) return c.Err();
    }
    if (items_.empty()) return global::errs::kClosed;
    return {};
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_full_;
  std::condition_variable_any not_empty_;
  std::deque<T> items_;
  std::deque<Parked*> parked_;
  // Threads inside a wait: a notification only when one may be asleep.
  std::size_t senders_waiting_ = 0;
  std::size_t receivers_waiting_ = 0;
  bool closed_ = false;
};

}  // namespace concurrency
