// Channel envelopes routed through the host: member peers send 200 signed,
// encrypted messages on their relay sockets and 20 other online member
// peers receive each of them, against the same work done bare: the host
// user's row of each message inserted through the database layer and the
// same frame bytes written to 20 WebSocket connections of a plain
// endpoint. SQLite, in the running test edition; real loopback sockets on
// both sides.
//
//   bench_chat_route --benchmark_min_time=2
//
// The ratio of the two rates in one run is the figure; the p50 from B's
// send to a peer's receipt is reported beside it.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/chat/chat.hpp"
#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/message_crypto.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/sequence.hpp"
#include "apps/registry.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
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

constexpr int kPeers = 20;
constexpr int kEnvelopes = 200;
// A member connection may route 10 frames a second with bursts of 20, so
// the 200 envelopes come from ten members, each within its burst, and the
// buckets refill between iterations (untimed).
constexpr int kSenders = 10;

struct Member {
  chat::GeneratedIdentity keys;
  std::string ed, x, api_key, api_secret;
};

// A peer socket and its reader, which counts frames of the given type and
// notes when the first copy of each numbered envelope arrived.
struct Reader {
  std::unique_ptr<web::WsClient> ws;
  std::string type;  // empty: every frame counts
  std::atomic<int> count{0};
  std::thread thread;
  std::atomic<bool> stop{false};
  // The first reader notes when each (sender, clientSeq) arrived.
  bool timed = false;
  std::mutex mu;
  std::map<std::pair<std::string, std::int64_t>, Clock::time_point> arrivals;

  void Start() {
    thread = std::thread([this] {
      while (!stop.load()) {
        auto m = ws->Receive(std::chrono::milliseconds(200));
        if (!m.ok()) continue;
        if (!type.empty() && m->data.find("\"type\":\"" + type + "\"") == std::string::npos) continue;
        const auto at = Clock::now();
        if (timed) {
          json f = json::parse(m->data, nullptr, false);
          std::lock_guard lk(mu);
          arrivals[{f.value("senderPubkey", ""), f.value("clientSeq", std::int64_t{0})}] = at;
        }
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
  std::string server_id, channel_id, channel_key;
  std::int64_t key_version = 1;
  std::vector<Member> senders;
  std::vector<std::unique_ptr<web::WsClient>> sender_ws;
  std::vector<std::unique_ptr<Reader>> peers;
  std::int64_t next_seq = 1;
  std::string error;

  ~World() {
    for (auto& p : peers) p->Stop();
    peers.clear();
    sender_ws.clear();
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
  w.dir = fs::temp_directory_path() / ("chat-route-bench-" + std::to_string(::getpid()));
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
  // The flood ceiling would refuse the senders' later rounds.
  post("/servers/" + w.server_id + "/settings/save", {{"key", "maxSendsPerMinute"}, {"value", 0}, {"type", "int"}});
  const std::string code = post("/servers/" + w.server_id + "/invites/create", json::object())["data"]["code"];
  w.app = std::dynamic_pointer_cast<chat::ChatApp>(apps::Get()->Find(std::string(chat::kAppID)));
  if (!w.app) return "no chat app";
  auto general = w.app->Store().First<chat::ChatChannel>("server_id = ? AND name = ?", {w.server_id, "general"});
  if (!general.ok()) return "no channel";
  w.channel_id = general->ID;
  w.key_version = general->KeyVersion;
  auto uid = db::MainDB().Query("SELECT id FROM users WHERE email = ?", {"bench@example.com"});
  if (!uid.ok() || uid->size() != 1) return "no user";
  auto hex = enc::ForUser(static_cast<std::uint64_t>(uid->rows[0][0].Int()))->Decrypt(general->ChannelKeyEnc);
  if (!hex.ok()) return "channel key: " + hex.error().Text();
  w.channel_key = chat::HexDecodeChannelKey(*hex).value();

  auto join = [&](Member& m, const std::string& handle) -> std::string {
    auto g = chat::GenerateIdentityKeys();
    if (!g.ok()) return "keys";
    m.keys = std::move(*g);
    m.ed = chat::Ed25519PubkeyText(m.keys.keys.ed25519_public);
    m.x = chat::X25519PubkeyText(m.keys.keys.x25519_public);
    json body = {{"identityPubkey", m.ed}, {"x25519Pubkey", m.x}, {"handle", handle}, {"client", "terminal-peer"},
                 {"dmsEnabled", true}, {"friendReqEnabled", false}};
    json joined = Ext(port, "POST", "/extapi/chat/v1/invite/" + code + "/redeem", body.dump());
    if (joined["result"] != true) return "redeem: " + joined.dump();
    m.api_key = joined["data"]["apiKey"];
    m.api_secret = joined["data"]["apiSecret"];
    return {};
  };
  auto online = [&](const Member& m) -> global::Result<std::unique_ptr<web::WsClient>> {
    auto ws = Relay(port, m);
    if (!ws.ok()) return ws.error();
    (*ws)->Send(json{{"type", "register"}, {"pubkey", m.ed}, {"servers", {w.server_id}}}.dump());
    for (int i = 0; i < 50; ++i) {
      auto f = (*ws)->Receive(std::chrono::seconds(5));
      if (!f.ok()) break;
      if (f->data.find("\"registered\"") != std::string::npos) return ws;
    }
    return global::Error::New("not registered");
  };
  w.senders.resize(kSenders);
  for (int i = 0; i < kSenders; ++i) {
    if (auto e = join(w.senders[i], "sender" + std::to_string(i)); !e.empty()) return e;
  }
  for (int i = 0; i < kPeers; ++i) {
    Member m;
    if (auto e = join(m, "peer" + std::to_string(i)); !e.empty()) return e;
    auto ws = online(m);
    if (!ws.ok()) return ws.error().Text();
    auto r = std::make_unique<Reader>();
    r->ws = std::move(*ws);
    r->type = "route";
    w.peers.push_back(std::move(r));
  }
  for (const Member& m : w.senders) {
    auto ws = online(m);
    if (!ws.ok()) return ws.error().Text();
    w.sender_ws.push_back(std::move(*ws));
  }
  w.peers[0]->timed = true;
  // Presence and roster frames of the joins are read away.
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

// The next batch of route frames: envelope i comes from sender i % kSenders,
// each with a fresh seq and id.
struct Frame {
  int sender;
  std::int64_t seq;
  std::string text;
};
std::vector<Frame> Frames(World& w, int n) {
  std::vector<Frame> out;
  const std::string sent_at = "2026-01-01T00:00:00Z";
  for (int i = 0; i < n; ++i) {
    const int k = i % kSenders;
    const Member& m = w.senders[k];
    const std::int64_t seq = w.next_seq + i / kSenders;
    auto payload = chat::SignAndEncrypt("message", R"({"text":"a message of ordinary length for the bench"})", m.ed,
                                        seq, m.keys.keys.ed25519_private, w.channel_key);
    out.push_back({k, seq,
                   json{{"type", "route"}, {"serverId", w.server_id}, {"channelId", w.channel_id},
                        {"kind", "message"}, {"payload", *payload}, {"keyVersion", w.key_version},
                        {"clientSeq", seq}, {"id", chat::EnvelopeID(*payload, seq, sent_at)}}
                       .dump()});
  }
  w.next_seq += (n + kSenders - 1) / kSenders;
  return out;
}

void BM_RoutedThroughTheHost(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  std::vector<double> latencies_us;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Frame> frames = Frames(w, kEnvelopes);
    std::vector<Clock::time_point> sent(kEnvelopes);
    for (auto& p : w.peers) p->count = 0;
    {
      std::lock_guard lk(w.peers[0]->mu);
      w.peers[0]->arrivals.clear();
    }
    // The members' buckets fill again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    state.ResumeTiming();
    for (int i = 0; i < kEnvelopes; ++i) {
      sent[i] = Clock::now();
      w.sender_ws[frames[i].sender]->Send(frames[i].text);
    }
    if (!WaitAll(w.peers, kEnvelopes, std::chrono::seconds(60))) {
      std::string why = "peers did not get every envelope: first peer has " + std::to_string(w.peers[0]->count.load());
      for (int k = 0; k < 3; ++k) {
        auto m = w.sender_ws[0]->Receive(std::chrono::milliseconds(100));
        if (m.ok()) why += "; sender got " + m->data.substr(0, 200);
      }
      state.SkipWithError(why.c_str());
      return;
    }
    state.PauseTiming();
    {
      std::lock_guard lk(w.peers[0]->mu);
      for (int i = 0; i < kEnvelopes; ++i) {
        auto it = w.peers[0]->arrivals.find({w.senders[frames[i].sender].ed, frames[i].seq});
        if (it != w.peers[0]->arrivals.end()) {
          latencies_us.push_back(std::chrono::duration<double, std::micro>(it->second - sent[i]).count());
        }
      }
    }
    // The acknowledgements are read away.
    for (auto& ws : w.sender_ws) {
      while (ws->Receive(std::chrono::milliseconds(1)).ok()) {
      }
    }
    state.ResumeTiming();
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  state.counters["envelopes_per_s"] =
      benchmark::Counter(static_cast<double>(kEnvelopes) * state.iterations(), benchmark::Counter::kIsRate);
  if (!latencies_us.empty()) state.counters["p50_send_to_peer_us"] = latencies_us[latencies_us.size() / 2];
}

// The bare form of the same work: a plain endpoint takes B's frames, inserts
// the host user's row of each through the database layer into the chat
// store and writes the frame's bytes to 20 connections.
void BM_BareInsertsAndWrites(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  db::DB store = w.app->Store();
  std::mutex mu;
  std::vector<std::shared_ptr<web::WsConn>> conns;
  web::App bare;
  const std::string server = w.server_id, channel = w.channel_id, sender = w.senders[0].ed;
  bare.WebSocket("/peer", {.on_open = [&](web::WsConn& c) {
                   std::lock_guard lk(mu);
                   conns.push_back(c.Shared());
                 }});
  bare.WebSocket("/send", {.on_message = [&](web::WsConn&, web::WsMessage m) {
                   chat::ChatMessage row{.ServerID = server, .ChannelID = channel, .SenderPubkey = sender,
                                         .Seq = 1, .Kind = "message",
                                         .Body = R"({"text":"a message of ordinary length for the bench"})",
                                         .SentAt = global::Time::Now(), .Status = "delivered",
                                         .CreatedAt = global::Time::Now(), .UpdatedAt = global::Time::Now()};
                   (void)store.Insert(row);
                   std::vector<std::shared_ptr<web::WsConn>> to;
                   {
                     std::lock_guard lk(mu);
                     to = conns;
                   }
                   const std::string text(m.data);
                   for (auto& c : to) c->Send(text);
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
  while (true) {
    std::lock_guard lk(mu);
    if (conns.size() == kPeers) break;
  }
  for (auto& p : peers) p->Start();
  auto in = web::WsClient::Connect("ws://127.0.0.1:" + std::to_string(*port) + "/send");
  if (!in.ok()) return state.SkipWithError("bare sender");
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Frame> frames = Frames(w, kEnvelopes);
    for (auto& p : peers) p->count = 0;
    state.ResumeTiming();
    for (const Frame& f : frames) (*in)->Send(f.text);
    if (!WaitAll(peers, kEnvelopes, std::chrono::seconds(120))) {
      state.SkipWithError("bare peers did not get every frame");
      break;
    }
  }
  for (auto& p : peers) p->Stop();
  state.counters["envelopes_per_s"] =
      benchmark::Counter(static_cast<double>(kEnvelopes) * state.iterations(), benchmark::Counter::kIsRate);
  (void)bare.Shutdown(std::chrono::seconds(2));
  // The connections end while their server still stands.
  std::lock_guard lk(mu);
  conns.clear();
}

BENCHMARK(BM_RoutedThroughTheHost)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareInsertsAndWrites)->Unit(benchmark::kMillisecond)->UseRealTime();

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
