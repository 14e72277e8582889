#include "ratelimit/aitools/aitools.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <optional>
#include <vector>

#include "aichat/registry.hpp"
#include "global/format.hpp"
#include "global/rec.hpp"
#include "ratelimit/registry.hpp"

namespace ratelimit::aitools {

namespace {

constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kHourMs = 3'600'000;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Default().Now().time_since_epoch()).count();
}

std::string Percent(double v) { return global::Sprintf("%.1f", v); }

double WaitedPct(const CounterSnapshot& c) {
  return c.Requests > 0 ? static_cast<double>(c.Waited) / static_cast<double>(c.Requests) * 100 : 0;
}

bool ShowsTraffic(const CounterSnapshot& c) { return c.Requests > 0 || c.Rejected > 0 || c.Status429 > 0; }

std::string CounterLine(const CounterSnapshot& c) {
  return global::Sprintf(
      "requests %d | waited %s%% | wait p95 %s | rejected %d | 429s %d | 5xx %d, timeouts %d, errors %d | latency "
      "p95 %s",
      c.Requests, Percent(WaitedPct(c)), FmtDur(c.WaitPercentileMs(0.95)), c.Rejected, c.Status429, c.Status5xx,
      c.Timeouts, c.Errors, FmtDur(c.LatencyPercentileMs(0.95)));
}

std::string CallerLine(std::vector<CallerStats> rows) {
  if (rows.empty()) return "callers: none recorded";
  std::stable_sort(rows.begin(), rows.end(),
                   [](const CallerStats& a, const CallerStats& b) { return a.Requests > b.Requests; });
  std::string out = "top callers: ";
  for (std::size_t i = 0; i < rows.size() && i < 3; ++i) {
    if (i) out += ", ";
    out += global::Sprintf("%s (%d)", rows[i].Key, rows[i].Requests);
  }
  return out;
}

std::string StatusLine(const std::optional<UpstreamSnapshot>& s, std::int64_t now) {
  if (!s) return "status: no live snapshot (host not seen since restart)";
  std::string paused = s->PausedUntil > now ? FmtDur(s->PausedUntil - now) : "none";
  return global::Sprintf("status: %s | health: %s | paused: %s", s->Status, s->Health, paused);
}

std::string RulesLine(const std::optional<UpstreamSnapshot>& s) {
  if (!s || s->Rules.empty()) return "rules: none (observed host)";
  std::string out = "rules: ";
  for (std::size_t i = 0; i < s->Rules.size() && i < 3; ++i) {
    const auto& r = s->Rules[i];
    if (i) out += ", ";
    out += global::Sprintf("%s %d/%s (%s)", r.ID, r.Limit, FmtWindow(r.WindowMs), r.Source);
  }
  if (s->Rules.size() > 3) out += global::Sprintf(" +%d more", s->Rules.size() - 3);
  return out;
}

void WriteIncidentLine(std::string& out, const Incident& i, std::int64_t now) {
  if (i.EndedAt != 0) {
    out += global::Sprintf("- [%s] %s — %s → %s (%s, %s)\n", i.Kind, i.Host, FmtStamp(i.StartedAt),
                           FmtStamp(i.EndedAt), FmtDur(i.EndedAt - i.StartedAt), i.EndReason);
  } else {
    out += global::Sprintf("- [%s] %s — ongoing since %s (so far %s)\n", i.Kind, i.Host, FmtStamp(i.StartedAt),
                           FmtDur(now - i.StartedAt));
  }
  out += "  " + (i.Evidence.is_string() ? i.Evidence.get<std::string>() : std::string()) + "\n";
}

struct HostEntry {
  std::string host;
  std::optional<UpstreamSnapshot> snap;
  std::optional<HistoryAgg> agg;
  std::int64_t Requests() const {
    if (agg) return agg->Counters.Requests;
    if (snap) return snap->Totals.Requests;
    return 0;
  }
  CounterSnapshot Counters() const {
    if (agg) return agg->Counters;
    if (snap) return snap->Totals;
    return {};
  }
};

std::vector<HostEntry> PickHosts(const std::vector<HistoryAgg>& aggs, const std::vector<UpstreamSnapshot>& snaps,
                                 const std::string& host) {
  std::vector<HostEntry> out;
  if (!host.empty()) {
    HostEntry e{.host = host};
    for (const auto& s : snaps) {
      if (s.Host == host) e.snap = s;
    }
    for (const auto& a : aggs) {
      if (a.Host == host) e.agg = a;
    }
    out.push_back(std::move(e));
    return out;
  }
  std::map<std::string, HostEntry> by_host;
  for (const auto& a : aggs) {
    auto& e = by_host[a.Host];
    e.host = a.Host;
    e.agg = a;
  }
  for (const auto& s : snaps) {
    auto& e = by_host[s.Host];
    e.host = s.Host;
    e.snap = s;
  }
  for (auto& [h, e] : by_host) out.push_back(std::move(e));
  std::stable_sort(out.begin(), out.end(), [](const HostEntry& a, const HostEntry& b) {
    if (a.Requests() != b.Requests()) return a.Requests() > b.Requests();
    return a.host < b.host;
  });
  if (out.size() > 10) out.resize(10);
  return out;
}

void WriteBottlenecks(std::string& out, const std::vector<HistoryAgg>& aggs, const std::string& host) {
  out += "\n## Bottlenecks\n";
  struct Hit {
    std::string name;
    double pct;
    std::int64_t rejected, s429;
    double score;
  };
  std::vector<Hit> hits;
  for (const auto& a : aggs) {
    if (!host.empty() && a.Host != host) continue;
    const double pct = WaitedPct(a.Counters);
    if (pct > 5 || a.Counters.Rejected > 0 || a.Counters.Status429 > 0) {
      hits.push_back({a.Host, pct, a.Counters.Rejected, a.Counters.Status429,
                      pct + 10.0 * static_cast<double>(a.Counters.Rejected) +
                          10.0 * static_cast<double>(a.Counters.Status429)});
    }
  }
  if (hits.empty()) {
    out += "none\n";
    return;
  }
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.name < b.name;
  });
  for (const auto& h : hits) {
    out += global::Sprintf("- %s: waited %s%%, %d rejected, %d 429s\n", h.name, Percent(h.pct), h.rejected, h.s429);
  }
}

struct HistoryArgs {
  std::int64_t WindowMinutes = 0;
  std::string Host;
  static void Describe(rec::Record<HistoryArgs>& r) {
    r.Name("aitools.historyArgs");
    r.Field("WindowMinutes", &HistoryArgs::WindowMinutes).Json("window_minutes");
    r.Field("Host", &HistoryArgs::Host).Json("host");
  }
};

struct IncidentArgs {
  std::int64_t WindowHours = 0;
  std::string Host;
  static void Describe(rec::Record<IncidentArgs>& r) {
    r.Name("aitools.incidentArgs");
    r.Field("WindowHours", &IncidentArgs::WindowHours).Json("window_hours");
    r.Field("Host", &IncidentArgs::Host).Json("host");
  }
};

const char* const kHistoryDescription =
    "Read the recent rate limit history for the upstream hosts Terminal calls out to.\n"
    "\n"
    "For each host (top 10 by requests, or the one named host) it reports:\n"
    "- requests, % of requests that had to wait, wait p95, rejected, 429s, 5xx/timeouts/errors, latency p95\n"
    "- top 3 callers and the host's current status/health/pause and effective rules\n"
    "\n"
    "It ends with a Bottlenecks list (hosts that waited >5%, got rejected or 429'd,\n"
    "most severe first) and the incidents recorded in the window.\n"
    "\n"
    "Use window_minutes to control how much history is analysed. Default 60, max\n"
    "10080 (7 days). Optionally pass host to focus on one host.";

const char* const kIncidentsDescription =
    "List the upstream incidents Terminal detected in a window: hosts that were down or\n"
    "degraded while Terminal called them, and local-network outages affecting\n"
    "several hosts at once.\n"
    "\n"
    "Each entry shows kind, host, start, end (or ongoing), duration, close reason\n"
    "and the failure evidence.\n"
    "\n"
    "Use window_hours to control the window. Default 168 (7 days), max 8760\n"
    "(1 year). Optionally pass host to focus on one host.";

const char* const kHostDescription = "Optional host to focus on, e.g. api.binance.com";

std::string Schema(const char* window_key, const char* window_description) {
  json::Value s = {{"type", "object"},
                   {"properties",
                    {{window_key, {{"type", "integer"}, {"description", window_description}}},
                     {"host", {{"type", "string"}, {"description", kHostDescription}}}}}};
  return s.dump();
}

}  // namespace

std::string FmtDur(std::int64_t ms) {
  if (ms <= 0) return "0s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  if (ms < 60'000) return global::Sprintf("%.1fs", static_cast<double>(ms) / 1000.0);
  return global::FormatDuration(std::chrono::seconds(ms / 1000));
}

std::string FmtWindow(std::int64_t ms) {
  if (ms >= kHourMs && ms % kHourMs == 0) return std::to_string(ms / kHourMs) + "h";
  if (ms >= kMinuteMs && ms % kMinuteMs == 0) return std::to_string(ms / kMinuteMs) + "m";
  if (ms >= 1000 && ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return global::FormatDuration(std::chrono::milliseconds(ms));
}

std::string FmtStamp(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M", &tm);
  return buf;
}

std::string BuildIncidentReport(int hours, const std::string& host, std::int64_t now) {
  std::string out = global::Sprintf("Upstream Incidents — last %d hours\n", hours);
  auto history = History();
  if (!history) return out + "Incident recording is not initialised yet.\n";
  auto list = history->Incidents(now - hours * kHourMs, now, host);
  if (!list.ok()) return out + global::Sprintf("Incident query failed: %v\n", list.error());
  if (list->empty()) out += "No incidents recorded in this window.\n";
  for (const auto& i : *list) WriteIncidentLine(out, i, now);
  out += "\nNote: Terminal only sees an upstream while calling it — time without traffic is unknown, not up.\n";
  return out;
}

std::string BuildHistoryReport(int minutes, const std::string& host, std::int64_t now) {
  const std::int64_t from = now - minutes * kMinuteMs, to = now;
  std::string out = global::Sprintf("Rate Limit History — last %d minutes\n", minutes);
  auto history = History();
  bool in_use = false;
  std::vector<HistoryAgg> aggs;
  if (history) {
    auto a = history->Aggregate(from, to);
    if (!a.ok()) {
      out += global::Sprintf("History query failed: %v\n\n", a.error());
    } else {
      in_use = true;
      aggs = std::move(*a);
    }
  } else {
    out += "History recording is not initialised yet — counts below are since process start, not the window.\n\n";
  }
  auto entries = PickHosts(aggs, Default().Snapshot(), host);
  bool any = std::any_of(entries.begin(), entries.end(), [](const HostEntry& e) { return ShowsTraffic(e.Counters()); });
  if (!any) {
    out += "No upstream traffic recorded in this window.\n";
  } else {
    for (const auto& e : entries) {
      out += global::Sprintf("\n## %s\n", e.host);
      if (e.agg) {
        out += "window: " + CounterLine(e.agg->Counters) + "\n";
      } else if (in_use) {
        out += "no requests in this window\n";
        if (e.snap && ShowsTraffic(e.snap->Totals)) out += "since Terminal started: " + CounterLine(e.snap->Totals) + "\n";
      } else {
        out += "since Terminal started (history not initialised): " +
               CounterLine(e.snap ? e.snap->Totals : CounterSnapshot{}) + "\n";
      }
      std::vector<CallerStats> callers;
      if (in_use) {
        auto cs = history->CallerAggregate(e.host, from, to);
        if (cs.ok()) callers = std::move(*cs);
      }
      out += CallerLine(std::move(callers)) + "\n";
      out += StatusLine(e.snap, now) + "\n";
      out += RulesLine(e.snap) + "\n";
    }
  }
  if (in_use) {
    WriteBottlenecks(out, aggs, host);
    out += "\n## Incidents\n";
    auto list = history->Incidents(from, to, "");
    if (!list.ok()) {
      out += global::Sprintf("incident query failed: %v\n", list.error());
    } else if (list->empty()) {
      out += "none in this window\n";
    } else {
      for (const auto& i : *list) WriteIncidentLine(out, i, to);
    }
  }
  return out;
}

aichat::ScopeTool HistoryTool() {
  return {.Name = "read_rate_limit_history",
       .Label = "Read Rate Limit History",
       .UIDescription = "Summarises Terminal's outbound rate limit history per host: requests, waiting, rejects, 429s, "
                        "errors, latency, top callers and current throttle state, plus detected bottlenecks and "
                        "incidents.",
       .Description = kHistoryDescription,
       .InputSchema = Schema("window_minutes", "Minutes of history to include. Default 60, max 10080 (7 days)."),
       .Execute = [](const context::Context&, std::uint64_t, std::uint64_t,
                     std::string_view input) -> global::Result<std::string> {
         HistoryArgs args;
         if (!input.empty()) {
           if (auto err = rec::FromJSON(input, args)) return global::Errorf("invalid parameters: %w", err);
         }
         std::int64_t m = args.WindowMinutes;
         if (m <= 0) m = 60;
         if (m > 10080) m = 10080;
         return BuildHistoryReport(static_cast<int>(m), args.Host, NowMs());
       },
       .Scopes = {"system"}};
}

aichat::ScopeTool IncidentsTool() {
  return {.Name = "list_upstream_incidents",
       .Label = "List Upstream Incidents",
       .UIDescription = "Lists the upstream outage/degradation incidents Terminal recorded (down, degraded, "
                        "local-network), with start, end/ongoing, duration, kind and evidence.",
       .Description = kIncidentsDescription,
       .InputSchema =
           Schema("window_hours", "Hours of history to include. Default 168 (7 days), max 8760 (1 year)."),
       .Execute = [](const context::Context&, std::uint64_t, std::uint64_t,
                     std::string_view input) -> global::Result<std::string> {
         IncidentArgs args;
         if (!input.empty()) {
           if (auto err = rec::FromJSON(input, args)) return global::Errorf("invalid parameters: %w", err);
         }
         std::int64_t h = args.WindowHours;
         if (h <= 0) h = 168;
         if (h > 8760) h = 8760;
         return BuildIncidentReport(static_cast<int>(h), args.Host, NowMs());
       },
       .Scopes = {"system"}};
}

void RegisterTools() {
  aichat::RegisterTool(HistoryTool());
  aichat::RegisterTool(IncidentsTool());
}

}  // namespace ratelimit::aitools
