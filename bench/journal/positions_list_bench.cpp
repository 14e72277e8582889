// The position list over HTTP against the same statements run straight
// through the database layer, on SQLite and PostgreSQL: 100,000 positions
// of the signed-in user and 100,000 of another user; one request with a
// filter group, two tags and a saved view, page 1 of 50 with the count and
// the page's tags.
//
//   bench_journal_list --benchmark_min_time=2 --benchmark_repetitions=3
//
// The ratio of the two forms in one run is the figure.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "appcore/registry.hpp"
#include "apps/journal/journal.hpp"
#include "apps/journal/types/records.hpp"
#include "apps/journal/views.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "support/pg_database.hpp"
#include "support/running_server.hpp"
#include "testedition/testedition.hpp"

namespace {

namespace fs = std::filesystem;
namespace jt = journal::types;
using nlohmann::json;

constexpr int kPerUser = 100'000;

// One server with the journal, its store beside it, and the two users' rows.
struct World {
  fs::path dir;
  std::optional<testsupport::OwnPgDatabase> pg;
  std::optional<testsupport::RunningServer> server;
  std::optional<testsupport::RawClient> client;
  db::DB store;
  std::uint64_t uid = 0;
  std::uint64_t view = 0;
  std::vector<std::uint64_t> tags;
  std::string body;
  std::string error;
};

std::string Setup(World& w, db::Dialect d) {
  static std::atomic<int> n{0};
  w.dir = fs::temp_directory_path() / ("journal-list-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  fs::remove_all(w.dir);
  fs::create_directories(w.dir);
  testsupport::ServerOptions o{.hooks = {.program = testedition::MakeProgram()},
                              .dialect = d, .dir = w.dir};
  if (d == db::Dialect::kPostgres) {
    if (!testsupport::PgServer::Get().Available()) return testsupport::PgServer::Get().Reason();
    w.pg.emplace("journalbench");
    if (!w.pg->ok()) return w.pg->Why();
    o.configure = [dsn = w.pg->DSN()](cmd::Context& c) {
      c.serve.db_type = "postgres";
      c.serve.db_dsn = dsn;
    };
  }
  w.server.emplace(std::move(o));
  if (!w.server->Unavailable().empty()) return w.server->Unavailable();
  if (!w.server->WaitReady()) return "server not ready";
  w.client.emplace(w.server->Port());
  w.client->SignUpAndIn("bench@example.com", "bench", "Secret-pass-1");
  w.client->Send("POST", "/api/apps/enable", R"({"appId":"brimel_journal"})");
  auto rows = db::MainDB().Query("SELECT id FROM users WHERE email = ?", {"bench@example.com"});
  if (!rows.ok() || rows->empty()) return "no user";
  w.uid = static_cast<std::uint64_t>(rows->rows[0][0].Int());
  // The app's own store handle: both forms run on the same pool.
  auto app = std::dynamic_pointer_cast<journal::JournalApp>(apps::Get()->Find(journal::kAppID));
  if (!app || !app->Store()) return "no journal store";
  w.store = app->Store();

  const std::uint64_t other = w.uid + 1;
  const char* symbols[] = {"BTC-USD", "ETH-USD", "SOL-BTC", "DOGE-USD", "XRP-USD"};
  const global::Time start = global::Time::Date(2023, 1, 1, 0, 0, 0, 0, global::Location::UTC());
  for (std::uint64_t user : {w.uid, other}) {
    for (int from = 0; from < kPerUser; from += 5000) {
      std::vector<jt::Position> batch;
      for (int i = from; i < from + 5000; ++i) {
        const global::Time opened = start.Add(std::chrono::minutes(37) * i);
        batch.push_back({.UserID = user, .AccountLabel = "Main", .Symbol = symbols[i % 5], .OpenedAt = opened,
                         .ClosedAt = opened.Add(std::chrono::hours(3)), .Status = i % 7 ? "closed" : "open",
                         .RealizedPnLQuote = jt::Decimal::FromInt64(i % 201 - 100),
                         .RealizedPnLBase = jt::Decimal::FromInt64(i % 11 - 5)});
      }
      if (auto err = w.store.InsertMany(batch)) return err.Text();
    }
  }
  for (const char* name : {"breakout", "fomo", "late"}) {
    jt::Tag t{.UserID = w.uid, .Name = name};
    if (auto err = w.store.Insert(t)) return err.Text();
    w.tags.push_back(t.ID);
  }
  // Every third position carries one of the tags, every fifth two.
  auto ids = w.store.Query("SELECT id FROM journal_position WHERE user_id = ? ORDER BY id", {w.uid});
  if (!ids.ok()) return ids.error().Text();
  std::vector<jt::PositionTag> links;
  for (std::size_t i = 0; i < ids->size(); ++i) {
    const auto id = static_cast<std::uint64_t>(ids->rows[i][0].Int());
    if (i % 3 == 0) links.push_back({.PositionID = id, .TagID = w.tags[i % 2]});
    if (i % 5 == 0) links.push_back({.PositionID = id, .TagID = w.tags[2]});
    if (links.size() >= 5000) {
      if (auto err = w.store.InsertMany(links)) return err.Text();
      links.clear();
    }
  }
  if (auto err = w.store.InsertMany(links)) return err.Text();
  jt::SavedView v{.UserID = w.uid, .Name = "day closed",
                  .Filters = R"({"status":["closed"],"hourOfDay":[8,9,10,11,12,13,14,15,16,17],"pnlMin":-3})"};
  if (auto err = w.store.Insert(v)) return err.Text();
  w.view = v.ID;
  w.body = json{{"filterGroup",
                 {{"logic", "OR"},
                  {"filters",
                   {{{"field", "symbol"}, {"operator", "LIKE"}, {"value", "BTC"}},
                    {{"field", "realized_pnl_quote"}, {"operator", ">"}, {"value", 50}}}}}},
                {"tagIds", {w.tags[0], w.tags[2]}},
                {"savedViewId", w.view},
                {"page", 1},
                {"pageSize", 50}}
               .dump();
  return {};
}

World* worlds[2] = {nullptr, nullptr};

// Stops the world's server and removes its files.
void TearDown(World*& w) {
  if (w == nullptr) return;
  w->client.reset();
  w->server.reset();
  w->pg.reset();
  std::error_code ec;
  fs::remove_all(w->dir, ec);
  delete w;
  w = nullptr;
}

// The world of `d`; the other one goes first, since the program's global
// parts belong to one server at a time (the benchmarks run one database
// after the other).
World& Get(db::Dialect d) {
  const int i = d == db::Dialect::kPostgres ? 1 : 0;
  TearDown(worlds[1 - i]);
  World*& w = worlds[i];
  if (w == nullptr) {
    w = new World();
    w->error = Setup(*w, d);
  }
  return *w;
}

void BM_ListRoute(benchmark::State& state, db::Dialect d) {
  World& w = Get(d);
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  std::int64_t total = 0;
  for (auto _ : state) {
    auto r = w.client->Send("POST", "/api/journal/positions/list", w.body);
    auto j = json::parse(r.body, nullptr, false);
    if (!j.is_object() || j["result"] != true) {
      state.SkipWithError(r.body.substr(0, 200).c_str());
      return;
    }
    total = j["data"]["totalCount"];
    benchmark::DoNotOptimize(j);
  }
  state.counters["matches"] = static_cast<double>(total);
}

// The statements the route runs, written out and run through the database
// layer: the view, the count, the page, the page's tag links and tags.
void BM_SameStatementsDirect(benchmark::State& state, db::Dialect d) {
  World& w = Get(d);
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  const bool pg = d == db::Dialect::kPostgres;
  const std::string pnl = db::NumericExpr(d, "realized_pnl_quote");
  std::int64_t total = 0;
  for (auto _ : state) {
    auto view = journal::ResolveSavedView(w.store, w.view, w.uid);
    if (!view.ok() || !*view) {
      state.SkipWithError("view");
      return;
    }
    querybuilder::WhereClause where{
        "user_id = ? AND (symbol " + std::string(pg ? "ILIKE" : "LIKE") + " ? ESCAPE '\\' OR " + pnl + " > ?)",
        {w.uid, "%btc%", 50}};
    journal::ApplySavedViewFilters(where, **view, d);
    where.sql += " AND (id IN (SELECT pt.position_id FROM journal_position_tag AS pt JOIN journal_tag t ON t.id = "
                 "pt.tag_id WHERE pt.tag_id IN (?) AND t.user_id = ?))";
    where.args.push_back(db::Value(std::vector<std::uint64_t>{w.tags[0], w.tags[2]}));
    where.args.push_back(w.uid);
    auto count = w.store.Count<jt::Position>(where.sql, where.args);
    auto page = w.store.Find<jt::Position>(where.sql, where.args, {.order = "opened_at DESC, id DESC", .limit = 50});
    if (!count.ok() || !page.ok()) {
      state.SkipWithError("query");
      return;
    }
    std::vector<std::uint64_t> ids;
    for (const auto& p : *page) ids.push_back(p.ID);
    auto links = w.store.Find<jt::PositionTag>("position_id IN (?)", {db::Value(ids)});
    std::vector<std::uint64_t> tag_ids;
    for (const auto& l : *links) tag_ids.push_back(l.TagID);
    auto tags = w.store.Find<jt::Tag>("user_id = ? AND id IN (?)", {w.uid, db::Value(tag_ids)}, {.order = "name ASC"});
    total = *count;
    benchmark::DoNotOptimize(tags);
  }
  state.counters["matches"] = static_cast<double>(total);
}

BENCHMARK_CAPTURE(BM_SameStatementsDirect, sqlite, db::Dialect::kSQLite)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListRoute, sqlite, db::Dialect::kSQLite)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SameStatementsDirect, postgres, db::Dialect::kPostgres)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListRoute, postgres, db::Dialect::kPostgres)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (World*& w : worlds) TearDown(w);
  return 0;
}
