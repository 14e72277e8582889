#pragma once
// The outbound rate limiter: one `Registry` per process (`Default()`) keeps
// an upstream per host with its declared rules, the administrator's
// override, token buckets, counters, a pause and a short event log.
//
//   auto& reg = ratelimit::Default();
//   reg.Declare({.Host = "api.example.com", .Source = "builtin", .Owner = "ai/openai",
//                .Rules = {{.ID = "rpm", .Limit = 60, .WindowMs = 60000}}});
//   auto permit = reg.Acquire(c, {.Host = "api.example.com", .Path = "/v1/chat"});
//   if (!permit.ok()) return permit.error();        // a LimitError, or c.Err()
//   ... send ...
//   (*permit)->Done({.Status = 200, .Header = &response.headers, .Latency = took});
//
// Every operation is safe for concurrent use. No lock is held while a task
// sleeps, while an event is sent or while a registered function runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "clk/clock.hpp"
#include "concurrency/channel.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "global/slot.hpp"
#include "httpclient/client.hpp"
#include "ratelimit/types.hpp"

namespace ratelimit {

namespace internal {
struct Upstream;
struct Counters;
struct CallerStat;
}  // namespace internal

/// The sentinel every refusal unwraps to: "rate limited".
extern const global::Error& ErrRateLimited;

/// Why a request was refused; carried as the payload of the refusal error
/// (`err.As<LimitError>()`), which also unwraps to ErrRateLimited.
struct LimitError {
  std::string Host;
  std::string Reason;  // "paused", "limit" or "reserve"
  std::string RuleID;
  std::chrono::nanoseconds RetryAfter{0};

  /// "rate limited: <host> <reason>[ rule <id>], retry after <duration>".
  std::string Text() const;
  /// The error value of this refusal.
  global::Error ToError() const;
  static void Describe(rec::Record<LimitError>& r);
};

/// One admission request.
struct Request {
  std::string Host;  // NormalizeHost of the URL
  std::string Path;
  std::string Key;   // for per-key rules
  int Cost = 0;      // for weighted rules; below 1 counts as 1
  ratelimit::Caller Caller;  // empty Kind: taken from the context
  /// Longest acceptable wait: 0 the class default, below 0 never wait.
  std::chrono::nanoseconds MaxWait{0};
};

/// What came of an admitted request.
struct Outcome {
  int Status = 0;  // 0 when no answer came
  global::Error Err;
  const httpclient::HTTPHeader* Header = nullptr;
  std::chrono::nanoseconds Latency{0};
};

class Registry;

/// An admitted request. Report its outcome once with Done.
class Permit {
 public:
  Permit(Registry& reg, internal::Upstream& up, ratelimit::Caller caller, std::string key,
         ratelimit::Class cls, internal::Counters& class_counters, internal::CallerStat& caller_stat)
      : reg_(reg), up_(up), caller_(std::move(caller)), key_(std::move(key)), class_(std::move(cls)),
        class_counters_(class_counters), caller_stat_(caller_stat) {}

  /// Counts the outcome, reads usage headers and pauses the host after a
  /// 429 or 418. Only the first call counts; safe from any thread.
  void Done(const Outcome& outcome);

  const ratelimit::Caller& Caller() const { return caller_; }
  const std::string& CallerKey() const { return key_; }
  const ratelimit::Class& Class() const { return class_; }

 private:
  Registry& reg_;
  internal::Upstream& up_;
  ratelimit::Caller caller_;
  std::string key_;
  ratelimit::Class class_;
  internal::Counters& class_counters_;
  internal::CallerStat& caller_stat_;
  std::atomic<bool> done_{false};
};

using PermitPtr = std::shared_ptr<Permit>;

/// Done on a permit that may be null (ignored then).
void Done(const PermitPtr& permit, const Outcome& outcome);

struct Options {
  /// The clock's reading; the process clock when empty.
  std::function<clk::TimePoint()> Now;
  /// Sleeps `d`, cut short by the context (its error then); SleepContext on
  /// the process clock when empty.
  std::function<global::Error(const context::Context&, std::chrono::nanoseconds)> Sleep;
  int MaxHosts = 2000;
  int MaxKeysPerRule = 1024;
};

/// Waits `d` on the process clock; the context's error when it ends first.
/// Inside a task the task is parked, not the thread.
global::Error SleepContext(const context::Context& c, std::chrono::nanoseconds d);

/// The class's default longest wait: trading 0, background 60 s, else 2 s.
std::chrono::nanoseconds DefaultMaxWait(std::string_view cls);
/// "trading", "interactive", "background" as given; anything else "interactive".
ratelimit::Class ParseClass(std::string_view cls);

/// The host text of a URL: lower-cased host name without brackets, with
/// ":port" unless the port is the scheme's default (http/ws 80, https/wss
/// 443). Empty when the URL does not parse or has no host.
std::string NormalizeHost(std::string_view url);
/// The host a target pattern names, or nullopt for a wildcard host, a
/// pattern without a scheme, or one that does not parse.
std::optional<std::string> HostFromPattern(std::string_view pattern);

/// The answer's requested delay from Retry-After-Ms or Retry-After
/// (seconds or an HTTP date), 0..1 h; 0 when it asks for none.
std::chrono::nanoseconds ParseRetryAfter(const httpclient::HTTPHeader& header, clk::TimePoint now);
/// The usage rows an answer reports, sorted by name.
std::vector<ServerUsage> ParseServerUsage(const httpclient::HTTPHeader& header,
                                          const std::vector<UsageHeader>& declared);

class Registry {
 public:
  explicit Registry(Options options = {});
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // ---- rules ----
  global::Error Declare(const Declaration& d);
  void Withdraw(const std::string& host, std::string_view source, std::string_view owner);
  global::Error SetOverride(const std::string& host, const Override& o);
  void ClearOverride(const std::string& host);
  /// The effective rules and trading reserve; none and 0.2 for an unknown host.
  std::pair<std::vector<EffectiveRule>, double> Effective(const std::string& host) const;
  std::vector<UsageHeader> UsageHeaders(const std::string& host) const;
  bool NeedsKey(const std::string& host) const;

  // ---- control ----
  void Pause(const std::string& host, std::chrono::nanoseconds d, const std::string& reason);
  void Resume(const std::string& host);
  void SetHealth(const std::string& host, const std::string& health);
  /// Drops keyed buckets unused for 30 minutes before `now`.
  void Maintain(clk::TimePoint now);

  // ---- events ----
  /// The receiving end of the event stream (room for 1024; a full channel
  /// drops new events and counts them).
  concurrency::Channel<Event>& Events() { return events_; }
  std::int64_t DroppedEvents() const { return dropped_.load(std::memory_order_relaxed); }

  // ---- admission ----
  /// Admits a request: waits out a pause and the token buckets within the
  /// allowed wait, or refuses with a LimitError; the context's error when
  /// it ends while waiting.
  global::Result<PermitPtr> Acquire(const context::Context& c, Request req);

  // ---- views ----
  /// Summary snapshots (no buckets, callers or events), sorted by host.
  std::vector<UpstreamSnapshot> Snapshot() const;
  /// The detailed snapshot of one host; nullopt (and nothing made) when unknown.
  std::optional<UpstreamSnapshot> SnapshotHost(const std::string& host) const;
  /// Every class and caller row of every upstream.
  std::vector<StatsRow> StatsRows() const;

  /// The clock reading the registry works with.
  clk::TimePoint Now() const;

 private:
  friend class Permit;
  struct Found {
    internal::Upstream* up;
    bool made;
  };
  internal::Upstream* Lookup(const std::string& host) const;
  Found UpstreamFor(const std::string& host, bool overflow);
  std::vector<internal::Upstream*> List() const;
  void Emit(internal::Upstream* up, std::int64_t time_ms, const std::string& host, std::string kind,
            std::string caller, std::string detail);
  void RecordReject(internal::Upstream& up, const ratelimit::Class& cls, const std::string& key,
                    const ratelimit::Caller& caller, std::int64_t t_ms, const std::string& detail);
  std::chrono::nanoseconds MaxWaitFor(const context::Context& c, std::string_view cls, clk::TimePoint t,
                                      const Request& req) const;
  UpstreamSnapshot BuildSnapshot(internal::Upstream& up, bool detail, clk::TimePoint now) const;

  Options opts_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<internal::Upstream>> hosts_;
  concurrency::Channel<Event> events_{1024};
  std::atomic<std::int64_t> dropped_{0};
};

/// The process-wide registry (the installed one, else one made on first use).
Registry& Default();

/// Process-wide state of the package: the registry, the inbound sources and
/// the history provider.
struct State;
/// Installs fresh process-wide state for the owner's lifetime.
global::Installed<State> InstallState();

/// A function that reports the rows of one inbound limiter.
using InboundFunc = std::function<std::vector<InboundStat>()>;
/// Registers `fn` under `name`, replacing an earlier one; an empty function
/// removes the name. The functions run outside the sources' lock.
void RegisterInbound(const std::string& name, InboundFunc fn);
/// The rows of every registered source, sorted by source, then name.
std::vector<InboundStat> InboundSnapshot();

/// Installs the history provider (null removes it).
void SetHistory(std::shared_ptr<HistoryProvider> provider);
/// The installed provider, or null before the history store started.
std::shared_ptr<HistoryProvider> History();

}  // namespace ratelimit
