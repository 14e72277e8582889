#pragma once
// The gateway's inbound rate limits: `RateLimits` keeps one token bucket per
// endpoint and caller (API key or client address), the administrators'
// overrides of declared limits (kept in memory for five minutes, behind that
// in the manager's rate-limit cache; both are dropped when an override is
// set or removed here),
// the allowed/refused counters of every endpoint and the statistics made
// from them, and gives the rate-limit link of every endpoint's chain.
//
//   auto& limits = externalapi::GetManager()->Limits();
//   limits.SetRateLimitOverride(record_id, 50, 100, "api_key");
//   for (const auto& s : limits.InboundStats()) { ... }
//
// Every operation is safe for concurrent use.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "clk/clock.hpp"
#include "concurrency/token_bucket.hpp"
#include "externalapi/types.hpp"
#include "global/error.hpp"
#include "ratelimit/types.hpp"
#include "web/app.hpp"

namespace externalapi {

class Manager;

class RateLimits {
 public:
  /// The manager gives the database, the clock, the rate-limit cache, the
  /// endpoint registry and the socket registry; it must outlive the limits.
  explicit RateLimits(Manager& manager) : manager_(manager) {}
  RateLimits(const RateLimits&) = delete;
  RateLimits& operator=(const RateLimits&) = delete;

  /// The stored override of the endpoint, else its declared limit.
  RateLimitConfig GetEffectiveRateLimit(const EndpointConfig& ep);
  /// The bucket of `bucket_key`, made on first use and brought to `e`.
  std::shared_ptr<concurrency::TokenBucket> GetRateLimiter(const std::string& bucket_key, const RateLimitConfig& e);
  global::Error SetRateLimitOverride(std::uint64_t endpoint_id, double rps, int burst, RateLimitScope scope);
  global::Error RemoveRateLimitOverride(std::uint64_t endpoint_id);
  global::Result<std::vector<RateLimitOverride>> ListRateLimitOverrides() const;
  /// Drops buckets unused for 30 minutes (the 10-minute task calls it).
  void CleanupRateLimiters();
  std::size_t RateLimiterCount() const;
  /// One row an endpoint, as the outbound limiter's view shows inbound
  /// limiters: source "extapi", kind "requests" or "ws-conns".
  std::vector<ratelimit::InboundStat> InboundStats();

  /// The rate-limit link of an endpoint's chain.
  web::Handler RateLimitMiddleware(std::shared_ptr<EndpointConfig> ep);

  /// Requests (or connections) of one endpoint let through and refused.
  struct Counters {
    std::atomic<std::int64_t> allowed{0};
    std::atomic<std::int64_t> rejected{0};
  };
  /// The endpoint's counters, made on first use; they live as long as this.
  Counters& InboundCounters(const std::string& endpoint_key);

 private:
  struct Bucket {
    std::shared_ptr<concurrency::TokenBucket> limiter;
    std::atomic<std::int64_t> last_used{0};
  };

  struct Effective {
    RateLimitConfig config;
    clk::TimePoint until;
  };
  void ForgetEffective(std::uint64_t endpoint_id);

  Manager& manager_;
  mutable std::shared_mutex effective_mu_;  // effective_, effective_generation_; leaf lock
  std::unordered_map<std::uint64_t, Effective> effective_;  // endpoint record ID -> effective limit
  std::uint64_t effective_generation_ = 0;  // bumped by every drop
  mutable std::shared_mutex limiters_mu_;
  std::unordered_map<std::string, std::shared_ptr<Bucket>> rate_limiters_;
  mutable std::shared_mutex stats_mu_;
  std::unordered_map<std::string, std::unique_ptr<Counters>> inbound_stats_;
};

}  // namespace externalapi
