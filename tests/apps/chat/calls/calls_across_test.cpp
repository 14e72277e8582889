// Calls across two instances of the test edition: A hosts the server, B's
// user takes part through B, whose routes forward each request to A over
// the user's relay client and answer {"forwarded": true}; A's frames come
// back to B's user as "chat-call-event" pushes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/pg_database.hpp"
#include "support/pg_server.hpp"
#include "support/running_server.hpp"
#include "support/served_instance.hpp"
#include "apps/chat/three_instances.hpp"
#include "apps/chat/two_instances.hpp"
#include "web/ws_client.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

json Call(RawClient& who, const std::string& method, const std::string& path, const json& body = nullptr) {
  auto r = who.Send(method, path, body.is_null() ? "" : body.dump());
  return json::parse(r.body, nullptr, false);
}

// A user's browser socket and the call frames pushed to it.
using CallSocket = chattest::BrowserSocket;

bool Eventually(const std::function<bool()>& ok) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Runs call_pages.py with `args`; the last JSON line it printed, and all
// it printed in `output`.
json RunPages(const json& args, std::string& output) {
  const std::string cmd =
      std::string("timeout 180 /usr/bin/python3 ") + CHAT_TEST_DIR + "/call_pages.py '" + args.dump() + "' 2>&1";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
    ::pclose(p);
  }
  const auto line = output.rfind('{');
  if (line == std::string::npos) return nullptr;
  return json::parse(output.substr(line), nullptr, false);
}

bool BrowserMissing() {
  return std::system("command -v chromium >/dev/null 2>&1 && /usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0;
}

class ChatCallsAcross : public chattest::TwoInstances {
 protected:
  void SetUp() override { StartBoth("chat-calls", "chatcalls"); }

  // B reports "connected" once its register is written; the host counts
  // Bob online only once it has read it, and a ring reaches only the
  // members it counts.
  void WaitUntilTheHostCountsBobOnline(const std::string& server) {
    const std::string path = "/api/chat/servers/" + server + "/members";
    ASSERT_TRUE(Eventually([&] {
      json roster = Call(*ann_, "GET", path);
      for (const json& m : roster["data"]) {
        if (m.value("handle", "") == "bob") return m.value("online", false);
      }
      return false;
    })) << Call(*ann_, "GET", path).dump() << b_->Log();
  }
};

TEST_P(ChatCallsAcross, AMemberOnAnotherInstanceJoinsSignalsAndLeavesThroughItsOwnInstance) {
  json made = Call(*ann_, "POST", "/api/chat/servers", {{"name", "Desk"}});
  ASSERT_EQ(made["result"], true) << made.dump();
  const std::string server = made["data"]["id"];
  json invite = Call(*ann_, "POST", "/api/chat/servers/" + server + "/invites/create", {{"maxUses", 5}});
  const std::string link = a_->URL() + "/public/chat/join#" + invite["data"]["code"].get<std::string>();
  CallSocket ann_tab(a_->Port(), *ann_), bob_tab(b_->Port(), *bob_);
  ASSERT_TRUE(ann_tab.ok() && bob_tab.ok());
  json joined = Call(*bob_, "POST", "/api/chat/servers/join", {{"inviteUrl", link}, {"handle", "bob"}});
  ASSERT_EQ(joined["result"], true) << joined.dump() << b_->Log();
  for (auto s = bob_tab.Next("chat-connection-status-changed"); s; s = bob_tab.Next("chat-connection-status-changed")) {
    if (s->value("status", "") == "connected") break;
  }
  WaitUntilTheHostCountsBobOnline(server);
  if (HasFatalFailure()) return;
  const std::string ann_key = Call(*ann_, "GET", "/api/chat/identity")["data"]["publicKey"];
  const std::string bob_key = Call(*bob_, "GET", "/api/chat/identity")["data"]["publicKey"];
  ASSERT_FALSE(ann_key.empty());
  ASSERT_FALSE(bob_key.empty());
  const std::string channel = Call(*ann_, "GET", "/api/chat/servers/" + server + "/channels")["data"][0]["id"];
  const std::string base = "/api/chat/servers/" + server;

  // Ann starts the call on the host; the channel rings on B too.
  json started = Call(*ann_, "POST", base + "/channels/" + channel + "/call/start",
                      {{"callId", "call-1"}, {"audio", true}, {"video", true}});
  ASSERT_EQ(started["result"], true) << started.dump() << a_->Log();
  EXPECT_EQ(started["data"]["type"], "call_roster");
  EXPECT_EQ(started["data"]["starter"], ann_key);
  auto ring = bob_tab.Next("chat-call-event", "call_start");
  ASSERT_TRUE(ring) << b_->Log();
  EXPECT_EQ((*ring)["callId"], "call-1");

  // A start on B for the same channel is forwarded, and refused by the host.
  json rival = Call(*bob_, "POST", base + "/channels/" + channel + "/call/start", {{"callId", "call-2"}});
  EXPECT_EQ(rival["data"], (json{{"forwarded", true}})) << rival.dump();
  auto denied = bob_tab.Next("chat-message-denied");
  ASSERT_TRUE(denied) << b_->Log();
  EXPECT_EQ((*denied)["reason"], "call_already_active");

  // Bob joins through B: the host's roster and ICE list come back as pushes,
  // and Ann's roster shows Bob.
  json join = Call(*bob_, "POST", base + "/call/call-1/join");
  EXPECT_EQ(join["data"], (json{{"forwarded", true}})) << join.dump();
  auto bob_roster = bob_tab.Next("chat-call-event", "call_roster");
  ASSERT_TRUE(bob_roster) << a_->Log();
  ASSERT_EQ((*bob_roster)["participants"].size(), 2u);
  EXPECT_EQ((*bob_roster)["participants"][1]["pubkey"], bob_key);
  auto ice = bob_tab.Next("chat-call-event", "call_ice");
  ASSERT_TRUE(ice);
  EXPECT_TRUE((*ice)["iceServers"].is_array());
  std::optional<json> ann_roster;
  while ((ann_roster = ann_tab.Next("chat-call-event", "call_roster")) && (*ann_roster)["participants"].size() < 2) {
  }
  ASSERT_TRUE(ann_roster);

  // Signals both ways, each to its target alone, from the sender's own key.
  const json offer{{"type", "offer"}, {"sdp", std::string(4096, 'v')}};
  json sig = Call(*bob_, "POST", base + "/call/call-1/signal", {{"target", ann_key}, {"data", offer}});
  EXPECT_EQ(sig["data"], (json{{"forwarded", true}})) << sig.dump();
  auto at_ann = ann_tab.Next("chat-call-event", "call_signal");
  ASSERT_TRUE(at_ann) << a_->Log();
  EXPECT_EQ((*at_ann)["from"], bob_key);
  EXPECT_EQ((*at_ann)["data"], offer);
  const json answer{{"type", "answer"}, {"sdp", "v=0"}};
  json back = Call(*ann_, "POST", base + "/call/call-1/signal", {{"target", bob_key}, {"data", answer}});
  ASSERT_EQ(back["result"], true) << back.dump();
  auto at_bob = bob_tab.Next("chat-call-event", "call_signal");
  ASSERT_TRUE(at_bob) << b_->Log();
  EXPECT_EQ((*at_bob)["from"], ann_key);
  EXPECT_EQ((*at_bob)["data"], answer);
  // Refusals on the host answer the reason itself.
  EXPECT_EQ(Call(*ann_, "POST", base + "/call/call-1/signal", {{"target", "nobody"}, {"data", answer}})["data"],
            "not_in_call");
  EXPECT_EQ(Call(*ann_, "POST", base + "/call/call-1/signal", {{"target", bob_key}, {"data", "text"}})["data"],
            "invalid_signal_data");
  EXPECT_EQ(Call(*ann_, "POST", base + "/call/nope/join")["data"], "unknown_call");
  // The active call as each side sees it.
  EXPECT_EQ(Call(*ann_, "GET", base + "/channels/" + channel + "/call/active")["data"]["callId"], "call-1");
  json listed = Call(*ann_, "GET", base + "/calls/active");
  ASSERT_EQ(listed["data"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["data"][0]["participants"], 2);

  // Payloads are capped: a signal over 64 KB is refused before it leaves B.
  const json huge{{"type", "offer"}, {"sdp", std::string(70 * 1024, 'x')}};
  EXPECT_EQ(Call(*bob_, "POST", base + "/call/call-1/signal", {{"target", ann_key}, {"data", huge}})["data"],
            "signal_too_large");
  // A room change of the starter reaches the member as a fresh roster.
  json room = Call(*ann_, "POST", base + "/call/call-1/room", {{"maxParticipants", 5}});
  ASSERT_EQ(room["result"], true) << room.dump();
  std::optional<json> capped;
  while ((capped = bob_tab.Next("chat-call-event", "call_roster")) && (*capped)["maxParticipants"] != 5) {
  }
  ASSERT_TRUE(capped);
  EXPECT_EQ(Call(*bob_, "POST", base + "/call/call-1/room", {{"closed", true}})["data"], (json{{"forwarded", true}}));
  auto refused = bob_tab.Next("chat-message-denied");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["reason"], "not_call_starter");

  // Bob leaves, then Ann ends: Bob hears the end through the ring.
  EXPECT_EQ(Call(*bob_, "POST", base + "/call/call-1/leave")["data"], (json{{"forwarded", true}}));
  while ((ann_roster = ann_tab.Next("chat-call-event", "call_roster")) && (*ann_roster)["participants"].size() != 1) {
  }
  ASSERT_TRUE(ann_roster) << a_->Log();
  ASSERT_EQ(Call(*ann_, "POST", base + "/call/call-1/end")["result"], true);
  auto end = bob_tab.Next("chat-call-event", "call_end");
  ASSERT_TRUE(end) << b_->Log();
  EXPECT_EQ((*end)["endedBy"], ann_key);
  EXPECT_TRUE(Call(*ann_, "GET", base + "/calls/active")["data"].empty());

  // Switching the server's calls off ends its running calls for everyone.
  ASSERT_EQ(Call(*ann_, "POST", base + "/channels/" + channel + "/call/start", {{"callId", "call-3"}})["result"], true);
  ASSERT_EQ(Call(*ann_, "POST", base + "/settings/save",
                 {{"key", "callsEnabled"}, {"value", false}, {"type", "bool"}})["result"], true);
  std::optional<json> off;
  while ((off = bob_tab.Next("chat-call-event", "call_end")) && (*off)["callId"] != "call-3") {
  }
  ASSERT_TRUE(off) << a_->Log();
  EXPECT_EQ((*off)["endedBy"], "");
  EXPECT_EQ(Call(*ann_, "POST", base + "/channels/" + channel + "/call/start", {{"callId", "call-4"}})["data"],
            "server_calls_disabled");
}

// Two headless Chromium pages, Ann's on A and Bob's on B, reach "connected"
// over host candidates on loopback with every offer, answer and candidate
// carried by the call's signal frames (Bob's through B's forwarding).
TEST_P(ChatCallsAcross, TwoBrowserPagesConnectThroughTheCallFrames) {
  if (BrowserMissing()) {
    GTEST_SKIP() << "chromium or python3-websockets is not installed (scripts/install-deps.sh installs both)";
  }
  json made = Call(*ann_, "POST", "/api/chat/servers", {{"name", "Video"}});
  ASSERT_EQ(made["result"], true) << made.dump();
  const std::string server = made["data"]["id"];
  json invite = Call(*ann_, "POST", "/api/chat/servers/" + server + "/invites/create", {{"maxUses", 5}});
  const std::string link = a_->URL() + "/public/chat/join#" + invite["data"]["code"].get<std::string>();
  // Each user keeps a browser socket of its own open: a user's last socket
  // closing takes the user out of its calls.
  CallSocket ann_tab(a_->Port(), *ann_), bob_tab(b_->Port(), *bob_);
  ASSERT_TRUE(ann_tab.ok() && bob_tab.ok());
  ASSERT_EQ(Call(*bob_, "POST", "/api/chat/servers/join", {{"inviteUrl", link}, {"handle", "bob"}})["result"], true);
  for (auto s = bob_tab.Next("chat-connection-status-changed"); s; s = bob_tab.Next("chat-connection-status-changed")) {
    if (s->value("status", "") == "connected") break;
  }
  WaitUntilTheHostCountsBobOnline(server);
  if (HasFatalFailure()) return;
  const std::string ann_key = Call(*ann_, "GET", "/api/chat/identity")["data"]["publicKey"];
  const std::string bob_key = Call(*bob_, "GET", "/api/chat/identity")["data"]["publicKey"];
  const std::string channel = Call(*ann_, "GET", "/api/chat/servers/" + server + "/channels")["data"][0]["id"];
  const std::string base = "/api/chat/servers/" + server;
  ASSERT_EQ(Call(*ann_, "POST", base + "/channels/" + channel + "/call/start", {{"callId", "video-1"}, {"video", true}})["result"], true);
  ASSERT_EQ(Call(*bob_, "POST", base + "/call/video-1/join")["data"], (json{{"forwarded", true}}));
  ASSERT_TRUE(bob_tab.Next("chat-call-event", "call_roster")) << a_->Log();

  const json args{{"server", server},
                  {"call", "video-1"},
                  {"a", {{"url", a_->URL()}, {"cookie", ann_->CookieHeader()}, {"key", ann_key}}},
                  {"b", {{"url", b_->URL()}, {"cookie", bob_->CookieHeader()}, {"key", bob_key}}}};
  std::string output;
  json out = RunPages(args, output);
  ASSERT_TRUE(out.is_object()) << output;
  EXPECT_TRUE(out["a"] == "connected" || out["a"] == "completed") << output << a_->Log();
  EXPECT_TRUE(out["b"] == "connected" || out["b"] == "completed") << output << b_->Log();
  EXPECT_EQ(out["a_pair"][0], "host") << output;
  EXPECT_EQ(out["a_media"], "camera") << output;
  EXPECT_EQ(out["b_media"], "camera") << output;
  EXPECT_GE(out["a_received"].get<int>(), 2) << "the answer and candidates reached Ann through A";
  EXPECT_GE(out["b_received"].get<int>(), 2) << "the offer and candidates reached Bob through B";
  EXPECT_GE(out["b_forwarded"].get<int>(), 2) << "Bob's answer and candidates went through B to A";

  // Leaving and ending follow with their frames.
  EXPECT_EQ(Call(*bob_, "POST", base + "/call/video-1/leave")["data"], (json{{"forwarded", true}}));
  ASSERT_TRUE(Eventually([&] {
    json l = Call(*ann_, "GET", base + "/calls/active");
    return l["data"].size() == 1 && l["data"][0]["participants"] == 1;
  }));
  ASSERT_EQ(Call(*ann_, "POST", base + "/call/video-1/end")["result"], true);
  auto end = bob_tab.Next("chat-call-event", "call_end");
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["callId"], "video-1");
}

// A direct-message call between Ann on A and Bob on B: Bob's ring goes
// through B to A, which hands Ann the invite and both of them the call's
// ICE list; Ann's accept reaches Bob; two Chromium pages then reach
// "connected" with every offer, answer and candidate carried by the
// conversation's call frames, and Ann's hang-up reaches Bob.
TEST_P(ChatCallsAcross, ADirectMessageCallRingsConnectsAndHangsUpAcrossInstances) {
  if (BrowserMissing()) {
    GTEST_SKIP() << "chromium or python3-websockets is not installed (scripts/install-deps.sh installs both)";
  }
  json made = Call(*ann_, "POST", "/api/chat/servers", {{"name", "Pair"}});
  ASSERT_EQ(made["result"], true) << made.dump();
  const std::string server = made["data"]["id"];
  // Ann takes DMs from the members of her server.
  json open = Call(*ann_, "POST", "/api/chat/servers/" + server + "/members/me/dm-override", {{"override", true}});
  ASSERT_EQ(open["result"], true) << open.dump();
  json invite = Call(*ann_, "POST", "/api/chat/servers/" + server + "/invites/create", {{"maxUses", 5}});
  const std::string link = a_->URL() + "/public/chat/join#" + invite["data"]["code"].get<std::string>();
  CallSocket ann_tab(a_->Port(), *ann_), bob_tab(b_->Port(), *bob_);
  ASSERT_TRUE(ann_tab.ok() && bob_tab.ok());
  ASSERT_EQ(Call(*bob_, "POST", "/api/chat/servers/join", {{"inviteUrl", link}, {"handle", "bob"}})["result"], true);
  const std::string ann_key = Call(*ann_, "GET", "/api/chat/identity")["data"]["publicKey"];
  const std::string bob_key = Call(*bob_, "GET", "/api/chat/identity")["data"]["publicKey"];
  ASSERT_FALSE(ann_key.empty());
  ASSERT_FALSE(bob_key.empty());

  // The conversation: Bob's request waits on A until Ann accepts it.
  json conv;
  ASSERT_TRUE(Eventually([&] {
    conv = Call(*bob_, "POST", "/api/chat/dms/create", {{"peerPubkey", ann_key}});
    return conv["result"] == true;
  })) << conv.dump() << b_->Log();
  const std::string bob_dm = conv["data"]["id"];
  const std::string dm_base = "/api/chat/dms/";
  ASSERT_EQ(Call(*bob_, "POST", dm_base + bob_dm + "/messages/send", {{"kind", "message"}, {"body", {{"text", "hi"}}}})["result"],
            true);
  std::string request;
  ASSERT_TRUE(Eventually([&] {
    json l = Call(*ann_, "GET", "/api/chat/dms/requests");
    if (l["data"].size() != 1) return false;
    request = l["data"][0]["id"];
    return true;
  })) << a_->Log();
  ASSERT_EQ(Call(*ann_, "POST", "/api/chat/dms/requests/" + request + "/respond", {{"action", "accept"}})["result"], true);
  std::string ann_dm;
  ASSERT_TRUE(Eventually([&] {
    json l = Call(*ann_, "GET", "/api/chat/dms");
    if (l["data"].size() != 1) return false;
    ann_dm = l["data"][0]["id"];
    return true;
  })) << a_->Log();

  auto frame = [&](RawClient& who, const std::string& dm, const std::string& type) {
    return Call(who, "POST", dm_base + dm + "/call/frame", {{"type", type}, {"callId", "dm-call-1"}, {"video", true}});
  };
  // Bob rings: Ann gets the invite from Bob and the ICE list, and Bob,
  // through B, the ICE list of the same call.
  ASSERT_EQ(frame(*bob_, bob_dm, "dm_call_invite")["result"], true) << b_->Log();
  auto ring = ann_tab.Next("chat-call-event", "dm_call_invite", 60s);
  ASSERT_TRUE(ring) << a_->Log();
  EXPECT_EQ((*ring)["senderPubkey"], bob_key);
  EXPECT_EQ((*ring)["callId"], "dm-call-1");
  auto ann_ice = ann_tab.Next("chat-call-event", "dm_call_ice", 60s);
  ASSERT_TRUE(ann_ice);
  EXPECT_EQ((*ann_ice)["callId"], "dm-call-1");
  EXPECT_TRUE((*ann_ice)["iceServers"].is_array());
  auto bob_ice = bob_tab.Next("chat-call-event", "dm_call_ice", 60s);
  ASSERT_TRUE(bob_ice) << b_->Log() << a_->Log();
  EXPECT_EQ((*bob_ice)["callId"], "dm-call-1");
  // Ann picks up.
  ASSERT_EQ(frame(*ann_, ann_dm, "dm_call_accept")["result"], true);
  auto accepted = bob_tab.Next("chat-call-event", "dm_call_accept", 60s);
  ASSERT_TRUE(accepted) << b_->Log() << a_->Log();
  EXPECT_EQ((*accepted)["senderPubkey"], ann_key);

  // The caller's page makes the offer.
  const json args{{"call", "dm-call-1"},
                  {"a", {{"url", b_->URL()}, {"cookie", bob_->CookieHeader()}, {"key", bob_key}, {"dm", bob_dm}}},
                  {"b", {{"url", a_->URL()}, {"cookie", ann_->CookieHeader()}, {"key", ann_key}, {"dm", ann_dm}}}};
  std::string output;
  json out = RunPages(args, output);
  ASSERT_TRUE(out.is_object()) << output;
  EXPECT_TRUE(out["a"] == "connected" || out["a"] == "completed") << output << b_->Log();
  EXPECT_TRUE(out["b"] == "connected" || out["b"] == "completed") << output << a_->Log();
  EXPECT_EQ(out["a_pair"][0], "host") << output;
  EXPECT_EQ(out["a_media"], "camera") << output;
  EXPECT_EQ(out["b_media"], "camera") << output;
  EXPECT_GE(out["a_received"].get<int>(), 2) << "Ann's answer and candidates reached Bob through A and B";
  EXPECT_GE(out["b_received"].get<int>(), 2) << "Bob's offer and candidates reached Ann through B and A";

  // Ann hangs up.
  ASSERT_EQ(frame(*ann_, ann_dm, "dm_call_end")["result"], true);
  std::optional<json> end;
  while ((end = bob_tab.Next("chat-call-event", "dm_call_end", 60s)) && (*end)["callId"] != "dm-call-1") {
  }
  ASSERT_TRUE(end) << b_->Log();
  EXPECT_EQ((*end)["senderPubkey"], ann_key);
}

// Conference mode in browsers: A runs the conference server; Ann's page on
// A and Bob's page on B take part in a hosted call with one connection each
// to A's conference port, publish their fake camera and microphone and
// decode each other's; Cy's page (a user of a third instance) joins and
// decodes both, and the first two keep receiving.
TEST_P(ChatCallsAcross, BrowserPagesExchangeMediaThroughTheConferenceServer) {
  if (BrowserMissing()) {
    GTEST_SKIP() << "chromium or python3-websockets is not installed (scripts/install-deps.sh installs both)";
  }
  // The conference server starts with the app: switched on, then A again.
  // A public name that is no address makes it announce the machine's own
  // addresses, which the pages reach directly.
  json on = json::array({{{"key", "chat.calls.sfuEnabled"}, {"value", true}, {"type", "bool"}, {"appId", "brimel_chat"}}});
  ASSERT_EQ(chattest::Call(*ann_, "POST", "/api/settings", on)["result"], true);
  json named = json::array(
      {{{"key", "letsencrypt.domains"}, {"value", "conference.invalid"}, {"type", "string"}, {"appId", "app"}}});
  ASSERT_EQ(chattest::Call(*ann_, "POST", "/api/settings", named)["result"], true);
  a_->Restart();
  ASSERT_TRUE(a_->WaitReady()) << a_->Log();
  ASSERT_TRUE(Eventually([&] { return a_->Log().find("conference mode listening on udp:") != std::string::npos; }))
      << a_->Log();

  json made = chattest::Call(*ann_, "POST", "/api/chat/servers", {{"name", "Stage"}});
  ASSERT_EQ(made["result"], true) << made.dump() << a_->Log();
  const std::string server = made["data"]["id"];
  json invite = chattest::Call(*ann_, "POST", "/api/chat/servers/" + server + "/invites/create", {{"maxUses", 5}});
  const std::string link = a_->URL() + "/public/chat/join#" + invite["data"]["code"].get<std::string>();
  // Cy is the user of a third instance.
  testsupport::ServedInstance c({.program = TERMINAL_BIN, .dir = dir_ / "c"});
  ASSERT_TRUE(c.WaitReady()) << c.Log();
  RawClient cy(c.Port());
  cy.SignUpAndIn("cy@example.com", "cyreed", "Secret-pass-1");
  ASSERT_EQ(chattest::Call(cy, "POST", "/api/apps/enable", {{"appId", "brimel_chat"}})["result"], true);
  json allow = json::array(
      {{{"key", "outbound.allowedHosts"}, {"value", {"127.0.0.0/8"}}, {"type", "strings"}, {"appId", "app"}}});
  ASSERT_EQ(chattest::Call(cy, "POST", "/api/settings", allow)["result"], true);
  CallSocket ann_tab(a_->Port(), *ann_), bob_tab(b_->Port(), *bob_), cy_tab(c.Port(), cy);
  ASSERT_TRUE(ann_tab.ok() && bob_tab.ok() && cy_tab.ok());
  for (auto [who, handle] : {std::pair{&*bob_, "bob"}, std::pair{&cy, "cy"}}) {
    json joined = chattest::Call(*who, "POST", "/api/chat/servers/join", {{"inviteUrl", link}, {"handle", handle}});
    ASSERT_EQ(joined["result"], true) << joined.dump();
  }
  const std::string channel = chattest::Call(*ann_, "GET", "/api/chat/servers/" + server + "/channels")["data"][0]["id"];
  const std::string base = "/api/chat/servers/" + server;
  json started = chattest::Call(*ann_, "POST", base + "/channels/" + channel + "/call/start",
                      {{"callId", "stage-1"}, {"mode", "hosted"}, {"audio", true}, {"video", true}});
  ASSERT_EQ(started["result"], true) << started.dump() << a_->Log();
  ASSERT_EQ(started["data"]["mode"], "hosted") << started.dump();
  for (RawClient* who : {&*bob_, &cy}) {
    json joined;
    ASSERT_TRUE(Eventually([&] {
      joined = chattest::Call(*who, "POST", base + "/call/stage-1/join");
      return joined["data"] == json{{"forwarded", true}};
    })) << joined.dump() << b_->Log();
  }
  std::optional<json> roster;
  while ((roster = ann_tab.Next("chat-call-event", "call_roster", 60s)) && (*roster)["participants"].size() < 3) {
  }
  ASSERT_TRUE(roster) << a_->Log();

  auto page = [](testsupport::ServedInstance& inst, RawClient& who) {
    return json{{"url", inst.URL()}, {"cookie", who.CookieHeader()}};
  };
  // Cy's page sends its camera in three simulcast layers.
  const json args{{"server", server}, {"call", "stage-1"}, {"simulcast", true},
                  {"pages", {page(*a_, *ann_), page(*b_, *bob_), page(c, cy)}}};
  std::string output;
  const std::string cmd =
      std::string("timeout 900 /usr/bin/python3 ") + CHAT_TEST_DIR + "/conference_pages.py '" + args.dump() + "' 2>&1";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
    ::pclose(p);
  }
  while (!output.empty() && output.back() == '\n') output.pop_back();
  const auto nl = output.rfind('\n');
  json out = json::parse(nl == std::string::npos ? output : output.substr(nl + 1), nullptr, false);
  ASSERT_TRUE(out.is_object()) << output;
  ASSERT_FALSE(out.contains("error")) << output << a_->Log();
  ASSERT_EQ(out["pages"].size(), 2u) << output;
  for (const json& p : out["pages"]) {
    EXPECT_TRUE(p["ice"] == "connected" || p["ice"] == "completed") << output;
    EXPECT_GT(p["later"][0].get<double>(), p["first"][0].get<double>()) << "video frames decoded rise: " << output;
    EXPECT_GT(p["later"][1].get<double>(), p["first"][1].get<double>()) << "audio samples received rise: " << output;
  }
  EXPECT_GE(out["pages"][0]["renegotiate"].get<int>(), 1) << "Ann's page was asked again once Bob published";
  // Cy's page decodes both others' video and plays their audio.
  EXPECT_TRUE(out["third"]["ice"] == "connected" || out["third"]["ice"] == "completed") << output;
  EXPECT_GT(out["third"]["first"][0].get<double>(), 0) << output;
  EXPECT_GT(out["third"]["first"][1].get<double>(), 0) << output;
  EXPECT_EQ(out["third"]["videos"], 2) << output;
  EXPECT_EQ(out["errors"], json::array()) << output;
  // Ann's and Bob's pages were asked to offer again once Cy published and
  // decode Cy's video; once Cy left they were asked again and, after their
  // next offer, receive only each other's audio and video.
  for (const json& p : out["pages"]) {
    EXPECT_GE(p["renegotiate_after_third"].get<int>(), 1) << output;
    EXPECT_GT(p["third_video"][1].get<double>(), p["third_video"][0].get<double>()) << output;
    EXPECT_GT(p["third_video"][0].get<double>(), 0) << output;
    EXPECT_EQ(p["videos_after_third"], 2) << output;
    EXPECT_GE(p["renegotiate_after_leave"].get<int>(), 1) << output;
    EXPECT_EQ(p["receiving_after_leave"], json::array({"audio", "video"})) << output;
  }
  // Ann's "layer" message for Cy's "q" drops the width she decodes to that
  // layer's, "f" raises it again, and Cy's page saw a PLI on the layer of
  // each switch.
  const json& sim = out["simulcast"];
  ASSERT_TRUE(sim.is_object()) << output;
  const double start = sim["start"]["width"], low = sim["q"]["width"], high = sim["f"]["width"];
  EXPECT_EQ(start, sim["start"]["layers"]["f"][0].get<double>()) << output;
  EXPECT_EQ(low, sim["q"]["layers"]["q"][0].get<double>()) << output;
  EXPECT_LT(low, start) << output;
  EXPECT_GT(high, low) << output;
  EXPECT_EQ(high, sim["f"]["layers"]["f"][0].get<double>()) << output;
  EXPECT_GT(sim["q"]["layers"]["q"][1].get<double>(), sim["q"]["plis_before"].get<double>()) << output;
  EXPECT_GT(sim["f"]["layers"]["f"][1].get<double>(), sim["f"]["plis_before"].get<double>()) << output;
  std::printf("pages: %s\nsimulcast: %s\n", out["pages"].dump().c_str(), sim.dump().c_str());
}

// The local addresses ("a.b.c.d:port") of the UDP or TCP sockets process
// `pid` holds: its descriptors' socket inodes looked up in its own tables.
std::set<std::string> SocketsOf(int pid, const char* table) {
  std::set<std::string> inodes;
  const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fds, ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::string> out;
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "net" / table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (!inodes.contains(inode) || local.size() != 13) continue;
    // "0100007F:0D96": the address in the host's order, then the port.
    const unsigned long a = std::stoul(local.substr(0, 8), nullptr, 16);
    const unsigned long port = std::stoul(local.substr(9), nullptr, 16);
    // TCP sockets count while they listen (state 0A).
    if (std::string(table) == "tcp" && state != "0A") continue;
    out.insert(std::to_string(a & 0xff) + "." + std::to_string((a >> 8) & 0xff) + "." + std::to_string((a >> 16) & 0xff) +
               "." + std::to_string(a >> 24) + ":" + std::to_string(port));
  }
  return out;
}

std::string Joined(const std::set<std::string>& s) {
  std::string out;
  for (const std::string& e : s) out += e + " ";
  return out;
}

// The administrator's saved call settings take effect at the next start:
// listeners switched off open no socket, a moved port is the one bound, on
// the interface of the server's own address, and the start-up log names
// the setting behind each listener.
class ChatCallSettingsRestart : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("chat-call-settings-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam()));
    fs::remove_all(dir_);
    testsupport::InstanceOptions o{.program = TERMINAL_BIN, .dir = dir_};
    if (GetParam()) {
      if (!testsupport::PgServer::Get().Available()) GTEST_SKIP() << testsupport::PgServer::Get().Reason();
      pg_.emplace("chatcallsettings");
      ASSERT_TRUE(pg_->ok()) << pg_->Why();
      o.db_type = "postgres";
      o.db_dsn = pg_->DSN();
    }
    a_.emplace(o);
    ASSERT_TRUE(a_->Unavailable().empty()) << a_->Unavailable();
    ASSERT_TRUE(a_->WaitReady()) << a_->Log();
    admin_.emplace(a_->Port());
    admin_->SignUpAndIn("ann@example.com", "annsmith", "Secret-pass-1");
  }
  void TearDown() override {
    a_.reset();
    pg_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  json Save(const std::string& key, const json& value, const std::string& type) {
    const json body = json::array({{{"key", key}, {"value", value}, {"type", type}, {"appId", "brimel_chat"},
                                    {"scope", "global"}}});
    return Call(*admin_, "POST", "/api/settings", body);
  }
  void Restart() {
    a_->Restart();
    ASSERT_TRUE(a_->WaitReady()) << a_->Log();
    // The session outlives the restart.
    admin_->RefreshCrumb();
  }
  std::string LogText() const {
    std::ifstream in(dir_ / "instance.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::optional<testsupport::OwnPgDatabase> pg_;
  std::optional<testsupport::ServedInstance> a_;
  std::optional<RawClient> admin_;
};

TEST_P(ChatCallSettingsRestart, SavedSwitchesPortsAndRangeTakeEffectAtTheNextStart) {
  // Ports take 1 to 65535 only.
  for (int bad : {0, -1, 65536}) {
    for (const char* key : {"chat.calls.turnPort", "chat.calls.stunPort", "chat.calls.sfuPort",
                            "chat.calls.turnRelayPortMin", "chat.calls.turnRelayPortMax"}) {
      json r = Save(key, bad, "int");
      EXPECT_EQ(r["result"], false) << key << " " << bad << ": " << r.dump();
    }
  }
  // A port of this test's own for the relay, the range just above it.
  const testedition::RelayRange own = testedition::NextRelayRange();
  const int turn_port = own.min;
  for (const auto& [key, value] : std::vector<std::pair<std::string, int>>{
           {"chat.calls.turnPort", turn_port}, {"chat.calls.turnRelayPortMin", own.min + 1},
           {"chat.calls.turnRelayPortMax", own.max}}) {
    json r = Save(key, value, "int");
    ASSERT_EQ(r["result"], true) << key << ": " << r.dump();
  }
  ASSERT_EQ(Save("chat.calls.turnEnabled", false, "bool")["result"], true);
  ASSERT_EQ(Save("chat.calls.stunEnabled", false, "bool")["result"], true);

  // Both switched off: the next start opens no call listener at all.
  a_->CallsFromSettings(true);
  Restart();
  const std::set<std::string> off = SocketsOf(a_->Pid(), "udp");
  for (const std::string& port : {std::to_string(turn_port), std::string("3478"), std::string("3479")}) {
    for (const std::string& at : off) EXPECT_FALSE(at.ends_with(":" + port)) << Joined(off);
  }
  std::string log = LogText();
  EXPECT_NE(log.find("Calls: no STUN/TURN listener (chat.calls.turnEnabled and chat.calls.stunEnabled are off)"),
            std::string::npos)
      << a_->Log();
  EXPECT_NE(log.find("Calls: no conference server (on with chat.calls.sfuEnabled)"), std::string::npos) << a_->Log();

  // TURN on again, on the address the setting names: it takes the saved
  // port there, UDP and TCP, and the saved relay range.
  ASSERT_EQ(Save("chat.calls.listenAddress", "127.0.0.1", "string")["result"], true);
  ASSERT_EQ(Save("chat.calls.turnEnabled", true, "bool")["result"], true);
  Restart();
  const std::string at = "127.0.0.1:" + std::to_string(turn_port);
  const std::set<std::string> udp = SocketsOf(a_->Pid(), "udp");
  const std::set<std::string> tcp = SocketsOf(a_->Pid(), "tcp");
  EXPECT_TRUE(udp.contains(at)) << Joined(udp);
  EXPECT_TRUE(tcp.contains(at)) << Joined(tcp);
  for (const std::string& s : udp) EXPECT_FALSE(s.ends_with(":3478")) << Joined(udp);
  log = LogText();
  const std::string listening = "Calls: TURN listening on udp " + at + ", tcp " + std::to_string(turn_port) +
                                ", tls 0, relay ports " + std::to_string(own.min + 1) + "-" + std::to_string(own.max) +
                                ", public host 127.0.0.1 (port chat.calls.turnPort, relay ports "
                                "chat.calls.turnRelayPortMin and chat.calls.turnRelayPortMax, address "
                                "chat.calls.listenAddress, off with chat.calls.turnEnabled)";
  EXPECT_NE(log.find(listening), std::string::npos) << a_->Log();
}

INSTANTIATE_TEST_SUITE_P(Databases, ChatCallSettingsRestart, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "postgres" : "sqlite"; });

INSTANTIATE_TEST_SUITE_P(Databases, ChatCallsAcross, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HostOnPostgres" : "HostOnSQLite"; });

}  // namespace
