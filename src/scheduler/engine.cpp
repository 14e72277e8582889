#include "scheduler/engine.hpp"

#include "codec/uuid.hpp"
#include "global/logging.hpp"
#include "scheduler/internal/log.hpp"

namespace scheduler {

Engine::Engine(EngineOptions options)
    : clock_(options.clock != nullptr ? *options.clock : clk::Default()),
      pool_(options.workers, options.queue_capacity),
      notify_(1, options.queue_capacity),
      own_timers_(options.executor != nullptr && &options.executor->Clock() == &clock_
                      ? nullptr
                      : std::make_unique<concurrency::Executor>(clock_)),
      timers_(own_timers_ ? *own_timers_ : *options.executor) {}

Engine::~Engine() { Stop(); }

global::Result<std::string> Engine::AddCron(std::string_view pattern, std::string name, JobOptions o, JobFn fn) {
  auto cron = ParseCron(pattern);
  if (!cron.ok()) return cron.error();
  Job job{.name = std::move(name), .fn = std::make_shared<const JobFn>(std::move(fn)), .cron = std::move(*cron)};
  return Add(std::move(job), std::nullopt, clk::Duration::zero(), o.immediate);
}

global::Result<std::string> Engine::AddInterval(clk::Duration interval, std::string name, JobOptions o, JobFn fn) {
  if (interval <= clk::Duration::zero()) return global::Error::New("interval must be greater than 0");
  Job job{.name = std::move(name), .fn = std::make_shared<const JobFn>(std::move(fn))};
  return Add(std::move(job), interval, interval, o.immediate);
}

global::Result<std::string> Engine::AddOnce(std::optional<clk::TimePoint> at, std::string name, JobFn fn) {
  Job job{.name = std::move(name), .fn = std::make_shared<const JobFn>(std::move(fn)), .once = true};
  const clk::TimePoint now = clock_.Now();
  if (!at || *at <= now) return Add(std::move(job), std::nullopt, clk::Duration::zero(), true);
  return Add(std::move(job), std::nullopt, *at - now, false);
}

global::Result<std::string> Engine::Add(Job job, std::optional<clk::Duration> every, clk::Duration first_delay,
                                        bool fire_now) {
  auto id = codec::NewUUIDv4();
  if (!id.ok()) return id.error();
  std::shared_ptr<const JobFn> fn = job.fn;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return global::Error::New("scheduler engine is stopped");
    auto [it, inserted] = jobs_.emplace(*id, std::move(job));
    if (!inserted) return global::Error::New("duplicate job id");
    Job& j = it->second;
    const std::string key = *id;
    if (every) {
      j.timer = timers_.Every(*every, [this, key] { Fire(key); });
    } else if (j.cron) {
      Arm(key, j);
    } else if (!fire_now) {
      j.timer = timers_.After(first_delay, [this, key] { Fire(key); });
    }
    // A one-shot job due now leaves the listing as it is handed over.
    if (fire_now && j.once) jobs_.erase(it);
  }
  if (fire_now) Dispatch(pool_, [fn] { (*fn)(); }, *id);
  return *id;
}

void Engine::Arm(const std::string& id, Job& job) {
  const auto next = job.cron->Next(global::Time::FromSys(clock_.Now()));
  if (!next) {
    // Only reached when a pattern ran out of occurrences after it was
    // accepted (its last date passed); the job stays listed but idle.
    Log().Warnf("job %s (%s) has no further occurrence", job.name, id);
    job.timer = 0;
    return;
  }
  const clk::Duration delay = next->ToSys() - clock_.Now();
  job.timer = timers_.After(delay, [this, id] { Fire(id); });
}

void Engine::Fire(const std::string& id) {
  std::shared_ptr<const JobFn> fn;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    fn = it->second.fn;
    if (it->second.cron) {
      Arm(id, it->second);
    } else if (it->second.once) {
      jobs_.erase(it);
    }
  }
  Dispatch(pool_, [fn] { (*fn)(); }, id);
}

bool Engine::RunNow(const std::string& id) {
  std::shared_ptr<const JobFn> fn;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return false;
    fn = it->second.fn;
  }
  Dispatch(pool_, [fn] { (*fn)(); }, id);
  return true;
}

bool Engine::Remove(const std::string& id) {
  concurrency::TaskId timer = 0;
  {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return false;
    timer = it->second.timer;
    jobs_.erase(it);
  }
  // A fire that the executor already started finds the job gone.
  if (timer != 0) timers_.Cancel(timer);
  return true;
}

std::optional<std::string> Engine::Name(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second.name;
}

std::size_t Engine::Jobs() const {
  std::lock_guard lk(mu_);
  return jobs_.size();
}

bool Engine::Post(std::function<void()> fn) { return Dispatch(notify_, std::move(fn), "listener call"); }

bool Engine::Dispatch(concurrency::WorkerPool& pool, std::function<void()> fn, const std::string& what) {
  {
    std::lock_guard lk(idle_mu_);
    ++in_flight_;
  }
  auto done = [this] {
    std::lock_guard lk(idle_mu_);
    if (--in_flight_ == 0) idle_cv_.notify_all();
  };
  const bool queued = pool.Submit([fn = std::move(fn), done] {
    try {
      fn();
    } catch (const std::exception& e) {
      Log().Errorf("job failed with an exception: %s", std::string(e.what()));
    } catch (...) {
      Log().Errorf("job failed with an exception");
    }
    done();
  });
  if (!queued) {
    done();
    Log().Warnf("work queue full or stopped, dropped %s", what);
  }
  return queued;
}

void Engine::WaitIdle() {
  for (;;) {
    timers_.executor().WaitIdle();
    {
      std::unique_lock lk(idle_mu_);
      idle_cv_.wait(lk, [this] { return in_flight_ == 0; });
    }
    // The work that just ended may have armed or started more.
    timers_.executor().WaitIdle();
    std::lock_guard lk(idle_mu_);
    if (in_flight_ == 0) return;
  }
}

void Engine::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& [id, job] : jobs_) {
      if (job.timer != 0) timers_.Cancel(job.timer);
    }
    jobs_.clear();
  }
  timers_.Close();
  pool_.Stop();
  notify_.Stop();
}

}  // namespace scheduler
