#pragma once
// Collects records in memory and hands them to a flush function in batches:
// as soon as a batch is full, and at a fixed interval for whatever is
// waiting.
//
//   auto w = batchwriter::New<LogRecord>(
//       [&](std::vector<LogRecord> batch) { return store.InsertAll(batch); },
//       50, std::chrono::seconds(2));
//   w->Write(rec);   // never waits for a flush
//   w->Close();      // returns after the final flush

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clock/clock.hpp"
#include "global/error.hpp"
#include "global/logging.hpp"

namespace batchwriter {

/// Thread-safe. Flushes run on the writer's own thread, one at a time, so
/// batches reach the flush function in the order they were cut, and records
/// within a batch keep their write order. A failed batch is logged and not
/// retried; later batches are still flushed.
template <class T>
class Writer {
 public:
  using FlushFn = std::function<global::Error(std::vector<T>)>;

  /// Starts the interval timer on `clock` and the flush thread. A batch size
  /// of 0 counts as 1; a non-positive interval as 1ns.
  Writer(FlushFn flush_fn, std::size_t batch_size, clk::Duration interval,
         const clk::Clock& clock = clk::Default())
      : batch_size_(batch_size == 0 ? 1 : batch_size),
        interval_(interval > clk::Duration::zero() ? interval : clk::Duration(1)),
        flush_fn_(std::move(flush_fn)),
        clock_(clock) {
    buffer_.reserve(batch_size_);
    thread_ = std::jthread([this] { Loop(); });
  }
  /// Close().
  ~Writer() { Close(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  /// Appends `record`; when a batch is full, wakes the flush thread. Never
  /// waits for a flush. Returns false, dropping the record, after Close.
  bool Write(T record) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    buffer_.push_back(std::move(record));
    if (buffer_.size() >= batch_size_) wake_.request_stop();
    return true;
  }

  /// Stops the timer, flushes what is waiting and returns after that final
  /// flush finished. Idempotent. Always returns the empty error.
  global::Error Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      wake_.request_stop();
    }
    std::lock_guard join_lk(join_mu_);
    if (thread_.joinable()) thread_.join();
    return {};
  }

  /// Records waiting for a flush.
  std::size_t Buffered() const {
    std::lock_guard lk(mu_);
    return buffer_.size();
  }

 private:
  void Loop() {
    clk::TimePoint next = clock_.Now() + Step();
    while (true) {
      std::stop_token wake;
      {
        std::lock_guard lk(mu_);
        if (closed_) break;
        if (buffer_.size() >= batch_size_) {
          wake = {};
        } else {
          wake_ = std::stop_source();
          wake = wake_.get_token();
        }
      }
      if (wake.stop_possible()) clock_.SleepUntil(next, wake);
      clk::TimePoint now = clock_.Now();
      if (now >= next) {
        // A tick; ticks missed while flushing are dropped.
        next += Step() * ((now - next) / Step() + 1);
      } else {
        std::lock_guard lk(mu_);
        if (closed_ || buffer_.size() < batch_size_) continue;
      }
      Flush();
    }
    Flush();
  }

  void Flush() {
    std::vector<T> batch;
    {
      std::lock_guard lk(mu_);
      if (buffer_.empty()) return;
      batch.swap(buffer_);
      buffer_.reserve(batch_size_);
    }
    std::size_t n = batch.size();
    global::Error err;
    try {
      err = flush_fn_(std::move(batch));
    } catch (const std::exception& e) {
      err = global::Error::New(e.what());
    }
    if (err) logging::Errorf("batch writer: flush of %d records failed: %s", n, err.Text());
  }

  clk::TimePoint::duration Step() const {
    return std::chrono::duration_cast<clk::TimePoint::duration>(interval_);
  }

  const std::size_t batch_size_;
  const clk::Duration interval_;
  const FlushFn flush_fn_;
  const clk::Clock& clock_;
  mutable std::mutex mu_;
  std::vector<T> buffer_;
  bool closed_ = false;
  std::stop_source wake_;  // replaced before each sleep; stopped to cut it short
  std::mutex join_mu_;
  std::jthread thread_;
};

/// A running writer; see Writer.
template <class T>
std::unique_ptr<Writer<T>> New(typename Writer<T>::FlushFn flush_fn, std::size_t batch_size,
                               clk::Duration interval, const clk::Clock& clock = clk::Default()) {
  return std::make_unique<Writer<T>>(std::move(flush_fn), batch_size, interval, clock);
}

}  // namespace batchwriter
