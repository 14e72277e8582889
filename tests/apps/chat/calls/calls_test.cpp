// The calls of a hosting instance against an in-memory chat app: who may
// start and join, the mesh cap and conference mode, the end of calls,
// voice seats, drawing, direct-message call frames and the sweeper.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <set>
#include <thread>

#include "apps/chat/calls/core.hpp"
#include "clk/clock.hpp"

namespace chat {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kView = 1;
constexpr std::int64_t kVoice = 2048;
constexpr std::int64_t kBoth = kView | kVoice;
const std::string kServer = "srv";

// What the calls see of the chat app, and every frame they send.
class FakeEnv final : public CallEnv {
 public:
  struct Sent {
    std::string to;  // pubkey for relay writes, "user:<id>" for pushes
    json::Value frame;
  };

  std::map<std::pair<std::string, std::string>, CallChannel> channels{
      {{kServer, "general"}, {"general", false}}, {{kServer, "lounge"}, {"Lounge", true}},
      {{kServer, "other"}, {"other", false}}};
  std::map<std::string, std::int64_t> bits;  // per pubkey, every channel
  std::set<std::string> calls_off;
  int mesh_max = 8;
  std::map<std::string, std::uint64_t> local_users;  // pubkey -> user
  std::set<std::string> online;                       // keys with a relay peer on kServer
  std::set<std::string> presence_elsewhere;            // keys present under some other server
  std::vector<std::uint64_t> online_users;
  std::string shared_server;
  std::vector<std::string> remote_servers;
  mutable std::vector<std::tuple<std::string, std::uint64_t, json::Value>> to_hosts;

  std::optional<CallChannel> Channel(const std::string& s, const std::string& c) const override {
    auto it = channels.find({s, c});
    if (it == channels.end()) return std::nullopt;
    return it->second;
  }
  bool HasPerm(const std::string& k, const std::string& s, const std::string&, std::int64_t bit) const override {
    if (s != kServer) return false;
    auto it = bits.find(k);
    return it != bits.end() && (it->second & bit) != 0;
  }
  bool UserMayView(std::uint64_t user, const std::string& s, const std::string& c) const override {
    for (const auto& [k, u] : local_users) {
      if (u == user) return HasPerm(k, s, c, kView);
    }
    return false;
  }
  std::string HandleFor(const std::string& s, const std::string& k) const override {
    return s.empty() ? "id-" + k : "h-" + k;
  }
  bool ServerCallsEnabled(const std::string& s) const override { return !calls_off.contains(s); }
  int MeshMaxSetting() const override { return mesh_max; }
  json::Value IceServersFor(const std::string& k) const override {
    return json::Value::array({{{"urls", "stun:s"}}, {{"urls", "turn:t"}, {"username", k}}});
  }
  json::Value StunServers() const override { return json::Value::array({{{"urls", "stun:s"}}}); }
  std::map<std::string, std::string> AvatarURLs(const std::string&, const std::vector<std::string>&) const override {
    return {};
  }
  std::vector<CallLocalMember> LocalMembers(const std::string&) const override {
    std::vector<CallLocalMember> out;
    for (const auto& [k, u] : local_users) out.push_back({u, k});
    return out;
  }
  std::vector<std::string> OnlinePubkeys(const std::string&) const override { return {online.begin(), online.end()}; }
  void WriteToPeer(const std::string&, const std::string& k, const std::string& text) const override {
    if (!online.contains(k)) return;
    Record(k, json::Parse(text).value());
  }
  void PushToUser(std::uint64_t user, const json::Value& f) const override { Record("user:" + std::to_string(user), f); }
  bool HasPresence(const std::string& k) const override { return online.contains(k) || presence_elsewhere.contains(k); }
  std::uint64_t LocalUserOf(const std::string& k) const override {
    auto it = local_users.find(k);
    return it == local_users.end() ? 0 : it->second;
  }
  std::vector<std::uint64_t> OnlineUsers() const override { return online_users; }
  std::vector<std::string> IdentityKeysOf(std::uint64_t user) const override {
    std::vector<std::string> out;
    for (const auto& [k, u] : local_users) {
      if (u == user) out.push_back(k);
    }
    return out;
  }
  std::string SharedServer(const std::string&, const std::string&) const override { return shared_server; }
  void WriteToAllConns(const std::string& k, const std::string& text) const override { WriteToPeer(kServer, k, text); }
  std::vector<std::string> RemoteServersOf(const std::string&) const override { return remote_servers; }
  bool SendToHost(const std::string& s, std::uint64_t user, const json::Value& f) const override {
    std::lock_guard lk(mu_);
    to_hosts.emplace_back(s, user, f);
    return true;
  }

  void Record(const std::string& to, const json::Value& f) const {
    std::lock_guard lk(mu_);
    sent_.push_back({to, f});
  }
  std::vector<Sent> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(sent_, {});
  }
  // The frames one receiver got, in order.
  std::vector<json::Value> To(const std::vector<Sent>& all, const std::string& to, const std::string& type = {}) {
    std::vector<json::Value> out;
    for (const auto& s : all) {
      if (s.to == to && (type.empty() || s.frame.value("type", "") == type)) out.push_back(s.frame);
    }
    return out;
  }
  std::size_t Count(const std::vector<Sent>& all, const std::string& type) {
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Sent& s) {
      return s.frame.value("type", "") == type;
    }));
  }

  // A member with a relay connection to this host holding `perm`.
  void Member(const std::string& k, std::int64_t perm = kBoth) {
    bits[k] = perm;
    online.insert(k);
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Sent> sent_;
};

class FakeConference final : public CallConference {
 public:
  std::vector<std::string> log;
  void SetRoomPolicy(const std::string& id, bool stream, const std::string& starter) override {
    log.push_back("policy " + id + " " + (stream ? "stream " : "") + starter);
  }
  std::string HandleSignal(const ActiveCall& c, const std::string& sender, const json::Value&) override {
    log.push_back("signal " + c.id + " " + sender);
    return "";
  }
  void SetScreenStream(const std::string& id, const std::string& k, const std::string& s) override {
    log.push_back("screen " + id + " " + k + " " + s);
  }
  void RemovePeer(const std::string& id, const std::string& k) override { log.push_back("remove " + id + " " + k); }
  void EndSession(const std::string& id) override { log.push_back("end " + id); }
};

class CallsTest : public ::testing::Test {
 protected:
  CallsTest() {
    for (const char* k : {"a", "b", "c", "d"}) env_.Member(k);
  }
  CallResult StartIn(const std::string& channel, const std::string& id, const std::string& starter,
                     std::int64_t max = 0, bool stream = false) {
    return calls_.Start({.server = kServer, .channel = channel, .call_id = id, .stream = stream,
                         .max_participants = max, .starter = starter});
  }
  std::vector<std::string> Keys(const json::Value& roster) {
    std::vector<std::string> out;
    for (const auto& p : roster["participants"]) out.push_back(p["pubkey"]);
    return out;
  }

  clk::Fake clock_{clk::TimePoint{} + std::chrono::hours(24 * 365 * 50)};
  FakeEnv env_;
  Calls calls_{env_, clock_};
};

// ---- Registry --------------------------------------------------------

TEST_F(CallsTest, RegistryKeepsOneCallPerChannelAndDropsAKeyFromEveryCallOfOneServer) {
  CallRegistry reg;
  auto make = [](std::string id, std::string server, std::string channel, std::vector<std::string> keys) {
    auto c = std::make_shared<ActiveCall>();
    c->id = id;
    c->server_id = server;
    c->channel_id = channel;
    for (auto& k : keys) c->participants.push_back({.pubkey = k});
    return c;
  };
  ASSERT_TRUE(reg.PutIfChannelFree(make("1", "s", "x", {"a", "b"})).second);
  auto again = reg.PutIfChannelFree(make("1", "s", "x", {"z"}));
  EXPECT_FALSE(again.second);
  EXPECT_EQ(again.first->participants.size(), 2u) << "the running call comes back, unchanged";
  // The same ID in another channel does not replace the running call.
  EXPECT_FALSE(reg.PutIfChannelFree(make("1", "s", "y", {"z"})).second);
  ASSERT_TRUE(reg.PutIfChannelFree(make("2", "s", "y", {"a", "c"})).second);
  ASSERT_TRUE(reg.PutIfChannelFree(make("3", "t", "x", {"a"})).second);
  auto left = reg.DropParticipant("s", "a");
  EXPECT_EQ(left.size(), 2u);
  EXPECT_EQ(reg.Get("1")->Roster().front().pubkey, "b");
  EXPECT_EQ(reg.Get("2")->Roster().front().pubkey, "c");
  EXPECT_TRUE(reg.Get("3")->HasParticipant("a")) << "another server's call keeps the key";
  EXPECT_EQ(reg.ServersWithParticipant("a"), std::vector<std::string>{"t"});
  auto v = make("4", "s", "z", {"a", "b", "c"});
  v->participants[1].role = "viewer";
  EXPECT_EQ(v->ViewerCount(), 1u);
}

// ---- Start and join ---------------------------------------------------

TEST_F(CallsTest, StartRefusalsNameTheirReason) {
  env_.bits["viewer"] = kView;
  env_.bits["stranger"] = 0;
  struct Case {
    CallStartArgs args;
    std::string reason;
  } cases[] = {
      {{.server = kServer, .channel = "nope", .call_id = "x", .starter = "a"}, "unknown_channel"},
      {{.server = kServer, .channel = "general", .call_id = "x", .starter = "viewer"}, "call_permission_denied"},
      {{.server = kServer, .channel = "general", .call_id = "x", .starter = "stranger"}, "call_permission_denied"},
      {{.server = kServer, .channel = "general", .call_id = "x", .mode = "hosted", .starter = "a"},
       "conference_mode_unavailable"},
      {{.server = kServer, .channel = "general", .call_id = "x", .mode = "p2p", .starter = "a"},
       "conference_mode_unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calls_.Start(c.args).reason, c.reason) << c.args.starter << " " << c.args.channel;
  }
  // The server's own switch.
  env_.calls_off.insert(kServer);
  EXPECT_EQ(StartIn("general", "x", "a").reason, "server_calls_disabled");
  env_.calls_off.erase(kServer);
  EXPECT_TRUE(calls_.Registry().All().empty());
}

TEST_F(CallsTest, ASecondStartWithTheSameIDAnswersTheRunningCallAndSendsNothing) {
  ASSERT_TRUE(StartIn("general", "c1", "a").ok());
  auto sent = env_.Take();
  EXPECT_EQ(env_.To(sent, "b", "call_start").size(), 1u) << "the channel rings";
  EXPECT_EQ(env_.To(sent, "a", "call_ice").size(), 1u);
  EXPECT_EQ(env_.To(sent, "b", "call_ice").size(), 0u) << "ICE only to participants";
  auto again = StartIn("general", "c1", "b");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.frame["starter"], "a");
  EXPECT_TRUE(env_.Take().empty());
  EXPECT_EQ(StartIn("general", "c2", "b").reason, "call_already_active");
}

TEST_F(CallsTest, AVoiceChannelCallDoesNotRingAndTakesTheChannelName) {
  auto r = StartIn("lounge", "v1", "a");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.frame["title"], "Lounge");
  EXPECT_TRUE(r.frame["voice"].get<bool>());
  auto sent = env_.Take();
  EXPECT_EQ(env_.Count(sent, "call_start"), 0u);
  auto states = env_.To(sent, "b", "call_state");
  ASSERT_EQ(states.size(), 1u);
  ASSERT_TRUE(states[0].contains("members"));
  EXPECT_EQ(states[0]["members"][0]["pubkey"], "a");
  // A call outside a voice channel carries no member list.
  ASSERT_TRUE(StartIn("general", "g1", "b").ok());
  for (const auto& f : env_.To(env_.Take(), "c", "call_state")) EXPECT_FALSE(f.contains("members"));
}

TEST_F(CallsTest, TheMeshCapRefusesOrEscalatesAndAnOwnCapGovernsAlone) {
  for (int i = 0; i < 30; ++i) env_.Member("m" + std::to_string(i));
  struct Case {
    const char* name;
    std::int64_t own_cap;
    int mesh_setting;
    bool conference;
    int admitted;        // participants the call reaches
    std::string refusal; // what the next joiner gets ("" for none)
    std::string mode;
  } cases[] = {
      {"default mesh cap", 0, 8, false, 8, "call_full", "mesh"},
      {"mesh cap stored below 2", 0, 1, false, 2, "call_full", "mesh"},
      {"own cap of 20", 20, 8, false, 20, "call_full", "mesh"},
      {"negative cap: no cap at all", -1, 8, false, 26, "", "mesh"},
      {"escalation with conference mode", 0, 8, true, 26, "", "hosted"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.mesh_max = c.mesh_setting;
    FakeConference conf;
    calls_.SetConference(c.conference ? &conf : nullptr);
    const std::string id = "cap" + std::to_string(n++);
    ASSERT_TRUE(StartIn("general", id, "m0", c.own_cap).ok());
    int in = 1;
    std::string last;
    for (int i = 1; i < 26 && last.empty(); ++i) {
      auto r = calls_.Join(kServer, id, "m" + std::to_string(i));
      last = r.reason;
      if (r.ok()) ++in;
    }
    EXPECT_EQ(in, c.admitted);
    EXPECT_EQ(last, c.refusal);
    auto roster = calls_.RosterFrame(*calls_.Registry().Get(id));
    EXPECT_EQ(roster["mode"], c.mode);
    if (c.conference) {
      EXPECT_EQ(std::count(conf.log.begin(), conf.log.end(), "policy " + id + " m0"), 2)
          << "at the start and at the escalation";
    }
    ASSERT_EQ(calls_.End(kServer, id, "m0"), "");
    calls_.SetConference(nullptr);
  }
}

TEST_F(CallsTest, RoomClosedLetsOnlyTheStarterBackAndANegativeCapIsStoredAsNone) {
  ASSERT_TRUE(StartIn("general", "r1", "a").ok());
  ASSERT_TRUE(calls_.Join(kServer, "r1", "b").ok());
  EXPECT_EQ(calls_.Room(kServer, "r1", "b", true, std::nullopt).reason, "not_call_starter");
  auto room = calls_.Room(kServer, "r1", "a", true, -5);
  ASSERT_TRUE(room.ok());
  EXPECT_EQ(room.frame["maxParticipants"], 0);
  EXPECT_TRUE(room.frame["closed"].get<bool>());
  EXPECT_EQ(calls_.Join(kServer, "r1", "c").reason, "call_closed");
  ASSERT_EQ(calls_.Leave(kServer, "r1", "a"), "");
  ASSERT_TRUE(calls_.Registry().Get("r1")) << "b is still in";
  auto back = calls_.Join(kServer, "r1", "a");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(Keys(back.frame), (std::vector<std::string>{"b", "a"}));
  // A repeated join answers the roster and sends nothing.
  env_.Take();
  EXPECT_TRUE(calls_.Join(kServer, "r1", "a").ok());
  EXPECT_TRUE(env_.Take().empty());
}

// ---- Leave, end, disconnects -----------------------------------------

TEST_F(CallsTest, CallsEndWhenTheirLastParticipantOrAStreamsStarterGoes) {
  env_.bits["watcher"] = kView;  // can see the channel, not in the call
  env_.online.insert("watcher");
  env_.bits["v1"] = kView;  // a viewer needs no voice right
  env_.online.insert("v1");

  ASSERT_TRUE(StartIn("general", "s1", "a", 0, true).ok());
  auto viewer = calls_.Join(kServer, "s1", "v1");
  ASSERT_TRUE(viewer.ok());
  EXPECT_EQ(viewer.frame["participants"][1]["role"], "viewer");
  EXPECT_EQ(calls_.Signal(kServer, "s1", "v1", "b", json::Value::object()), "signal_not_allowed");
  EXPECT_EQ(calls_.Signal(kServer, "s1", "v1", "a", json::Value::object()), "");
  env_.Take();
  ASSERT_EQ(calls_.Leave(kServer, "s1", "a"), "");
  auto sent = env_.Take();
  EXPECT_EQ(env_.To(sent, "v1", "call_end").size(), 2u) << "as participant and through the ring";
  EXPECT_FALSE(calls_.Registry().Get("s1"));

  ASSERT_TRUE(StartIn("general", "l1", "a").ok());
  ASSERT_TRUE(calls_.Join(kServer, "l1", "b").ok());
  EXPECT_EQ(calls_.End(kServer, "l1", "b"), "not_call_starter");
  ASSERT_EQ(calls_.Leave(kServer, "l1", "a"), "");
  EXPECT_EQ(calls_.Leave(kServer, "l1", "a"), "not_in_call");
  env_.Take();
  ASSERT_EQ(calls_.End(kServer, "l1", "b"), "") << "the only participant may end it";
  auto end = env_.To(env_.Take(), "watcher", "call_end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0]["endedBy"], "b");
  EXPECT_EQ(calls_.End(kServer, "l1", "b"), "unknown_call");
  EXPECT_EQ(calls_.Join("elsewhere", "l1", "b").reason, "unknown_call");
}

TEST_F(CallsTest, ADisconnectDropsTheMemberFromEveryCallOfThatServer) {
  env_.local_users["d"] = 7;
  ASSERT_TRUE(StartIn("general", "d1", "a").ok());
  ASSERT_TRUE(calls_.Join(kServer, "d1", "b").ok());
  ASSERT_TRUE(StartIn("other", "d2", "b").ok());
  ASSERT_TRUE(calls_.Join(kServer, "d2", "c").ok());
  ASSERT_TRUE(calls_.Join(kServer, "d2", "d").ok());
  env_.Take();
  calls_.ParticipantDisconnected(kServer, "b");
  auto sent = env_.Take();
  EXPECT_FALSE(calls_.Registry().Get("d1")->HasParticipant("b"));
  EXPECT_FALSE(calls_.Registry().Get("d2")->HasParticipant("b"));
  EXPECT_EQ(env_.To(sent, "a", "call_roster").size(), 1u);
  EXPECT_TRUE(env_.To(sent, "b").empty() || env_.To(sent, "b", "call_roster").empty());
  // A local user's last browser socket: its identity leaves too, and the
  // call goes with its last participant.
  calls_.ParticipantDisconnected(kServer, "c");
  calls_.UserDisconnected(7);
  EXPECT_FALSE(calls_.Registry().Get("d2"));
  EXPECT_TRUE(calls_.Registry().Get("d1"));
}

TEST_F(CallsTest, SwitchingTheServersCallsOffEndsThemWithNobodyNamed) {
  ASSERT_TRUE(StartIn("general", "o1", "a").ok());
  ASSERT_TRUE(StartIn("other", "o2", "b").ok());
  env_.Take();
  calls_.EndServerCalls(kServer);
  EXPECT_TRUE(calls_.Registry().All().empty());
  for (const auto& f : env_.To(env_.Take(), "c", "call_end")) EXPECT_EQ(f["endedBy"], "");
}

// ---- Signals and presenting ------------------------------------------

TEST_F(CallsTest, ASignalReachesItsTargetAloneAndOnlyBetweenParticipants) {
  ASSERT_TRUE(StartIn("general", "g", "a").ok());
  ASSERT_TRUE(calls_.Join(kServer, "g", "b").ok());
  env_.Take();
  const json::Value sdp{{"type", "offer"}, {"sdp", "v=0"}};
  ASSERT_EQ(calls_.Signal(kServer, "g", "a", "b", sdp), "");
  auto sent = env_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "b");
  EXPECT_EQ(sent[0].frame["from"], "a");
  EXPECT_EQ(sent[0].frame["data"], sdp);
  EXPECT_EQ(calls_.Signal(kServer, "g", "a", "c", sdp), "not_in_call");
  EXPECT_EQ(calls_.Signal(kServer, "g", "c", "a", sdp), "not_in_call");
  EXPECT_EQ(calls_.Signal(kServer, "g", "a", "sfu", sdp), "not_in_call") << "a mesh call has no conference peer";
}

TEST_F(CallsTest, ASecondPresenterReplacesTheFirstWhoseStopThenChangesNothing) {
  FakeConference conf;
  calls_.SetConference(&conf);
  ASSERT_TRUE(StartIn("general", "p", "a").ok());
  ASSERT_TRUE(calls_.Join(kServer, "p", "b").ok());
  ASSERT_EQ(calls_.Present(kServer, "p", "a", "sa", true), "");
  ASSERT_EQ(calls_.Present(kServer, "p", "b", "sb", true), "");
  env_.Take();
  ASSERT_EQ(calls_.Present(kServer, "p", "a", "", false), "");
  EXPECT_TRUE(env_.Take().empty());
  EXPECT_EQ(calls_.Registry().Get("p")->Presenting(), (std::pair<std::string, std::string>{"b", "sb"}));
  EXPECT_EQ(calls_.Present(kServer, "p", "c", "x", true), "not_in_call");
  calls_.SetConference(nullptr);
}

// ---- Drawing ----------------------------------------------------------

TEST(CallDrawStrokeTest, DecodingKeepsFourMembersAndRejectsWrongShapes) {
  struct Case {
    const char* json;
    bool ok;
    const char* encoded;
  } cases[] = {
      {R"({"id":"s","color":"#f00","width":2,"points":[[1,2],[3,4,5],[6]],"pressure":1})", true,
       R"({"color":"#f00","id":"s","points":[[1,2],[3,4],[6,0]],"width":2})"},
      {R"({})", true, R"({"color":"","id":"","points":null,"width":0})"},
      {R"({"points":"no"})", false, ""},
      {R"({"width":"wide"})", false, ""},
      {R"([1,2])", false, ""},
      {R"("text")", false, ""},
  };
  for (const auto& c : cases) {
    auto s = DecodeCallDrawStroke(json::Parse(c.json).value());
    EXPECT_EQ(s.has_value(), c.ok) << c.json;
    if (s && c.ok) EXPECT_EQ(json::Dump(EncodeCallDrawStroke(*s)), c.encoded) << c.json;
  }
}

TEST_F(CallsTest, TheDrawingKeepsTheNewest200AndALateJoinerGetsThemInOrder) {
  ASSERT_TRUE(StartIn("general", "w", "a").ok());
  ASSERT_TRUE(calls_.Join(kServer, "w", "b").ok());
  CallDrawStroke s{.id = "x"};
  EXPECT_EQ(calls_.Draw(kServer, "w", "a", "stroke", s), "not_presenter");
  EXPECT_EQ(calls_.Draw(kServer, "w", "c", "stroke", s), "not_in_call");
  ASSERT_EQ(calls_.Present(kServer, "w", "a", "screen", true), "");
  env_.Take();
  ASSERT_EQ(calls_.Draw(kServer, "w", "a", "undo", std::nullopt), "") << "undo on an empty drawing";
  auto undo = env_.Take();
  EXPECT_EQ(env_.To(undo, "b", "call_draw").size(), 1u);
  EXPECT_TRUE(env_.To(undo, "a").empty()) << "the drawer gets no copy";
  EXPECT_EQ(calls_.Draw(kServer, "w", "a", "stroke", std::nullopt), "bad_draw_op");
  EXPECT_EQ(calls_.Draw(kServer, "w", "a", "erase", s), "bad_draw_op");
  for (int i = 1; i <= 201; ++i) {
    s.id = std::to_string(i);
    ASSERT_EQ(calls_.Draw(kServer, "w", "a", "stroke", s), "");
  }
  env_.Take();
  ASSERT_TRUE(calls_.Join(kServer, "w", "c").ok());
  auto sent = env_.Take();
  auto presenting = env_.To(sent, "c", "call_presenting");
  ASSERT_EQ(presenting.size(), 1u);
  EXPECT_EQ(presenting[0]["presenter"], "a");
  auto sync = env_.To(sent, "c", "call_draw");
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(sync[0]["op"], "sync");
  ASSERT_EQ(sync[0]["strokes"].size(), 200u);
  EXPECT_EQ(sync[0]["strokes"].front()["id"], "2");
  EXPECT_EQ(sync[0]["strokes"].back()["id"], "201");
  EXPECT_TRUE(env_.To(sent, "b", "call_draw").empty()) << "the sync goes to the joiner alone";
  // Presenting stops: one "clear" to everyone, the former presenter too.
  ASSERT_EQ(calls_.Present(kServer, "w", "a", "", false), "");
  auto stop = env_.Take();
  EXPECT_EQ(env_.To(stop, "a", "call_draw").size(), 1u);
  EXPECT_EQ(env_.To(stop, "b", "call_draw").at(0)["op"], "clear");
  // With nothing drawn, stopping sends no "clear".
  ASSERT_EQ(calls_.Present(kServer, "w", "b", "s2", true), "");
  ASSERT_EQ(calls_.Present(kServer, "w", "b", "", false), "");
  EXPECT_EQ(env_.Count(env_.Take(), "call_draw"), 0u);
}

// ---- Voice channels ---------------------------------------------------

TEST_F(CallsTest, SimultaneousFirstJoinsOfAVoiceChannelMakeOneCall) {
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> keys;
    for (int i = 0; i < 4; ++i) keys.push_back("j" + std::to_string(i));
    for (const auto& k : keys) env_.Member(k);
    std::barrier go(static_cast<std::ptrdiff_t>(keys.size()));
    std::vector<std::string> reasons(keys.size());
    std::vector<std::thread> ts;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      ts.emplace_back([&, i] {
        go.arrive_and_wait();
        reasons[i] = calls_.VoiceJoin(kServer, "lounge", "", keys[i], "tab", false, false).reason;
      });
    }
    for (auto& t : ts) t.join();
    for (const auto& r : reasons) EXPECT_EQ(r, "");
    auto all = calls_.Registry().All();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->ParticipantCount(), keys.size());
    calls_.EndServerCalls(kServer);
  }
}

TEST_F(CallsTest, ASecondClientTakesTheSeatOverAndTheOldOneLosesIt) {
  FakeConference conf;
  calls_.SetConference(&conf);
  EXPECT_EQ(calls_.VoiceJoin(kServer, "general", "", "a", "t1", false, false).reason, "not_voice_channel");
  EXPECT_EQ(calls_.VoiceJoin(kServer, "nope", "", "a", "t1", false, false).reason, "unknown_channel");
  auto first = calls_.VoiceJoin(kServer, "lounge", "v", "a", "t1", false, false);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(calls_.VoiceJoin(kServer, "lounge", "", "b", "b1", false, false).ok());
  ASSERT_EQ(calls_.Present(kServer, "v", "a", "scr", true), "");
  env_.Take();
  // The same client again: nothing changes, nothing is sent.
  ASSERT_TRUE(calls_.VoiceJoin(kServer, "lounge", "", "a", "t1", false, false).ok());
  EXPECT_TRUE(env_.Take().empty());

  auto moved = calls_.VoiceJoin(kServer, "lounge", "", "a", "t2", true, false);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(Keys(moved.frame), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(moved.frame["participants"][1]["muted"].get<bool>());
  auto sent = env_.Take();
  auto mv = env_.To(sent, "a", "call_moved");
  ASSERT_EQ(mv.size(), 1u);
  EXPECT_EQ(mv[0]["clientId"], "t2");
  EXPECT_EQ(env_.To(sent, "b", "call_presenting").size(), 1u) << "the moved member stopped presenting";
  EXPECT_TRUE(std::find(conf.log.begin(), conf.log.end(), "remove v a") != conf.log.end());
  EXPECT_EQ(calls_.Media(kServer, "v", "a", "t1", true, true, true), "not_in_call");
  EXPECT_EQ(calls_.Media(kServer, "v", "a", "t2", true, false, false), "");
  EXPECT_TRUE(env_.Take().empty()) << "a media update that changes nothing sends nothing";
  ASSERT_EQ(calls_.Media(kServer, "v", "a", "t2", true, false, true), "");
  auto state = env_.To(env_.Take(), "c", "call_state");
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0]["members"][1], (json::Value{{"pubkey", "a"}, {"handle", "h-a"}, {"muted", true}, {"cam", true}}));
  calls_.SetConference(nullptr);
}

TEST_F(CallsTest, AMutedVoiceJoinBroadcastsTheRosterTwice) {
  ASSERT_TRUE(calls_.VoiceJoin(kServer, "lounge", "", "a", "t", false, false).ok());
  env_.Take();
  auto r = calls_.VoiceJoin(kServer, "lounge", "", "b", "t", true, false);
  ASSERT_TRUE(r.ok());
  auto sent = env_.Take();
  EXPECT_EQ(env_.To(sent, "a", "call_roster").size(), 2u);
  auto states = env_.To(sent, "c", "call_state");
  ASSERT_FALSE(states.empty());
  EXPECT_TRUE(states.back()["members"][1]["muted"].get<bool>());
  EXPECT_FALSE(states.back()["members"][0].contains("muted"));
}

// ---- Sweeper ----------------------------------------------------------

TEST_F(CallsTest, TheSweeperEndsOldCallsNobodyCanReachWithinAMinute) {
  env_.local_users["a"] = 1;
  ASSERT_TRUE(StartIn("general", "old", "a").ok());
  ASSERT_TRUE(StartIn("other", "kept", "b").ok());
  env_.online.clear();                // nobody has a relay connection
  env_.presence_elsewhere.insert("b");  // b is still present under another server
  env_.online_users = {};             // a's user has no browser socket
  calls_.StartSweeper();
  auto gone = [&](const char* id) {
    for (int i = 0; i < 200 && calls_.Registry().Get(id); ++i) std::this_thread::sleep_for(5ms);
    return !calls_.Registry().Get(id);
  };
  // Four ticks before the call is five minutes old: nothing ends.
  for (int i = 0; i < 4; ++i) clock_.Advance(kCallSweepEvery);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(calls_.Registry().Get("old"));
  clock_.Advance(kCallSweepEvery);
  EXPECT_TRUE(gone("old"));
  EXPECT_TRUE(calls_.Registry().Get("kept"));
  // A local user with an open socket keeps its call.
  ASSERT_TRUE(StartIn("general", "browser", "a").ok());
  env_.online_users = {1};
  clock_.Advance(kCallSweepMinAge + kCallSweepEvery);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(calls_.Registry().Get("browser"));
  calls_.StopSweeper();
}

// ---- Direct-message calls ---------------------------------------------

TEST_F(CallsTest, ADMInviteToALocalRecipientRingsItAndBothSidesGetTheirOwnICEList) {
  env_.local_users = {{"a", 1}, {"x", 2}};
  env_.bits["x"] = kView;  // shares the server, without the voice right
  env_.shared_server = kServer;
  env_.remote_servers = {"far"};
  calls_.DeliverDMCallFrame("a", "x", {{"type", "dm_call_invite"}, {"callId", "dm1"}, {"video", true}});
  auto sent = env_.Take();
  auto invite = env_.To(sent, "user:2", "dm_call_invite");
  ASSERT_EQ(invite.size(), 1u);
  EXPECT_EQ(invite[0]["senderPubkey"], "a");
  EXPECT_EQ(invite[0]["recipientPubkey"], "x");
  EXPECT_EQ(invite[0]["senderHandle"], "h-a");
  auto ice_x = env_.To(sent, "user:2", "dm_call_ice");
  auto ice_a = env_.To(sent, "user:1", "dm_call_ice");
  ASSERT_EQ(ice_x.size(), 1u);
  ASSERT_EQ(ice_a.size(), 1u);
  EXPECT_EQ(ice_x[0]["iceServers"].size(), 1u) << "no voice right: the STUN list alone";
  EXPECT_EQ(ice_a[0]["iceServers"].size(), 2u);
  EXPECT_EQ(ice_a[0]["iceServers"][1]["username"], "a");
  ASSERT_EQ(env_.to_hosts.size(), 1u) << "sent on to the host through which x is known";
  EXPECT_EQ(std::get<0>(env_.to_hosts[0]), "far");
  EXPECT_EQ(std::get<1>(env_.to_hosts[0]), 1u);

  // A recipient reached only over a relay connection: no ICE from here; a
  // sender who is no user here sends nothing on; no shared server: the
  // identity's handle.
  env_.local_users = {};
  env_.shared_server = "";
  env_.to_hosts.clear();
  calls_.DeliverDMCallFrame("b", "c", {{"type", "dm_call_invite"}, {"callId", "dm2"}});
  sent = env_.Take();
  ASSERT_EQ(env_.To(sent, "c", "dm_call_invite").size(), 1u);
  EXPECT_EQ(env_.To(sent, "c", "dm_call_invite")[0]["senderHandle"], "id-b");
  EXPECT_EQ(env_.Count(sent, "dm_call_ice"), 0u);
  EXPECT_TRUE(env_.to_hosts.empty());
}

}  // namespace
}  // namespace chat
