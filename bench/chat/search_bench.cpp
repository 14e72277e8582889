// The server-wide message search ("from:" a member plus two words) over
// 1,000,000 messages in 20 channels through its HTTP route, against the
// bare SELECT of the same conditions run by the sqlite3 and psql command
// line clients on the same database, on SQLite and PostgreSQL.
//
//   bench_chat_search --benchmark_repetitions=15
//
// Each repetition is one request (one iteration), so the reported median
// is the p50. The route allows a user one search per second after a burst
// of three; a refused request waits out its Retry-After untimed and is
// sent again. Each bare repetition is one client session timing three runs
// with the client's own timer (".timer on", "\timing on"); their median
// is the repetition's time.
// The ratio of the two medians in one run is the figure.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appcore/registry.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/message_kinds.hpp"
#include "apps/chat/records.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "support/pg_database.hpp"
#include "support/pg_server.hpp"
#include "support/run_process.hpp"
#include "support/running_server.hpp"
#include "support/served_world.hpp"
#include "support/world.hpp"
#include "testedition/testedition.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kMessages = 1'000'000;
constexpr int kChannels = 20;
constexpr int kSenders = 50;
constexpr int kBareRuns = 3;
constexpr const char* kQuery = "from:trader7 alpha beta";

// Words of the bodies; "alpha" and "beta" are two of them.
const char* const kWords[] = {"alpha", "beta",  "gamma", "delta", "long",  "short", "stop",  "loss",
                              "entry", "exit",  "chart", "level", "break", "trend", "range", "volume",
                              "price", "order", "fill",  "limit", "spot",  "perp",  "fund",  "rate",
                              "hedge", "swing", "scalp", "hold",  "dump",  "pump",  "moon",  "bear"};
constexpr int kWordCount = sizeof(kWords) / sizeof(kWords[0]);

struct World : benchsupport::ServedWorld {
  db::Dialect dialect = db::Dialect::kSQLite;
  db::DB store;
  std::string server_id, owner_pubkey;
  std::vector<std::string> channels;
  std::string sqlite_file, pg_dsn;
};

std::string Setup(World& w, db::Dialect d) {
  static std::atomic<int> n{0};
  w.dialect = d;
  w.dir = fs::temp_directory_path() / ("chat-search-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  fs::remove_all(w.dir);
  fs::create_directories(w.dir);
  testsupport::ServerOptions o{.hooks = {.program = testedition::MakeProgram()}, .dialect = d, .dir = w.dir};
  if (d == db::Dialect::kPostgres) {
    if (!testsupport::PgServer::Get().Available()) return testsupport::PgServer::Get().Reason();
    w.pg.emplace("chatsearchbench");
    if (!w.pg->ok()) return w.pg->Why();
    w.pg_dsn = w.pg->DSN();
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
  auto app = std::dynamic_pointer_cast<chat::ChatApp>(apps::Get()->Find(std::string(chat::kAppID)));
  if (!app || !app->Store()) return "no chat store";
  w.store = app->Store();
  w.sqlite_file = files::JoinPath({files::AppDataDir(chat::kAppID), "chat.db"});

  const global::Time now = global::Time::Now();
  auto have = w.store.Find<chat::ChatChannel>("server_id = ?", {w.server_id});
  if (!have.ok()) return have.error().Text();
  for (const auto& c : *have) w.channels.push_back(c.ID);
  auto owner = w.store.First<chat::ChatMember>("server_id = ?", {w.server_id});
  if (!owner.ok()) return "no owner member: " + owner.error().Text();
  w.owner_pubkey = owner->Pubkey;
  std::vector<chat::ChatChannel> more;
  for (int i = static_cast<int>(w.channels.size()); i < kChannels; ++i) {
    more.push_back({.ID = global::Sprintf("ch_bench_%d", i), .ServerID = w.server_id, .Name = "c" + std::to_string(i),
                    .Position = i, .CreatedAt = now, .UpdatedAt = now});
    w.channels.push_back(more.back().ID);
  }
  if (!more.empty()) {
    if (auto err = w.store.InsertMany(more)) return err.Text();
  }
  std::vector<chat::ChatMember> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back({.ServerID = w.server_id, .Pubkey = global::Sprintf("ed25519_sender_%d", i),
                       .Handle = "trader" + std::to_string(i), .AddedAt = now, .Source = "peer"});
  }
  if (auto err = w.store.InsertMany(senders)) return err.Text();

  // Eight words a body, drawn by a fixed walk so that every run holds the
  // same rows; about one body in sixteen holds both searched words.
  std::uint64_t state = 88;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((state >> 33) % 1'000'000);
  };
  const global::Time start = global::Time::Date(2025, 1, 1, 0, 0, 0, 0, global::Location::UTC());
  constexpr int kBatch = 5000;
  for (int from = 0; from < kMessages; from += kBatch) {
    std::vector<chat::ChatMessage> batch;
    batch.reserve(kBatch);
    for (int i = from; i < from + kBatch; ++i) {
      std::string text;
      for (int k = 0; k < 8; ++k) {
        if (k > 0) text += ' ';
        text += kWords[next() % kWordCount];
      }
      batch.push_back({.ServerID = w.server_id, .ChannelID = w.channels[static_cast<std::size_t>(i % kChannels)],
                       .SenderPubkey = global::Sprintf("ed25519_sender_%d", next() % kSenders), .Seq = i + 1,
                       .Kind = "message", .Body = json{{"text", text}}.dump(),
                       .SentAt = start.Add(std::chrono::seconds(30) * i), .Status = "delivered", .HostSeq = i + 1,
                       .CreatedAt = now, .UpdatedAt = now});
    }
    if (auto err = w.store.InsertMany(batch)) return err.Text();
  }
  if (d == db::Dialect::kPostgres) {
    (void)w.store.Exec("ANALYZE chat_messages");
  } else {
    (void)w.store.Exec("ANALYZE");
  }
  return {};
}

World& Get(db::Dialect d) { return benchsupport::WorldFor<World>(d, &Setup); }

std::string Quote(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    out += ch;
    if (ch == '\'') out += '\'';
  }
  return out + "'";
}

// The SELECT the route's conditions come to for the owner (every channel
// viewable, no join clamp), its page of 25 and one more.
std::string BareSQL(const World& w) {
  std::string kinds, channels;
  for (std::string_view k : chat::SearchableKinds()) kinds += (kinds.empty() ? "" : ", ") + Quote(k);
  for (const std::string& c : w.channels) channels += (channels.empty() ? "" : " OR ") + ("(channel_id = " + Quote(c) + ")");
  return "SELECT * FROM chat_messages WHERE server_id = " + Quote(w.server_id) +
         " AND deleted_at IS NULL AND (audience_pubkey = '' OR audience_pubkey = " + Quote(w.owner_pubkey) + ") AND (" +
         channels + ") AND kind IN (" + kinds +
         ") AND COALESCE(status, '') != 'failed' AND LOWER(body) LIKE '%alpha%' ESCAPE '\\' AND LOWER(body) LIKE "
         "'%beta%' ESCAPE '\\' AND sender_pubkey IN ('ed25519_sender_7') ORDER BY COALESCE(host_seq, seq) DESC "
         "LIMIT 26;\n";
}

void BM_ServerSearchRoute(benchmark::State& state, db::Dialect d) {
  World& w = Get(d);
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const std::string target =
      "/api/chat/servers/" + w.server_id + "/search/messages?q=from%3Atrader7+alpha+beta";
  std::size_t got = 0;
  for (auto _ : state) {
    for (;;) {
      const auto t0 = std::chrono::steady_clock::now();
      auto r = w.client->Send("GET", target);
      const auto t1 = std::chrono::steady_clock::now();
      if (r.status == 429) {
        // The limiter's refill, outside the measurement.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        continue;
      }
      auto body = json::parse(r.body, nullptr, false);
      if (r.status != 200 || !body.is_object() || body["result"] != true) {
        return state.SkipWithError(("search: " + r.body).c_str());
      }
      got = body["data"]["messages"].size();
      state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
      break;
    }
  }
  state.counters["rows"] = static_cast<double>(got);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The clients' own timers of kBareRuns runs of BareSQL in one session, in
// seconds.
std::vector<double> BareTimes(const World& w, std::string& error) {
  std::string script;
  std::vector<std::string> argv;
  std::string marker;
  if (w.dialect == db::Dialect::kSQLite) {
    argv = {"/usr/bin/sqlite3", w.sqlite_file};
    script = ".timer on\n";
    marker = "Run Time: real ";
  } else {
    argv = {"/usr/bin/psql", "-X", "-q", "-A", "-t", w.pg_dsn};
    script = "SET search_path TO chat;\n\\timing on\n";
    marker = "Time: ";
  }
  for (int i = 0; i < kBareRuns; ++i) script += BareSQL(w);
  auto r = testsupport::RunProcess(argv, script);
  if (r.status != 0) {
    error = "client exit " + std::to_string(r.status) + ": " + r.out;
    return {};
  }
  std::vector<double> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(marker);
    if (at == std::string::npos) continue;
    const double v = std::stod(line.substr(at + marker.size()));
    out.push_back(w.dialect == db::Dialect::kSQLite ? v : v / 1000.0);
  }
  if (out.size() != static_cast<std::size_t>(kBareRuns)) error = "timer lines: " + r.out;
  return out;
}

void BM_BareClientSQL(benchmark::State& state, db::Dialect d) {
  World& w = Get(d);
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  for (auto _ : state) {
    std::string error;
    auto times = BareTimes(w, error);
    if (!error.empty()) return state.SkipWithError(error.c_str());
    state.SetIterationTime(Median(times));
  }
}

BENCHMARK_CAPTURE(BM_ServerSearchRoute, sqlite, db::Dialect::kSQLite)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_BareClientSQL, sqlite, db::Dialect::kSQLite)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_ServerSearchRoute, postgres, db::Dialect::kPostgres)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_BareClientSQL, postgres, db::Dialect::kPostgres)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace
