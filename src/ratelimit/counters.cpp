// Counters, their snapshots and the views the registry builds from them.

#include <algorithm>
#include <cmath>
#include <mutex>

#include "ratelimit/internal/upstream.hpp"
#include "ratelimit/registry.hpp"

namespace ratelimit {

using internal::Upstream;

namespace internal {

std::size_t HistIndex(std::span<const std::int64_t> bounds, std::int64_t v) {
  return static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), v) - bounds.begin());
}

void Counters::Add(std::int64_t w) {
  requests.fetch_add(1, std::memory_order_relaxed);
  if (w <= 0) return;
  waited.fetch_add(1, std::memory_order_relaxed);
  wait_ms.fetch_add(w, std::memory_order_relaxed);
  std::int64_t cur = wait_max_ms.load(std::memory_order_relaxed);
  while (cur < w && !wait_max_ms.compare_exchange_weak(cur, w, std::memory_order_relaxed)) {
  }
  wait_hist[HistIndex(kWaitBoundsMs, w)].fetch_add(1, std::memory_order_relaxed);
}

namespace {

bool IsTimeout(const global::Error& err) {
  return err.Is(global::errs::kDeadline) || err.Is(global::errs::kTimeout);
}

}  // namespace

void Counters::CountOutcome(int status, const global::Error& err, std::chrono::nanoseconds latency) {
  if (status == 0 && err) {
    (IsTimeout(err) ? timeouts : errors).fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (status >= 200 && status < 300) {
    status2xx.fetch_add(1, std::memory_order_relaxed);
  } else if (status >= 300 && status < 400) {
    status3xx.fetch_add(1, std::memory_order_relaxed);
  } else if (status == 429 || status == 418) {
    status429.fetch_add(1, std::memory_order_relaxed);
  } else if (status >= 400 && status < 500) {
    status4xx.fetch_add(1, std::memory_order_relaxed);
  } else if (status >= 500) {
    status5xx.fetch_add(1, std::memory_order_relaxed);
  }
  if (status != 0) {
    const std::int64_t ms = std::max<std::int64_t>(DurMs(latency), 0);
    latency_ms.fetch_add(ms, std::memory_order_relaxed);
    lat_hist[HistIndex(kLatencyBoundsMs, ms)].fetch_add(1, std::memory_order_relaxed);
  }
}

CounterSnapshot Counters::Snapshot() const {
  CounterSnapshot s;
  s.Requests = requests.load(std::memory_order_relaxed);
  s.Waited = waited.load(std::memory_order_relaxed);
  s.WaitMs = wait_ms.load(std::memory_order_relaxed);
  s.WaitMaxMs = wait_max_ms.load(std::memory_order_relaxed);
  s.Rejected = rejected.load(std::memory_order_relaxed);
  s.Status2xx = status2xx.load(std::memory_order_relaxed);
  s.Status3xx = status3xx.load(std::memory_order_relaxed);
  s.Status4xx = status4xx.load(std::memory_order_relaxed);
  s.Status429 = status429.load(std::memory_order_relaxed);
  s.Status5xx = status5xx.load(std::memory_order_relaxed);
  s.Errors = errors.load(std::memory_order_relaxed);
  s.Timeouts = timeouts.load(std::memory_order_relaxed);
  s.LatencyMs = latency_ms.load(std::memory_order_relaxed);
  for (const auto& v : wait_hist) s.WaitHist.push_back(v.load(std::memory_order_relaxed));
  for (const auto& v : lat_hist) s.LatHist.push_back(v.load(std::memory_order_relaxed));
  return s;
}

}  // namespace internal

// ---- CounterSnapshot ----

CounterSnapshot EmptyCounters() {
  CounterSnapshot s;
  s.WaitHist.assign(kWaitEntries, 0);
  s.LatHist.assign(kLatencyEntries, 0);
  return s;
}

namespace {

template <class Op>
CounterSnapshot Combine(const CounterSnapshot& a, const CounterSnapshot& b, Op op) {
  CounterSnapshot r;
  r.Requests = op(a.Requests, b.Requests);
  r.Waited = op(a.Waited, b.Waited);
  r.WaitMs = op(a.WaitMs, b.WaitMs);
  r.Rejected = op(a.Rejected, b.Rejected);
  r.Status2xx = op(a.Status2xx, b.Status2xx);
  r.Status3xx = op(a.Status3xx, b.Status3xx);
  r.Status4xx = op(a.Status4xx, b.Status4xx);
  r.Status429 = op(a.Status429, b.Status429);
  r.Status5xx = op(a.Status5xx, b.Status5xx);
  r.Errors = op(a.Errors, b.Errors);
  r.Timeouts = op(a.Timeouts, b.Timeouts);
  r.LatencyMs = op(a.LatencyMs, b.LatencyMs);
  auto hist = [&](const std::vector<std::int64_t>& x, const std::vector<std::int64_t>& y) {
    std::vector<std::int64_t> out = x;
    for (std::size_t i = 0; i < out.size() && i < y.size(); ++i) out[i] = op(out[i], y[i]);
    return out;
  };
  r.WaitHist = hist(a.WaitHist, b.WaitHist);
  r.LatHist = hist(a.LatHist, b.LatHist);
  return r;
}

std::int64_t Percentile(const std::vector<std::int64_t>& hist, std::span<const std::int64_t> bounds, double p) {
  std::int64_t total = 0;
  for (std::int64_t v : hist) total += v;
  if (total <= 0) return 0;
  std::int64_t target = static_cast<std::int64_t>(std::ceil(p * static_cast<double>(total)));
  if (target < 1) target = 1;
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < hist.size(); ++i) {
    sum += hist[i];
    if (sum >= target) return i < bounds.size() ? bounds[i] : bounds.back();
  }
  return bounds.back();
}

}  // namespace

CounterSnapshot CounterSnapshot::Add(const CounterSnapshot& b) const {
  CounterSnapshot r = Combine(*this, b, [](std::int64_t x, std::int64_t y) { return x + y; });
  r.WaitMaxMs = std::max(WaitMaxMs, b.WaitMaxMs);
  return r;
}

CounterSnapshot CounterSnapshot::Sub(const CounterSnapshot& b) const {
  CounterSnapshot r = Combine(*this, b, [](std::int64_t x, std::int64_t y) { return x - y; });
  r.WaitMaxMs = WaitMaxMs;
  return r;
}

std::int64_t CounterSnapshot::WaitPercentileMs(double p) const { return Percentile(WaitHist, kWaitBoundsMs, p); }

std::int64_t CounterSnapshot::LatencyPercentileMs(double p) const {
  return Percentile(LatHist, kLatencyBoundsMs, p);
}

namespace {

template <class T>
void DescribeCounterFields(rec::Record<T>& r) {
  using I = std::int64_t;
  r.template Field<I>("Requests", &T::Requests).Json("requests");
  r.template Field<I>("Waited", &T::Waited).Json("waited");
  r.template Field<I>("WaitMs", &T::WaitMs).Json("waitMs");
  r.template Field<I>("WaitMaxMs", &T::WaitMaxMs).Json("waitMaxMs");
  r.template Field<I>("Rejected", &T::Rejected).Json("rejected");
  r.template Field<I>("Status2xx", &T::Status2xx).Json("status2xx");
  r.template Field<I>("Status3xx", &T::Status3xx).Json("status3xx");
  r.template Field<I>("Status4xx", &T::Status4xx).Json("status4xx");
  r.template Field<I>("Status429", &T::Status429).Json("status429");
  r.template Field<I>("Status5xx", &T::Status5xx).Json("status5xx");
  r.template Field<I>("Errors", &T::Errors).Json("errors");
  r.template Field<I>("Timeouts", &T::Timeouts).Json("timeouts");
  r.template Field<I>("LatencyMs", &T::LatencyMs).Json("latencyMs");
  r.template Field<std::vector<I>>("WaitHist", &T::WaitHist).Json("waitHist");
  r.template Field<std::vector<I>>("LatHist", &T::LatHist).Json("latHist");
}

}  // namespace

void CounterSnapshot::Describe(rec::Record<CounterSnapshot>& r) {
  r.Name("ratelimit.CounterSnapshot");
  DescribeCounterFields(r);
}

void ClassStats::Describe(rec::Record<ClassStats>& r) {
  r.Name("ratelimit.ClassStats");
  r.Field("Class", &ClassStats::Class).Json("class");
  DescribeCounterFields(r);
}

void CallerStats::Describe(rec::Record<CallerStats>& r) {
  r.Name("ratelimit.CallerStats");
  r.Field("Key", &CallerStats::Key).Json("key");
  r.Field("Caller", &CallerStats::Caller).Json("caller");
  r.Field("Class", &CallerStats::Class).Json("class");
  DescribeCounterFields(r);
}

void BucketState::Describe(rec::Record<BucketState>& r) {
  r.Name("ratelimit.BucketState");
  r.Field("RuleID", &BucketState::RuleID).Json("ruleId");
  r.Field("Credential", &BucketState::Credential).Json("credential").OmitEmpty();
  r.Field("Key", &BucketState::Key).Json("key").OmitEmpty();
  r.Field("Tokens", &BucketState::Tokens).Json("tokens");
  r.Field("Capacity", &BucketState::Capacity).Json("capacity");
}

void ServerUsage::Describe(rec::Record<ServerUsage>& r) {
  r.Name("ratelimit.ServerUsage");
  r.Field("Name", &ServerUsage::Name).Json("name");
  r.Field("Used", &ServerUsage::Used).Json("used").OmitEmpty();
  r.Field("Limit", &ServerUsage::Limit).Json("limit").OmitEmpty();
  r.Field("Remaining", &ServerUsage::Remaining).Json("remaining").OmitEmpty();
  r.Field("UpdatedAt", &ServerUsage::UpdatedAt).Json("updatedAt");
}

void UpstreamSnapshot::Describe(rec::Record<UpstreamSnapshot>& r) {
  r.Name("ratelimit.UpstreamSnapshot");
  r.Field("Host", &UpstreamSnapshot::Host).Json("host");
  r.Field("Status", &UpstreamSnapshot::Status).Json("status");
  r.Field("Health", &UpstreamSnapshot::Health).Json("health");
  r.Field("PausedUntil", &UpstreamSnapshot::PausedUntil).Json("pausedUntil").OmitEmpty();
  r.Field("Rules", &UpstreamSnapshot::Rules).Json("rules").NullIfEmpty();
  r.Field("Declarations", &UpstreamSnapshot::Declarations).Json("declarations");
  r.Field("Override", &UpstreamSnapshot::Override).Json("override").OmitEmpty();
  r.Field("TradingReserve", &UpstreamSnapshot::TradingReserve).Json("tradingReserve");
  r.Field("Usage", &UpstreamSnapshot::Usage).Json("usage");
  r.Field("Buckets", &UpstreamSnapshot::Buckets).Json("buckets").OmitEmpty();
  r.Field("Server", &UpstreamSnapshot::Server).Json("server").OmitEmpty();
  r.Field("Totals", &UpstreamSnapshot::Totals).Json("totals");
  r.Field("Classes", &UpstreamSnapshot::Classes).Json("classes");
  r.Field("Callers", &UpstreamSnapshot::Callers).Json("callers").OmitEmpty();
  r.Field("Events", &UpstreamSnapshot::Events).Json("events").OmitEmpty();
  r.Field("FirstSeen", &UpstreamSnapshot::FirstSeen).Json("firstSeen");
  r.Field("LastSeen", &UpstreamSnapshot::LastSeen).Json("lastSeen");
}

void InboundStat::Describe(rec::Record<InboundStat>& r) {
  r.Name("ratelimit.InboundStat");
  r.Field("Source", &InboundStat::Source).Json("source");
  r.Field("Name", &InboundStat::Name).Json("name");
  r.Field("Kind", &InboundStat::Kind).Json("kind");
  r.Field("Limit", &InboundStat::Limit).Json("limit");
  r.Field("Busiest", &InboundStat::Busiest).Json("busiest").OmitEmpty();
  r.Field("BusiestValue", &InboundStat::BusiestValue).Json("busiestValue").OmitEmpty();
  r.Field("Allowed", &InboundStat::Allowed).Json("allowed");
  r.Field("Rejected", &InboundStat::Rejected).Json("rejected");
  r.Field("AtCap", &InboundStat::AtCap).Json("atCap").OmitEmpty();
}

void HistoryAgg::Describe(rec::Record<HistoryAgg>& r) {
  r.Name("ratelimit.HistoryAgg");
  r.Field("Host", &HistoryAgg::Host).Json("host");
  r.Field("Counters", &HistoryAgg::Counters).Json("counters");
}

void HistoryPoint::Describe(rec::Record<HistoryPoint>& r) {
  r.Name("ratelimit.HistoryPoint");
  r.Field("T", &HistoryPoint::T).Json("t");
  r.Field("Counters", &HistoryPoint::Counters).Json("counters");
}

void Incident::Describe(rec::Record<Incident>& r) {
  r.Name("ratelimit.Incident");
  r.Field("ID", &Incident::ID).Json("id");
  r.Field("Host", &Incident::Host).Json("host");
  r.Field("Kind", &Incident::Kind).Json("kind");
  r.Field("StartedAt", &Incident::StartedAt).Json("startedAt");
  r.Field("EndedAt", &Incident::EndedAt).Json("endedAt").OmitEmpty();
  r.Field("EndReason", &Incident::EndReason).Json("endReason").OmitEmpty();
  r.Field("Evidence", &Incident::Evidence).Json("evidence");
}

// ---- views ----

UpstreamSnapshot Registry::BuildSnapshot(Upstream& up, bool detail, clk::TimePoint now) const {
  UpstreamSnapshot s;
  const std::int64_t now_ms = internal::UnixMs(now);
  s.Host = up.host;
  s.FirstSeen = up.first_seen.load();
  s.LastSeen = up.last_seen.load();
  {
    std::lock_guard lk(up.health_mu);
    s.Health = up.health.empty() ? "unknown" : up.health;
  }
  s.PausedUntil = up.pause_until.load();
  s.Totals = EmptyCounters();
  for (std::size_t i = 0; i < up.classes.size(); ++i) {  // kClassNames is sorted
    if (!up.class_used[i].load()) continue;
    ClassStats c;
    static_cast<CounterSnapshot&>(c) = up.classes[i].Snapshot();
    c.Class = internal::kClassNames[i];
    s.Totals = s.Totals.Add(c);
    s.Classes.push_back(std::move(c));
  }
  {
    std::shared_lock lk(up.mu);
    s.Server = up.server_usage;
    s.Rules = up.rules;
    s.TradingReserve = up.reserve;
    s.Declarations = up.declarations;
    s.Override = up.override_;
    double usage = 0;
    for (const auto& [rule, inner] : up.buckets) {
      for (const auto& [key, b] : inner) {
        const double burst = b->main->Burst();
        if (burst > 0) usage = std::max(usage, 1 - b->main->TokensAt(now) / burst);
        if (detail) {
          s.Buckets.push_back({.RuleID = rule,
                               .Credential = b->credential,
                               .Key = b->key,
                               .Tokens = b->main->TokensAt(now),
                               .Capacity = burst});
        }
      }
    }
    s.Usage = std::clamp(usage, 0.0, 1.0);
  }
  if (detail) {
    std::sort(s.Buckets.begin(), s.Buckets.end(), [](const BucketState& a, const BucketState& b) {
      return std::tie(a.RuleID, a.Credential, a.Key) < std::tie(b.RuleID, b.Credential, b.Key);
    });
    {
      std::shared_lock lk(up.callers_mu);
      for (const auto& [key, st] : up.callers) {
        CallerStats c;
        static_cast<CounterSnapshot&>(c) = st->counters.Snapshot();
        c.Key = key;
        c.Caller = st->caller;
        c.Class = st->cls;
        s.Callers.push_back(std::move(c));
      }
    }
    std::sort(s.Callers.begin(), s.Callers.end(), [](const CallerStats& a, const CallerStats& b) { return a.Key < b.Key; });
    std::shared_lock lk(up.mu);
    s.Events.assign(up.events.begin(), up.events.end());
  }
  const std::int64_t throttle = up.last_throttle.load();
  if (s.PausedUntil > now_ms) {
    s.Status = "paused";
  } else if (throttle != 0 && now_ms - throttle < internal::kThrottlingForMs) {
    s.Status = "throttling";
  } else if (!s.Rules.empty()) {
    s.Status = "ok";
  } else {
    s.Status = "norules";
  }
  return s;
}

std::vector<UpstreamSnapshot> Registry::Snapshot() const {
  const clk::TimePoint now = Now();
  std::vector<UpstreamSnapshot> out;
  for (Upstream* up : List()) out.push_back(BuildSnapshot(*up, false, now));
  return out;
}

std::optional<UpstreamSnapshot> Registry::SnapshotHost(const std::string& host) const {
  Upstream* up = Lookup(host);
  if (up == nullptr) return std::nullopt;
  return BuildSnapshot(*up, true, Now());
}

std::vector<StatsRow> Registry::StatsRows() const {
  std::vector<StatsRow> out;
  for (Upstream* up : List()) {
    std::vector<StatsRow> rows;
    for (std::size_t i = 0; i < up->classes.size(); ++i) {
      if (!up->class_used[i].load()) continue;
      rows.push_back({.Host = up->host, .Class = internal::kClassNames[i], .Counters = up->classes[i].Snapshot()});
    }
    {
      std::shared_lock lk(up->callers_mu);
      for (const auto& [key, st] : up->callers) {
        rows.push_back({.Host = up->host,
                        .Class = st->cls,
                        .CallerKey = key,
                        .Caller = st->caller,
                        .Counters = st->counters.Snapshot()});
      }
    }
    std::stable_sort(rows.begin(), rows.end(), [](const StatsRow& a, const StatsRow& b) {
      return std::tie(a.CallerKey, a.Class) < std::tie(b.CallerKey, b.Class);
    });
    out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  return out;
}

}  // namespace ratelimit
