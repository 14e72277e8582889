#include "concurrency/token_bucket.hpp"

#include <chrono>
#include <cmath>

#include "concurrency/task.hpp"
#include "global/format.hpp"

namespace concurrency {

namespace {

constexpr clk::Duration kInfDuration = clk::Duration::max();

// Split into whole seconds and the rest to keep the precision of long gaps.
double TokensFromDuration(double limit, clk::Duration d) {
  if (limit <= 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto rest = d - secs;
  return static_cast<double>(secs.count()) * limit + static_cast<double>(rest.count()) * limit / 1e9;
}

clk::Duration DurationFromTokens(double limit, double tokens) {
  if (limit <= 0) return kInfDuration;
  double ns = tokens / limit * 1e9;
  if (ns >= static_cast<double>(kInfDuration.count())) return kInfDuration;
  return clk::Duration(static_cast<std::int64_t>(ns));
}

}  // namespace

clk::Duration Reservation::DelayFrom(clk::TimePoint now) const {
  if (!ok_) return kInfDuration;
  if (time_to_act_ <= now) return clk::Duration::zero();
  return time_to_act_ - now;
}

void Reservation::Cancel() {
  if (bucket_ != nullptr) CancelAt(bucket_->clock_.Now());
}

void Reservation::CancelAt(clk::TimePoint now) {
  if (!ok_ || bucket_ == nullptr) return;
  TokenBucket& b = *bucket_;
  std::lock_guard lk(b.mu_);
  if (b.limit_ == TokenBucket::kInf || tokens_ == 0 || time_to_act_ < now) return;
  // Later reservations were granted against this one's tokens; only what
  // they did not build on can be given back.
  double restore = tokens_ - TokensFromDuration(limit_, b.last_event_ - time_to_act_);
  if (restore <= 0) return;
  double tokens = b.AdvanceLocked(now) + restore;
  if (tokens > b.burst_) tokens = b.burst_;
  b.last_ = now;
  b.tokens_ = tokens;
  if (time_to_act_ == b.last_event_) {
    auto prev = time_to_act_ - DurationFromTokens(limit_, tokens_);
    if (prev >= now) b.last_event_ = prev;
  }
  tokens_ = 0;  // a second cancel gives nothing back
}

TokenBucket::TokenBucket(double limit, int burst, const clk::Clock& clock)
    : clock_(clock), limit_(limit), burst_(burst), tokens_(burst), last_(clock.Now()), last_event_(last_) {}

TokenBucket::TokenBucket(double limit, int burst, clk::TimePoint start, const clk::Clock& clock)
    : clock_(clock), limit_(limit), burst_(burst), tokens_(burst), last_(start), last_event_(start) {}

double TokenBucket::Limit() const {
  std::lock_guard lk(mu_);
  return limit_;
}

int TokenBucket::Burst() const {
  std::lock_guard lk(mu_);
  return burst_;
}

double TokenBucket::Tokens() const { return TokensAt(clock_.Now()); }

double TokenBucket::TokensAt(clk::TimePoint now) const {
  std::lock_guard lk(mu_);
  return AdvanceLocked(now);
}

double TokenBucket::AdvanceLocked(clk::TimePoint now) const {
  clk::TimePoint last = now < last_ ? now : last_;
  double tokens = tokens_ + TokensFromDuration(limit_, now - last);
  if (tokens > burst_) tokens = burst_;
  return tokens;
}

bool TokenBucket::Allow() { return AllowN(clock_.Now(), 1); }

bool TokenBucket::AllowN(clk::TimePoint now, int n) {
  std::lock_guard lk(mu_);
  return ReserveLocked(now, n, clk::Duration::zero()).ok_;
}

Reservation TokenBucket::Reserve() { return ReserveN(clock_.Now(), 1); }

Reservation TokenBucket::ReserveN(clk::TimePoint now, int n) {
  std::lock_guard lk(mu_);
  return ReserveLocked(now, n, kInfDuration);
}

Reservation TokenBucket::ReserveLocked(clk::TimePoint now, int n, clk::Duration max_wait) {
  Reservation r;
  r.bucket_ = this;
  r.limit_ = limit_;
  if (limit_ == kInf) {
    r.ok_ = true;
    r.tokens_ = n;
    r.time_to_act_ = now;
    return r;
  }
  if (limit_ == 0) {
    // Without refill the burst is a plain allowance that events use up.
    if (burst_ >= n) {
      r.ok_ = true;
      burst_ -= n;
    }
    r.tokens_ = burst_;
    r.time_to_act_ = now;
    return r;
  }
  double tokens = AdvanceLocked(now) - n;
  clk::Duration wait = tokens < 0 ? DurationFromTokens(limit_, -tokens) : clk::Duration::zero();
  r.ok_ = n <= burst_ && wait <= max_wait;
  if (r.ok_) {
    r.tokens_ = n;
    r.time_to_act_ = now + std::chrono::duration_cast<clk::TimePoint::duration>(wait);
    last_ = now;
    tokens_ = tokens;
    last_event_ = r.time_to_act_;
  } else {
    r.tokens_ = 0;
  }
  return r;
}

global::Error TokenBucket::Wait(const context::Context& c) { return WaitN(c, 1); }

global::Error TokenBucket::WaitN(const context::Context& c, int n) {
  Reservation r;
  {
    std::lock_guard lk(mu_);
    if (n > burst_ && limit_ != kInf) {
      return global::Errorf("rate: Wait(n=%d) exceeds limiter's burst %d", n, burst_);
    }
    if (auto err = c.Err()) return err;
    clk::TimePoint now = clock_.Now();
    clk::Duration max_wait = kInfDuration;
    if (auto deadline = c.Deadline()) max_wait = *deadline > now ? *deadline - now : clk::Duration::zero();
    r = ReserveLocked(now, n, max_wait);
    if (!r.ok_) {
      return global::Error::WithCause(global::Sprintf("rate: Wait(n=%d) would exceed context deadline", n),
                                      global::errs::kDeadline);
    }
  }
  if (r.time_to_act_ <= clock_.Now()) return {};
  if (WaitUntil(c, r.time_to_act_, clock_)) return {};
  r.Cancel();
  return c.Err();
}

void TokenBucket::SetLimit(double limit) { SetLimitAt(clock_.Now(), limit); }

void TokenBucket::SetLimitAt(clk::TimePoint now, double limit) {
  std::lock_guard lk(mu_);
  tokens_ = AdvanceLocked(now);
  last_ = now;
  limit_ = limit;
}

void TokenBucket::SetBurst(int burst) { SetBurstAt(clock_.Now(), burst); }

void TokenBucket::SetBurstAt(clk::TimePoint now, int burst) {
  std::lock_guard lk(mu_);
  tokens_ = AdvanceLocked(now);
  last_ = now;
  burst_ = burst;
}

}  // namespace concurrency
