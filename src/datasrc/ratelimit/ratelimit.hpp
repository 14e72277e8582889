#pragma once
// Per-command limits of the data sources: how often a source lets one
// command through, per service and identity, before it reaches the outside
// service. Separate from the outbound HTTP limiter (package `ratelimit`),
// which counts requests per host.
//
//   auto limits = SanitizeLimits("openai", kRules);
//   CommandRateLimitEnforcer enforcer(limiter, "openai", limits);
//   if (auto err = enforcer.EnforceCommand(ctx, "getModels", ids)) ...  // waits on ctx
//
// Buckets are keyed "service:scope...:identity:endpoint"; an API key or
// secret enters a key only as its SHA-256.

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "clk/clock.hpp"
#include "concurrency/token_bucket.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"

namespace datasrc::ratelimit {

/// One rule; plugins declare the same record.
struct CommandRateLimit {
  std::string Command;  // exact name, or "*"
  std::vector<std::string> Scope;
  double RPS = 0;
  std::int64_t Burst = 0;
  std::int64_t Cost = 0;  // 0 or less counts as 1
  std::string Group;
  static void Describe(rec::Record<CommandRateLimit>& r);
  bool operator==(const CommandRateLimit&) const = default;
};

struct Config {
  double DefaultRPS = 10.0;
  std::int64_t DefaultBurst = 20;
};

struct RateLimitKey {
  std::string Service;
  std::vector<std::string> Scope;
  std::string Identity;
  std::string Endpoint;
  /// Service, each scope part, the identity when not empty and the
  /// endpoint, joined with ":".
  std::string String() const;
};

class IdentityProvider {
 public:
  virtual ~IdentityProvider() = default;
  /// "" for an unknown key.
  virtual std::string Get(const std::string& key) const = 0;
};

class MapIdentityProvider : public IdentityProvider {
 public:
  explicit MapIdentityProvider(std::map<std::string, std::string> data = {}) : data_(std::move(data)) {}
  std::string Get(const std::string& key) const override;

 private:
  std::map<std::string, std::string> data_;
};

/// {"ip": "ip", "connection_id": id in decimal, "apikey": the key as given}.
MapIdentityProvider NewIdentityGetter(std::uint64_t connection_id, const std::string& api_key);

/// SHA-256 of the bytes as 64 lower-case hex digits.
std::string HashString(const std::string& s);

/// A copy of `rules` where a rate that is not a positive finite number
/// becomes 10/s with a burst of at least 20 (logged as a warning).
std::vector<CommandRateLimit> SanitizeLimits(const std::string& service, const std::vector<CommandRateLimit>& rules);

/// The process-wide registry of buckets. Thread-safe; waits happen outside
/// its locks, on the caller's context, on the registry's clock. Buckets that
/// have refilled completely are dropped when the registry grows past a few
/// thousand entries: a full bucket behaves exactly as a new one.
class RateLimiter {
 public:
  explicit RateLimiter(Config config = {}, const clk::Clock& clock = clk::Default());

  global::Error Wait(const context::Context& c, const RateLimitKey& k);
  global::Error WaitN(const context::Context& c, const RateLimitKey& k, std::int64_t n);
  global::Error WaitWithConfig(const context::Context& c, const RateLimitKey& k, std::int64_t burst, double rps);
  /// n tokens, in chunks of at most the bucket's capacity (a cost above it
  /// is paid in several waits); stops at the first failing wait.
  global::Error WaitNWithConfig(const context::Context& c, const RateLimitKey& k, std::int64_t n,
                                std::int64_t burst, double rps);
  bool TryAcquire(const RateLimitKey& k);
  void RemoveLimiter(const RateLimitKey& k);
  /// {"active_limiters", "default_rps", "default_burst"}.
  json::Value GetStats() const;
  global::Error Shutdown();

  /// The bucket of a key, if any (tests).
  std::shared_ptr<concurrency::TokenBucket> Bucket(const RateLimitKey& k) const;
  /// Buckets kept before full ones are dropped (at the next new key).
  static constexpr std::size_t kPruneAbove = 4096;

 private:
  std::shared_ptr<concurrency::TokenBucket> GetOrCreate(const RateLimitKey& k, std::int64_t burst, double rps);
  global::Error WaitChunks(const context::Context& c, const std::shared_ptr<concurrency::TokenBucket>& b,
                           std::int64_t n);
  void PruneFullLocked();

  Config config_;
  const clk::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<concurrency::TokenBucket>> limiters_;
};

/// The limits of one data source. Immutable once built.
class CommandRateLimitEnforcer {
 public:
  /// `limits` should have passed SanitizeLimits.
  CommandRateLimitEnforcer(std::shared_ptr<RateLimiter> limiter, std::string service,
                           std::vector<CommandRateLimit> limits)
      : limiter_(std::move(limiter)), service_(std::move(service)), limits_(std::move(limits)) {}

  /// Waits (on `c`) until the command's bucket grants its cost; the wait's
  /// error unchanged otherwise.
  global::Error EnforceCommand(const context::Context& c, const std::string& command,
                               const IdentityProvider& ids) const;
  /// The bucket key and the effective rule the command is held to.
  std::pair<RateLimitKey, CommandRateLimit> Resolve(const std::string& command, const IdentityProvider& ids) const;

 private:
  std::shared_ptr<RateLimiter> limiter_;
  std::string service_;
  std::vector<CommandRateLimit> limits_;
};

/// Rule used when none matches: "*", scope ["ip"], 10/s, burst 20, cost 1.
CommandRateLimit DefaultRule();

}  // namespace datasrc::ratelimit
