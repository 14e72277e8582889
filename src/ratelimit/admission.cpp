// Admission of one outbound request: pause, reservations on every bucket of
// every rule that applies, then a sleep within the allowed wait or an
// immediate refusal.

#include <algorithm>

#include "global/format.hpp"
#include "ratelimit/caller_context.hpp"
#include "ratelimit/internal/upstream.hpp"
#include "ratelimit/registry.hpp"

namespace ratelimit {

using global::Error;
using internal::UnixMs;
using internal::Upstream;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::nanoseconds kNever = std::chrono::nanoseconds::max();
constexpr std::chrono::nanoseconds kDeadlineMargin = 250ms;

// b - a without overflow.
std::chrono::nanoseconds Between(clk::TimePoint a, clk::TimePoint b) {
  return std::chrono::nanoseconds(internal::SatSub(
      std::chrono::duration_cast<std::chrono::nanoseconds>(b.time_since_epoch()).count(),
      std::chrono::duration_cast<std::chrono::nanoseconds>(a.time_since_epoch()).count()));
}

struct ResRef {
  const EffectiveRule* rule;
  std::shared_ptr<internal::Bucket> bucket;  // keeps the bucket alive while held
  concurrency::Reservation res;
  bool shared;
};

void CancelAll(std::vector<ResRef>& refs, clk::TimePoint t) {
  for (ResRef& r : refs) r.res.CancelAt(t);
}

}  // namespace

std::string LimitError::Text() const {
  if (!RuleID.empty()) {
    return global::Sprintf("rate limited: %s %s rule %s, retry after %s", Host, Reason, RuleID,
                           global::FormatDuration(RetryAfter));
  }
  return global::Sprintf("rate limited: %s %s, retry after %s", Host, Reason, global::FormatDuration(RetryAfter));
}

Error LimitError::ToError() const { return Error::WithPayload(Text(), *this, ErrRateLimited); }

void LimitError::Describe(rec::Record<LimitError>& r) {
  r.Name("ratelimit.LimitError");
  r.Field("Host", &LimitError::Host).Json("host");
  r.Field("Reason", &LimitError::Reason).Json("reason");
  r.Field("RuleID", &LimitError::RuleID).Json("ruleId").OmitEmpty();
  r.Field("RetryAfter", &LimitError::RetryAfter).Json("retryAfter");
}

std::chrono::nanoseconds DefaultMaxWait(std::string_view cls) {
  if (cls == kTrading) return 0s;
  if (cls == kBackground) return 60s;
  return 2s;
}

Class ParseClass(std::string_view cls) {
  if (cls == kTrading || cls == kInteractive || cls == kBackground) return Class(cls);
  return Class(kInteractive);
}

std::chrono::nanoseconds Registry::MaxWaitFor(const context::Context& c, std::string_view cls, clk::TimePoint t,
                                              const Request& req) const {
  std::chrono::nanoseconds w = req.MaxWait;
  if (w.count() == 0) w = DefaultMaxWait(cls);
  if (w.count() < 0) return w;
  if (auto deadline = c.Deadline()) {
    std::chrono::nanoseconds left = Between(t, *deadline);
    left = left > kDeadlineMargin ? left - kDeadlineMargin : 0ns;
    w = std::min(w, left);
  }
  return w;
}

void Registry::RecordReject(Upstream& up, const Class& cls, const std::string& key, const Caller& caller,
                            std::int64_t t_ms, const std::string& detail) {
  up.ClassCounters(cls).Reject();
  up.CallerCounters(key, caller, cls).counters.Reject();
  up.last_throttle.store(t_ms);
  if (detail.empty()) return;
  std::int64_t last = up.last_reject_evt.load();
  if (last != 0 && t_ms - last < internal::kRejectEventEveryMs) return;
  if (!up.last_reject_evt.compare_exchange_strong(last, t_ms)) return;  // another task won
  Emit(&up, t_ms, up.host, "limit-reject", key, detail);
}

global::Result<PermitPtr> Registry::Acquire(const context::Context& c, Request req) {
  // The caller: the request's own, else the context's, else unknown.
  Caller caller = req.Caller;
  if (caller.Kind.empty()) {
    if (auto from_ctx = CallerFrom(c)) caller = *from_ctx;
  }
  const Class cls = ParseClass(caller.Class);
  const std::string key = caller.Key();

  const clk::TimePoint t0 = Now();
  const std::int64_t t0_ms = UnixMs(t0);
  auto [up, made] = UpstreamFor(req.Host, true);
  up->last_seen.store(t0_ms);
  if (made && req.Host != kOtherHost) Emit(up, t0_ms, up->host, "observed", key, "");

  // Wait out a pause when the request may wait that long.
  std::int64_t waited_ms = 0;
  const std::int64_t pause_until = up->pause_until.load();
  if (pause_until > t0_ms) {
    constexpr std::int64_t kMaxMs = std::chrono::nanoseconds::max().count() / 1'000'000;
    const std::chrono::nanoseconds remaining = std::chrono::milliseconds(std::min(pause_until - t0_ms, kMaxMs));
    const std::chrono::nanoseconds max_wait = MaxWaitFor(c, cls, Now(), req);
    if (req.MaxWait.count() < 0 || max_wait < remaining) {
      RecordReject(*up, cls, key, caller, t0_ms, "");
      return LimitError{.Host = req.Host, .Reason = "paused", .RetryAfter = remaining}.ToError();
    }
    const clk::TimePoint before = Now();
    if (Error err = opts_.Sleep(c, remaining)) return err;
    waited_ms = internal::DurMs(Between(before, Now()));
  }

  // Reserve on every bucket of every rule that applies.
  const clk::TimePoint t = Now();
  const std::int64_t t_ms = UnixMs(t);
  const std::chrono::nanoseconds max_wait = MaxWaitFor(c, cls, t, req);
  const int cost = req.Cost > 0 ? req.Cost : 1;
  std::vector<EffectiveRule> rules;
  {
    std::shared_lock lk(up->mu);
    for (const EffectiveRule& r : up->rules) {
      bool applies = r.Paths.empty() || std::any_of(r.Paths.begin(), r.Paths.end(), [&](const std::string& p) {
                       return req.Path.starts_with(p);
                     });
      if (applies) rules.push_back(r);
    }
  }
  std::vector<ResRef> refs;
  refs.reserve(rules.size() * 2);
  const bool trading = cls == kTrading;
  for (const EffectiveRule& r : rules) {
    std::string credential = r.Scope == kScopeCredential ? caller.Credential() : std::string();
    std::string part_key = r.PerKey ? req.Key : std::string();
    std::string scope_key = credential;
    scope_key.push_back('\0');
    scope_key += part_key;
    std::shared_ptr<internal::Bucket> b = up->BucketFor(scope_key, credential, part_key, r, t);
    int n = r.Weighted ? cost : 1;
    n = std::min(n, b->main->Burst());
    refs.push_back({&r, b, b->main->ReserveN(t, n), false});
    if (b->shared && !trading) {
      refs.push_back({&r, b, b->shared->ReserveN(t, std::min(n, b->shared->Burst())), true});
    }
    b->last_used.store(t_ms);
  }

  // The longest delay decides.
  std::chrono::nanoseconds delay = 0ns;
  const ResRef* longest = nullptr;
  for (const ResRef& r : refs) {
    std::chrono::nanoseconds d = r.res.Ok() ? r.res.DelayFrom(t) : kNever;
    if (longest == nullptr || d > delay) {
      delay = d;
      longest = &r;
    }
  }
  if (delay > 0ns && delay > max_wait) {
    CancelAll(refs, t);
    LimitError le{.Host = req.Host,
                  .Reason = longest->shared ? "reserve" : "limit",
                  .RuleID = longest->rule->ID,
                  .RetryAfter = delay};
    RecordReject(*up, cls, key, caller, t_ms,
                 global::Sprintf("rule %s, retry after %s", le.RuleID, global::FormatDuration(delay)));
    return le.ToError();
  }
  clk::TimePoint t2 = t;
  if (delay > 0ns) {
    if (Error err = opts_.Sleep(c, delay)) {
      // Given back at the present reading: a bucket's clock never runs back.
      CancelAll(refs, Now());
      return err;
    }
    t2 = Now();
    waited_ms += internal::DurMs(Between(t, t2));
  }

  internal::Counters& class_counters = up->ClassCounters(cls);
  internal::CallerStat& caller_stat = up->CallerCounters(key, caller, cls);
  class_counters.Add(waited_ms);
  caller_stat.counters.Add(waited_ms);
  if (waited_ms > 0) up->last_throttle.store(UnixMs(t2));
  return std::make_shared<Permit>(*this, *up, std::move(caller), key, cls, class_counters, caller_stat);
}

}  // namespace ratelimit
