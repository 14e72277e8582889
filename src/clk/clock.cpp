#include "clk/clock.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <deque>
#include <thread>
#include <vector>

#include "clk/internal/timer_queue.hpp"

namespace clk {

namespace {

// Waits on the real clock are made in slices so that very distant deadlines
// do not overflow the conversion to the steady clock, and so that a change of
// the wall clock is noticed within one slice.
constexpr Duration kMaxSlice = std::chrono::minutes(1);

class RealClock final : public Clock {
 public:
  RealClock() : timers_(std::make_shared<internal::TimerQueue>()) {
    // Wake the timer thread only for a timer earlier than the one it waits
    // for; most timers (request deadlines) lie behind it.
    timers_->SetOnAdd([this](TimePoint at) {
      std::lock_guard lk(mu_);
      if (at < waiting_for_) cv_.notify_all();
    });
    // The first caller may be any thread: the clock's own threads never take
    // the stop signals, which belong to the server's signal thread.
    sigset_t stop, before;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, &before);
    // The runners start on demand (see Loop) and inherit this mask.
    loop_ = std::jthread([this](std::stop_token st) { Loop(st); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  // The clock owns its threads: the timer thread ends first, so no runner
  // starts after it, then the runners, each after the function it runs.
  // Functions still waiting for a runner are dropped. (Real() never ends
  // its clock: timers may be set until the process exits.)
  ~RealClock() override {
    loop_.request_stop();
    loop_.join();
    std::vector<std::jthread> runners;
    {
      std::lock_guard lk(run_mu_);
      runners.swap(runners_);
    }
    for (auto& r : runners) r.request_stop();
    for (auto& r : runners) r.join();
  }

  TimePoint Now() const override { return std::chrono::system_clock::now(); }

  bool SleepUntil(TimePoint deadline, std::stop_token st) const override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    while (true) {
      auto now = Now();
      if (now >= deadline) return true;  // as the fake does when both happen
      if (st.stop_requested()) return false;
      auto slice = std::min<Duration>(deadline - now, kMaxSlice);
      cv.wait_for(lk, st, slice, [] { return false; });
    }
  }

  Timer Schedule(TimePoint at, std::function<void()> fn) const override {
    return timers_->Add(at, std::move(fn));
  }

 private:
  void Loop(const std::stop_token& st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      auto next = timers_->Earliest();
      auto now = Now();
      if (next <= now) {
        auto due = timers_->TakeDue(now);
        {
          std::lock_guard run_lk(run_mu_);
          for (auto& e : due) ready_.push_back(std::move(e));
          // Runners start as due functions outnumber the idle ones, up to
          // kRunners: an idle process has none, and a due function never
          // waits behind a slow one while another runner could start.
          while (ready_.size() > idle_runners_ && runners_.size() < kRunners) {
            ++idle_runners_;  // the new runner's first wait
            runners_.emplace_back([this](std::stop_token rst) { Run(rst); });
          }
        }
        run_cv_.notify_all();
        continue;
      }
      auto slice = next == TimePoint::max() ? kMaxSlice : std::min<Duration>(next - now, kMaxSlice);
      waiting_for_ = next;
      // Wakes for a timer added before `next` (see SetOnAdd) or the stop.
      cv_.wait_for(lk, st, slice, [&] { return timers_->Earliest() < next; });
      waiting_for_ = TimePoint::min();
    }
  }

  // Due functions run on a few runner threads, not on the thread that
  // watches the time: one slow function (a PQcancel round trip woken by a
  // deadline) must not hold up every other deadline in the process.
  void Run(const std::stop_token& st) {
    std::unique_lock lk(run_mu_);
    while (true) {
      if (!run_cv_.wait(lk, st, [&] { return !ready_.empty(); })) return;
      --idle_runners_;
      std::shared_ptr<internal::TimerEntry> e = std::move(ready_.front());
      ready_.pop_front();
      lk.unlock();
      internal::TimerQueue::Run({e});
      e.reset();
      lk.lock();
      ++idle_runners_;
    }
  }

  static constexpr std::size_t kRunners = 4;
  std::shared_ptr<internal::TimerQueue> timers_;
  std::mutex run_mu_;
  std::condition_variable_any run_cv_;
  std::deque<std::shared_ptr<internal::TimerEntry>> ready_;
  std::vector<std::jthread> runners_;  // started so far, at most kRunners (run_mu_)
  std::size_t idle_runners_ = 0;  // started and not running a function (run_mu_)
  std::mutex mu_;
  std::condition_variable_any cv_;
  TimePoint waiting_for_ = TimePoint::min();  // what the timer thread sleeps towards
  // Last: it starts once the members above exist and ends before they go.
  std::jthread loop_;
};

// Process-wide on purpose: the program clock is read before any Services
// exists and by the packages below it.
std::atomic<const Clock*> g_default{nullptr};

}  // namespace

TimePoint FromUnix(std::int64_t unix_seconds) {
  return TimePoint{} + std::chrono::seconds(unix_seconds);
}

// ---- Timer ----

bool Timer::Stop() {
  if (!entry_) return false;
  int expected = internal::TimerEntry::kPending;
  if (!entry_->state.compare_exchange_strong(expected, internal::TimerEntry::kStopped)) return false;
  if (auto q = entry_->queue.lock()) q->Remove(entry_->key);
  return true;
}

bool Timer::Pending() const {
  return entry_ && entry_->state.load() == internal::TimerEntry::kPending;
}

// ---- TimerQueue ----

namespace internal {

Timer TimerQueue::Add(TimePoint at, std::function<void()> fn) {
  auto e = std::make_shared<TimerEntry>();
  e->fn = std::move(fn);
  e->queue = weak_from_this();
  {
    std::lock_guard lk(mu_);
    e->key = {at, seq_++};
    entries_.emplace(e->key, e);
  }
  if (on_add_) on_add_(at);
  Timer t;
  t.entry_ = std::move(e);
  return t;
}

void TimerQueue::Remove(const std::pair<TimePoint, std::uint64_t>& key) {
  std::lock_guard lk(mu_);
  entries_.erase(key);
}

std::vector<std::shared_ptr<TimerEntry>> TimerQueue::TakeDue(TimePoint now) {
  std::vector<std::shared_ptr<TimerEntry>> due;
  std::lock_guard lk(mu_);
  while (!entries_.empty() && entries_.begin()->first.first <= now) {
    due.push_back(std::move(entries_.begin()->second));
    entries_.erase(entries_.begin());
  }
  return due;
}

TimePoint TimerQueue::Earliest() const {
  std::lock_guard lk(mu_);
  return entries_.empty() ? TimePoint::max() : entries_.begin()->first.first;
}

std::size_t TimerQueue::Size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void TimerQueue::Run(const std::vector<std::shared_ptr<TimerEntry>>& due) {
  for (const auto& e : due) {
    int expected = TimerEntry::kPending;
    if (!e->state.compare_exchange_strong(expected, TimerEntry::kFired)) continue;
    auto fn = std::move(e->fn);
    e->fn = nullptr;
    if (fn) fn();
  }
}

}  // namespace internal

// ---- Clock ----

bool Clock::SleepFor(Duration d, std::stop_token st) const { return SleepUntil(Now() + d, std::move(st)); }

Timer Clock::ScheduleAfter(Duration d, std::function<void()> fn) const {
  return Schedule(Now() + d, std::move(fn));
}

const Clock& Real() {
  // Never destroyed: timers may be set and fire while the process exits,
  // after every static object that could have ended the clock.
  static const RealClock* real = new RealClock();
  return *real;
}

// ---- Fake ----

Fake::Fake(TimePoint start) : now_(start), timers_(std::make_shared<internal::TimerQueue>()) {}

Fake::~Fake() = default;

TimePoint Fake::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

bool Fake::SleepUntil(TimePoint deadline, std::stop_token st) const {
  std::unique_lock lk(mu_);
  ++sleepers_;
  cv_.notify_all();  // wakes WaitForSleepers
  bool reached = cv_.wait(lk, st, [&] { return now_ >= deadline; });
  --sleepers_;
  return reached;
}

Timer Fake::Schedule(TimePoint at, std::function<void()> fn) const { return timers_->Add(at, std::move(fn)); }

void Fake::Advance(Duration d) {
  {
    std::lock_guard lk(mu_);
    if (d > Duration::zero()) now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }
  cv_.notify_all();
  FireDue();
}

void Fake::Set(TimePoint tp) {
  {
    std::lock_guard lk(mu_);
    now_ = tp;
  }
  cv_.notify_all();
  FireDue();
}

void Fake::FireDue() {
  // A function may schedule another one that is already due; keep going
  // until nothing due is left.
  while (true) {
    auto due = timers_->TakeDue(Now());
    if (due.empty()) return;
    internal::TimerQueue::Run(due);
  }
}

std::size_t Fake::Sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

std::size_t Fake::PendingTimers() const { return timers_->Size(); }

bool Fake::WaitForSleepers(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  auto until = std::chrono::steady_clock::now() + timeout;
  while (sleepers_ < n) {
    if (cv_.wait_until(lk, until) == std::cv_status::timeout) return sleepers_ >= n;
  }
  return true;
}

// ---- Default ----

const Clock& Default() {
  const Clock* c = g_default.load(std::memory_order_acquire);
  return c != nullptr ? *c : Real();
}

ScopedDefault::ScopedDefault(const Clock& c)
    : prev_(g_default.exchange(&c, std::memory_order_acq_rel)) {}

ScopedDefault::~ScopedDefault() { g_default.store(prev_, std::memory_order_release); }

}  // namespace clk
