#pragma once
// The records of the outbound rate limiter: who sends a request, the rules a
// host is held to, the events of the registry, the counters and snapshots,
// and the rows that other parts of the server report for their inbound
// limiters. Times are milliseconds since the Unix epoch.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"
#include "global/rec.hpp"

namespace ratelimit {

/// Request class: "trading", "interactive" or "background".
using Class = std::string;
/// Bucket scope of a rule: "", "ip" or "credential".
using Scope = std::string;
/// Origin of a declaration ("builtin", "manifest"), "user" for overrides.
using Source = std::string;

inline constexpr std::string_view kTrading = "trading";
inline constexpr std::string_view kInteractive = "interactive";
inline constexpr std::string_view kBackground = "background";

inline constexpr std::string_view kScopeIP = "ip";
inline constexpr std::string_view kScopeCredential = "credential";

inline constexpr std::string_view kSourceBuiltin = "builtin";
inline constexpr std::string_view kSourceManifest = "manifest";
inline constexpr std::string_view kSourceUser = "user";

/// The upstream that absorbs hosts past the host cap, and the bucket that
/// absorbs keys past the per-rule key cap.
inline constexpr std::string_view kOtherHost = "_other";

/// Who sends an outbound request.
struct Caller {
  std::string Kind;  // "plugin", "builtin"; empty: unknown
  std::string PluginID;
  std::uint64_t ConnectionID = 0;
  std::string Component;  // "ai/openai", "websearch/brave", ...
  std::string Command;
  ratelimit::Class Class;

  /// The counter key: "unknown", or kind ":" identity ["#" connection].
  std::string Key() const;
  /// The decimal connection ID, or "" when it is 0.
  std::string Credential() const;

  bool operator==(const Caller&) const = default;
  static void Describe(rec::Record<Caller>& r);
};

/// One limit of a host.
struct Rule {
  std::string ID;
  std::string Label;
  int Limit = 0;
  std::int64_t WindowMs = 0;
  int Burst = 0;
  ratelimit::Scope Scope;
  bool PerKey = false;
  bool Weighted = false;
  std::vector<std::string> Paths;

  std::chrono::nanoseconds Window() const;
  /// Limit per second of window.
  double RatePerSec() const;
  /// Burst, or Limit when Burst is 0.
  int Capacity() const;
  /// The first thing wrong with the rule, or no error.
  global::Error Validate() const;

  bool operator==(const Rule&) const = default;
  static void Describe(rec::Record<Rule>& r);
};

/// A rule in force for a host, with where it came from.
struct EffectiveRule : Rule {
  ratelimit::Source Source;
  std::string Owner;

  bool operator==(const EffectiveRule&) const = default;
  static void Describe(rec::Record<EffectiveRule>& r);
};

/// A response header that reports the upstream's own usage.
struct UsageHeader {
  std::string Prefix;  // lower case
  std::string Name;    // lower case
  std::string Field;   // "used", "limit" or "remaining"

  bool operator==(const UsageHeader&) const = default;
  static void Describe(rec::Record<UsageHeader>& r);
};

/// The rules one owner declares for one host; identified by (Source, Owner).
struct Declaration {
  std::string Host;
  ratelimit::Source Source;
  std::string Owner;
  std::vector<Rule> Rules;
  std::optional<double> TradingReserve;  // 0 to 1
  std::vector<UsageHeader> UsageHeaders;

  bool operator==(const Declaration&) const = default;
  static void Describe(rec::Record<Declaration>& r);
};

/// The administrator's replacement of all declarations of a host.
struct Override {
  std::vector<Rule> Rules;
  std::optional<double> TradingReserve;
  std::int64_t UpdatedAt = 0;

  static void Describe(rec::Record<Override>& r);
};

/// One entry of the event stream.
struct Event {
  std::int64_t Time = 0;
  std::string Host;
  std::string Kind;
  std::string Caller;  // a caller key
  std::string Detail;

  bool operator==(const Event&) const = default;
  static void Describe(rec::Record<Event>& r);
};

/// The thirteen counts of one set of counters, as stored and as sent.
struct CounterValues {
  std::int64_t Requests = 0;
  std::int64_t Waited = 0;
  std::int64_t WaitMs = 0;
  std::int64_t WaitMaxMs = 0;
  std::int64_t Rejected = 0;
  std::int64_t Status2xx = 0;
  std::int64_t Status3xx = 0;
  std::int64_t Status4xx = 0;
  std::int64_t Status429 = 0;
  std::int64_t Status5xx = 0;
  std::int64_t Errors = 0;
  std::int64_t Timeouts = 0;
  std::int64_t LatencyMs = 0;

  bool operator==(const CounterValues&) const = default;
};

/// A plain copy of one set of counters.
struct CounterSnapshot : CounterValues {
  std::vector<std::int64_t> WaitHist;
  std::vector<std::int64_t> LatHist;

  /// Sums; WaitMaxMs is the larger; histograms take this one's length.
  CounterSnapshot Add(const CounterSnapshot& b) const;
  /// Differences; WaitMaxMs stays this one's.
  CounterSnapshot Sub(const CounterSnapshot& b) const;
  /// The upper bound of the histogram entry that holds the p-th share of
  /// the counts (p a fraction such as 0.95); 0 without counts.
  std::int64_t WaitPercentileMs(double p) const;
  std::int64_t LatencyPercentileMs(double p) const;

  bool operator==(const CounterSnapshot&) const = default;
  static void Describe(rec::Record<CounterSnapshot>& r);
};

/// Upper bounds of the wait histogram's entries (the last entry has none).
inline constexpr std::int64_t kWaitBoundsMs[] = {0, 1, 5, 10, 50, 100, 250, 500, 1000, 2500, 5000, 10000};
/// Upper bounds of the latency histogram's entries.
inline constexpr std::int64_t kLatencyBoundsMs[] = {10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 30000};
inline constexpr std::size_t kWaitEntries = std::size(kWaitBoundsMs) + 1;
inline constexpr std::size_t kLatencyEntries = std::size(kLatencyBoundsMs) + 1;

/// Zero counters with full-length histograms.
CounterSnapshot EmptyCounters();

struct ClassStats : CounterSnapshot {
  ratelimit::Class Class;
  static void Describe(rec::Record<ClassStats>& r);
};

struct CallerStats : CounterSnapshot {
  std::string Key;
  ratelimit::Caller Caller;
  ratelimit::Class Class;
  static void Describe(rec::Record<CallerStats>& r);
};

/// One row of the minute flush: a class row (empty CallerKey) or a caller row.
struct StatsRow {
  std::string Host;
  ratelimit::Class Class;
  std::string CallerKey;
  ratelimit::Caller Caller;
  CounterSnapshot Counters;
};

struct BucketState {
  std::string RuleID;
  std::string Credential;
  std::string Key;
  double Tokens = 0;  // below zero while reservations are pending
  double Capacity = 0;
  static void Describe(rec::Record<BucketState>& r);
};

/// One usage row as the upstream reports it in its answers.
struct ServerUsage {
  std::string Name;
  std::optional<std::int64_t> Used;
  std::optional<std::int64_t> Limit;
  std::optional<std::int64_t> Remaining;
  std::int64_t UpdatedAt = 0;

  bool operator==(const ServerUsage&) const = default;
  static void Describe(rec::Record<ServerUsage>& r);
};

struct UpstreamSnapshot {
  std::string Host;
  std::string Status;  // "paused", "throttling", "ok", "norules"
  std::string Health;
  std::int64_t PausedUntil = 0;
  std::vector<EffectiveRule> Rules;
  std::vector<Declaration> Declarations;
  std::optional<ratelimit::Override> Override;
  double TradingReserve = 0;
  double Usage = 0;
  std::vector<BucketState> Buckets;
  std::vector<ServerUsage> Server;
  CounterSnapshot Totals;
  std::vector<ClassStats> Classes;
  std::vector<CallerStats> Callers;
  std::vector<Event> Events;
  std::int64_t FirstSeen = 0;
  std::int64_t LastSeen = 0;
  static void Describe(rec::Record<UpstreamSnapshot>& r);
};

/// One row of an inbound limiter that another part of the server reports.
struct InboundStat {
  std::string Source;
  std::string Name;
  std::string Kind;
  std::string Limit;
  std::string Busiest;
  std::string BusiestValue;
  std::int64_t Allowed = 0;
  std::int64_t Rejected = 0;
  bool AtCap = false;
  static void Describe(rec::Record<InboundStat>& r);
};

struct HistoryAgg {
  std::string Host;
  CounterSnapshot Counters;
  static void Describe(rec::Record<HistoryAgg>& r);
};

struct HistoryPoint {
  std::int64_t T = 0;
  CounterSnapshot Counters;
  static void Describe(rec::Record<HistoryPoint>& r);
};

struct Incident {
  std::uint64_t ID = 0;
  std::string Host;
  std::string Kind;
  std::int64_t StartedAt = 0;
  std::int64_t EndedAt = 0;
  std::string EndReason;
  json::Value Evidence;
  static void Describe(rec::Record<Incident>& r);
};

/// The stored history, implemented by the history store. An empty host
/// means every host; times are milliseconds since the Unix epoch.
class HistoryProvider {
 public:
  virtual ~HistoryProvider() = default;
  virtual global::Result<std::vector<HistoryAgg>> Aggregate(std::int64_t from, std::int64_t to) = 0;
  virtual global::Result<std::vector<CallerStats>> CallerAggregate(const std::string& host, std::int64_t from,
                                                                   std::int64_t to) = 0;
  virtual global::Result<std::vector<ClassStats>> ClassAggregate(const std::string& host, std::int64_t from,
                                                                 std::int64_t to) = 0;
  virtual global::Result<std::vector<Event>> Events(const std::string& host, std::int64_t from, std::int64_t to,
                                                    int limit) = 0;
  virtual global::Result<std::vector<Incident>> Incidents(std::int64_t from, std::int64_t to,
                                                          const std::string& host) = 0;
  virtual global::Result<std::vector<HistoryPoint>> Series(const std::string& host, std::int64_t from,
                                                           std::int64_t to, std::chrono::nanoseconds step) = 0;
};

}  // namespace ratelimit
