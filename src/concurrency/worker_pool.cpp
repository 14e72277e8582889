#include "concurrency/worker_pool.hpp"

#include <algorithm>
#include <exception>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TERMINAL_CPU_RELAX() _mm_pause()
#else
#define TERMINAL_CPU_RELAX() std::this_thread::yield()
#endif

#include <thread>

#include "global/logging.hpp"

namespace concurrency {

namespace {
// Before a worker sleeps it watches the queue for a short while: under load
// the next task arrives within microseconds, and a sleep followed by a
// wake-up costs two system calls and a context switch per task. Only a few
// workers spin at a time so an idle pool burns next to no CPU.
constexpr std::size_t kMaxSpinning = 2;
constexpr int kSpinRounds = 4000;  // roughly 20-50 µs

thread_local const WorkerPool* tl_pool = nullptr;
thread_local std::size_t tl_worker = 0;
}  // namespace

WorkerPool::WorkerPool(std::size_t threads, std::size_t queue_capacity, WorkerPoolOptions options)
    : capacity_(queue_capacity == 0 ? 1 : queue_capacity), options_(options), slots_(threads == 0 ? 1 : threads) {
  std::lock_guard lk(mu_);
  for (std::size_t i = 0; i < std::min(options_.min_threads, slots_.size()); ++i) StartWorkerLocked();
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::StartWorkerLocked() {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    if (slot.running) continue;
    // An ended worker's last act was to mark its slot free under the lock:
    // what is left of it returns at once.
    if (slot.thread.joinable()) slot.thread.join();
    slot.running = true;
    ++running_;
    slot.thread = std::jthread([this, i](std::stop_token st) { Work(i, st); });
    if (stop_requested_) slot.thread.request_stop();
    return true;
  }
  return false;
}

bool WorkerPool::Submit(std::function<void()> task) { return Push(Task(std::in_place_index<0>, std::move(task))); }

bool WorkerPool::Submit(std::function<void(std::stop_token)> task) {
  return Push(Task(std::in_place_index<1>, std::move(task)));
}

void WorkerPool::RequestStop() {
  std::lock_guard lk(mu_);
  stop_requested_ = true;
  for (auto& slot : slots_) {
    if (slot.thread.joinable()) slot.thread.request_stop();
  }
}

bool WorkerPool::Push(Task task) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (stopping_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_release);
    // Under load every worker is busy and will look at the queue before it
    // waits again, and a spinning worker takes the lock and looks at it
    // after spinning: in both cases the wake-up system call can be skipped.
    wake = waiting_ > 0 && queue_.size() > spinning_.load(std::memory_order_acquire);
    // More tasks waiting than free workers: one more worker, if the pool may grow.
    const std::size_t free_workers = running_ - std::min(running_, busy_.load(std::memory_order_acquire));
    if (queue_.size() > free_workers && running_ < slots_.size()) StartWorkerLocked();
  }
  if (wake) cv_.notify_one();
  return true;
}

std::function<void(std::function<void()>)> WorkerPool::PinnedToCurrentWorker() {
  if (tl_pool != this) return {};
  std::size_t worker = tl_worker;
  std::shared_ptr<int> lease;
  {
    std::lock_guard lk(mu_);
    lease = slots_[worker].lease;
  }
  return [this, worker, lease](std::function<void()> fn) { PushPinned(worker, std::move(fn)); };
}

void WorkerPool::PushPinned(std::size_t worker, std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    slots_[worker].pinned.push_back(std::move(fn));
    ++pinned_count_;
  }
  // Only that worker may take it: wake them all (continuations are rare
  // next to new tasks).
  cv_.notify_all();
}

void WorkerPool::Stop() {
  std::lock_guard stop_lk(stop_mu_);
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // No worker starts once stopping_ is set, so the slots hold still.
  for (auto& slot : slots_) {
    if (slot.thread.joinable()) slot.thread.join();
  }
}

std::size_t WorkerPool::Queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lk(mu_);
  return running_;
}

void WorkerPool::Work(std::size_t index, const std::stop_token& st) {
  tl_pool = this;
  tl_worker = index;
  Slot& slot = slots_[index];
  auto& mine = slot.pinned;
  while (true) {
    Task task;
    if (queued_.load(std::memory_order_acquire) == 0) {
      if (spinning_.fetch_add(1, std::memory_order_acq_rel) < kMaxSpinning) {
        for (int i = 0; i < kSpinRounds && queued_.load(std::memory_order_acquire) == 0; ++i) TERMINAL_CPU_RELAX();
      }
      // Leave the spinners before looking at the queue under the lock: a
      // task pushed while this worker still counted as spinning is seen here.
      spinning_.fetch_sub(1, std::memory_order_acq_rel);
    }
    {
      std::unique_lock lk(mu_);
      ++waiting_;
      // A stopping pool drains the shared queue and every worker's
      // continuations before its workers leave.
      auto ready = [&] { return !mine.empty() || !queue_.empty() || (stopping_ && pinned_count_ == 0); };
      while (!ready()) {
        if (cv_.wait_for(lk, options_.idle_exit, ready)) break;
        // Idle for a while: end, unless the pool is at its floor or a
        // parked task may still resume here.
        if (!stopping_ && running_ > options_.min_threads && slot.lease.use_count() == 1) {
          --waiting_;
          --running_;
          slot.running = false;
          return;
        }
      }
      --waiting_;
      if (!mine.empty()) {
        task = Task(std::in_place_index<0>, std::move(mine.front()));
        mine.pop_front();
        if (--pinned_count_ == 0 && stopping_) cv_.notify_all();
      } else if (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_release);
      } else {
        --running_;
        slot.running = false;
        return;  // stopping and drained
      }
      busy_.fetch_add(1, std::memory_order_acq_rel);
    }
    try {
      if (task.index() == 0) {
        if (auto& fn = std::get<0>(task)) fn();
      } else {
        if (auto& fn = std::get<1>(task)) fn(st);
      }
    } catch (const std::exception& e) {
      logging::Errorf("worker task failed: %s", std::string(e.what()));
    } catch (...) {
      logging::Errorf("worker task failed: unknown exception");
    }
    task = Task();  // what the task holds goes before the worker may end
    busy_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

}  // namespace concurrency
