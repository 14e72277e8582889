#pragma once
// The per-host state of the registry, shared by its source files.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "clk/clock.hpp"
#include "concurrency/token_bucket.hpp"
#include "ratelimit/types.hpp"

namespace ratelimit::internal {

inline constexpr double kDefaultReserve = 0.2;
inline constexpr std::size_t kEventRing = 50;
inline constexpr std::int64_t kIdleBucketMs = 30 * 60 * 1000;
inline constexpr std::int64_t kRejectEventEveryMs = 10'000;
inline constexpr std::int64_t kThrottlingForMs = 30'000;

inline std::int64_t UnixMs(clk::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline clk::TimePoint FromUnixMs(std::int64_t ms) {
  return clk::TimePoint(std::chrono::duration_cast<clk::TimePoint::duration>(std::chrono::milliseconds(ms)));
}

/// a + b without overflow (clamped to the int64 range).
inline std::int64_t SatAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}
inline std::int64_t SatSub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? INT64_MAX : INT64_MIN;
  return out;
}
/// Whole milliseconds of a duration, rounded down.
inline std::int64_t DurMs(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

/// Live counters of one class or one caller of an upstream.
struct Counters {
  std::atomic<std::int64_t> requests{0}, waited{0}, wait_ms{0}, wait_max_ms{0}, rejected{0};
  std::atomic<std::int64_t> status2xx{0}, status3xx{0}, status4xx{0}, status429{0}, status5xx{0};
  std::atomic<std::int64_t> errors{0}, timeouts{0}, latency_ms{0};
  std::array<std::atomic<std::int64_t>, kWaitEntries> wait_hist{};
  std::array<std::atomic<std::int64_t>, kLatencyEntries> lat_hist{};

  /// One admission with its recorded wait.
  void Add(std::int64_t wait_ms);
  void Reject() { rejected.fetch_add(1, std::memory_order_relaxed); }
  /// One answer (status > 0) or failure (status 0 with an error).
  void CountOutcome(int status, const global::Error& err, std::chrono::nanoseconds latency);
  CounterSnapshot Snapshot() const;
};

/// Index of the histogram entry of `v`: the number of bounds below it.
std::size_t HistIndex(std::span<const std::int64_t> bounds, std::int64_t v);

struct CallerStat {
  Caller caller;
  Class cls;
  Counters counters;
};

struct Bucket {
  std::string credential;
  std::string key;
  std::unique_ptr<concurrency::TokenBucket> main;
  std::unique_ptr<concurrency::TokenBucket> shared;  // the non-trading share
  std::atomic<std::int64_t> last_used{0};
};

struct Upstream {
  Upstream(std::string h, int max_keys_per_rule, std::int64_t now_ms)
      : host(std::move(h)), max_keys(max_keys_per_rule), first_seen(now_ms), last_seen(now_ms) {}

  const std::string host;
  const int max_keys;

  mutable std::shared_mutex mu;  // guards the fields up to `events`
  std::vector<Declaration> declarations;
  std::optional<Override> override_;
  std::vector<EffectiveRule> rules;
  double reserve = 0;
  bool computed = false;
  std::map<std::string, std::map<std::string, std::shared_ptr<Bucket>>> buckets;
  std::vector<ServerUsage> server_usage;
  std::vector<UsageHeader> usage_headers;
  std::deque<Event> events;

  // Class counters: one per class, made (marked used) on first use.
  std::array<Counters, 3> classes;
  std::array<std::atomic<bool>, 3> class_used{};

  mutable std::shared_mutex callers_mu;
  std::unordered_map<std::string, std::unique_ptr<CallerStat>> callers;

  std::atomic<std::int64_t> pause_until{0};
  std::atomic<std::int64_t> streak{0};
  std::atomic<std::int64_t> last_throttle{0};
  std::atomic<std::int64_t> first_seen;
  std::atomic<std::int64_t> last_seen;
  std::atomic<std::int64_t> last_reject_evt{0};

  mutable std::mutex health_mu;
  std::string health = "unknown";

  Counters& ClassCounters(const Class& cls);
  CallerStat& CallerCounters(const std::string& key, const Caller& caller, const Class& cls);

  /// Effective rules, reserve and bucket settings from declarations and
  /// override; under the write lock.
  void RecomputeLocked(clk::TimePoint now);
  /// The bucket of a rule and scope key, made on first use.
  std::shared_ptr<Bucket> BucketFor(const std::string& scope_key, const std::string& credential,
                                    const std::string& key, const EffectiveRule& rule, clk::TimePoint now);
};

/// The class index of a resolved class.
std::size_t ClassIndex(const Class& cls);
extern const std::array<std::string, 3> kClassNames;  // sorted

/// A fresh bucket for a rule at the given reserve, full.
std::shared_ptr<Bucket> NewBucket(std::string credential, std::string key, double reserve, const EffectiveRule& rule,
                                  clk::TimePoint now);
/// The share left to non-trading requests: capacity and rate.
std::pair<int, double> SharedLimit(double reserve, const EffectiveRule& rule);

}  // namespace ratelimit::internal
