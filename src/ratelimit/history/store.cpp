#include <algorithm>
#include <atomic>
#include <utility>

#include "db/dialect.hpp"
#include "db/schema.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"
#include "ratelimit/internal/log.hpp"
#include "ratelimit/history/history.hpp"

namespace ratelimit::history {

namespace {

template <class T>
void DescribeCounterColumns(rec::Record<T>& r) {
  using I = std::int64_t;
  r.template Field<I>("Requests", &T::Requests).Json("requests").NotNull().Default("0");
  r.template Field<I>("Waited", &T::Waited).Json("waited").NotNull().Default("0");
  r.template Field<I>("WaitMs", &T::WaitMs).Json("waitMs").NotNull().Default("0");
  r.template Field<I>("WaitMaxMs", &T::WaitMaxMs).Json("waitMaxMs").NotNull().Default("0");
  r.template Field<I>("Rejected", &T::Rejected).Json("rejected").NotNull().Default("0");
  r.template Field<I>("Status2xx", &T::Status2xx).Json("status2xx").Column("status2xx").NotNull().Default("0");
  r.template Field<I>("Status3xx", &T::Status3xx).Json("status3xx").Column("status3xx").NotNull().Default("0");
  r.template Field<I>("Status4xx", &T::Status4xx).Json("status4xx").Column("status4xx").NotNull().Default("0");
  r.template Field<I>("Status429", &T::Status429).Json("status429").Column("status429").NotNull().Default("0");
  r.template Field<I>("Status5xx", &T::Status5xx).Json("status5xx").Column("status5xx").NotNull().Default("0");
  r.template Field<I>("Errors", &T::Errors).Json("errors").NotNull().Default("0");
  r.template Field<I>("Timeouts", &T::Timeouts).Json("timeouts").NotNull().Default("0");
  r.template Field<I>("LatencyMs", &T::LatencyMs).Json("latencyMs").NotNull().Default("0");
  r.template Field<std::string>("WaitHist", &T::WaitHist).Json("waitHist").NotNull().Default("''");
  r.template Field<std::string>("LatHist", &T::LatHist).Json("latHist").NotNull().Default("''");
}

template <class T>
void DescribeCallerColumns(rec::Record<T>& r) {
  using I = std::int64_t;
  r.template Field<std::string>("CallerKey", &T::CallerKey).Json("callerKey").PrimaryKey();
  r.template Field<std::string>("Caller", &T::Caller).Json("caller").NotNull().Default("''");
  r.template Field<I>("Requests", &T::Requests).Json("requests").NotNull().Default("0");
  r.template Field<I>("Waited", &T::Waited).Json("waited").NotNull().Default("0");
  r.template Field<I>("WaitMs", &T::WaitMs).Json("waitMs").NotNull().Default("0");
  r.template Field<I>("Rejected", &T::Rejected).Json("rejected").NotNull().Default("0");
  r.template Field<I>("Status429", &T::Status429).Json("status429").Column("status429").NotNull().Default("0");
  r.template Field<I>("Errors", &T::Errors).Json("errors").NotNull().Default("0");
  r.template Field<I>("Timeouts", &T::Timeouts).Json("timeouts").NotNull().Default("0");
  r.template Field<std::string>("WaitHist", &T::WaitHist).Json("waitHist").NotNull().Default("''");
}

std::int64_t Ms(clk::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::int64_t FloorTo(std::int64_t v, std::int64_t unit) {
  std::int64_t q = v / unit;
  if (v % unit < 0) --q;
  return q * unit;
}

std::vector<std::int64_t> AddLonger(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
  std::vector<std::int64_t> out = a.size() >= b.size() ? a : b;
  const auto& shorter = a.size() >= b.size() ? b : a;
  for (std::size_t i = 0; i < shorter.size(); ++i) out[i] += shorter[i];
  return out;
}

bool AllZero(const std::vector<std::int64_t>& h) {
  return std::all_of(h.begin(), h.end(), [](std::int64_t v) { return v == 0; });
}

bool IsZeroDelta(const CounterSnapshot& d) {
  return static_cast<const CounterValues&>(d) == CounterValues{} && AllZero(d.WaitHist) && AllZero(d.LatHist);
}

void FillColumns(CounterColumns& c, const CounterSnapshot& s) {
  static_cast<CounterValues&>(c) = s;
  c.WaitHist = EncodeHist(s.WaitHist);
  c.LatHist = EncodeHist(s.LatHist);
}

void FillCallerColumns(CallerColumns& c, const CounterSnapshot& s) {
  c.Requests = s.Requests;
  c.Waited = s.Waited;
  c.WaitMs = s.WaitMs;
  c.Rejected = s.Rejected;
  c.Status429 = s.Status429;
  c.Errors = s.Errors;
  c.Timeouts = s.Timeouts;
  c.WaitHist = EncodeHist(s.WaitHist);
}

const char* const kClassCounters[] = {"requests",  "waited",    "wait_ms",   "wait_max_ms", "rejected",
                                      "status2xx", "status3xx", "status4xx", "status429",   "status5xx",
                                      "errors",    "timeouts",  "latency_ms"};
const char* const kCallerCounters[] = {"requests", "waited", "wait_ms", "rejected", "status429", "errors", "timeouts"};

/// The upsert of one minute row: counters add up, the wait maximum keeps
/// the larger value, texts take the incoming (already merged) value.
std::string BuildUpsert(db::Dialect d, bool caller) {
  std::string table = caller ? "ratelimit_caller_minutes" : "ratelimit_minutes";
  std::vector<std::string> cols = {"minute", "host", "class"};
  if (caller) {
    cols.push_back("caller_key");
    cols.push_back("caller");
  }
  if (caller) {
    for (const char* c : kCallerCounters) cols.push_back(c);
    cols.push_back("wait_hist");
  } else {
    for (const char* c : kClassCounters) cols.push_back(c);
    cols.push_back("wait_hist");
    cols.push_back("lat_hist");
  }
  std::string sql = "INSERT INTO " + db::Quote(table) + " (";
  for (std::size_t i = 0; i < cols.size(); ++i) sql += (i ? ", " : "") + db::Quote(cols[i]);
  sql += ") VALUES (";
  for (std::size_t i = 0; i < cols.size(); ++i) sql += i ? ", ?" : "?";
  sql += ") ON CONFLICT (\"minute\", \"host\", \"class\"";
  if (caller) sql += ", \"caller_key\"";
  sql += ") DO UPDATE SET ";
  bool first = true;
  auto set = [&](const std::string& col, const std::string& expr) {
    sql += (first ? "" : ", ") + db::Quote(col) + " = " + expr;
    first = false;
  };
  const std::string t = db::Quote(table) + ".";
  if (caller) {
    set("caller", "excluded.\"caller\"");
    for (const char* c : kCallerCounters) set(c, t + db::Quote(c) + " + excluded." + db::Quote(c));
    set("wait_hist", "excluded.\"wait_hist\"");
  } else {
    for (const char* c : kClassCounters) {
      if (std::string_view(c) == "wait_max_ms") {
        set(c, db::GreatestExpr(d, t + "\"wait_max_ms\"", "excluded.\"wait_max_ms\""));
      } else {
        set(c, t + db::Quote(c) + " + excluded." + db::Quote(c));
      }
    }
    set("wait_hist", "excluded.\"wait_hist\"");
    set("lat_hist", "excluded.\"lat_hist\"");
  }
  return sql;
}

struct Upserts {
  std::string cls[2];
  std::string caller[2];
};

// Built once, for both dialects, at the first flush.
const Upserts& UpsertStatements() {
  static const Upserts u = {
      {BuildUpsert(db::Dialect::kSQLite, false), BuildUpsert(db::Dialect::kPostgres, false)},
      {BuildUpsert(db::Dialect::kSQLite, true), BuildUpsert(db::Dialect::kPostgres, true)}};
  return u;
}

int DialectIndex(const db::DB& h) { return h.GetDialect() == db::Dialect::kPostgres ? 1 : 0; }

struct PendingRow {
  std::string host;
  std::string cls;
  std::string caller_key;
  Caller caller;
  CounterSnapshot delta;
};

global::Error WriteMinuteRows(const db::DB& h, std::int64_t minute, const std::vector<PendingRow>& rows) {
  if (rows.empty()) return {};
  const std::string& sql = UpsertStatements().cls[DialectIndex(h)];
  return h.Transaction([&](const db::DB& tx) -> global::Error {
    for (const auto& r : rows) {
      auto stored = tx.Query(
          "SELECT \"wait_hist\", \"lat_hist\" FROM \"ratelimit_minutes\" WHERE \"minute\" = ? AND \"host\" = ? AND "
          "\"class\" = ?",
          {minute, r.host, r.cls});
      if (!stored.ok()) return stored.error();
      std::string sw, sl;
      if (!stored->empty()) {
        sw = stored->rows[0][0].String();
        sl = stored->rows[0][1].String();
      }
      auto wh = MergeHistJSON(sw, r.delta.WaitHist);
      if (!wh.ok()) return wh.error();
      auto lh = MergeHistJSON(sl, r.delta.LatHist);
      if (!lh.ok()) return lh.error();
      const auto& d = r.delta;
      auto res = tx.Exec(sql, {minute, r.host, r.cls, d.Requests, d.Waited, d.WaitMs, d.WaitMaxMs, d.Rejected,
                               d.Status2xx, d.Status3xx, d.Status4xx, d.Status429, d.Status5xx, d.Errors,
                               d.Timeouts, d.LatencyMs, *wh, *lh});
      if (!res.ok()) return res.error();
    }
    return {};
  });
}

global::Error WriteCallerMinuteRows(const db::DB& h, std::int64_t minute, const std::vector<PendingRow>& rows) {
  if (rows.empty()) return {};
  const std::string& sql = UpsertStatements().caller[DialectIndex(h)];
  return h.Transaction([&](const db::DB& tx) -> global::Error {
    for (const auto& r : rows) {
      auto stored = tx.Query(
          "SELECT \"wait_hist\" FROM \"ratelimit_caller_minutes\" WHERE \"minute\" = ? AND \"host\" = ? AND "
          "\"class\" = ? AND \"caller_key\" = ?",
          {minute, r.host, r.cls, r.caller_key});
      if (!stored.ok()) return stored.error();
      std::string sw;
      if (!stored->empty()) sw = stored->rows[0][0].String();
      auto wh = MergeHistJSON(sw, r.delta.WaitHist);
      if (!wh.ok()) return wh.error();
      const auto& d = r.delta;
      auto res = tx.Exec(sql, {minute, r.host, r.cls, r.caller_key, rec::ToJSON(r.caller), d.Requests, d.Waited,
                               d.WaitMs, d.Rejected, d.Status429, d.Errors, d.Timeouts, *wh});
      if (!res.ok()) return res.error();
    }
    return {};
  });
}

}  // namespace

// ---- rows ----

CounterSnapshot CounterColumns::Counters() const {
  CounterSnapshot s;
  static_cast<CounterValues&>(s) = *this;
  s.WaitHist = DecodeHist(WaitHist);
  s.LatHist = DecodeHist(LatHist);
  return s;
}

CounterSnapshot CallerColumns::Counters() const {
  CounterSnapshot s;
  s.Requests = Requests;
  s.Waited = Waited;
  s.WaitMs = WaitMs;
  s.Rejected = Rejected;
  s.Status429 = Status429;
  s.Errors = Errors;
  s.Timeouts = Timeouts;
  s.WaitHist = DecodeHist(WaitHist);
  return s;
}

void MinuteRow::Describe(rec::Record<MinuteRow>& r) {
  r.Name("history.MinuteRow").Table("ratelimit_minutes");
  r.Field("Minute", &MinuteRow::Minute).Json("minute").PrimaryKey();
  r.Field("Host", &MinuteRow::Host).Json("host").PrimaryKey();
  r.Field("Class", &MinuteRow::Class).Json("class").PrimaryKey();
  DescribeCounterColumns(r);
}

void HourRow::Describe(rec::Record<HourRow>& r) {
  r.Name("history.HourRow").Table("ratelimit_hours");
  r.Field("Hour", &HourRow::Hour).Json("hour").PrimaryKey();
  r.Field("Host", &HourRow::Host).Json("host").PrimaryKey();
  r.Field("Class", &HourRow::Class).Json("class").PrimaryKey();
  DescribeCounterColumns(r);
}

void CallerMinuteRow::Describe(rec::Record<CallerMinuteRow>& r) {
  r.Name("history.CallerMinuteRow").Table("ratelimit_caller_minutes");
  r.Field("Minute", &CallerMinuteRow::Minute).Json("minute").PrimaryKey();
  r.Field("Host", &CallerMinuteRow::Host).Json("host").PrimaryKey();
  r.Field("Class", &CallerMinuteRow::Class).Json("class").PrimaryKey();
  DescribeCallerColumns(r);
}

void CallerHourRow::Describe(rec::Record<CallerHourRow>& r) {
  r.Name("history.CallerHourRow").Table("ratelimit_caller_hours");
  r.Field("Hour", &CallerHourRow::Hour).Json("hour").PrimaryKey();
  r.Field("Host", &CallerHourRow::Host).Json("host").PrimaryKey();
  r.Field("Class", &CallerHourRow::Class).Json("class").PrimaryKey();
  DescribeCallerColumns(r);
}

void EventRow::Describe(rec::Record<EventRow>& r) {
  r.Name("history.EventRow").Table("ratelimit_events");
  r.Field("ID", &EventRow::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("Time", &EventRow::Time).Json("time").Index();
  r.Field("Host", &EventRow::Host).Json("host").Index();
  r.Field("Kind", &EventRow::Kind).Json("kind");
  r.Field("Caller", &EventRow::Caller).Json("caller");
  r.Field("Detail", &EventRow::Detail).Json("detail");
}

void IncidentRow::Describe(rec::Record<IncidentRow>& r) {
  r.Name("history.IncidentRow").Table("ratelimit_incidents");
  r.Field("ID", &IncidentRow::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("Host", &IncidentRow::Host).Json("host").Index();
  r.Field("Kind", &IncidentRow::Kind).Json("kind");
  r.Field("StartedAt", &IncidentRow::StartedAt).Json("startedAt").Index();
  r.Field("EndedAt", &IncidentRow::EndedAt).Json("endedAt");
  r.Field("EndReason", &IncidentRow::EndReason).Json("endReason");
  r.Field("Evidence", &IncidentRow::Evidence).Json("evidence");
}

// ---- histogram texts ----

std::string EncodeHist(const std::vector<std::int64_t>& h) {
  if (h.empty()) return "";
  std::string out = "[";
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(h[i]);
  }
  out += ']';
  return out;
}

namespace {
global::Result<std::vector<std::int64_t>> ParseHist(const std::string& text) {
  std::vector<std::int64_t> out;
  if (text.empty()) return out;
  auto v = json::Parse(text);
  if (!v.ok()) return v.error();
  if (!v->is_array()) return global::Error::New("histogram is not an array: " + text);
  for (const auto& e : *v) {
    if (!e.is_number_integer()) return global::Error::New("histogram entry is not an integer: " + text);
    out.push_back(e.get<std::int64_t>());
  }
  return out;
}
}  // namespace

std::vector<std::int64_t> DecodeHist(const std::string& text) {
  auto h = ParseHist(text);
  return h.ok() ? *h : std::vector<std::int64_t>{};
}

global::Result<std::string> MergeHistJSON(const std::string& stored, const std::vector<std::int64_t>& delta) {
  auto s = ParseHist(stored);
  if (!s.ok()) return s.error();
  return EncodeHist(AddLonger(delta, *s));
}

CounterSnapshot Combine(const CounterSnapshot& a, const CounterSnapshot& b) {
  CounterSnapshot r = a.Add(b);
  r.WaitHist = AddLonger(a.WaitHist, b.WaitHist);
  r.LatHist = AddLonger(a.LatHist, b.LatHist);
  return r;
}

// ---- the store ----

Store::Store(db::DB db, Registry& reg, StoreOptions opts) : db_(std::move(db)), reg_(reg), opts_(std::move(opts)) {}

clk::TimePoint Store::Now() const { return opts_.Now ? opts_.Now() : clk::Default().Now(); }

global::Error Store::Migrate(const db::DB& h) {
  for (const rec::RecordInfo* info :
       {&rec::Info<MinuteRow>(), &rec::Info<CallerMinuteRow>(), &rec::Info<HourRow>(), &rec::Info<CallerHourRow>(),
        &rec::Info<EventRow>(), &rec::Info<IncidentRow>()}) {
    if (auto err = db::Migrate(h, *info)) return err;
  }
  return {};
}

global::Error Store::Flush(clk::TimePoint t) {
  const std::int64_t t_ms = Ms(t);
  const std::int64_t minute = FloorTo(t_ms, kMinuteMs);
  std::lock_guard lock(mu_);

  std::vector<PendingRow> class_rows, caller_rows;
  std::map<std::string, HostDelta> signals;
  for (auto& row : reg_.StatsRows()) {
    CounterSnapshot delta;
    if (row.CallerKey.empty()) {
      auto& prev = prev_[{row.Host, row.Class}];
      delta = row.Counters.Sub(prev);
      prev = row.Counters;
    } else {
      auto& prev = prev_caller_[{row.Host, row.Class, row.CallerKey}];
      delta = row.Counters.Sub(prev);
      prev = row.Counters;
    }
    if (IsZeroDelta(delta)) continue;
    if (row.CallerKey.empty()) {
      auto& hd = signals[row.Host];
      hd.Attempts += delta.Status2xx + delta.Status3xx + delta.Status4xx + delta.Status429 + delta.Status5xx +
                     delta.Errors + delta.Timeouts;
      hd.Failures += delta.Status5xx + delta.Errors + delta.Timeouts;
      hd.Timeouts += delta.Timeouts;
      hd.Status5xx += delta.Status5xx;
      hd.Errors += delta.Errors;
      class_rows.push_back({row.Host, row.Class, "", row.Caller, std::move(delta)});
    } else {
      caller_rows.push_back({row.Host, row.Class, row.CallerKey, row.Caller, std::move(delta)});
    }
  }
  std::sort(class_rows.begin(), class_rows.end(), [](const PendingRow& a, const PendingRow& b) {
    return std::tie(a.host, a.cls) < std::tie(b.host, b.cls);
  });
  std::sort(caller_rows.begin(), caller_rows.end(), [](const PendingRow& a, const PendingRow& b) {
    return std::tie(a.host, a.cls, a.caller_key) < std::tie(b.host, b.cls, b.caller_key);
  });

  if (auto err = WriteMinuteRows(db_, minute, class_rows)) return err;
  if (auto err = WriteCallerMinuteRows(db_, minute, caller_rows)) return err;
  EvaluateHealth(minute, signals);
  reg_.Maintain(t);
  return {};
}

void Store::DrainEvents() {
  std::vector<EventRow> rows;
  while (auto e = reg_.Events().TryReceive()) {
    rows.push_back({.Time = e->Time, .Host = e->Host, .Kind = e->Kind, .Caller = e->Caller, .Detail = e->Detail});
  }
  if (rows.empty()) return;
  for (std::size_t i = 0; i < rows.size(); i += 200) {
    std::vector<EventRow> batch(rows.begin() + static_cast<std::ptrdiff_t>(i),
                                rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), i + 200)));
    if (auto err = db_.InsertMany(batch)) {
      HistoryLog().Errorf("failed to persist %d events: %v", rows.size(), err);
      return;
    }
  }
}

void Store::RollupAndPrune(clk::TimePoint t) {
  const std::int64_t t_ms = Ms(t);
  RollupHour(FloorTo(t_ms, kHourMs) - kHourMs);
  Prune(t_ms);
}

void Store::RollupHour(std::int64_t hour) {
  auto minutes = db_.Find<MinuteRow>("\"minute\" >= ? AND \"minute\" < ?", {hour, hour + kHourMs});
  if (!minutes.ok()) {
    HistoryLog().Errorf("rollup failed to read minute rows: %v", minutes.error());
    return;
  }
  auto callers = db_.Find<CallerMinuteRow>("\"minute\" >= ? AND \"minute\" < ?", {hour, hour + kHourMs});
  if (!callers.ok()) {
    HistoryLog().Errorf("rollup failed to read caller minute rows: %v", callers.error());
    return;
  }
  if (minutes->empty() && callers->empty()) return;

  std::map<std::tuple<std::string, std::string>, CounterSnapshot> groups;
  for (const auto& m : *minutes) {
    auto key = std::make_tuple(m.Host, m.Class);
    auto it = groups.find(key);
    if (it == groups.end()) {
      groups.emplace(key, m.Counters());
    } else {
      it->second = Combine(it->second, m.Counters());
    }
  }
  std::vector<HourRow> hours;
  for (const auto& [key, c] : groups) {
    HourRow h;
    h.Hour = hour;
    h.Host = std::get<0>(key);
    h.Class = std::get<1>(key);
    FillColumns(h, c);
    hours.push_back(std::move(h));
  }

  struct CallerGroup {
    std::string caller;
    CounterSnapshot counters;
  };
  std::map<std::tuple<std::string, std::string, std::string>, CallerGroup> cgroups;
  for (const auto& m : *callers) {
    auto key = std::make_tuple(m.Host, m.Class, m.CallerKey);
    auto it = cgroups.find(key);
    if (it == cgroups.end()) {
      cgroups.emplace(key, CallerGroup{m.Caller, m.Counters()});
    } else {
      it->second.counters = Combine(it->second.counters, m.Counters());
    }
  }
  std::vector<CallerHourRow> chours;
  for (const auto& [key, g] : cgroups) {
    CallerHourRow h;
    h.Hour = hour;
    h.Host = std::get<0>(key);
    h.Class = std::get<1>(key);
    h.CallerKey = std::get<2>(key);
    FillCallerColumns(h, g.counters);
    h.Caller = g.caller;
    chours.push_back(std::move(h));
  }

  auto err = db_.Transaction([&](const db::DB& tx) -> global::Error {
    if (auto r = tx.DeleteWhere<HourRow>("\"hour\" = ?", {hour}); !r.ok()) return r.error();
    if (auto r = tx.DeleteWhere<CallerHourRow>("\"hour\" = ?", {hour}); !r.ok()) return r.error();
    for (std::size_t i = 0; i < hours.size(); i += 100) {
      std::vector<HourRow> batch(hours.begin() + static_cast<std::ptrdiff_t>(i),
                                 hours.begin() + static_cast<std::ptrdiff_t>(std::min(hours.size(), i + 100)));
      if (auto e = tx.InsertMany(batch)) return e;
    }
    for (std::size_t i = 0; i < chours.size(); i += 100) {
      std::vector<CallerHourRow> batch(
          chours.begin() + static_cast<std::ptrdiff_t>(i),
          chours.begin() + static_cast<std::ptrdiff_t>(std::min(chours.size(), i + 100)));
      if (auto e = tx.InsertMany(batch)) return e;
    }
    return {};
  });
  if (err) HistoryLog().Errorf("rollup failed to write hour rows for %d: %v", hour, err);
}

void Store::Prune(std::int64_t t) {
  int days = opts_.RetentionDays ? opts_.RetentionDays() : 7;
  if (days < 1) days = 7;
  const std::int64_t keep = t - static_cast<std::int64_t>(days) * kDayMs;
  const std::int64_t year = t - 365 * kDayMs;
  auto run = [](const global::Result<std::int64_t>& r, const char* record) {
    if (!r.ok()) HistoryLog().Errorf("prune failed for %s: %v", record, r.error());
  };
  run(db_.DeleteWhere<MinuteRow>("\"minute\" < ?", {keep}), "history.MinuteRow");
  run(db_.DeleteWhere<CallerMinuteRow>("\"minute\" < ?", {keep}), "history.CallerMinuteRow");
  run(db_.DeleteWhere<EventRow>("\"time\" < ?", {keep}), "history.EventRow");
  run(db_.DeleteWhere<HourRow>("\"hour\" < ?", {year}), "history.HourRow");
  run(db_.DeleteWhere<CallerHourRow>("\"hour\" < ?", {year}), "history.CallerHourRow");
  run(db_.DeleteWhere<IncidentRow>("\"started_at\" < ?", {year}), "history.IncidentRow");
}

// ---- process-wide ----

struct State {
  std::mutex mu;
  std::shared_ptr<Store> store;
  // The host of the store's tickers. They use the limiter registry, which
  // ends before the host does (the process monitor's sampler goes on until
  // its own state ends), so they leave the host with this state.
  TickerHost* tickers = nullptr;
  std::vector<std::string> ticker_names;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (tickers == nullptr) return;
    for (const std::string& name : ticker_names) tickers->UnregisterTicker(name);
  }
};

global::Installed<State> InstallState() { return global::Install<State>(); }

std::shared_ptr<Store> Current() {
  State& s = global::SlotOf<State>().Get();
  std::lock_guard lock(s.mu);
  return s.store;
}

global::Error Init(const db::DB& metrics_db, TickerHost* tickers, StoreOptions opts) {
  if (!metrics_db) return global::Error::New("ratelimit history: monitor database not initialised");
  if (auto err = Store::Migrate(metrics_db)) return err;
  if (!opts.RetentionDays && tickers) opts.RetentionDays = [tickers] { return tickers->RetentionDays(); };
  auto store = std::make_shared<Store>(metrics_db, Default(), std::move(opts));
  if (auto err = store->CloseAbandonedIncidents()) return err;
  {
    State& s = global::SlotOf<State>().Get();
    std::lock_guard lock(s.mu);
    s.store = store;
  }
  SetHistory(store);
  if (tickers) {
    using namespace std::chrono_literals;
    {
      State& s = global::SlotOf<State>().Get();
      std::lock_guard lock(s.mu);
      s.tickers = tickers;
      s.ticker_names = {"ratelimit-events", "ratelimit-flush", "ratelimit-rollup"};
    }
    tickers->RegisterTicker("ratelimit-events", 5s, [store](clk::TimePoint) { store->DrainEvents(); });
    tickers->RegisterTicker("ratelimit-flush", 60s, [store](clk::TimePoint t) {
      if (auto err = store->Flush(t)) HistoryLog().Errorf("flush failed: %v", err);
    });
    tickers->RegisterTicker("ratelimit-rollup", 1h, [store](clk::TimePoint t) { store->RollupAndPrune(t); });
  }
  return {};
}

void Shutdown() {
  auto store = Current();
  if (!store) return;
  if (auto err = store->Flush(store->Now())) HistoryLog().Errorf("final flush failed: %v", err);
}

}  // namespace ratelimit::history
