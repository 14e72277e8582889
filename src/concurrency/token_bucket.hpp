#pragma once
// A token-bucket rate limiter.
//
// The bucket holds up to `burst` tokens and refills at `limit` tokens per
// second; each event takes tokens. Events may also reserve tokens not yet
// there and act later. Time comes from an injected clock; the explicit-time
// methods (`AllowN(now, n)` ...) let callers pass the time they already read.
//
//   concurrency::TokenBucket bucket(10.0, 20);   // 10/s, bursts of 20
//   if (!bucket.Allow()) return RateLimited();
//   if (auto err = bucket.Wait(c)) return err;    // fails at once when the
//                                                 // deadline cannot be met

#include <cstdint>
#include <limits>
#include <mutex>

#include "clk/clock.hpp"
#include "context/context.hpp"
#include "global/error.hpp"

namespace concurrency {

class TokenBucket;

/// Tokens taken ahead of time by `Reserve`. Must not outlive its bucket.
class Reservation {
 public:
  /// False when the tokens could not be granted (more than the burst, or not
  /// within the allowed wait); then nothing was taken.
  bool Ok() const { return ok_; }
  /// When the reserved tokens are there to be used.
  clk::TimePoint TimeToAct() const { return time_to_act_; }
  /// How long to wait from `now` before acting (zero when due already).
  /// Meaningless when !Ok().
  clk::Duration DelayFrom(clk::TimePoint now) const;
  /// Gives the tokens back as far as later reservations allow, so that the
  /// bucket behaves as if this reservation never happened.
  void Cancel();
  void CancelAt(clk::TimePoint now);

 private:
  friend class TokenBucket;
  TokenBucket* bucket_ = nullptr;
  bool ok_ = false;
  int tokens_ = 0;
  clk::TimePoint time_to_act_{};
  double limit_ = 0;  // the limit at reservation time
};

/// Thread-safe.
class TokenBucket {
 public:
  /// No limit: every event is allowed, burst is ignored.
  static constexpr double kInf = std::numeric_limits<double>::infinity();

  /// `limit` tokens per second, at most `burst` at once; the bucket starts
  /// full. A limit of 0 allows `burst` events in total and then none. The
  /// clock must outlive the bucket.
  TokenBucket(double limit, int burst, const clk::Clock& clock = clk::Default());
  /// As above, full at `start` rather than at the clock's reading (for
  /// owners that pass their own times to the explicit-time methods).
  TokenBucket(double limit, int burst, clk::TimePoint start, const clk::Clock& clock = clk::Default());

  double Limit() const;
  int Burst() const;
  /// Tokens available now (negative while reservations are outstanding).
  double Tokens() const;
  double TokensAt(clk::TimePoint now) const;

  /// AllowN(clock.Now(), 1).
  bool Allow();
  /// Takes `n` tokens if they are there at `now`; never waits.
  bool AllowN(clk::TimePoint now, int n);

  /// ReserveN(clock.Now(), 1).
  Reservation Reserve();
  /// Takes `n` tokens, possibly ahead of time; the caller waits until
  /// TimeToAct() before acting. Not Ok when n exceeds the burst.
  Reservation ReserveN(clk::TimePoint now, int n);

  /// WaitN(c, 1).
  global::Error Wait(const context::Context& c);
  /// Waits until `n` tokens can be taken. Fails at once, taking nothing,
  /// when n exceeds the burst, when `c` is done already, or when the tokens
  /// would come after c's deadline (that error wraps errs::kDeadline); fails
  /// with c.Err() and gives the tokens back when `c` ends during the wait.
  global::Error WaitN(const context::Context& c, int n);

  /// Changes the rate in place; tokens gathered so far are kept.
  void SetLimit(double limit);
  void SetLimitAt(clk::TimePoint now, double limit);
  /// Changes the burst in place.
  void SetBurst(int burst);
  void SetBurstAt(clk::TimePoint now, int burst);

 private:
  friend class Reservation;
  Reservation ReserveLocked(clk::TimePoint now, int n, clk::Duration max_wait);
  double AdvanceLocked(clk::TimePoint now) const;

  const clk::Clock& clock_;
  mutable std::mutex mu_;
  double limit_;
  int burst_;
  double tokens_;
  clk::TimePoint last_;        // when tokens_ was last brought up to date
  clk::TimePoint last_event_;  // latest time to act of any reservation
};

}  // namespace concurrency
