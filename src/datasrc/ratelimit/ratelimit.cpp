#include "datasrc/ratelimit/ratelimit.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "crypto/digest.hpp"
#include "datasrc/internal/log.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"

namespace datasrc::ratelimit {
namespace {

bool IsSecretPart(const std::string& part) {
  return part == "apikey" || part == "api_key" || part == "apiKey" || part == "secret";
}

std::string CompositeIdentity(const std::vector<std::string>& scope, const IdentityProvider& ids) {
  if (scope.empty()) return "ip";
  if (scope.size() == 1) {
    const std::string& part = scope[0];
    if (part == "ip") return "ip";
    std::string value = ids.Get(part);
    if (value.empty()) return "unknown";
    return IsSecretPart(part) ? HashString(value) : value;
  }
  std::string out;
  for (std::size_t i = 0; i < scope.size(); ++i) {
    std::string value = ids.Get(scope[i]);
    if (value.empty()) value = "none";
    else if (IsSecretPart(scope[i])) value = HashString(value);
    if (i) out += ':';
    out += value;
  }
  return out;
}

int ClampBurst(std::int64_t burst) {
  if (burst <= 0) return 1;
  return static_cast<int>(std::min<std::int64_t>(burst, 1'000'000'000));
}

}  // namespace

void CommandRateLimit::Describe(rec::Record<CommandRateLimit>& r) {
  r.Name("ratelimit.CommandRateLimit");
  r.Field("Command", &CommandRateLimit::Command).Json("command");
  r.Field("Scope", &CommandRateLimit::Scope).Json("scope");
  r.Field("RPS", &CommandRateLimit::RPS).Json("rps");
  r.Field("Burst", &CommandRateLimit::Burst).Json("burst");
  r.Field("Cost", &CommandRateLimit::Cost).Json("cost");
  r.Field("Group", &CommandRateLimit::Group).Json("group");
}

std::string RateLimitKey::String() const {
  std::string out = Service;
  for (const std::string& s : Scope) {
    out += ':';
    out += s;
  }
  if (!Identity.empty()) {
    out += ':';
    out += Identity;
  }
  out += ':';
  out += Endpoint;
  return out;
}

std::string MapIdentityProvider::Get(const std::string& key) const {
  auto it = data_.find(key);
  return it == data_.end() ? std::string() : it->second;
}

MapIdentityProvider NewIdentityGetter(std::uint64_t connection_id, const std::string& api_key) {
  return MapIdentityProvider({{"ip", "ip"}, {"connection_id", std::to_string(connection_id)}, {"apikey", api_key}});
}

std::string HashString(const std::string& s) { return crypto::Sha256Hex(s); }

CommandRateLimit DefaultRule() {
  return CommandRateLimit{.Command = "*", .Scope = {"ip"}, .RPS = 10.0, .Burst = 20, .Cost = 1};
}

std::vector<CommandRateLimit> SanitizeLimits(const std::string& service, const std::vector<CommandRateLimit>& rules) {
  std::vector<CommandRateLimit> out = rules;
  for (CommandRateLimit& r : out) {
    if (std::isfinite(r.RPS) && r.RPS > 0) continue;
    Log().Warnf("service %s: command %q has invalid RPS %v, falling back to 10/s burst 20", service, r.Command, r.RPS);
    r.RPS = 10;
    r.Burst = std::max<std::int64_t>(r.Burst, 20);
  }
  return out;
}

RateLimiter::RateLimiter(Config config, const clk::Clock& clock) : config_(config), clock_(clock) {}

std::shared_ptr<concurrency::TokenBucket> RateLimiter::GetOrCreate(const RateLimitKey& k, std::int64_t burst,
                                                                   double rps) {
  const std::string key = k.String();
  const int cap = ClampBurst(burst);
  {
    std::shared_lock lk(mu_);
    if (auto it = limiters_.find(key); it != limiters_.end()) {
      auto b = it->second;
      lk.unlock();
      // A bucket follows the rule of its latest caller.
      if (b->Limit() != rps) b->SetLimit(rps);
      if (b->Burst() != cap) b->SetBurst(cap);
      return b;
    }
  }
  std::unique_lock lk(mu_);
  if (auto it = limiters_.find(key); it != limiters_.end()) return it->second;
  if (limiters_.size() >= kPruneAbove) PruneFullLocked();
  auto b = std::make_shared<concurrency::TokenBucket>(rps, cap, clock_);
  limiters_.emplace(key, b);
  return b;
}

void RateLimiter::PruneFullLocked() {
  const clk::TimePoint now = clock_.Now();
  for (auto it = limiters_.begin(); it != limiters_.end();) {
    // A full bucket behaves as a new one; use_count 1: nobody holds it now.
    if (it->second.use_count() == 1 && it->second->TokensAt(now) >= it->second->Burst()) it = limiters_.erase(it);
    else ++it;
  }
}

global::Error RateLimiter::WaitChunks(const context::Context& c, const std::shared_ptr<concurrency::TokenBucket>& b,
                                      std::int64_t n) {
  while (n > 0) {
    const std::int64_t chunk = std::min<std::int64_t>(n, b->Burst());
    if (auto err = b->WaitN(c, static_cast<int>(chunk))) return err;
    n -= chunk;
  }
  return {};
}

global::Error RateLimiter::Wait(const context::Context& c, const RateLimitKey& k) {
  return WaitWithConfig(c, k, config_.DefaultBurst, config_.DefaultRPS);
}

global::Error RateLimiter::WaitN(const context::Context& c, const RateLimitKey& k, std::int64_t n) {
  return WaitNWithConfig(c, k, n, config_.DefaultBurst, config_.DefaultRPS);
}

global::Error RateLimiter::WaitWithConfig(const context::Context& c, const RateLimitKey& k, std::int64_t burst,
                                          double rps) {
  return GetOrCreate(k, burst, rps)->Wait(c);
}

global::Error RateLimiter::WaitNWithConfig(const context::Context& c, const RateLimitKey& k, std::int64_t n,
                                           std::int64_t burst, double rps) {
  return WaitChunks(c, GetOrCreate(k, burst, rps), n);
}

bool RateLimiter::TryAcquire(const RateLimitKey& k) {
  return GetOrCreate(k, config_.DefaultBurst, config_.DefaultRPS)->Allow();
}

void RateLimiter::RemoveLimiter(const RateLimitKey& k) {
  std::unique_lock lk(mu_);
  limiters_.erase(k.String());
}

json::Value RateLimiter::GetStats() const {
  std::shared_lock lk(mu_);
  return json::Value{{"active_limiters", limiters_.size()},
                     {"default_rps", config_.DefaultRPS},
                     {"default_burst", config_.DefaultBurst}};
}

global::Error RateLimiter::Shutdown() {
  std::unique_lock lk(mu_);
  limiters_.clear();
  return {};
}

std::shared_ptr<concurrency::TokenBucket> RateLimiter::Bucket(const RateLimitKey& k) const {
  std::shared_lock lk(mu_);
  auto it = limiters_.find(k.String());
  return it == limiters_.end() ? nullptr : it->second;
}

std::pair<RateLimitKey, CommandRateLimit> CommandRateLimitEnforcer::Resolve(const std::string& command,
                                                                            const IdentityProvider& ids) const {
  const CommandRateLimit* chosen = nullptr;
  for (const CommandRateLimit& r : limits_) {
    if (r.Command == command) {
      chosen = &r;
      break;
    }
  }
  if (!chosen) {
    for (const CommandRateLimit& r : limits_) {
      if (r.Command == "*") {
        chosen = &r;
        break;
      }
    }
  }
  const CommandRateLimit fallback = DefaultRule();
  CommandRateLimit rule = chosen ? *chosen : fallback;
  std::string endpoint = command;
  if (!rule.Group.empty()) {
    endpoint = "group:" + rule.Group;
    const std::int64_t own_cost = rule.Cost;
    bool first = true;
    for (const CommandRateLimit& r : limits_) {
      if (r.Group != rule.Group) continue;
      if (first) {
        rule = r;
        first = false;
      } else {
        rule.RPS = std::min(rule.RPS, r.RPS);
        rule.Burst = std::min(rule.Burst, r.Burst);
      }
    }
    rule.Cost = own_cost;
  }
  if (rule.Cost <= 0) rule.Cost = 1;
  RateLimitKey key{.Service = service_, .Scope = rule.Scope, .Identity = CompositeIdentity(rule.Scope, ids),
                   .Endpoint = std::move(endpoint)};
  return {std::move(key), std::move(rule)};
}

global::Error CommandRateLimitEnforcer::EnforceCommand(const context::Context& c, const std::string& command,
                                                       const IdentityProvider& ids) const {
  auto [key, rule] = Resolve(command, ids);
  if (rule.Cost == 1) return limiter_->WaitWithConfig(c, key, rule.Burst, rule.RPS);
  return limiter_->WaitNWithConfig(c, key, rule.Cost, rule.Burst, rule.RPS);
}

}  // namespace datasrc::ratelimit
