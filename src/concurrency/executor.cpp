#include "concurrency/executor.hpp"

#include <exception>
#include <string>
#include <vector>

#include "global/logging.hpp"
#include "concurrency/internal/log.hpp"

namespace concurrency {

Executor::Executor(const clk::Clock& clock) : clock_(clock) {
  thread_ = std::jthread([this](std::stop_token st) { Loop(std::move(st)); });
}

Executor::~Executor() { Stop(); }

TaskId Executor::Every(clk::Duration interval, std::function<void()> fn) {
  if (interval <= clk::Duration::zero()) interval = clk::Duration(1);
  return Add(interval, interval, std::move(fn));
}

TaskId Executor::After(clk::Duration delay, std::function<void()> fn) {
  return Add(delay, clk::Duration::zero(), std::move(fn));
}

TaskId Executor::Add(clk::Duration delay, clk::Duration interval, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (stopped_) return 0;
  TaskId id = next_id_++;
  auto at = clock_.Now() + std::chrono::duration_cast<clk::TimePoint::duration>(delay);
  tasks_.emplace(id, Task{std::move(fn), interval, at});
  queue_.emplace(at, id);
  wake_.request_stop();
  return id;
}

bool Executor::Cancel(TaskId id) {
  std::lock_guard lk(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return false;
  queue_.erase({it->second.next, id});
  tasks_.erase(it);
  idle_cv_.notify_all();
  return true;
}

void Executor::Stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    wake_.request_stop();
  }
  thread_.request_stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  std::lock_guard lk(mu_);
  tasks_.clear();
  queue_.clear();
  idle_cv_.notify_all();
}

void Executor::WaitIdle() {
  std::unique_lock lk(mu_);
  idle_cv_.wait(lk, [&] { return IdleLocked(); });
}

bool Executor::IdleLocked() const {
  if (stopped_) return true;
  if (running_ != 0) return false;
  return queue_.empty() || queue_.begin()->first > clock_.Now();
}

std::size_t Executor::Scheduled() const {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

void Executor::Loop(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!stopped_ && !st.stop_requested()) {
    clk::TimePoint now = clock_.Now();
    if (!queue_.empty() && queue_.begin()->first <= now) {
      auto [at, id] = *queue_.begin();
      queue_.erase(queue_.begin());
      Task& task = tasks_.at(id);
      // Copy: the task may cancel itself (erasing its entry) while it runs.
      std::function<void()> fn = task.fn;
      running_ = id;
      lk.unlock();
      try {
        fn();
      } catch (const std::exception& e) {
        Log().Errorf("scheduled task %d failed: %s", id, std::string(e.what()));
      } catch (...) {
        Log().Errorf("scheduled task %d failed: unknown exception", id);
      }
      lk.lock();
      running_ = 0;
      auto it = tasks_.find(id);
      if (it != tasks_.end()) {
        if (it->second.interval > clk::Duration::zero()) {
          auto step = std::chrono::duration_cast<clk::TimePoint::duration>(it->second.interval);
          auto next = at + step;
          auto after = clock_.Now();
          if (next <= after) next += step * ((after - next) / step + 1);
          it->second.next = next;
          queue_.emplace(next, id);
        } else {
          tasks_.erase(it);
        }
      }
      idle_cv_.notify_all();
      continue;
    }
    clk::TimePoint until = queue_.empty() ? clk::TimePoint::max() : queue_.begin()->first;
    wake_ = std::stop_source();
    std::stop_token wake = wake_.get_token();
    idle_cv_.notify_all();
    lk.unlock();
    // Every/After/Cancel/Stop stop `wake_`, so a change made between the
    // unlock and the sleep still ends the sleep at once.
    clock_.SleepUntil(until, wake);
    lk.lock();
  }
}

struct TaskGroup::State {
  // Held for the whole of a run, so Close waits for one in progress. Runs
  // never overlap anyway: the executor runs one task at a time.
  std::mutex run_mu;
  mutable std::mutex mu;  // ids, closed
  std::set<TaskId> ids;
  bool closed = false;
};

TaskGroup::TaskGroup(Executor& executor) : executor_(executor), state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { Close(); }

TaskId TaskGroup::Every(clk::Duration interval, std::function<void()> fn) { return Add(true, interval, std::move(fn)); }

TaskId TaskGroup::After(clk::Duration delay, std::function<void()> fn) { return Add(false, delay, std::move(fn)); }

TaskId TaskGroup::Add(bool periodic, clk::Duration d, std::function<void()> fn) {
  // The id is known only once the executor has the task, which may run at
  // once: a one-shot run finds its id through `id` (set under `mu`, which
  // the run takes first).
  auto id = std::make_shared<TaskId>(0);
  auto run = [st = std::weak_ptr<State>(state_), id, periodic, fn = std::move(fn)] {
    auto s = st.lock();
    if (!s) return;
    std::lock_guard running(s->run_mu);
    {
      std::lock_guard lk(s->mu);
      if (s->closed) return;
      if (!periodic) s->ids.erase(*id);
    }
    fn();
  };
  std::lock_guard lk(state_->mu);
  if (state_->closed) return 0;
  *id = periodic ? executor_.Every(d, std::move(run)) : executor_.After(d, std::move(run));
  if (*id != 0) state_->ids.insert(*id);
  return *id;
}

bool TaskGroup::Cancel(TaskId id) {
  {
    std::lock_guard lk(state_->mu);
    if (state_->ids.erase(id) == 0) return false;
  }
  return executor_.Cancel(id);
}

void TaskGroup::Close() {
  std::vector<TaskId> ids;
  {
    std::lock_guard run(state_->run_mu);  // a run in progress finishes first
    std::lock_guard lk(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    ids.assign(state_->ids.begin(), state_->ids.end());
    state_->ids.clear();
  }
  for (TaskId id : ids) executor_.Cancel(id);
}

std::size_t TaskGroup::Scheduled() const {
  std::lock_guard lk(state_->mu);
  return state_->ids.size();
}

}  // namespace concurrency
