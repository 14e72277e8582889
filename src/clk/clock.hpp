#pragma once
// The program's one clock.
//
// Every expiry, window, bucket, schedule and timeout reads time from a
// `clk::Clock`. Production code uses `clk::Default()` (the real clock unless an
// owner replaced it) or a clock handed in by its owner; tests use `clk::Fake`
// and move time with `Advance` instead of sleeping.
//
//   clk::Fake fake(clk::FromUnix(1'700'000'000));
//   clk::ScopedDefault use(fake);
//   ... fake.Advance(std::chrono::seconds(30));

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace clk {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

/// The time `unix_seconds` after 1970-01-01T00:00:00Z.
TimePoint FromUnix(std::int64_t unix_seconds);

namespace internal {
class TimerQueue;
struct TimerEntry;
}  // namespace internal

/// Handle of a function scheduled with `Clock::Schedule`. Copyable; all copies
/// refer to the same scheduled run. Dropping the handle does not cancel the
/// run. Thread-safe.
class Timer {
 public:
  Timer() = default;
  /// Cancels the run. True when this call kept the function from running;
  /// false when it already ran, is running or was stopped before. Does not
  /// wait for a running function.
  bool Stop();
  /// True while the run is still pending.
  bool Pending() const;

 private:
  friend class internal::TimerQueue;
  std::shared_ptr<internal::TimerEntry> entry_;
};

/// A source of time that can also put a thread to sleep and run a function
/// at a given time. Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;

  /// The current time.
  virtual TimePoint Now() const = 0;

  /// Blocks until the clock reaches `deadline` (true) or stop is requested on
  /// `st` (false). Returns at once when the deadline has passed already.
  virtual bool SleepUntil(TimePoint deadline, std::stop_token st) const = 0;

  /// Runs `fn` once when the clock reaches `at`. The real clock runs it on one
  /// of a few shared runner threads, so `fn` should be short; hand longer
  /// work to a pool. Functions due at the same time may run concurrently. The fake clock runs it inside the `Advance` or
  /// `Set` call that reaches `at` (a time already reached fires at the next
  /// such call, `Advance(0)` included).
  virtual Timer Schedule(TimePoint at, std::function<void()> fn) const = 0;

  /// SleepUntil(Now() + d, st).
  bool SleepFor(Duration d, std::stop_token st) const;
  /// Schedule(Now() + d, fn).
  Timer ScheduleAfter(Duration d, std::function<void()> fn) const;
};

/// The operating system's wall clock. Lives for the whole process.
const Clock& Real();

/// A clock that moves only when told. Starts at the time given (the Unix
/// epoch by default). Sleepers wake on every `Advance`/`Set`; due scheduled
/// functions run on the thread that moved the clock, outside its lock, in
/// order of their times. Thread-safe.
class Fake : public Clock {
 public:
  explicit Fake(TimePoint start = TimePoint{});
  ~Fake() override;
  Fake(const Fake&) = delete;
  Fake& operator=(const Fake&) = delete;

  TimePoint Now() const override;
  bool SleepUntil(TimePoint deadline, std::stop_token st) const override;
  Timer Schedule(TimePoint at, std::function<void()> fn) const override;

  /// Moves the clock forward by `d` (negative values are ignored) and runs
  /// what became due.
  void Advance(Duration d);
  /// Sets the clock to `tp` (may move backwards) and runs what became due.
  void Set(TimePoint tp);
  /// Threads currently blocked in SleepUntil.
  std::size_t Sleepers() const;
  /// Scheduled functions not yet run or stopped.
  std::size_t PendingTimers() const;
  /// Blocks until at least `n` threads sleep in SleepUntil or `timeout` of
  /// real time passed; true when they do. For tests that must know a thread
  /// is parked before they move the clock.
  bool WaitForSleepers(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  void FireDue();

  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  TimePoint now_;
  mutable std::size_t sleepers_ = 0;
  std::shared_ptr<internal::TimerQueue> timers_;
};

/// The process-wide clock: `Real()` unless a test installed another one.
/// The returned reference stays valid while that clock lives.
const Clock& Default();

/// Makes `c` the process's `Default()` for its lifetime (a test's Fake, a
/// replay's recorded time) and restores the previous clock afterwards.
/// Nests last in, first out on one thread.
class ScopedDefault {
 public:
  explicit ScopedDefault(const Clock& c);
  ~ScopedDefault();
  ScopedDefault(const ScopedDefault&) = delete;
  ScopedDefault& operator=(const ScopedDefault&) = delete;

 private:
  const Clock* prev_;
};

}  // namespace clk
