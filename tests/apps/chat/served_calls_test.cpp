// Calls of the chat app in the running test edition, on SQLite and
// PostgreSQL: the call relay on its own ports with the ICE list's
// credentials, the server's call switch, and call frames on a member
// instance's relay connection.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "appcore/registry.hpp"
#include "apps/chat/calls/ice.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/server_settings.hpp"
#include "apps/chat/settings.hpp"
#include "db/store.hpp"
#include "served_suite.hpp"
#include "stunturn/turn_client.hpp"

namespace chattest {
namespace {

// A test server's relay runs on ports of its own with loopback as its public
// host, and relays to a loopback peer with the credentials of its ICE list:
// the test harness lets it, where the product never would.
TEST_P(ChatServed, TheCallRelayServesOnItsOwnPortsAndRelaysWithTheIceListsCredentials) {
  namespace st = stunturn;
  auto app = std::dynamic_pointer_cast<chat::ChatApp>(apps::Get()->Find(chat::kAppID));
  ASSERT_TRUE(app);
  const chat::CallIceRuntime* rt = app->IceRuntime();
  ASSERT_NE(rt, nullptr);
  EXPECT_TRUE(rt->turn_running);
  EXPECT_EQ(rt->public_host, "127.0.0.1");
  EXPECT_NE(rt->udp_port, 0);
  EXPECT_NE(rt->udp_port, chat::kTurnPort.fallback);
  const auto list = app->Ice().IceServersFor("ed25519_served");
  ASSERT_FALSE(list.empty());
  const auto& turn = list.back();
  ASSERT_TRUE(turn.contains("username")) << list.dump();
  EXPECT_EQ(turn["urls"][0], "turn:127.0.0.1:" + std::to_string(rt->udp_port) + "?transport=udp");

  constexpr int kWait = 30000;  // each wait ends as soon as the answer comes
  st::testing::TestSocket client;
  st::testing::TestSocket peer;
  const auto port = static_cast<std::uint16_t>(rt->udp_port);
  st::testing::TurnSession session(
      client, port, {.username = turn["username"].get<std::string>(), .credential = turn["credential"].get<std::string>()},
      kWait);
  auto allocated = session.Allocate();
  ASSERT_EQ(st::testing::ErrorOf(allocated), 0);
  const st::Endpoint relayed = *allocated->Address(st::attr::kXorRelayedAddress);
  // The test server's own relay range, not the settings' default one.
  EXPECT_GE(relayed.port, rt->relay_min);
  EXPECT_LE(relayed.port, rt->relay_max);
  EXPECT_NE(rt->relay_min, chat::kTurnRelayPortMin.fallback);
  st::Message bind = st::testing::Request(st::method::kChannelBind);
  bind.AddU32(st::attr::kChannelNumber, 0x4000u << 16);
  bind.AddAddress(st::attr::kXorPeerAddress, peer.Local());
  ASSERT_EQ(st::testing::ErrorOf(session.Signed(bind)), 0);
  client.SendTo(st::EncodeChannelData(0x4000, "to the peer", false), port);
  EXPECT_EQ(peer.Receive(kWait), "to the peer");
  peer.SendTo("to the client", relayed.port);
  EXPECT_EQ(client.Receive(kWait), st::EncodeChannelData(0x4000, "to the client", false));
}

TEST_P(ChatServed, TheCallSwitchConvergesOnceAndOnlySwitchingOffEndsCalls) {
  const std::string id = Post("/servers", {{"name", "Calls"}})["data"]["id"];
  EXPECT_TRUE(chat::ServerSettingBool(Store(), id, "callsEnabled"));
  struct Step {
    bool enabled, written;
  };
  for (const Step& k : {Step{false, true}, Step{false, false}, Step{true, true}, Step{true, false}}) {
    EXPECT_EQ(chat::ConvergeServerCallsEnabled(Store(), id, k.enabled), k.written) << k.enabled;
    EXPECT_EQ(chat::ServerSettingBool(Store(), id, "callsEnabled"), k.enabled);
  }
  EXPECT_EQ(*Store().Count<chat::ChatServerSetting>("server_id = ?", {id}), 1);
  struct Save {
    const char* key;
    json value;
    const char* type;
    bool ends_calls;
  };
  for (const Save& k : {Save{"callsEnabled", false, "bool", true}, Save{"callsEnabled", true, "bool", false},
                        Save{"greetingEnabled", false, "bool", false}}) {
    auto r = chat::SaveServerSettingCore(Store(), id, k.key, k.value, k.type);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->calls_switched_off, k.ends_calls) << k.key << k.value.dump();
  }
}

// Call frames of member connections act for the connection's own member:
// answers go back on that connection, refusals as error frames, and frames
// without what they need get no answer at all.
TEST_P(ChatServed, RelayedCallFramesActForTheConnectionsOwnMember) {
  ASSERT_EQ(Post("/identity", {{"handle", "ann"}})["result"], true);
  const std::string id = Post("/servers", {{"name", "Calls"}})["data"]["id"];
  ASSERT_EQ(Post("/servers/" + id + "/settings/save",
                 {{"key", "systemMessages.joinLeave"}, {"value", false}, {"type", "bool"}})["result"],
            true);
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const Joiner bob = Joiner::Make(), sue = Joiner::Make();
  const externalapi::APIKey bob_key = RedeemedKey(server_->Port(), code, bob);
  const externalapi::APIKey sue_key = RedeemedKey(server_->Port(), code, sue);
  auto general = Store().First<chat::ChatChannel>("server_id = ? AND name = ?", {id, "general"});
  ASSERT_TRUE(general.ok());
  auto open = [&](const externalapi::APIKey& key, const Joiner& j) -> std::unique_ptr<web::WsClient> {
    auto ws = RelaySocket(server_->Port(), key);
    if (!ws.ok()) return nullptr;
    (*ws)->Send(json{{"type", "register"}, {"pubkey", j.ed}, {"servers", {id}}}.dump());
    if (NextFrame(**ws, "registered").is_null()) return nullptr;
    return std::move(*ws);
  };
  auto b = open(bob_key, bob);
  auto s = open(sue_key, sue);
  ASSERT_TRUE(b && s);
  auto send = [](web::WsClient& ws, const json& f) { ws.Send(f.dump()); };

  send(*b, {{"type", "call_start"}, {"callId", "r1"}, {"channelId", general->ID}, {"maxParticipants", 3},
            {"audio", "yes"}});
  json roster = NextFrame(*b, "call_roster");
  ASSERT_FALSE(roster.is_null());
  EXPECT_EQ(roster["starter"], bob.ed) << "the connection's member, no frame field";
  EXPECT_EQ(roster["audio"], false) << "only the JSON value true counts";
  // A join without a call ID, and a room change whose cap is a string, get
  // no answer; the cap stays.
  send(*b, {{"type", "call_join"}, {"serverId", id}});
  send(*b, {{"type", "call_room"}, {"callId", "r1"}, {"maxParticipants", "9"}});
  EXPECT_TRUE(NextFrame(*b, "error", std::chrono::milliseconds(800)).is_null());
  send(*s, {{"type", "call_join"}, {"callId", "r1"}, {"serverId", id}});
  json joined = NextFrame(*s, "call_roster");
  ASSERT_FALSE(joined.is_null());
  EXPECT_EQ(joined["maxParticipants"], 3);
  EXPECT_EQ(joined["participants"].size(), 2u);

  // A signal names its sender by the connection; one above 64 KB is refused.
  send(*s, {{"type", "call_signal"}, {"callId", "r1"}, {"target", bob.ed}, {"from", "someone"},
            {"data", {{"sdp", "v=0"}}}});
  json sig = NextFrame(*b, "call_signal");
  ASSERT_FALSE(sig.is_null());
  EXPECT_EQ(sig["from"], sue.ed);
  send(*s, {{"type", "call_signal"}, {"callId", "r1"}, {"target", bob.ed},
            {"data", {{"sdp", std::string(70 * 1024, 'x')}}}});
  json big = NextFrame(*s, "error");
  ASSERT_FALSE(big.is_null());
  EXPECT_EQ(big["error"], "signal_too_large");
  EXPECT_EQ(big["callId"], "r1");
  // A server the connection is not bound to, and a leave without a call.
  send(*s, {{"type", "call_start"}, {"callId", "r2"}, {"serverId", "srv_elsewhere"}, {"channelId", general->ID}});
  EXPECT_EQ(NextFrame(*s, "error")["error"], "unknown_channel");
  send(*s, {{"type", "call_leave"}, {"serverId", id}});
  EXPECT_EQ(NextFrame(*s, "error")["error"], "unknown_call");
  // The member's relay connection closes: it leaves the call at once.
  s.reset();
  json left;
  for (left = NextFrame(*b, "call_roster"); !left.is_null() && left["participants"].size() != 1;
       left = NextFrame(*b, "call_roster")) {
  }
  ASSERT_FALSE(left.is_null());
  EXPECT_EQ(left["participants"][0]["pubkey"], bob.ed);
}

}  // namespace
}  // namespace chattest
