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
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "concurrency/task.hpp"
#include "context/context.hpp"
#include "global/error.hpp"

namespace concurrency {

/// How a channel hands over between two busy threads. By default a side
/// that finds the queue full (sender) or empty (receiver) sleeps at once and
/// is woken by the other; a stream of small items then pays a thread switch
/// per item. With spins, that side first looks again for a while, pausing
/// its core and now and then yielding, since the other side is likely to
/// make room or queue an item within a few microseconds.
struct ChannelHandOff {
  int SendSpins = 0;
  int ReceiveSpins = 0;
};

/// Thread-safe. Items are received in the order they were sent. After
/// `Close`, sends fail with global::errs::kClosed while receivers still get
/// the items queued before, then kClosed.
template <class T>
class Channel {
 public:
  /// `capacity` is at least 1.
  explicit Channel(std::size_t capacity, ChannelHandOff hand_off = {})
      : capacity_(capacity == 0 ? 1 : capacity),
        send_spins_(std::max(hand_off.SendSpins, 0)),
        receive_spins_(std::max(hand_off.ReceiveSpins, 0)) {}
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
      queued_.store(items_.size(), std::memory_order_release);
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
      if (!closed_ && items_.size() >= capacity_ && send_spins_ > 0) {
        lk.unlock();
        Spin(send_spins_, c, [&] { return queued_.load(std::memory_order_acquire) < capacity_; });
        lk.lock();
      }
      if (!closed_ && items_.size() >= capacity_) {
        ++senders_waiting_;
        bool ready = not_full_.wait(lk, c.StopToken(), [&] { return closed_ || items_.size() < capacity_; });
        --senders_waiting_;
        if (!ready) return c.Err();
      }
      if (closed_) return global::errs::kClosed;
      items_.push_back(std::move(item));
      queued_.store(items_.size(), std::memory_order_release);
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
        queued_.store(items_.size(), std::memory_order_release);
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
      queued_.store(items_.size(), std::memory_order_release);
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
      queued_.store(items_.size(), std::memory_order_release);
    }
    made.Deliver(*this);
    return std::move(*out);
  }

  /// Waits for an item as Receive does, then moves it and up to `max - 1`
  /// more that are queued into `out` (appended, oldest first) in one go.
  /// Fails as Receive; `out` is then left as it was.
  global::Error ReceiveBatch(const context::Context& c, std::vector<T>& out, std::size_t max) {
    Made made;
    {
      std::unique_lock lk(mu_);
      if (auto err = WaitForItemLocked(lk, c)) return err;
      const std::size_t n = std::min(std::max<std::size_t>(max, 1), items_.size());
      for (std::size_t i = 0; i < n; ++i) {
        out.push_back(std::move(items_.front()));
        items_.pop_front();
      }
      made = RoomMadeLocked(n);
      queued_.store(items_.size(), std::memory_order_release);
    }
    made.Deliver(*this);
    return {};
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

  // Looks for `ready` up to `spins` times without the lock: mostly a pause
  // of the core, now and then a yield so that others may run.
  template <class Ready>
  static void Spin(int spins, const context::Context& c, const Ready& ready) {
    for (int i = 0; i < spins && !ready(); ++i) {
      if (c.IsDone()) return;
      if (i % 16 == 15) {
        std::this_thread::yield();
      } else {
        __builtin_ia32_pause();
      }
    }
  }

  global::Error WaitForItemLocked(std::unique_lock<std::mutex>& lk, const context::Context& c) {
    if (items_.empty() && !closed_ && receive_spins_ > 0) {
      lk.unlock();
      Spin(receive_spins_, c, [&] { return queued_.load(std::memory_order_acquire) > 0; });
      lk.lock();
    }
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
  const int send_spins_;
  const int receive_spins_;
  mutable std::mutex mu_;
  // items_.size() for the receivers' look without the lock.
  std::atomic<std::size_t> queued_{0};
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
