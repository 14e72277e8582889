// One page of a server's member list (200 of 10,000 members, filtered by a
// role that half of them hold) through MemberListRows against the bare
// statements for the same rows and their role links through the database
// layer, on SQLite and PostgreSQL, in the running test edition.
//
//   bench_chat_members --benchmark_min_time=1 --benchmark_repetitions=5
//
// The ratio of the two forms in one run is the figure.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "appcore/registry.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/members.hpp"
#include "apps/chat/records.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "global/format.hpp"
#include "support/pg_database.hpp"
#include "support/pg_server.hpp"
#include "support/running_server.hpp"
#include "support/served_world.hpp"
#include "support/world.hpp"
#include "testedition/testedition.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kMembers = 10'000;
constexpr int kPage = 200;

struct World : benchsupport::ServedWorld {
  db::DB store;
  std::string server_id, role_id;
  std::uint64_t after = 0;
};

std::string Setup(World& w, db::Dialect d) {
  static std::atomic<int> n{0};
  w.dir = fs::temp_directory_path() / ("chat-members-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  fs::remove_all(w.dir);
  fs::create_directories(w.dir);
  testsupport::ServerOptions o{.hooks = {.program = testedition::MakeProgram()}, .dialect = d, .dir = w.dir};
  if (d == db::Dialect::kPostgres) {
    if (!testsupport::PgServer::Get().Available()) return testsupport::PgServer::Get().Reason();
    w.pg.emplace("chatbench");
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
  w.client->Send("POST", "/api/apps/enable", R"({"appId":"brimel_chat"})");
  auto made = json::parse(w.client->Send("POST", "/api/chat/servers", R"({"name":"Bench"})").body, nullptr, false);
  if (!made.is_object() || made["result"] != true) return "no server: " + made.dump();
  w.server_id = made["data"]["id"];
  auto role = json::parse(
      w.client->Send("POST", "/api/chat/servers/" + w.server_id + "/roles/create", R"({"name":"Half"})").body,
      nullptr, false);
  if (!role.is_object() || role["result"] != true) return "no role";
  w.role_id = role["data"]["id"];
  auto app = std::dynamic_pointer_cast<chat::ChatApp>(apps::Get()->Find(std::string(chat::kAppID)));
  if (!app || !app->Store()) return "no chat store";
  w.store = app->Store();
  const global::Time now = global::Time::Now();
  for (int from = 0; from < kMembers; from += 1000) {
    std::vector<chat::ChatMember> batch;
    for (int i = from; i < from + 1000; ++i) {
      batch.push_back({.ServerID = w.server_id, .Pubkey = global::Sprintf("ed25519_%064d", i),
                       .Handle = "member" + std::to_string(i), .AccountName = "acct" + std::to_string(i),
                       .AddedAt = now, .Source = "peer"});
    }
    if (auto err = w.store.InsertMany(batch)) return err.Text();
  }
  auto ids = w.store.Query("SELECT id FROM chat_members WHERE server_id = ? AND source = ? ORDER BY id",
                           {w.server_id, "peer"});
  if (!ids.ok()) return ids.error().Text();
  std::vector<chat::ChatMemberRole> links;
  for (std::size_t i = 0; i < ids->size(); i += 2) {
    links.push_back({.MemberID = static_cast<std::uint64_t>(ids->rows[i][0].Int()), .RoleID = w.role_id,
                     .ServerID = w.server_id, .CreatedAt = now});
  }
  if (auto err = w.store.InsertMany(links)) return err.Text();
  // A page from the middle of the roster.
  w.after = static_cast<std::uint64_t>(ids->rows[ids->size() / 2][0].Int());
  return {};
}

World& Get(db::Dialect d) { return benchsupport::WorldFor<World>(d, &Setup); }

void BM_MemberPage(benchmark::State& state, db::Dialect d) {
  World& w = Get(d);
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  chat::MemberListFilter f{.roles = {w.role_id}, .after = w.after, .limit = kPage, .paged = true};
  std::size_t got = 0;
  for (auto _ : state) {
    auto page = chat::MemberListRows(w.store, w.server_id, f);
    if (!page.ok()) return state.SkipWithError(page.error().Text().c_str());
    got = page->Members.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["members"] = static_cast<double>(got);
}

// The same rows read bare: the filtered count, the page and its role links.
void BM_BareStatements(benchmark::State& state, db::Dialect d) {
  World& w = Get(d);
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const char* where =
      "server_id = ? AND removed_at IS NULL AND id IN (SELECT member_id FROM chat_member_roles WHERE role_id IN (?))";
  std::size_t got = 0;
  for (auto _ : state) {
    const db::Args args{w.server_id, std::vector<std::string>{w.role_id}};
    auto total = w.store.Count<chat::ChatMember>(where, args);
    db::Args page_args = args;
    page_args.push_back(w.after);
    auto rows = w.store.Find<chat::ChatMember>(std::string(where) + " AND id > ?", page_args,
                                               {.order = "id ASC", .limit = kPage + 1});
    if (!total.ok() || !rows.ok()) return state.SkipWithError("bare query");
    std::vector<std::uint64_t> ids;
    for (const auto& m : *rows) ids.push_back(m.ID);
    auto links = w.store.Query(
        "SELECT chat_member_roles.member_id, chat_member_roles.role_id, chat_roles.position, chat_roles.name, "
        "chat_roles.color FROM chat_member_roles LEFT JOIN chat_roles ON chat_roles.id = chat_member_roles.role_id "
        "WHERE chat_member_roles.server_id = ? AND chat_member_roles.member_id IN (?) ORDER BY chat_member_roles.id",
        {w.server_id, ids});
    if (!links.ok()) return state.SkipWithError("links");
    got = std::min<std::size_t>(rows->size(), kPage);
    benchmark::DoNotOptimize(links);
  }
  state.counters["members"] = static_cast<double>(got);
}

BENCHMARK_CAPTURE(BM_MemberPage, sqlite, db::Dialect::kSQLite)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BareStatements, sqlite, db::Dialect::kSQLite)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MemberPage, postgres, db::Dialect::kPostgres)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BareStatements, postgres, db::Dialect::kPostgres)->Unit(benchmark::kMicrosecond);

}  // namespace
