// The host's roster of a server with 2,000 members built and written to
// the 50 member peers registered on its relay endpoint, against the web
// layer's bare WebSocket send of the same bytes to 50 connections. SQLite,
// in the running test edition; real loopback sockets on both sides.
//
//   bench_chat_roster --benchmark_min_time=2
//
// The ratio of the two rates in one run is the figure.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/chat/chat.hpp"
#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/snapshots.hpp"
#include "apps/registry.hpp"
#include "db/store.hpp"
#include "global/sign.hpp"
#include "support/running_server.hpp"
#include "services/services.hpp"
#include "testedition/testedition.hpp"
#include "web/app.hpp"
#include "web/ws_client.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kPeers = 50;
constexpr int kMembers = 2000;

struct Member {
  chat::GeneratedIdentity keys;
  std::string ed, x, api_key, api_secret;
};

// A peer socket and its reader, which counts frames of the given type.
struct Reader {
  std::unique_ptr<web::WsClient> ws;
  std::string type;  // empty: every frame counts
  std::atomic<int> count{0};
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> bytes{0};

  void Start() {
    thread = std::thread([this] {
      while (!stop.load()) {
        auto m = ws->Receive(std::chrono::milliseconds(200));
        if (!m.ok()) continue;
        if (!type.empty() && m->data.find("\"type\":\"" + type + "\"") == std::string::npos) continue;
        bytes.store(m->data.size());
        count.fetch_add(1);
      }
    });
  }
  void Stop() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

bool WaitAll(std::vector<std::unique_ptr<Reader>>& readers, int want, std::chrono::seconds most) {
  const auto until = Clock::now() + most;
  for (auto& r : readers) {
    while (r->count.load() < want) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  return true;
}

std::string Sign(const std::string& secret, const std::string& ts, const std::string& method, const std::string& path,
                 const std::string& body) {
  return global::SignHMAC(secret, ts, method, path, body);
}

std::string Now() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

struct World {
  fs::path dir;
  std::optional<testsupport::RunningServer> server;
  std::optional<testsupport::RawClient> client;
  std::shared_ptr<chat::ChatApp> app;
  std::string server_id;
  std::vector<std::unique_ptr<Reader>> peers;
  std::string error;

  ~World() {
    for (auto& p : peers) p->Stop();
    peers.clear();
    app.reset();
    client.reset();
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

json Ext(int port, const std::string& method, const std::string& path, const std::string& body) {
  auto r = testsupport::RawClient(port).Send(method, path, body, "application/json", "");
  return json::parse(r.body, nullptr, false);
}

global::Result<std::unique_ptr<web::WsClient>> Relay(int port, const Member& m) {
  const std::string ts = Now(), path = "/extapi/chat/v1/relay";
  web::WsClientOptions o;
  o.headers = {{"X-API-Key", m.api_key}, {"X-Timestamp", ts}, {"X-Signature", Sign(m.api_secret, ts, "GET", path, "")}};
  o.connect_timeout = std::chrono::seconds(5);
  return web::WsClient::Connect("ws://127.0.0.1:" + std::to_string(port) + path, std::move(o));
}

std::string Setup(World& w) {
  w.dir = fs::temp_directory_path() / ("chat-roster-bench-" + std::to_string(::getpid()));
  fs::remove_all(w.dir);
  fs::create_directories(w.dir);
  w.server.emplace(testsupport::ServerOptions{.hooks = {.program = testedition::MakeProgram()}, .dir = w.dir});
  if (!w.server->Unavailable().empty()) return w.server->Unavailable();
  if (!w.server->WaitReady()) return "server not ready";
  const int port = w.server->Port();
  w.client.emplace(port);
  w.client->SignUpAndIn("bench@example.com", "bench", "Secret-pass-1");
  w.client->Send("POST", "/api/apps/enable", R"({"appId":"brimel_chat"})");
  auto post = [&](const std::string& path, const json& body) {
    return json::parse(w.client->Send("POST", "/api/chat" + path, body.dump()).body, nullptr, false);
  };
  if (post("/identity", {{"handle", "ann"}})["result"] != true) return "no identity";
  json made = post("/servers", {{"name", "Bench"}});
  if (made["result"] != true) return "no server: " + made.dump();
  w.server_id = made["data"]["id"];
  post("/servers/" + w.server_id + "/settings/save",
       {{"key", "systemMessages.joinLeave"}, {"value", false}, {"type", "bool"}});
  const std::string code = post("/servers/" + w.server_id + "/invites/create", json::object())["data"]["code"];
  w.app = std::dynamic_pointer_cast<chat::ChatApp>(apps::Get()->Find(std::string(chat::kAppID)));
  if (!w.app) return "no chat app";

  // The peers join through the invite; the other members are rows of
  // members of other instances that are not connected.
  std::vector<Member> peers(kPeers);
  for (int i = 0; i < kPeers; ++i) {
    Member& m = peers[i];
    auto g = chat::GenerateIdentityKeys();
    if (!g.ok()) return "keys";
    m.keys = std::move(*g);
    m.ed = chat::Ed25519PubkeyText(m.keys.keys.ed25519_public);
    m.x = chat::X25519PubkeyText(m.keys.keys.x25519_public);
    json body = {{"identityPubkey", m.ed}, {"x25519Pubkey", m.x}, {"handle", "peer" + std::to_string(i)},
                 {"client", "terminal-peer"}, {"dmsEnabled", true}, {"friendReqEnabled", false}};
    json joined = Ext(port, "POST", "/extapi/chat/v1/invite/" + code + "/redeem", body.dump());
    if (joined["result"] != true) return "redeem: " + joined.dump();
    m.api_key = joined["data"]["apiKey"];
    m.api_secret = joined["data"]["apiSecret"];
  }
  db::DB store = w.app->Store();
  auto have = store.Query("SELECT count(*) FROM chat_members WHERE server_id = ? AND removed_at IS NULL", {w.server_id});
  if (!have.ok()) return "count: " + have.error().Text();
  const int missing = kMembers - static_cast<int>(have->rows[0][0].Int());
  auto err = store.Transaction([&](const db::DB& tx) -> global::Error {
    for (int i = 0; i < missing; ++i) {
      auto g = chat::GenerateIdentityKeys();
      if (!g.ok()) return g.error();
      chat::ChatMember m{.ServerID = w.server_id, .Pubkey = chat::Ed25519PubkeyText(g->keys.ed25519_public),
                         .X25519Pubkey = chat::X25519PubkeyText(g->keys.x25519_public),
                         .Handle = "member" + std::to_string(i), .AccountName = "account" + std::to_string(i),
                         .AddedAt = global::Time::Now(), .Source = "invite", .DMDefault = true};
      if (auto e = tx.Insert(m)) return e;
    }
    return global::Error{};
  });
  if (err) return "members: " + err.Text();

  for (const Member& m : peers) {
    auto ws = Relay(port, m);
    if (!ws.ok()) return "relay: " + ws.error().Text();
    (*ws)->Send(json{{"type", "register"}, {"pubkey", m.ed}, {"servers", {w.server_id}}}.dump());
    bool registered = false;
    for (int i = 0; i < 50 && !registered; ++i) {
      auto f = (*ws)->Receive(std::chrono::seconds(5));
      if (!f.ok()) break;
      registered = f->data.find("\"registered\"") != std::string::npos;
    }
    if (!registered) return "not registered";
    auto r = std::make_unique<Reader>();
    r->ws = std::move(*ws);
    r->type = "members";
    w.peers.push_back(std::move(r));
  }
  // The rosters and presence frames of the registrations are read away.
  for (auto& p : w.peers) {
    while (p->ws->Receive(std::chrono::milliseconds(300)).ok()) {
    }
  }
  for (auto& p : w.peers) p->Start();
  return {};
}

// Made by the first benchmark, ended by main before the process-wide
// objects the server was installed over.
std::unique_ptr<World>& WorldSlot() {
  static std::unique_ptr<World> w;
  return w;
}

World& TheWorld() {
  std::unique_ptr<World>& w = WorldSlot();
  if (!w) {
    w = std::make_unique<World>();
    w->error = Setup(*w);
  }
  return *w;
}

void BM_RosterBuiltAndWritten(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& p : w.peers) p->count = 0;
    state.ResumeTiming();
    w.app->BroadcastMemberRoster(w.server_id);
    if (!WaitAll(w.peers, 1, std::chrono::seconds(60))) {
      state.SkipWithError("peers did not get the roster");
      return;
    }
  }
  state.counters["rosters_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["frame_bytes"] = static_cast<double>(w.peers[0]->bytes.load());
}

// The bare form: the same frame's bytes written by a plain endpoint of the
// web layer to 50 connections.
void BM_BareSendOfTheSameBytes(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const std::string text = chat::BuildRosterFrame(w.app->Store(), w.server_id, w.app->Presence());
  std::mutex mu;
  std::vector<std::shared_ptr<web::WsConn>> conns;
  web::App bare;
  bare.WebSocket("/peer", {.on_open = [&](web::WsConn& c) {
                   std::lock_guard lk(mu);
                   conns.push_back(c.Shared());
                 }});
  auto port = bare.Listen("127.0.0.1:0");
  if (!port.ok()) return state.SkipWithError("bare listener");
  std::vector<std::unique_ptr<Reader>> peers;
  for (int i = 0; i < kPeers; ++i) {
    auto ws = web::WsClient::Connect("ws://127.0.0.1:" + std::to_string(*port) + "/peer");
    if (!ws.ok()) return state.SkipWithError("bare peer");
    auto r = std::make_unique<Reader>();
    r->ws = std::move(*ws);
    peers.push_back(std::move(r));
  }
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (true) {
    {
      std::lock_guard lk(mu);
      if (conns.size() == kPeers) break;
    }
    if (Clock::now() > until) return state.SkipWithError("bare peers not connected");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& p : peers) p->Start();
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& p : peers) p->count = 0;
    state.ResumeTiming();
    std::vector<std::shared_ptr<web::WsConn>> to;
    {
      std::lock_guard lk(mu);
      to = conns;
    }
    for (auto& c : to) c->Send(text);
    if (!WaitAll(peers, 1, std::chrono::seconds(60))) {
      state.SkipWithError("bare peers did not get every frame");
      break;
    }
  }
  for (auto& p : peers) p->Stop();
  state.counters["rosters_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["frame_bytes"] = static_cast<double>(text.size());
  (void)bare.Shutdown(std::chrono::seconds(2));
  std::lock_guard lk(mu);
  conns.clear();
}

BENCHMARK(BM_RosterBuiltAndWritten)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareSendOfTheSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  services::Services services;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  WorldSlot().reset();
  return 0;
}
