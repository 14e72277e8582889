#include "concurrency/worker_pool.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TERMINAL_CPU_RELAX() _mm_pause()
#else
#define TERMINAL_CPU_RELAX() std::this_thread::yield()
#endif

#include <thread>

#include "global/logging.hpp"
#include "concurrency/internal/log.hpp"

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

// Sleeps while `word` holds `seen`, for at most `timeout` (a wake-up, a
// change of the word before the call and a signal all end it early).
void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t seen, std::chrono::nanoseconds timeout) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  const auto ns = std::max<std::int64_t>(timeout.count(), 0);
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
}

void FutexWake(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
}  // namespace

WorkerPool::WorkerPool(std::size_t threads, std::size_t queue_capacity, WorkerPoolOptions options)
    : capacity_(queue_capacity == 0 ? 1 : queue_capacity), options_(options), slots_(threads == 0 ? 1 : threads) {
  idle_.reserve(slots_.size());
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
  constexpr std::size_t kNobody = static_cast<std::size_t>(-1);
  std::size_t wake = kNobody;
  {
    std::lock_guard lk(mu_);
    if (stopping_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_release);
    // Under load every worker is busy and will look at the queue before it
    // parks again, and a spinning worker takes the lock and looks at it
    // after spinning: in both cases the wake-up can be skipped.
    if (!idle_.empty() && queue_.size() > spinning_.load(std::memory_order_acquire)) {
      wake = idle_.back();
      UnparkLocked(wake);
    }
    // More tasks waiting than free workers: one more worker, if the pool may grow.
    const std::size_t free_workers = running_ - std::min(running_, busy_.load(std::memory_order_acquire));
    if (queue_.size() > free_workers && running_ < slots_.size()) StartWorkerLocked();
  }
  if (wake != kNobody) Wake(wake);
  return true;
}

void WorkerPool::UnparkLocked(std::size_t worker) {
  Slot& slot = slots_[worker];
  if (!slot.parked) return;
  slot.parked = false;
  if (auto it = std::find(idle_.rbegin(), idle_.rend(), worker); it != idle_.rend()) idle_.erase(std::next(it).base());
  slot.wake.fetch_add(1, std::memory_order_release);
}

void WorkerPool::Wake(std::size_t worker) { FutexWake(slots_[worker].wake); }

std::vector<std::size_t> WorkerPool::UnparkAllLocked() {
  std::vector<std::size_t> out = idle_;
  for (std::size_t w : out) UnparkLocked(w);
  return out;
}

std::function<void(std::function<void()>)> WorkerPool::PinnedToCurrentWorker() {
  if (tl_pool != this) return {};
  std::size_t worker = tl_worker;
  // Only the slot's own worker reads its lease here, and the lease is set
  // once with the slot: no lock needed.
  std::shared_ptr<int> lease = slots_[worker].lease;
  return [this, worker, lease](std::function<void()> fn) { PushPinned(worker, std::move(fn)); };
}

void WorkerPool::PushPinned(std::size_t worker, std::function<void()> fn) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    slots_[worker].pinned.push_back(std::move(fn));
    ++pinned_count_;
    // Only that worker may take it; a worker that is not parked looks at
    // its continuations before it parks.
    wake = slots_[worker].parked;
    UnparkLocked(worker);
  }
  if (wake) Wake(worker);
}

void WorkerPool::Stop() {
  std::lock_guard stop_lk(stop_mu_);
  std::vector<std::size_t> parked;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    parked = UnparkAllLocked();
  }
  for (std::size_t w : parked) Wake(w);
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
    std::vector<std::size_t> drained;  // parked workers to wake once the last continuation ran
    {
      std::unique_lock lk(mu_);
      // A stopping pool drains the shared queue and every worker's
      // continuations before its workers leave.
      auto ready = [&] { return !mine.empty() || !queue_.empty() || (stopping_ && pinned_count_ == 0); };
      while (!ready()) {
        // Park: whoever queues work next takes this worker off idle_ and
        // raises its wake word before waking it.
        slot.parked = true;
        idle_.push_back(index);
        const std::uint32_t seen = slot.wake.load(std::memory_order_acquire);
        const auto deadline = std::chrono::steady_clock::now() + options_.idle_exit;
        for (;;) {
          lk.unlock();
          FutexWait(slot.wake, seen, deadline - std::chrono::steady_clock::now());
          lk.lock();
          if (!slot.parked || std::chrono::steady_clock::now() >= deadline) break;
        }
        if (!slot.parked) continue;  // woken: look again
        // Idle for a while: end, unless the pool is at its floor or a
        // parked task may still resume here.
        UnparkLocked(index);
        if (!stopping_ && running_ > options_.min_threads && slot.lease.use_count() == 1) {
          --running_;
          slot.running = false;
          return;
        }
      }
      if (!mine.empty()) {
        task = Task(std::in_place_index<0>, std::move(mine.front()));
        mine.pop_front();
        if (--pinned_count_ == 0 && stopping_) drained = UnparkAllLocked();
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
    for (std::size_t w : drained) Wake(w);
    try {
      if (task.index() == 0) {
        if (auto& fn = std::get<0>(task)) fn();
      } else {
        if (auto& fn = std::get<1>(task)) fn(st);
      }
    } catch (const std::exception& e) {
      Log().Errorf("worker task failed: %s", std::string(e.what()));
    } catch (...) {
      Log().Errorf("worker task failed: unknown exception");
    }
    task = Task();  // what the task holds goes before the worker may end
    busy_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

RenewablePool::~RenewablePool() { Stop(); }

bool RenewablePool::Submit(std::function<void(std::stop_token)> task) {
  std::lock_guard lk(mu_);
  if (!pool_) pool_ = std::make_unique<WorkerPool>(threads_, capacity_);
  return pool_->Submit(std::move(task));
}

void RenewablePool::Stop() {
  std::unique_ptr<WorkerPool> pool;
  {
    std::lock_guard lk(mu_);
    pool = std::move(pool_);
  }
  if (!pool) return;
  pool->RequestStop();
  pool->Stop();
}

}  // namespace concurrency
