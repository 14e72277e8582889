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

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/chat/message_crypto.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/sequence.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "relay_world.hpp"
#include "support/world.hpp"

namespace {

using namespace chatbench;
using nlohmann::json;

constexpr int kPeers = 20;
constexpr int kEnvelopes = 200;
// A member connection may route 10 frames a second with bursts of 20, so
// the 200 envelopes come from ten members, each within its burst, and the
// buckets refill between iterations (untimed).
constexpr int kSenders = 10;

struct World {
  Host host;
  std::string channel_id, channel_key;
  std::int64_t key_version = 1;
  std::vector<Member> senders;
  std::vector<std::unique_ptr<web::WsClient>> sender_ws;
  std::int64_t next_seq = 1;
  std::string error;
};

std::string Setup(World& w) {
  Host& h = w.host;
  // The flood ceiling would refuse the senders' later rounds.
  if (auto e = StartHost(h, "chat-route-bench", {{"systemMessages.joinLeave", false}, {"maxSendsPerMinute", 0}});
      !e.empty()) {
    return e;
  }
  const int port = h.Port();
  auto general = h.app->Store().First<chat::ChatChannel>("server_id = ? AND name = ?", {h.server_id, "general"});
  if (!general.ok()) return "no channel";
  w.channel_id = general->ID;
  w.key_version = general->KeyVersion;
  auto uid = db::MainDB().Query("SELECT id FROM users WHERE email = ?", {"bench@example.com"});
  if (!uid.ok() || uid->size() != 1) return "no user";
  auto hex = enc::ForUser(static_cast<std::uint64_t>(uid->rows[0][0].Int()))->Decrypt(general->ChannelKeyEnc);
  if (!hex.ok()) return "channel key: " + hex.error().Text();
  w.channel_key = chat::HexDecodeChannelKey(*hex).value();

  w.senders.resize(kSenders);
  for (int i = 0; i < kSenders; ++i) {
    if (auto e = Join(port, h.invite, "sender" + std::to_string(i), w.senders[i]); !e.empty()) return e;
  }
  for (int i = 0; i < kPeers; ++i) {
    Member m;
    if (auto e = Join(port, h.invite, "peer" + std::to_string(i), m); !e.empty()) return e;
    auto ws = Register(port, m, h.server_id);
    if (!ws.ok()) return ws.error().Text();
    auto r = std::make_unique<Reader>();
    r->ws = std::move(*ws);
    r->type = "route";
    h.peers.push_back(std::move(r));
  }
  for (const Member& m : w.senders) {
    auto ws = Register(port, m, h.server_id);
    if (!ws.ok()) return ws.error().Text();
    w.sender_ws.push_back(std::move(*ws));
  }
  h.peers[0]->timed = true;
  // Presence and roster frames of the joins are read away.
  DrainAndStart(h.peers);
  return {};
}

World& TheWorld() { return benchsupport::SharedWorld<World>(&Setup); }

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
                   json{{"type", "route"}, {"serverId", w.host.server_id}, {"channelId", w.channel_id},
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
    for (auto& p : w.host.peers) p->count = 0;
    {
      std::lock_guard lk(w.host.peers[0]->mu);
      w.host.peers[0]->arrivals.clear();
    }
    // The members' buckets fill again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    state.ResumeTiming();
    for (int i = 0; i < kEnvelopes; ++i) {
      sent[i] = Clock::now();
      w.sender_ws[frames[i].sender]->Send(frames[i].text);
    }
    if (!WaitAll(w.host.peers, kEnvelopes, std::chrono::seconds(60))) {
      std::string why = "peers did not get every envelope: first peer has " + std::to_string(w.host.peers[0]->count.load());
      for (int k = 0; k < 3; ++k) {
        auto m = w.sender_ws[0]->Receive(std::chrono::milliseconds(100));
        if (m.ok()) why += "; sender got " + m->data.substr(0, 200);
      }
      state.SkipWithError(why.c_str());
      return;
    }
    state.PauseTiming();
    {
      std::lock_guard lk(w.host.peers[0]->mu);
      for (int i = 0; i < kEnvelopes; ++i) {
        auto it = w.host.peers[0]->arrivals.find({w.senders[frames[i].sender].ed, frames[i].seq});
        if (it != w.host.peers[0]->arrivals.end()) {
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
  db::DB store = w.host.app->Store();
  BarePeers bare;
  const std::string server = w.host.server_id, channel = w.channel_id, sender = w.senders[0].ed;
  bare.app.WebSocket("/send", {.on_message = [&](web::WsConn&, web::WsMessage m) {
                       chat::ChatMessage row{.ServerID = server, .ChannelID = channel, .SenderPubkey = sender,
                                             .Seq = 1, .Kind = "message",
                                             .Body = R"({"text":"a message of ordinary length for the bench"})",
                                             .SentAt = global::Time::Now(), .Status = "delivered",
                                             .CreatedAt = global::Time::Now(), .UpdatedAt = global::Time::Now()};
                       (void)store.Insert(row);
                       const std::string text(m.data);
                       for (auto& c : bare.Connections()) c->Send(text);
                     }});
  auto port = bare.Open(kPeers);
  if (!port.ok()) return state.SkipWithError(port.error().Text().c_str());
  auto in = web::WsClient::Connect("ws://127.0.0.1:" + std::to_string(*port) + "/send");
  if (!in.ok()) return state.SkipWithError("bare sender");
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Frame> frames = Frames(w, kEnvelopes);
    for (auto& p : bare.readers) p->count = 0;
    state.ResumeTiming();
    for (const Frame& f : frames) (*in)->Send(f.text);
    if (!WaitAll(bare.readers, kEnvelopes, std::chrono::seconds(120))) {
      state.SkipWithError("bare peers did not get every frame");
      break;
    }
  }
  state.counters["envelopes_per_s"] =
      benchmark::Counter(static_cast<double>(kEnvelopes) * state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_RoutedThroughTheHost)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareInsertsAndWrites)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
