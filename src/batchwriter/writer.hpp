#pragma once
// Collects records in memory and hands them to a flush function in batches:
// as soon as a batch is full, and at a fixed interval for whatever is
// waiting. The interval ticks on the program's executor.
//
//   auto w = batchwriter::New<LogRecord>(
//       [&](std::vector<LogRecord> batch) { return store.InsertAll(batch); },
//       50, std::chrono::seconds(2), executor);
//   w->Write(rec);   // never waits for a flush
//   w->Close();      // returns after the final flush

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "concurrency/executor.hpp"
#include "global/error.hpp"
#include "global/logging.hpp"
#include "batchwriter/internal/log.hpp"

namespace batchwriter {

/// Thread-safe. Flushes started by the timer and by full batches run as
/// executor tasks, so they never overlap: batches reach the flush function
/// in the order they were cut, and records within a batch keep their write
/// order. Keep the flush function short (one batched insert); it delays the
/// executor's other tasks while it runs. A failed batch is logged and not
/// retried; later batches are still flushed.
template <class T>
class Writer {
 public:
  using FlushFn = std::function<global::Error(std::vector<T>)>;

  /// Starts the interval timer on `executor`, which must outlive the writer.
  /// A batch size of 0 counts as 1.
  Writer(FlushFn flush_fn, std::size_t batch_size, clk::Duration interval, concurrency::Executor& executor)
      : state_(std::make_shared<State>(std::move(flush_fn), batch_size == 0 ? 1 : batch_size)),
        executor_(executor) {
    tick_ = executor_.Every(interval, [s = state_] { s->Flush(); });
  }
  /// Close().
  ~Writer() { Close(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  /// Appends `record`; a full batch is handed to a flush task at once. Never
  /// waits for a flush. Returns false, dropping the record, after Close.
  bool Write(T record) {
    bool start = false;
    {
      std::lock_guard lk(state_->mu);
      if (state_->closed) return false;
      state_->buffer.push_back(std::move(record));
      if (state_->buffer.size() >= state_->batch_size && !state_->flush_queued) {
        state_->flush_queued = true;
        start = true;
      }
    }
    if (start) executor_.After(clk::Duration::zero(), [s = state_] { s->Flush(); });
    return true;
  }

  /// Stops the timer, waits for a flush in progress, flushes what is left on
  /// this thread and returns after that. Idempotent (later callers wait for
  /// the first). Always returns the empty error. Must not be called by the
  /// flush function.
  global::Error Close() {
    std::call_once(close_once_, [this] {
      {
        std::lock_guard lk(state_->mu);
        state_->closed = true;
      }
      executor_.Cancel(tick_);
      state_->FinalFlush();
    });
    return {};
  }

  /// Drops the waiting records for which `pred` holds, after any flush in
  /// progress has finished, so that none of them reaches the flush function
  /// once this returns (records written later are not affected). Returns
  /// how many were dropped.
  template <class Pred>
  std::size_t Discard(Pred pred) {
    std::unique_lock lk(state_->mu);
    state_->idle.wait(lk, [&] { return state_->in_flight == 0; });
    return std::erase_if(state_->buffer, pred);
  }

  /// Records waiting for a flush.
  std::size_t Buffered() const {
    std::lock_guard lk(state_->mu);
    return state_->buffer.size();
  }

 private:
  // Shared with the executor tasks, which may outlive the writer by a
  // moment (a queued size flush that finds it closed).
  struct State {
    State(FlushFn fn, std::size_t size) : flush_fn(std::move(fn)), batch_size(size) { buffer.reserve(size); }

    // One executor flush; does nothing once closed (Close flushes the rest).
    void Flush() {
      std::vector<T> batch;
      {
        std::lock_guard lk(mu);
        flush_queued = false;
        if (closed || buffer.empty()) return;
        batch = Take();
        ++in_flight;
      }
      Call(std::move(batch));
      std::lock_guard lk(mu);
      --in_flight;
      idle.notify_all();
    }

    void FinalFlush() {
      std::vector<T> batch;
      {
        std::unique_lock lk(mu);
        idle.wait(lk, [&] { return in_flight == 0; });
        if (buffer.empty()) return;
        batch = Take();
      }
      Call(std::move(batch));
    }

    std::vector<T> Take() {
      std::vector<T> batch;
      batch.swap(buffer);
      buffer.reserve(batch_size);
      return batch;
    }

    void Call(std::vector<T> batch) {
      std::size_t n = batch.size();
      global::Error err;
      try {
        err = flush_fn(std::move(batch));
      } catch (const std::exception& e) {
        err = global::Error::New(e.what());
      }
      if (err) Log().Errorf("flush of %d records failed: %s", n, err.Text());
    }

    const FlushFn flush_fn;
    const std::size_t batch_size;
    mutable std::mutex mu;
    std::condition_variable idle;
    std::vector<T> buffer;
    bool closed = false;
    bool flush_queued = false;  // a size flush task is already on its way
    int in_flight = 0;          // executor flushes calling flush_fn
  };

  std::shared_ptr<State> state_;
  concurrency::Executor& executor_;
  concurrency::TaskId tick_ = 0;
  std::once_flag close_once_;
};

/// A running writer; see Writer.
template <class T>
std::unique_ptr<Writer<T>> New(typename Writer<T>::FlushFn flush_fn, std::size_t batch_size,
                               clk::Duration interval, concurrency::Executor& executor) {
  return std::make_unique<Writer<T>>(std::move(flush_fn), batch_size, interval, executor);
}

}  // namespace batchwriter
