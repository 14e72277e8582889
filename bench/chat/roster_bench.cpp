// The host's roster of a server with 2,000 members built and written to
// the 50 member peers registered on its relay endpoint, against the web
// layer's bare WebSocket send of the same bytes to 50 connections. SQLite,
// in the running test edition; real loopback sockets on both sides.
//
//   bench_chat_roster --benchmark_min_time=2
//
// The ratio of the two rates in one run is the figure.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "apps/chat/records.hpp"
#include "apps/chat/snapshots.hpp"
#include "relay_world.hpp"
#include "db/store.hpp"
#include "support/world.hpp"

namespace {

using namespace chatbench;
using nlohmann::json;

constexpr int kPeers = 50;
constexpr int kMembers = 2000;

struct World {
  Host host;
  std::string error;
};

std::string Setup(World& w) {
  Host& h = w.host;
  if (auto e = StartHost(h, "chat-roster-bench", {{"systemMessages.joinLeave", false}}); !e.empty()) return e;
  const int port = h.Port();

  // The peers join through the invite; the other members are rows of
  // members of other instances that are not connected.
  std::vector<Member> peers(kPeers);
  for (int i = 0; i < kPeers; ++i) {
    if (auto e = Join(port, h.invite, "peer" + std::to_string(i), peers[i]); !e.empty()) return e;
  }
  db::DB store = h.app->Store();
  auto have = store.Query("SELECT count(*) FROM chat_members WHERE server_id = ? AND removed_at IS NULL", {h.server_id});
  if (!have.ok()) return "count: " + have.error().Text();
  const int missing = kMembers - static_cast<int>(have->rows[0][0].Int());
  auto err = store.Transaction([&](const db::DB& tx) -> global::Error {
    for (int i = 0; i < missing; ++i) {
      auto g = chat::GenerateIdentityKeys();
      if (!g.ok()) return g.error();
      chat::ChatMember m{.ServerID = h.server_id, .Pubkey = chat::Ed25519PubkeyText(g->keys.ed25519_public),
                         .X25519Pubkey = chat::X25519PubkeyText(g->keys.x25519_public),
                         .Handle = "member" + std::to_string(i), .AccountName = "account" + std::to_string(i),
                         .AddedAt = global::Time::Now(), .Source = "invite", .DMDefault = true};
      if (auto e = tx.Insert(m)) return e;
    }
    return global::Error{};
  });
  if (err) return "members: " + err.Text();

  for (const Member& m : peers) {
    auto ws = Register(port, m, h.server_id);
    if (!ws.ok()) return "relay: " + ws.error().Text();
    auto r = std::make_unique<Reader>();
    r->ws = std::move(*ws);
    r->type = "members";
    h.peers.push_back(std::move(r));
  }
  // The rosters and presence frames of the registrations are read away.
  DrainAndStart(h.peers);
  return {};
}

World& TheWorld() { return benchsupport::SharedWorld<World>(&Setup); }

void BM_RosterBuiltAndWritten(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  Host& h = w.host;
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& p : h.peers) p->count = 0;
    state.ResumeTiming();
    h.app->BroadcastMemberRoster(h.server_id);
    if (!WaitAll(h.peers, 1, std::chrono::seconds(60))) {
      state.SkipWithError("peers did not get the roster");
      return;
    }
  }
  state.counters["rosters_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["frame_bytes"] = static_cast<double>(h.peers[0]->bytes.load());
}

// The bare form: the same frame's bytes written by a plain endpoint of the
// web layer to 50 connections.
void BM_BareSendOfTheSameBytes(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const std::string text = chat::BuildRosterFrame(w.host.app->Store(), w.host.server_id, w.host.app->Presence());
  BarePeers bare;
  auto port = bare.Open(kPeers);
  if (!port.ok()) return state.SkipWithError(port.error().Text().c_str());
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& p : bare.readers) p->count = 0;
    state.ResumeTiming();
    for (auto& c : bare.Connections()) c->Send(text);
    if (!WaitAll(bare.readers, 1, std::chrono::seconds(60))) {
      state.SkipWithError("bare peers did not get every frame");
      break;
    }
  }
  state.counters["rosters_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["frame_bytes"] = static_cast<double>(text.size());
}

BENCHMARK(BM_RosterBuiltAndWritten)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareSendOfTheSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
