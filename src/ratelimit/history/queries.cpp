// The read side: totals, series, classes, callers, incidents and events
// over a time range. Reads committed rows only and takes no lock.

#include <algorithm>

#include "global/json.hpp"
#include "ratelimit/history/history.hpp"

namespace ratelimit::history {

namespace {

/// Ranges longer than this read the hour tables.
constexpr std::int64_t kHourlyAboveMs = 48 * kHourMs;

bool Hourly(std::int64_t from, std::int64_t to) { return to - from > kHourlyAboveMs; }

std::string RangeWhere(const char* bucket, const std::string& host, db::Args& args, std::int64_t from,
                       std::int64_t to) {
  std::string where = std::string("\"") + bucket + "\" >= ? AND \"" + bucket + "\" < ?";
  args = {from, to};
  if (!host.empty()) {
    where += " AND \"host\" = ?";
    args.emplace_back(host);
  }
  return where;
}

}  // namespace

global::Result<std::vector<Store::BucketScan>> Store::ScanBuckets(const std::string& host, std::int64_t from,
                                                                  std::int64_t to) {
  std::vector<BucketScan> out;
  db::Args args;
  if (Hourly(from, to)) {
    auto rows = db_.Find<HourRow>(RangeWhere("hour", host, args, from, to), args);
    if (!rows.ok()) return rows.error();
    for (const auto& r : *rows) out.push_back({r.Hour, r.Host, r.Class, r.Counters()});
  } else {
    auto rows = db_.Find<MinuteRow>(RangeWhere("minute", host, args, from, to), args);
    if (!rows.ok()) return rows.error();
    for (const auto& r : *rows) out.push_back({r.Minute, r.Host, r.Class, r.Counters()});
  }
  return out;
}

global::Result<std::vector<HistoryAgg>> Store::Aggregate(std::int64_t from, std::int64_t to) {
  auto rows = ScanBuckets("", from, to);
  if (!rows.ok()) return rows.error();
  std::map<std::string, CounterSnapshot> by_host;
  for (const auto& r : *rows) {
    auto it = by_host.find(r.host);
    if (it == by_host.end()) {
      by_host.emplace(r.host, r.counters);
    } else {
      it->second = Combine(it->second, r.counters);
    }
  }
  std::vector<HistoryAgg> out;
  for (auto& [h, c] : by_host) out.push_back({.Host = h, .Counters = std::move(c)});
  return out;
}

global::Result<std::vector<HistoryPoint>> Store::Series(const std::string& host, std::int64_t from,
                                                        std::int64_t to, std::chrono::nanoseconds step) {
  std::int64_t step_ms = std::chrono::duration_cast<std::chrono::milliseconds>(step).count();
  if (step_ms <= 0) step_ms = kMinuteMs;
  auto rows = ScanBuckets(host, from, to);
  if (!rows.ok()) return rows.error();
  std::map<std::int64_t, CounterSnapshot> by_t;
  for (const auto& r : *rows) {
    std::int64_t off = r.bucket - from;  // rows lie at or after from
    std::int64_t t = from + step_ms * (off / step_ms);
    auto it = by_t.find(t);
    if (it == by_t.end()) {
      by_t.emplace(t, r.counters);
    } else {
      it->second = Combine(it->second, r.counters);
    }
  }
  std::vector<HistoryPoint> out;
  for (auto& [t, c] : by_t) out.push_back({.T = t, .Counters = std::move(c)});
  return out;
}

global::Result<std::vector<ClassStats>> Store::ClassAggregate(const std::string& host, std::int64_t from,
                                                              std::int64_t to) {
  auto rows = ScanBuckets(host, from, to);
  if (!rows.ok()) return rows.error();
  std::map<std::string, CounterSnapshot> by_class;
  for (const auto& r : *rows) {
    auto it = by_class.find(r.cls);
    if (it == by_class.end()) {
      by_class.emplace(r.cls, r.counters);
    } else {
      it->second = Combine(it->second, r.counters);
    }
  }
  std::vector<ClassStats> out;
  for (auto& [cls, c] : by_class) {
    ClassStats s;
    static_cast<CounterSnapshot&>(s) = std::move(c);
    s.Class = cls;
    out.push_back(std::move(s));
  }
  return out;
}

global::Result<std::vector<CallerStats>> Store::CallerAggregate(const std::string& host, std::int64_t from,
                                                                std::int64_t to) {
  struct Group {
    std::string caller;
    CounterSnapshot counters;
  };
  std::map<std::pair<std::string, std::string>, Group> groups;
  auto add = [&](const CallerColumns& r, const std::string& cls) {
    auto key = std::make_pair(r.CallerKey, cls);
    auto it = groups.find(key);
    if (it == groups.end()) {
      groups.emplace(key, Group{r.Caller, r.Counters()});
    } else {
      it->second.counters = Combine(it->second.counters, r.Counters());
    }
  };
  db::Args args;
  if (Hourly(from, to)) {
    auto rows = db_.Find<CallerHourRow>(RangeWhere("hour", host, args, from, to), args);
    if (!rows.ok()) return rows.error();
    for (const auto& r : *rows) add(r, r.Class);
  } else {
    auto rows = db_.Find<CallerMinuteRow>(RangeWhere("minute", host, args, from, to), args);
    if (!rows.ok()) return rows.error();
    for (const auto& r : *rows) add(r, r.Class);
  }
  std::vector<CallerStats> out;
  for (auto& [key, g] : groups) {
    CallerStats s;
    static_cast<CounterSnapshot&>(s) = std::move(g.counters);
    s.Key = key.first;
    s.Class = key.second;
    ratelimit::Caller c;
    if (!g.caller.empty() && !rec::FromJSON(g.caller, c)) s.Caller = std::move(c);
    out.push_back(std::move(s));
  }
  return out;
}

global::Result<std::vector<Incident>> Store::Incidents(std::int64_t from, std::int64_t to,
                                                       const std::string& host) {
  std::string where = "\"started_at\" < ? AND (\"ended_at\" = 0 OR \"ended_at\" > ?)";
  db::Args args = {to, from};
  if (!host.empty()) {
    where += " AND \"host\" = ?";
    args.emplace_back(host);
  }
  auto rows = db_.Find<IncidentRow>(where, args, {.order = "\"started_at\" DESC, \"id\" DESC"});
  if (!rows.ok()) return rows.error();
  std::vector<Incident> out;
  for (const auto& r : *rows) {
    out.push_back({.ID = r.ID,
                   .Host = r.Host,
                   .Kind = r.Kind,
                   .StartedAt = r.StartedAt,
                   .EndedAt = r.EndedAt,
                   .EndReason = r.EndReason,
                   .Evidence = json::Value(r.Evidence)});
  }
  return out;
}

global::Result<std::vector<Event>> Store::Events(const std::string& host, std::int64_t from, std::int64_t to,
                                                 int limit) {
  if (limit <= 0) limit = 50;
  if (limit > 500) limit = 500;
  db::Args args;
  auto rows = db_.Find<EventRow>(RangeWhere("time", host, args, from, to), args,
                                 {.order = "\"time\" DESC, \"id\" DESC", .limit = limit});
  if (!rows.ok()) return rows.error();
  std::vector<Event> out;
  for (const auto& r : *rows) {
    out.push_back({.Time = r.Time, .Host = r.Host, .Kind = r.Kind, .Caller = r.Caller, .Detail = r.Detail});
  }
  return out;
}

}  // namespace ratelimit::history
