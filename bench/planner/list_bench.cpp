// Listing a month of the planner's events with a text and a tag filter
// against the same selection written by hand, in one run: 5,000 events of
// one user in one month, a fifth of them with "CPI" in the title and half
// of them tagged; the listing (`ListEventsDB`: the range, the quick filter
// built by the query builder, the tag filter, the records decoded and each
// event's tags loaded) against one hand-written SELECT of the same rows and
// one of their tags by the IDs found, through the database layer, on SQLite and PostgreSQL.
//
//   bench_planner --benchmark_min_time=2
//
// The ratio of the two forms in one run is the figure.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/planner/planner.hpp"
#include "apps/planner/types/records.hpp"
#include "db/store.hpp"
#include "support/pg_server.hpp"

namespace {

namespace pt = planner::types;

constexpr int kEvents = 5'000;
constexpr std::uint64_t kUser = 7;

struct Filled {
  db::DB h;
  pt::Tag tag;
};

db::DB FreshStore(db::Dialect d) {
  static std::atomic<int> n{0};
  const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(n++);
  db::OpenOptions o{.dialect = d};
  if (d == db::Dialect::kPostgres) {
    auto& pg = testsupport::PgServer::Get();
    if (!pg.Available()) return {};
    auto admin = db::Open({.dialect = db::Dialect::kPostgres, .dsn = pg.DSN()});
    if (!admin.ok() || !admin->Exec("CREATE SCHEMA bp" + tag).ok()) return {};
    admin->Close();
    o.dsn = db::AppendSearchPath(pg.DSN(), "bp" + tag);
  } else {
    auto path = std::filesystem::temp_directory_path() / ("bench-planner-" + tag + ".db");
    std::filesystem::remove(path);
    o.dsn = path.string() + std::string(db::kSQLiteParams);
  }
  auto h = db::Open(o);
  if (!h.ok()) return {};
  for (const rec::RecordInfo* m : pt::Models()) db::EnsureTableInfo(*m, &*h);
  return *h;
}

const global::Time& MonthStart() {
  static const global::Time t = *global::ParseRFC3339("2026-03-01T00:00:00Z");
  return t;
}

Filled Fill(db::Dialect d) {
  Filled f{.h = FreshStore(d)};
  if (!f.h) return f;
  pt::Calendar cal{.UserID = kUser, .Visible = true, .Color = "#1c56df", .Name = "Trading"};
  f.tag = {.Label = "macro", .Color = "#f00", .UserID = kUser};
  pt::Tag other{.Label = "other", .Color = "#0f0", .UserID = kUser};
  if (f.h.Insert(cal)) return {};
  f.tag.CalendarID = other.CalendarID = cal.ID;
  if (f.h.Insert(f.tag) || f.h.Insert(other)) return {};
  std::vector<pt::Event> events;
  for (int i = 0; i < kEvents; ++i) {
    const global::Time start = MonthStart().Add(std::chrono::minutes(8 * i));
    events.push_back({.CalendarID = cal.ID, .UserID = kUser,
                      .Title = i % 5 == 0 ? "US CPI m/m #" + std::to_string(i) : "Retail Sales #" + std::to_string(i),
                      .StartDate = start, .EndDate = start.Add(std::chrono::minutes(30)),
                      .Notes = "consensus and prior", .Timezone = "UTC"});
  }
  if (f.h.InsertMany(events)) return {};
  std::vector<pt::EventTag> links;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i % 2 == 0) links.push_back({.EventID = events[i].ID, .TagID = f.tag.ID});
    if (i % 3 == 0) links.push_back({.EventID = events[i].ID, .TagID = other.ID});
  }
  if (f.h.InsertMany(links)) return {};
  return f;
}

planner::EventQuery Query(const Filled& f) {
  return {.From = MonthStart(), .To = MonthStart().AddDate(0, 1, 0), .QuickFilter = "cpi", .Tags = {f.tag}};
}

void List(benchmark::State& state, db::Dialect d) {
  Filled f = Fill(d);
  if (!f.h) {
    state.SkipWithError("no database");
    return;
  }
  const planner::EventQuery q = Query(f);
  std::size_t count = 0;
  for (auto _ : state) {
    auto events = planner::ListEventsDB(f.h, kUser, q);
    if (!events.ok()) {
      state.SkipWithError(events.error().Text().c_str());
      return;
    }
    count = events->size();
    benchmark::DoNotOptimize(events);
  }
  state.counters["events"] = static_cast<double>(count);
  f.h.Close();
}

void ListReference(benchmark::State& state, db::Dialect d) {
  Filled f = Fill(d);
  if (!f.h) {
    state.SkipWithError("no database");
    return;
  }
  const planner::EventQuery q = Query(f);
  const std::string like = d == db::Dialect::kPostgres ? "ILIKE" : "LIKE";
  const std::string where =
      "user_id = ? AND ((start_date >= ? AND start_date <= ?) OR (end_date >= ? AND end_date <= ?)) AND "
      "(LOWER(title) " + like + " ? ESCAPE '\\' OR LOWER(notes) " + like + " ? ESCAPE '\\') AND "
      "id IN (SELECT event_id FROM planner_event_planner_tag WHERE tag_id IN (?))";
  const db::Args args{kUser, q.From, q.To, q.From, q.To, "%cpi%", "%cpi%", f.tag.ID};
  const std::string events_sql =
      "SELECT id, calendar_id, user_id, title, start_date, end_date, notes, import_id, timezone, attachments "
      "FROM planner_event WHERE " + where + " ORDER BY start_date ASC, id ASC";
  const std::string tags_sql =
      "SELECT l.event_id, t.id, t.label, t.color, t.user_id, t.calendar_id FROM planner_event_planner_tag l "
      "JOIN planner_tag t ON t.id = l.tag_id WHERE l.event_id IN (";
  std::size_t count = 0;
  for (auto _ : state) {
    auto rows = f.h.Query(events_sql, args);
    if (!rows.ok()) {
      state.SkipWithError("reference query failed");
      return;
    }
    // The tags of the rows found, by their IDs.
    std::string sql = tags_sql;
    db::Args ids;
    for (const auto& r : rows->rows) {
      sql += ids.empty() ? "?" : ", ?";
      ids.emplace_back(r[0].Int());
    }
    sql += ") ORDER BY t.id";
    auto tags = f.h.Query(sql, ids);
    if (!rows.ok() || !tags.ok()) {
      state.SkipWithError("reference query failed");
      return;
    }
    count = rows->size();
    benchmark::DoNotOptimize(rows);
    benchmark::DoNotOptimize(tags);
  }
  state.counters["events"] = static_cast<double>(count);
  f.h.Close();
}

void BM_SQLiteListReference(benchmark::State& s) { ListReference(s, db::Dialect::kSQLite); }
void BM_SQLiteList(benchmark::State& s) { List(s, db::Dialect::kSQLite); }
void BM_PostgresListReference(benchmark::State& s) { ListReference(s, db::Dialect::kPostgres); }
void BM_PostgresList(benchmark::State& s) { List(s, db::Dialect::kPostgres); }

BENCHMARK(BM_SQLiteListReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLiteList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostgresListReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostgresList)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
