// whiteboard_add_elements of 50 elements on a 2,000-element board over MCP,
// end to end (HTTP, the MCP session, the write gate, the core call, the
// batch and the pushes), on SQLite and PostgreSQL, against the bare pool
// call of "aesToRecords" with the same elements and the board's records as
// "existing", in one run.
//
//   bench_whiteboard_ai
//
// The ratio of the two in one run is the figure. Each benchmark runs a fixed
// number of iterations: the write gate admits 60 writes a minute per board.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "apps/whiteboard/corert/corert.hpp"
#include "context/context.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "externalapi/manager.hpp"
#include "support/pg_database.hpp"
#include "support/pg_server.hpp"
#include "support/running_server.hpp"
#include "testedition/testedition.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kBoardElements = 2000;
constexpr int kAdded = 50;
constexpr int kIterations = 20;

struct World {
  fs::path dir;
  std::optional<testsupport::OwnPgDatabase> pg;
  std::optional<testsupport::RunningServer> server;
  std::optional<testsupport::RawClient> client;
  std::string token, session, board;
  int ids = 1;
  std::string error;
};

testsupport::RawResponse Send(World& w, const json& msg) {
  std::string headers = "Authorization: Bearer " + w.token + "\r\nAccept: application/json, text/event-stream\r\n";
  if (!w.session.empty()) headers += "Mcp-Session-Id: " + w.session + "\r\n";
  return testsupport::RawClient(w.server->Port()).Send("POST", "/mcp", msg.dump(), "application/json", headers);
}

// A tool's answer text; empty with `why` set on failure.
std::string Tool(World& w, const std::string& name, const json& args, std::string* why) {
  auto res = Send(w, {{"jsonrpc", "2.0"}, {"id", ++w.ids}, {"method", "tools/call"},
                      {"params", {{"name", name}, {"arguments", args}}}});
  json body = json::parse(res.body, nullptr, false);
  if (!body.is_object() || !body["result"].is_object() || body["result"].value("isError", false)) {
    *why = res.body;
    return "";
  }
  return body["result"]["content"][0].value("text", "");
}

json Elements(int n, int from) {
  json out = json::array();
  for (int i = 0; i < n; ++i) {
    out.push_back({{"type", "rectangle"}, {"x", (from + i) % 50 * 160},
                   {"y", (from + i) / 50 * 120}, {"width", 120}, {"height", 60}});
  }
  return out;
}

std::string Setup(World& w, db::Dialect d) {
  static std::atomic<int> n{0};
  w.dir = fs::temp_directory_path() / ("wb-ai-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  fs::remove_all(w.dir);
  fs::create_directories(w.dir);
  testsupport::ServerOptions o{.hooks = {.program = testedition::MakeProgram()}, .dialect = d, .dir = w.dir};
  if (d == db::Dialect::kPostgres) {
    if (!testsupport::PgServer::Get().Available()) return testsupport::PgServer::Get().Reason();
    w.pg.emplace("wbaibench");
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
  auto on = w.client->Send("POST", "/api/apps/enable", R"({"appId":"brimel_whiteboard"})");
  if (on.status != 200) return "enable: " + on.body;
  auto rows = db::MainDB().Query("SELECT id FROM users WHERE email = ?", {"bench@example.com"});
  if (!rows.ok() || rows->empty()) return "no user";
  const auto uid = static_cast<std::uint64_t>(rows->rows[0][0].Int());
  auto key = externalapi::GetManager()->Keys().CreateAPIKey(
      {.name = "bench", .scopes = std::vector<std::string>{"whiteboard.*"}, .user_id = uid, .source = "mcp"});
  if (!key.ok()) return key.error().Text();
  w.token = key->Key;
  auto init = Send(w, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                       {"params", {{"protocolVersion", "2025-06-18"}}}});
  w.session = init.headers["mcp-session-id"];
  std::string why;
  json board = json::parse(Tool(w, "whiteboard_create_board", {{"name", "bench"}}, &why), nullptr, false);
  if (!board.is_object()) return "create board: " + why;
  w.board = board["id"];
  for (int at = 0; at < kBoardElements; at += 200) {
    if (Tool(w, "whiteboard_add_elements",
             {{"boardId", w.board}, {"elements", Elements(200, at)}, {"placement", {{"mode", "absolute"}}}}, &why)
            .empty()) {
      return "fill: " + why;
    }
  }
  return "";
}

World* worlds[2] = {nullptr, nullptr};

World& Get(db::Dialect d) {
  World*& w = worlds[d == db::Dialect::kPostgres ? 1 : 0];
  if (w == nullptr) {
    w = new World();  // ended by main once every benchmark has run
    if (std::string why = Setup(*w, d); !why.empty()) w->server.reset(), w->error = why;
  }
  return *w;
}

void OverMCP(benchmark::State& state, db::Dialect d) {
  World& w = Get(d);
  if (!w.server) return state.SkipWithError(w.error.c_str());
  const json fifty = Elements(kAdded, 0);
  std::string why;
  for (auto _ : state) {
    if (Tool(w, "whiteboard_add_elements", {{"boardId", w.board}, {"elements", fifty}}, &why).empty()) {
      return state.SkipWithError(why.c_str());
    }
  }
}

void BarePoolCall(benchmark::State& state, db::Dialect d) {
  World& w = Get(d);
  if (!w.server) return state.SkipWithError(w.error.c_str());
  auto loaded = w.client->Send("GET", "/api/whiteboard/boards/" + w.board);
  json records = json::parse(loaded.body, nullptr, false)["data"]["records"];
  json existing = json::parse(records.dump());
  const json args = {{"elements", json::parse(Elements(kAdded, 0).dump())},
                            {"ctx",
                             {{"existing", existing},
                              {"actor", "agent:add elements"},
                              {"runId", "benchbenchben"},
                              {"source", "MCP \u00b7 bench"},
                              {"assets", json::object()}}}};
  for (auto _ : state) {
    json out;
    if (auto err = whiteboard::corert::Default().Call(context::Background(), "aesToRecords", args, &out)) {
      return state.SkipWithError(err.Text().c_str());
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["existing"] = static_cast<double>(existing.size());
}

BENCHMARK_CAPTURE(BarePoolCall, SQLite, db::Dialect::kSQLite)->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK_CAPTURE(OverMCP, SQLite, db::Dialect::kSQLite)->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK_CAPTURE(BarePoolCall, Postgres, db::Dialect::kPostgres)->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK_CAPTURE(OverMCP, Postgres, db::Dialect::kPostgres)->Unit(benchmark::kMillisecond)->Iterations(kIterations);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The servers stop, the later one first, before their directories go.
  for (World* w : {worlds[1], worlds[0]}) {
    if (w == nullptr) continue;
    w->client.reset();
    w->server.reset();
    w->pg.reset();
  }
  for (World* w : worlds) {
    if (w == nullptr) continue;
    std::error_code ec;
    if (!w->dir.empty()) fs::remove_all(w->dir, ec);
    delete w;
  }
  return 0;
}
