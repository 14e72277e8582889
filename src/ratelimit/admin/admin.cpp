#include "ratelimit/admin/admin.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "accessctl/access.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "global/ext_error.hpp"
#include "global/logging.hpp"
#include "global/readjson.hpp"
#include "ratelimit/internal/log.hpp"
#include "ratelimit/registry.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"

namespace ratelimit::admin {

namespace {

constexpr std::string_view kLoadFailed = "Failed to load rate limits.";

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Default().Now().time_since_epoch()).count();
}

// ---- replies ----

struct WindowView {
  std::int64_t Requests = 0, Waited = 0, WaitMs = 0, WaitP95Ms = 0, Rejected = 0, Status429 = 0, Status5xx = 0,
               Errors = 0, Timeouts = 0, LatencyP95Ms = 0;
  static void Describe(rec::Record<WindowView>& r) {
    r.Name("admin.windowView");
    r.Field("Requests", &WindowView::Requests).Json("requests");
    r.Field("Waited", &WindowView::Waited).Json("waited");
    r.Field("WaitMs", &WindowView::WaitMs).Json("waitMs");
    r.Field("WaitP95Ms", &WindowView::WaitP95Ms).Json("waitP95Ms");
    r.Field("Rejected", &WindowView::Rejected).Json("rejected");
    r.Field("Status429", &WindowView::Status429).Json("status429");
    r.Field("Status5xx", &WindowView::Status5xx).Json("status5xx");
    r.Field("Errors", &WindowView::Errors).Json("errors");
    r.Field("Timeouts", &WindowView::Timeouts).Json("timeouts");
    r.Field("LatencyP95Ms", &WindowView::LatencyP95Ms).Json("latencyP95Ms");
  }
};

WindowView WindowViewFrom(const CounterSnapshot& s) {
  return {.Requests = s.Requests,
          .Waited = s.Waited,
          .WaitMs = s.WaitMs,
          .WaitP95Ms = s.WaitPercentileMs(0.95),
          .Rejected = s.Rejected,
          .Status429 = s.Status429,
          .Status5xx = s.Status5xx,
          .Errors = s.Errors,
          .Timeouts = s.Timeouts,
          .LatencyP95Ms = s.LatencyPercentileMs(0.95)};
}

struct CallerUse {
  std::string Key, Label;
  std::int64_t Requests = 0;
  static void Describe(rec::Record<CallerUse>& r) {
    r.Name("admin.callerUse");
    r.Field("Key", &CallerUse::Key).Json("key");
    r.Field("Label", &CallerUse::Label).Json("label");
    r.Field("Requests", &CallerUse::Requests).Json("requests");
  }
};

struct UpstreamRow {
  std::string Host, Status, Health;
  std::int64_t PausedUntil = 0;
  std::vector<EffectiveRule> Rules;
  double TradingReserve = 0, Usage = 0;
  std::vector<ServerUsage> Server;
  WindowView Window;
  std::vector<CallerUse> UsedBy;
  std::int64_t LastSeen = 0;
  static void Describe(rec::Record<UpstreamRow>& r) {
    r.Name("admin.upstreamRow");
    r.Field("Host", &UpstreamRow::Host).Json("host");
    r.Field("Status", &UpstreamRow::Status).Json("status");
    r.Field("Health", &UpstreamRow::Health).Json("health");
    r.Field("PausedUntil", &UpstreamRow::PausedUntil).Json("pausedUntil");
    r.Field("Rules", &UpstreamRow::Rules).Json("rules");
    r.Field("TradingReserve", &UpstreamRow::TradingReserve).Json("tradingReserve");
    r.Field("Usage", &UpstreamRow::Usage).Json("usage");
    r.Field("Server", &UpstreamRow::Server).Json("server");
    r.Field("Window", &UpstreamRow::Window).Json("window");
    r.Field("UsedBy", &UpstreamRow::UsedBy).Json("usedBy");
    r.Field("LastSeen", &UpstreamRow::LastSeen).Json("lastSeen");
  }
};

struct ListTotals {
  std::int64_t Upstreams = 0, Throttling = 0, Paused = 0, Status429 = 0, Rejected = 0, WaitMs = 0;
  static void Describe(rec::Record<ListTotals>& r) {
    r.Name("admin.listTotals");
    r.Field("Upstreams", &ListTotals::Upstreams).Json("upstreams");
    r.Field("Throttling", &ListTotals::Throttling).Json("throttling");
    r.Field("Paused", &ListTotals::Paused).Json("paused");
    r.Field("Status429", &ListTotals::Status429).Json("status429");
    r.Field("Rejected", &ListTotals::Rejected).Json("rejected");
    r.Field("WaitMs", &ListTotals::WaitMs).Json("waitMs");
  }
};

struct ListView {
  std::int64_t GeneratedAt = 0;
  std::string Window;
  ListTotals Totals;
  std::vector<UpstreamRow> Upstreams;
  static void Describe(rec::Record<ListView>& r) {
    r.Name("admin.listView");
    r.Field("GeneratedAt", &ListView::GeneratedAt).Json("generatedAt");
    r.Field("Window", &ListView::Window).Json("window");
    r.Field("Totals", &ListView::Totals).Json("totals");
    r.Field("Upstreams", &ListView::Upstreams).Json("upstreams");
  }
};

struct ClassView {
  std::string Class;
  std::int64_t Requests = 0, Waited = 0, WaitP95Ms = 0, Rejected = 0;
  static void Describe(rec::Record<ClassView>& r) {
    r.Name("admin.classView");
    r.Field("Class", &ClassView::Class).Json("class");
    r.Field("Requests", &ClassView::Requests).Json("requests");
    r.Field("Waited", &ClassView::Waited).Json("waited");
    r.Field("WaitP95Ms", &ClassView::WaitP95Ms).Json("waitP95Ms");
    r.Field("Rejected", &ClassView::Rejected).Json("rejected");
  }
};

struct CallerView {
  std::string Key, Label, Class;
  std::int64_t Requests = 0, WaitP95Ms = 0, Rejected = 0;
  ratelimit::Caller Caller;  // not serialised
  static void Describe(rec::Record<CallerView>& r) {
    r.Name("admin.callerView");
    r.Field("Key", &CallerView::Key).Json("key");
    r.Field("Label", &CallerView::Label).Json("label");
    r.Field("Class", &CallerView::Class).Json("class");
    r.Field("Requests", &CallerView::Requests).Json("requests");
    r.Field("WaitP95Ms", &CallerView::WaitP95Ms).Json("waitP95Ms");
    r.Field("Rejected", &CallerView::Rejected).Json("rejected");
    r.Field("Caller", &CallerView::Caller).NoJson();
  }
};

struct DetailView {
  // the host's snapshot, flattened
  std::string Host, Status, Health;
  std::int64_t PausedUntil = 0;
  std::vector<EffectiveRule> Rules;
  std::vector<Declaration> Declarations;
  std::optional<ratelimit::Override> Override;
  double TradingReserve = 0, Usage = 0;
  std::vector<BucketState> Buckets;
  std::vector<ServerUsage> Server;
  CounterSnapshot Totals;
  std::int64_t FirstSeen = 0, LastSeen = 0;
  // the view's own members
  WindowView Window;
  std::vector<HistoryPoint> Series;
  std::int64_t StepMs = 0;
  std::vector<ClassView> Classes;
  std::vector<CallerView> Callers;
  std::vector<Event> Events;
  std::vector<Incident> Incidents;
  static void Describe(rec::Record<DetailView>& r) {
    r.Name("admin.detailView");
    r.Field("Host", &DetailView::Host).Json("host");
    r.Field("Status", &DetailView::Status).Json("status");
    r.Field("Health", &DetailView::Health).Json("health");
    r.Field("PausedUntil", &DetailView::PausedUntil).Json("pausedUntil").OmitEmpty();
    r.Field("Rules", &DetailView::Rules).Json("rules");
    r.Field("Declarations", &DetailView::Declarations).Json("declarations");
    r.Field("Override", &DetailView::Override).Json("override").OmitEmpty();
    r.Field("TradingReserve", &DetailView::TradingReserve).Json("tradingReserve");
    r.Field("Usage", &DetailView::Usage).Json("usage");
    r.Field("Buckets", &DetailView::Buckets).Json("buckets").OmitEmpty();
    r.Field("Server", &DetailView::Server).Json("server").OmitEmpty();
    r.Field("Totals", &DetailView::Totals).Json("totals");
    r.Field("FirstSeen", &DetailView::FirstSeen).Json("firstSeen");
    r.Field("LastSeen", &DetailView::LastSeen).Json("lastSeen");
    r.Field("Window", &DetailView::Window).Json("window");
    r.Field("Series", &DetailView::Series).Json("series");
    r.Field("StepMs", &DetailView::StepMs).Json("stepMs");
    r.Field("Classes", &DetailView::Classes).Json("classes");
    r.Field("Callers", &DetailView::Callers).Json("callers");
    r.Field("Events", &DetailView::Events).Json("events");
    r.Field("Incidents", &DetailView::Incidents).Json("incidents");
  }
};

// ---- requests ----

struct OverrideRequest {
  std::string Host;
  std::vector<Rule> Rules;
  std::optional<double> TradingReserve;
  static void Describe(rec::Record<OverrideRequest>& r) {
    r.Name("admin.overrideRequest");
    r.Field("Host", &OverrideRequest::Host).Json("host");
    r.Field("Rules", &OverrideRequest::Rules).Json("rules");
    r.Field("TradingReserve", &OverrideRequest::TradingReserve).Json("tradingReserve");
  }
};

struct HostRequest {
  std::string Host;
  static void Describe(rec::Record<HostRequest>& r) {
    r.Name("admin.hostRequest");
    r.Field("Host", &HostRequest::Host).Json("host");
  }
};

struct PauseRequest {
  std::string Host;
  std::int64_t Seconds = 0;
  static void Describe(rec::Record<PauseRequest>& r) {
    r.Name("admin.pauseRequest");
    r.Field("Host", &PauseRequest::Host).Json("host");
    r.Field("Seconds", &PauseRequest::Seconds).Json("seconds");
  }
};

// ---- helpers ----

// Guard: only roles that allow everything see and steer the limiter.
void RequireAllowAll(web::Ctx& c) {
  if (accessctl::IsAllowAll(accessctl::CurrentRoleID(c))) return c.Next();
  c.Status(403);
  c.StopExecution();
}

bool WindowOf(web::Ctx& c, Window& out) {
  auto w = ParseWindow(c.Query("window"));
  if (!w.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid request.",
                      global::Errorf("invalid window: %w", w.error()));
    return false;
  }
  out = *w;
  return true;
}

/// Connection ID to label for the given IDs; empty when the connections
/// table is missing or cannot be read.
std::map<std::uint64_t, std::string> ConnectionLabels(const std::set<std::uint64_t>& ids) {
  std::map<std::uint64_t, std::string> out;
  if (ids.empty()) return out;
  auto h = db::MainDB();
  if (!h) return out;
  auto exists = db::TableExists(h, "datasrc_connections");
  if (!exists.ok() || !*exists) return out;
  std::string sql = "SELECT \"id\", \"label\" FROM \"datasrc_connections\" WHERE \"id\" IN (";
  db::Args args;
  for (auto id : ids) {
    sql += args.empty() ? "?" : ", ?";
    args.emplace_back(id);
  }
  sql += ")";
  auto rows = h.Query(sql, args);
  if (!rows.ok()) {
    Log().Errorf("Failed to load rate limit connection labels: %v", rows.error());
    return out;
  }
  for (const auto& row : rows->rows) out[static_cast<std::uint64_t>(row[0].Int())] = row[1].String();
  return out;
}

/// Adds the connections behind `callers` (anything with a `Caller`) to `ids`.
template <class Callers>
void AddConnectionIDs(const Callers& callers, std::set<std::uint64_t>& ids) {
  for (const auto& cs : callers) {
    if (cs.Caller.ConnectionID != 0) ids.insert(cs.Caller.ConnectionID);
  }
}

std::string Label(const ratelimit::Caller& caller, const std::map<std::uint64_t, std::string>& labels) {
  if (caller.ConnectionID != 0) {
    auto it = labels.find(caller.ConnectionID);
    return it == labels.end() ? "" : it->second;
  }
  return caller.PluginID.empty() ? caller.Component : caller.PluginID;
}

struct RawUse {
  std::string key;
  ratelimit::Caller caller;
  std::int64_t requests = 0;
};

std::vector<RawUse> TopCallers(const std::vector<CallerStats>& callers) {
  std::vector<RawUse> groups;
  std::map<std::string, std::size_t> index;
  for (const auto& c : callers) {
    auto [it, fresh] = index.emplace(c.Key, groups.size());
    if (fresh) groups.push_back({c.Key, c.Caller, 0});
    groups[it->second].requests += c.Requests;
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const RawUse& a, const RawUse& b) { return a.requests > b.requests; });
  if (groups.size() > 3) groups.resize(3);
  return groups;
}

// ---- handlers ----

// What the list shows for the window: counters and callers per host, from
// the history when there is one, else from the live counters.
struct WindowCounts {
  std::map<std::string, CounterSnapshot> counters;
  std::map<std::string, std::vector<CallerStats>> callers;
};

global::Error CountWindow(const std::vector<UpstreamSnapshot>& snaps, const Window& w, std::int64_t now,
                          WindowCounts& out) {
  auto history = History();
  if (!history) {
    for (const auto& s : snaps) out.counters[s.Host] = s.Totals;
    for (auto& row : Default().StatsRows()) {
      if (row.CallerKey.empty()) continue;
      CallerStats cs;
      static_cast<CounterSnapshot&>(cs) = row.Counters;
      cs.Key = row.CallerKey;
      cs.Caller = row.Caller;
      cs.Class = row.Class;
      out.callers[row.Host].push_back(std::move(cs));
    }
    return {};
  }
  auto agg = history->Aggregate(now - w.LengthMs, now);
  if (!agg.ok()) return agg.error();
  for (auto& a : *agg) out.counters[a.Host] = std::move(a.Counters);
  for (const auto& s : snaps) {
    auto it = out.counters.find(s.Host);
    if (it == out.counters.end() || it->second.Requests == 0) continue;
    auto cs = history->CallerAggregate(s.Host, now - w.LengthMs, now);
    if (!cs.ok()) return cs.error();
    out.callers[s.Host] = std::move(*cs);
  }
  return {};
}

void ListHandler(web::Ctx& c) {
  Window w;
  if (!WindowOf(c, w)) return;
  const std::int64_t now = NowMs();
  auto snaps = Default().Snapshot();
  WindowCounts counts;
  if (auto err = CountWindow(snaps, w, now, counts)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, kLoadFailed, err);
  }
  std::set<std::uint64_t> ids;
  for (const auto& [host, list] : counts.callers) AddConnectionIDs(list, ids);
  auto labels = ConnectionLabels(ids);

  ListView view{.GeneratedAt = now, .Window = w.Name};
  for (const auto& s : snaps) {
    UpstreamRow row{.Host = s.Host,
                    .Status = s.Status,
                    .Health = s.Health,
                    .PausedUntil = s.PausedUntil,
                    .Rules = s.Rules,
                    .TradingReserve = s.TradingReserve,
                    .Usage = s.Usage,
                    .Server = s.Server,
                    .LastSeen = s.LastSeen};
    auto it = counts.counters.find(s.Host);
    row.Window = WindowViewFrom(it == counts.counters.end() ? CounterSnapshot{} : it->second);
    for (const auto& u : TopCallers(counts.callers[s.Host])) {
      row.UsedBy.push_back({.Key = u.key, .Label = Label(u.caller, labels), .Requests = u.requests});
    }
    if (row.Status == "throttling") ++view.Totals.Throttling;
    if (row.Status == "paused") ++view.Totals.Paused;
    view.Totals.Status429 += row.Window.Status429;
    view.Totals.Rejected += row.Window.Rejected;
    view.Totals.WaitMs += row.Window.WaitMs;
    view.Upstreams.push_back(std::move(row));
  }
  view.Totals.Upstreams = static_cast<std::int64_t>(snaps.size());
  global::ReplyOK(c, view);
}

ClassView ClassViewFrom(const ClassStats& s) {
  return {.Class = s.Class, .Requests = s.Requests, .Waited = s.Waited, .WaitP95Ms = s.WaitPercentileMs(0.95),
          .Rejected = s.Rejected};
}

CallerView CallerViewFrom(const CallerStats& s) {
  return {.Key = s.Key, .Class = s.Class, .Requests = s.Requests, .WaitP95Ms = s.WaitPercentileMs(0.95),
          .Rejected = s.Rejected, .Caller = s.Caller};
}

std::vector<Event> MergeEvents(const std::vector<Event>& live, const std::vector<Event>& stored) {
  std::vector<Event> out;
  std::set<std::string> seen;
  for (const auto* list : {&live, &stored}) {
    for (const auto& e : *list) {
      if (!seen.insert(std::to_string(e.Time) + "|" + e.Kind + "|" + e.Detail).second) continue;
      out.push_back(e);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.Time > b.Time; });
  if (out.size() > 50) out.resize(50);
  return out;
}

// Replaces the live classes, callers and events of `v` with the window's
// from the history, and adds its incidents and series.
global::Error AddHistory(HistoryProvider& history, const std::string& host, const UpstreamSnapshot& snap,
                         const Window& w, std::int64_t now, DetailView& v) {
  const std::int64_t from = now - w.LengthMs;
  auto classes = history.ClassAggregate(host, from, now);
  if (!classes.ok()) return classes.error();
  CounterSnapshot sum = EmptyCounters();
  v.Classes.clear();
  for (const auto& cl : *classes) {
    v.Classes.push_back(ClassViewFrom(cl));
    sum = sum.Add(cl);
  }
  v.Window = WindowViewFrom(sum);
  auto callers = history.CallerAggregate(host, from, now);
  if (!callers.ok()) return callers.error();
  v.Callers.clear();
  for (const auto& cs : *callers) v.Callers.push_back(CallerViewFrom(cs));
  auto events = history.Events(host, from, now, 50);
  if (!events.ok()) return events.error();
  v.Events = MergeEvents(snap.Events, *events);
  auto incidents = history.Incidents(from, now, host);
  if (!incidents.ok()) return incidents.error();
  v.Incidents = std::move(*incidents);
  auto series = history.Series(host, from, now, std::chrono::milliseconds(w.StepMs));
  if (!series.ok()) return series.error();
  v.Series = std::move(*series);
  v.StepMs = w.StepMs;
  return {};
}

void UpstreamHandler(web::Ctx& c) {
  Window w;
  if (!WindowOf(c, w)) return;
  const std::string host(c.Query("host"));
  auto snap = Default().SnapshotHost(host);
  if (!snap) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "Unknown host.", global::Errorf("unknown host %q", host));
    return;
  }
  const std::int64_t now = NowMs();
  DetailView v{.Host = snap->Host,
               .Status = snap->Status,
               .Health = snap->Health,
               .PausedUntil = snap->PausedUntil,
               .Rules = snap->Rules,
               .Declarations = snap->Declarations,
               .Override = snap->Override,
               .TradingReserve = snap->TradingReserve,
               .Usage = snap->Usage,
               .Buckets = snap->Buckets,
               .Server = snap->Server,
               .Totals = snap->Totals,
               .FirstSeen = snap->FirstSeen,
               .LastSeen = snap->LastSeen};
  v.Window = WindowViewFrom(snap->Totals);
  for (const auto& cl : snap->Classes) v.Classes.push_back(ClassViewFrom(cl));
  for (const auto& cs : snap->Callers) v.Callers.push_back(CallerViewFrom(cs));
  v.Events = snap->Events;
  if (auto history = History()) {
    if (auto err = AddHistory(*history, host, *snap, w, now, v)) {
      return global::ReplyFail(c, Log(), global::kCodeInternal, kLoadFailed, err);
    }
  }
  std::set<std::uint64_t> ids;
  AddConnectionIDs(v.Callers, ids);
  auto labels = ConnectionLabels(ids);
  for (auto& cv : v.Callers) cv.Label = Label(cv.Caller, labels);
  global::ReplyOK(c, v);
}

void IncidentsHandler(web::Ctx& c) {
  Window w;
  if (!WindowOf(c, w)) return;
  auto history = History();
  if (!history) return global::ReplyOK(c, std::vector<Incident>{});
  const std::int64_t now = NowMs();
  auto list = history->Incidents(now - w.LengthMs, now, "");
  if (!list.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, kLoadFailed, list.error());
  global::ReplyOK(c, *list);
}

void InboundHandler(web::Ctx& c) {
  global::ReplyOK(c, InboundSnapshot());
}

void SetOverrideHandler(web::Ctx& c) {
  OverrideRequest req;
  if (!global::ReadJSON(c, req)) return;
  if (auto err = ValidateOverride(req.Host, req.Rules, req.TradingReserve))
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid request.",
                             global::Errorf("invalid override: %w", err));
  const std::int64_t now = NowMs();
  OverrideRow row{.Host = req.Host,
                  .Rules = req.Rules,
                  .TradingReserve = req.TradingReserve,
                  .UpdatedAt = now,
                  .UpdatedBy = session::GetUserID(c)};
  if (auto err = db::MainDB().Save(row)) return global::ReplyFail(c, Log(), global::kCodeInternal, kLoadFailed, err);
  if (auto err = Default().SetOverride(req.Host, {.Rules = req.Rules, .TradingReserve = req.TradingReserve,
                                                   .UpdatedAt = now})) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, kLoadFailed, err);
  }
  global::ReplyOK(c);
}

// False when the request names no host, which has been answered.
bool HostGiven(web::Ctx& c, const HostRequest& req) {
  if (!req.Host.empty()) return true;
  global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid request.",
                    global::Errorf("invalid host: %w", global::Error::New("host is empty")));
  return false;
}

void ClearOverrideHandler(web::Ctx& c) {
  HostRequest req;
  if (!global::ReadJSON(c, req)) return;
  if (!HostGiven(c, req)) return;
  auto res = db::MainDB().DeleteWhere<OverrideRow>("\"host\" = ?", {req.Host});
  if (!res.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, kLoadFailed, res.error());
  Default().ClearOverride(req.Host);
  global::ReplyOK(c);
}

void PauseHandler(web::Ctx& c) {
  PauseRequest req;
  if (!global::ReadJSON(c, req)) return;
  if (req.Host.empty() || req.Seconds < 1 || req.Seconds > 86400) {
    return global::ReplyFail(
        c, Log(), global::kCodeInvalidInput, "Invalid request.",
        global::Errorf("invalid pause request: %w", global::Errorf("host %q seconds %d", req.Host, req.Seconds)));
  }
  Default().Pause(req.Host, std::chrono::seconds(req.Seconds), "manual");
  global::ReplyOK(c);
}

void ResumeHandler(web::Ctx& c) {
  HostRequest req;
  if (!global::ReadJSON(c, req)) return;
  if (!HostGiven(c, req)) return;
  Default().Resume(req.Host);
  global::ReplyOK(c);
}

}  // namespace

void OverrideRow::Describe(rec::Record<OverrideRow>& r) {
  r.Name("admin.OverrideRow").Table("ratelimit_overrides");
  r.Field("Host", &OverrideRow::Host).Json("host").PrimaryKey().Size(static_cast<int>(kMaxHostCharacters));
  r.Field("Rules", &OverrideRow::Rules).Json("rules");
  r.Field("TradingReserve", &OverrideRow::TradingReserve).Json("tradingReserve");
  r.Field("UpdatedAt", &OverrideRow::UpdatedAt).Json("updatedAt");
  r.Field("UpdatedBy", &OverrideRow::UpdatedBy).Json("updatedBy");
}

global::Result<Window> ParseWindow(std::string_view value) {
  if (value == "1h") return Window{"1h", 3'600'000, 60'000};
  if (value.empty() || value == "24h") return Window{"24h", 86'400'000, 900'000};
  if (value == "7d") return Window{"7d", 7 * 86'400'000LL, 3'600'000};
  return global::Errorf("%q is not a valid window", std::string(value));
}

global::Error ValidateOverride(const std::string& host, const std::vector<Rule>& rules,
                               const std::optional<double>& reserve) {
  if (host.empty()) return global::Error::New("host is empty");
  // The column holds 255 characters; PostgreSQL would refuse a longer one
  // with an internal error and SQLite would keep it whole.
  std::size_t characters = 0;
  for (unsigned char ch : host) characters += (ch & 0xC0) != 0x80 ? 1 : 0;
  if (characters > kMaxHostCharacters) {
    return global::Errorf("host is longer than %d characters", kMaxHostCharacters);
  }
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (auto err = rules[i].Validate()) return global::Errorf("rule %d (%s): %w", i, rules[i].ID, err);
  }
  if (reserve && (*reserve < 0 || *reserve > 0.9)) {
    return global::Errorf("tradingReserve %v out of range [0, 0.9]", *reserve);
  }
  return {};
}

global::Error Init() {
  auto h = db::MainDB();
  if (!h) return global::Error::New("main database is not open");
  if (auto err = db::Migrate(h, rec::Info<OverrideRow>())) {
    Log().Errorf("AutoMigrate failed for %s: %v", "admin.OverrideRow", err);
  }
  auto rows = h.Find<OverrideRow>();
  if (!rows.ok()) return rows.error();
  for (const auto& r : *rows) {
    if (auto err = Default().SetOverride(r.Host, {.Rules = r.Rules, .TradingReserve = r.TradingReserve,
                                                  .UpdatedAt = r.UpdatedAt})) {
      Log().Errorf("Skipping invalid rate limit override for %s: %v", r.Host, err);
    }
  }
  return {};
}

global::Error RegisterRoutes(web::RouteGroup& api) {
  static constexpr web::Guard kAllowAll[] = {RequireAllowAll};
  static constexpr web::Route<> kRoutes[] = {
      {"GET", "/system/ratelimits", &ListHandler, {}, kAllowAll},
      {"GET", "/system/ratelimits/upstream", &UpstreamHandler, {}, kAllowAll},
      {"GET", "/system/ratelimits/inbound", &InboundHandler, {}, kAllowAll},
      {"GET", "/system/ratelimits/incidents", &IncidentsHandler, {}, kAllowAll},
      {"POST", "/system/ratelimits/override", &SetOverrideHandler, {}, kAllowAll},
      {"POST", "/system/ratelimits/override/clear", &ClearOverrideHandler, {}, kAllowAll},
      {"POST", "/system/ratelimits/pause", &PauseHandler, {}, kAllowAll},
      {"POST", "/system/ratelimits/resume", &ResumeHandler, {}, kAllowAll},
  };
  return web::Mount(api, kRoutes);
}

}  // namespace ratelimit::admin
