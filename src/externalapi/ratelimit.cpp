// Inbound rate limits: the rate-limit link, buckets and their cleanup,
// administrator overrides with their cache, counters and statistics.

#include <algorithm>
#include <bit>
#include <cstdint>

#include "externalapi/internal/log.hpp"
#include "externalapi/manager.hpp"
#include "externalapi/ratelimit.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/readjson.hpp"

namespace externalapi {

namespace {

constexpr auto kCacheTTL = std::chrono::seconds(300);
constexpr auto kIdleBucket = std::chrono::minutes(30);
constexpr auto kWaitDeadline = std::chrono::seconds(10);

std::string CacheKey(std::uint64_t endpoint_id) { return "ratelimit:" + std::to_string(endpoint_id); }

std::int64_t UnixNano(clk::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The X-RateLimit-Limit text of `rps`, formatted again only when the limit
// differs from the one this thread formatted last (a float's printing costs
// more than the rest of the limit check). Valid until the thread's next call.
std::string_view LimitText(double rps) {
  // Compared bit for bit, so that -0 and every NaN keep their own texts.
  thread_local std::uint64_t last = std::bit_cast<std::uint64_t>(0.0);
  thread_local std::string text = global::Sprintf("%.2f", 0.0);
  if (const auto bits = std::bit_cast<std::uint64_t>(rps); bits != last) {
    text = global::Sprintf("%.2f", rps);
    last = bits;
  }
  return text;
}

}  // namespace

RateLimits::Counters& RateLimits::InboundCounters(const std::string& endpoint_key) {
  {
    std::shared_lock lock(stats_mu_);
    auto it = inbound_stats_.find(endpoint_key);
    if (it != inbound_stats_.end()) return *it->second;
  }
  std::unique_lock lock(stats_mu_);
  auto& slot = inbound_stats_[endpoint_key];
  if (!slot) slot = std::make_unique<Counters>();
  return *slot;
}

RateLimitConfig RateLimits::GetEffectiveRateLimit(const EndpointConfig& ep) {
  const std::uint64_t stored_id = ep.StoredID();
  if (stored_id == 0) return ep.RateLimit ? *ep.RateLimit : RateLimitConfig{};
  const auto now = manager_.Clock().Now();
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(effective_mu_);
    if (auto it = effective_.find(stored_id); it != effective_.end() && now < it->second.until) {
      return it->second.config;
    }
    generation = effective_generation_;
  }
  RateLimitConfig declared = ep.RateLimit ? *ep.RateLimit : RateLimitConfig{};
  const std::string key = CacheKey(stored_id);
  kvcache::Cache* cache = manager_.rl_cache_.get();
  RateLimitConfig e = declared;
  bool found = false;
  if (cache) {
    RateLimitConfig cached;
    if (!cache->Get(key, cached)) {
      e = std::move(cached);
      found = true;
    }
  }
  if (!found) {
    auto o = manager_.DB().First<RateLimitOverride>("endpoint_id = ?", {stored_id});
    if (o.ok()) e = RateLimitConfig{o->RPS, o->Burst, o->Scope};
    if (cache) (void)cache->Set(key, kCacheTTL, e);
  }
  std::unique_lock lock(effective_mu_);
  // A drop since the read may concern this endpoint: leave it to the next call.
  if (generation == effective_generation_) effective_.insert_or_assign(stored_id, Effective{e, now + kCacheTTL});
  return e;
}

void RateLimits::ForgetEffective(std::uint64_t endpoint_id) {
  std::unique_lock lock(effective_mu_);
  ++effective_generation_;
  effective_.erase(endpoint_id);
}

std::shared_ptr<concurrency::TokenBucket> RateLimits::GetRateLimiter(const std::string& bucket_key,
                                                                     const RateLimitConfig& e) {
  const std::int64_t now = UnixNano(manager_.Clock().Now());
  {
    std::shared_lock lock(limiters_mu_);
    auto it = rate_limiters_.find(bucket_key);
    if (it != rate_limiters_.end()) {
      auto& b = *it->second;
      b.last_used.store(now);
      if (b.limiter->Limit() != e.RPS) b.limiter->SetLimit(e.RPS);
      if (b.limiter->Burst() != e.Burst) b.limiter->SetBurst(e.Burst);
      return b.limiter;
    }
  }
  auto b = std::make_shared<Bucket>();
  b->limiter = std::make_shared<concurrency::TokenBucket>(e.RPS, e.Burst, manager_.Clock());
  b->last_used.store(now);
  auto limiter = b->limiter;
  std::unique_lock lock(limiters_mu_);
  rate_limiters_[bucket_key] = std::move(b);
  return limiter;
}

web::Handler RateLimits::RateLimitMiddleware(std::shared_ptr<EndpointConfig> ep) {
  return [this, ep](web::Ctx& c) {
    RateLimitConfig e = GetEffectiveRateLimit(*ep);
    std::string caller;
    if (e.Scope == kScopeAPIKey) {
      const auto* id = c.LocalsAs<std::uint64_t>("api_key_id");
      if (id == nullptr) {
        global::ReplyFail(c, Log(), global::kCodeInternal, "Rate limit configuration error", {});
        return;
      }
      caller = "key:" + std::to_string(*id);
    } else {
      caller = "ip:" + c.ClientIP();
    }
    const std::string endpoint_key = ep->Key();
    std::string bucket_key;
    bucket_key.reserve(endpoint_key.size() + 1 + caller.size());
    bucket_key.append(endpoint_key).append(":").append(caller);
    auto bucket = GetRateLimiter(bucket_key, e);
    // The wait also ends with the request. A cancelled request (the client
    // went away, or the server is shutting down) gives its token back and
    // is not refused: the server writes nothing to a gone client, and a
    // shutdown answers 503. A route deadline that cannot be met is a refusal.
    // A token at hand is taken without the deadline's context (a timer and
    // a registration with the request's context per request).
    global::Error err;
    if (c.ContextDone() || !bucket->Allow()) {
      auto [wait_ctx, cancel] = context::WithTimeout(c.Context(), kWaitDeadline, manager_.Clock());
      err = bucket->Wait(wait_ctx);
      cancel();
    }
    if (err && c.Context().Err().Is(global::errs::kCanceled)) {
      Log().Debugf("rate-limit wait for %s ended with its request", caller);
      c.StopWithStatus(503);
      return;
    }
    Counters& counters = InboundCounters(endpoint_key);
    c.Set("X-RateLimit-Limit", LimitText(e.RPS));
    if (err) {
      counters.rejected.fetch_add(1);
      c.Set("X-RateLimit-Remaining", "0");
      c.Set("Retry-After", "1");
      c.Status(429);
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Rate limit exceeded", err);
      return;
    }
    counters.allowed.fetch_add(1);
    c.Next();
  };
}

global::Error RateLimits::SetRateLimitOverride(std::uint64_t endpoint_id, double rps, int burst, RateLimitScope scope) {
  const std::int64_t now = global::Time::FromSys(manager_.Clock().Now()).Unix();
  RateLimitOverride row{.EndpointID = endpoint_id, .RPS = rps, .Burst = burst, .Scope = std::move(scope),
                        .UpdatedAt = now};
  db::DB h = manager_.DB();
  auto existing = h.First<RateLimitOverride>("endpoint_id = ?", {endpoint_id});
  if (!existing.ok()) {
    row.CreatedAt = now;
    if (auto err = h.Insert(row)) return err;
  } else {
    row.ID = existing->ID;
    row.CreatedAt = existing->CreatedAt;
    auto n = h.Update(row);
    if (!n.ok()) return n.error();
  }
  if (kvcache::Cache* cache = manager_.rl_cache_.get()) (void)cache->Delete(CacheKey(endpoint_id));
  ForgetEffective(endpoint_id);
  return {};
}

global::Error RateLimits::RemoveRateLimitOverride(std::uint64_t endpoint_id) {
  auto n = manager_.DB().DeleteWhere<RateLimitOverride>("endpoint_id = ?", {endpoint_id});
  if (!n.ok()) return n.error();
  if (*n == 0) return global::Errorf("no override found for endpoint ID: %d", endpoint_id);
  if (kvcache::Cache* cache = manager_.rl_cache_.get()) (void)cache->Delete(CacheKey(endpoint_id));
  ForgetEffective(endpoint_id);
  return {};
}

global::Result<std::vector<RateLimitOverride>> RateLimits::ListRateLimitOverrides() const {
  return manager_.DB().Find<RateLimitOverride>({}, {}, {.order = "id"});
}

void RateLimits::CleanupRateLimiters() {
  const std::int64_t cutoff = UnixNano(manager_.Clock().Now() - kIdleBucket);
  std::unique_lock lock(limiters_mu_);
  std::erase_if(rate_limiters_, [&](const auto& e) { return e.second->last_used.load() < cutoff; });
}

std::size_t RateLimits::RateLimiterCount() const {
  std::shared_lock lock(limiters_mu_);
  return rate_limiters_.size();
}

std::vector<ratelimit::InboundStat> RateLimits::InboundStats() {
  std::vector<ratelimit::InboundStat> out;
  for (const auto& ep : manager_.Gate().ListEndpoints()) {
    Counters& counters = InboundCounters(ep->Key());
    ratelimit::InboundStat s;
    s.Source = "extapi";
    s.Name = ep->FullPath();
    s.Allowed = counters.allowed.load();
    s.Rejected = counters.rejected.load();
    if (ep->IsWebSocket) {
      if (!ep->WSEndpoint || !ep->WSEndpoint->Config) continue;
      int limit = manager_.Sockets().GetMaxConnections(ep->Key(), 0, ep->WSEndpoint->Config->MaxConnectionsPerKey);
      auto busiest = manager_.Sockets().BusiestKey(ep->Key());
      s.Kind = "ws-conns";
      s.Limit = global::Sprintf("%d per key", limit);
      s.Busiest = busiest.name;
      s.BusiestValue = global::Sprintf("%d/%d", busiest.count, limit);
      s.AtCap = busiest.count >= limit;
    } else {
      if (!ep->RateLimit) continue;
      RateLimitConfig e = GetEffectiveRateLimit(*ep);
      s.Kind = "requests";
      s.Limit = global::Sprintf("%g/s, burst %d", e.RPS, e.Burst);
    }
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.Name != b.Name ? a.Name < b.Name : a.Kind < b.Kind;
  });
  return out;
}

}  // namespace externalapi
