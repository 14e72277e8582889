// The relay's frame readers and catalogue, the server list of a
// registration, the server a later frame addresses, the presence
// registry's bookkeeping of entries and connections, the servers' dirty
// marks and the members a host holds as its own; the member side's send
// queue against a small in-process host and its envelope queue of 256.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <memory>
#include <set>
#include <string>

#include "apps/chat/relay/client.hpp"
#include "apps/chat/relay/dirty_marks.hpp"
#include "apps/chat/relay/envelope_queue.hpp"
#include "apps/chat/relay/frames.hpp"
#include "apps/chat/relay/host.hpp"
#include "apps/chat/relay/host_local.hpp"
#include "apps/chat/relay/presence.hpp"
#include "clk/clock.hpp"
#include "externalapi/types.hpp"
#include "web/app.hpp"

namespace {

using json::Value;

TEST(ChatRelayFrames, ReadMembersLenientlyByTheirJsonType) {
  const Value f = Value::parse(R"({"s": "text", "n": 7.9, "neg": -7.9, "big": 1e30, "u": 18446744073709551615,
      "ns": "7", "t": true, "one": 1, "ts": "true", "l": [1, "a", "", "b"], "o": {"a": 1}})");
  struct StrCase { const char* key; const char* want; };
  for (const StrCase& c : {StrCase{"s", "text"}, {"n", ""}, {"t", ""}, {"l", ""}, {"missing", ""}}) {
    EXPECT_EQ(chat::frame::Str(f, c.key), c.want) << c.key;
  }
  struct IntCase { const char* key; std::int64_t want; };
  for (const IntCase& c : {IntCase{"n", 7}, {"neg", -7}, {"ns", 0}, {"t", 0}, {"missing", 0},
                           {"big", std::numeric_limits<std::int64_t>::max()},
                           {"u", std::numeric_limits<std::int64_t>::max()}}) {
    EXPECT_EQ(chat::frame::IntTrunc(f, c.key), c.want) << c.key;
  }
  EXPECT_TRUE(chat::frame::Flag(f, "t"));
  for (const char* key : {"one", "ts", "s", "missing"}) EXPECT_FALSE(chat::frame::Flag(f, key)) << key;
  EXPECT_NE(chat::frame::List(f, "l"), nullptr);
  for (const char* key : {"o", "s", "missing"}) EXPECT_EQ(chat::frame::List(f, key), nullptr) << key;
  EXPECT_EQ(chat::frame::Strings(f, "l"), (std::vector<std::string>{"a", "b"}));
  // A frame that is not an object reads as empty everywhere.
  EXPECT_EQ(chat::frame::Str(Value::array({"s"}), "s"), "");
}

TEST(ChatRelayFrames, OnlyJsonObjectsWithinTheSizeLimitAreFrames) {
  EXPECT_TRUE(chat::frame::Parse(R"({"type":"route"})"));
  for (const std::string& bad : {std::string("[1]"), std::string("\"route\""), std::string("{\"type\":"),
                                 std::string("")}) {
    EXPECT_FALSE(chat::frame::Parse(bad)) << bad;
  }
  std::string big = R"({"type":"route","payload":")" + std::string(chat::frame::kMaxFrameBytes, 'x') + "\"}";
  EXPECT_FALSE(chat::frame::Parse(big));
}

TEST(ChatRelayFrames, TheCatalogueNamesEachTypeOnceWithItsDirections) {
  std::set<std::string_view> seen;
  for (const auto& t : chat::frame::Catalogue()) {
    EXPECT_TRUE(seen.insert(t.type).second) << t.type;
    EXPECT_NE(t.dirs, 0) << t.type;
  }
  struct Case { const char* type; bool to_host, to_member; };
  for (const Case& c : {Case{"register", true, false}, {"pull_pending", true, false}, {"members", false, true},
                        {"registered", false, true}, {"key_rotated", false, true}, {"route", true, true},
                        {"typing", true, true}, {"dm_call_ice", false, true}, {"voice_join", true, false},
                        {"nonsense", false, false}, {"", false, false}}) {
    EXPECT_EQ(chat::frame::Known(c.type, chat::frame::kToHost), c.to_host) << c.type;
    EXPECT_EQ(chat::frame::Known(c.type, chat::frame::kToMember), c.to_member) << c.type;
  }
}

TEST(ChatRelayFrames, ErrorFramesCarryTheCodeAndTheirContext) {
  EXPECT_EQ(chat::frame::Error("banned"), R"({"error":"banned","type":"error"})");
  Value extra{{"channelId", "c1"}, {"clientSeq", 7}, {"type", "ignored"}};
  Value got = Value::parse(chat::frame::Error("stale_key", extra));
  EXPECT_EQ(got, (Value{{"type", "error"}, {"error", "stale_key"}, {"channelId", "c1"}, {"clientSeq", 7}}));
}

TEST(ChatRelayFrames, WritingNeedsAnOpenConnectionAndABoundedFrame) {
  EXPECT_FALSE(chat::frame::WriteRelayMessage(nullptr, "{}"));
  externalapi::WSConnection closed;
  EXPECT_TRUE(chat::frame::WriteRelayMessage(&closed, "{}"));
  EXPECT_TRUE(chat::frame::WriteRelayMessage(&closed, std::string(chat::frame::kMaxFrameBytes + 1, 'x')));
}

TEST(ChatRelayRegistration, TheRequestedServersAreTheListsUsableIdsOrTheSingleId) {
  struct Case { const char* frame; std::vector<std::string> want; };
  const Case cases[] = {
      {R"({"servers": ["A", "A", "", 5, "B"], "serverId": "C"})", {"A", "B"}},
      {R"({"servers": [], "serverId": "C"})", {}},
      {R"({"servers": [5, ""], "serverId": "C"})", {}},
      {R"({"servers": "A", "serverId": "C"})", {"C"}},
      {R"({"serverId": "C"})", {"C"}},
      {R"({"serverId": 5})", {}},
      {R"({})", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(chat::RequestedRelayServers(Value::parse(c.frame)), c.want) << c.frame;
}

TEST(ChatRelayRegistration, AFrameAddressesOnlyAServerTheConnectionIsBoundTo) {
  externalapi::WSConnection one, two;
  one.BindServer("A");
  two.BindServer("A");
  two.BindServer("B");
  struct Case { externalapi::WSConnection* conn; const char* frame; const char* want; };
  for (const Case& c : {Case{&one, R"({"serverId": "A"})", "A"}, {&one, R"({"serverId": "B"})", ""},
                        {&one, R"({})", "A"}, {&one, R"({"serverId": 7})", "A"}, {&two, R"({})", ""},
                        {&two, R"({"serverId": "B"})", "B"}}) {
    EXPECT_EQ(chat::RelayServerID(*c.conn, Value::parse(c.frame)), c.want) << c.frame;
  }
  EXPECT_FALSE(chat::RelayRegistered(one));
  chat::MarkRelayRegistered(one, "pk", "h");
  EXPECT_TRUE(chat::RelayRegistered(one));
  EXPECT_EQ(chat::RelayPubkey(one), "pk");
}

TEST(ChatRelayRegistration, AKeyActsForAnIdentityOnlyThroughItsSubject) {
  db::DB none;
  externalapi::WSConnectionAuth subject{.ID = 4, .Hidden = true, .Subject = "ed25519_me"};
  EXPECT_TRUE(chat::RelayKeyIdentityEnforced(none, subject, "ed25519_me"));
  EXPECT_FALSE(chat::RelayKeyIdentityEnforced(none, subject, "ed25519_other"));
  // A hidden key named after the pubkey but without a subject is refused.
  const std::string pubkey = "ed25519_0123456789abcdef0123";
  externalapi::WSConnectionAuth named{.ID = 5, .Name = "chat-relay-" + pubkey.substr(0, 16), .Hidden = true};
  EXPECT_FALSE(chat::RelayKeyIdentityEnforced(none, named, pubkey));
  EXPECT_FALSE(chat::RelayKeyIdentityEnforced(none, {.ID = 0, .Subject = "ed25519_me"}, "ed25519_me"));
}

using chat::PresenceRegistry;
using chat::RelayConn;
using chat::RelayPeer;

std::shared_ptr<RelayPeer> Peer(const std::string& server, const std::string& pubkey, const std::string& handle,
                                std::vector<RelayConn> conns = {}) {
  return std::make_shared<RelayPeer>(server, pubkey, handle, "ah", "eh", std::move(conns));
}

TEST(ChatPresenceRegistry, EntriesGrowByConnectionAndGoWithTheirLast) {
  PresenceRegistry reg;
  auto c1 = std::make_shared<externalapi::WSConnection>();
  auto c2 = std::make_shared<externalapi::WSConnection>();
  auto stranger = std::make_shared<externalapi::WSConnection>();
  reg.AddPeer(Peer("S", "pk", "old", {c1}));
  // The same connection again renames the entry without a second copy; the
  // hashes of the first registration stay.
  reg.AddPeer(std::make_shared<RelayPeer>("S", "pk", "new", "other", "other", std::vector<RelayConn>{c1}));
  auto p = reg.GetPeer("S", "pk");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Handle(), "new");
  EXPECT_EQ(p->SnapshotConns().size(), 1u);
  EXPECT_EQ(p->AvatarHash(), "ah");
  reg.AddPeer(Peer("S", "pk", "new", {c2}));
  EXPECT_EQ(p->SnapshotConns(), (std::vector<RelayConn>{c1, c2}));

  EXPECT_FALSE(reg.RemovePeerConn("S", "pk", stranger.get()));
  EXPECT_FALSE(reg.RemovePeerConn("T", "pk", c1.get()));
  EXPECT_EQ(p->SnapshotConns().size(), 2u);
  EXPECT_TRUE(reg.RemovePeerConn("S", "pk", c1.get()));
  EXPECT_EQ(reg.GetPeer("S", "pk"), p);
  EXPECT_EQ(p->FirstConn(), c2);
  reg.RemovePeerIfNoConns("S", "pk");
  EXPECT_TRUE(reg.GetPeer("S", "pk"));
  EXPECT_TRUE(reg.RemovePeerConn("S", "pk", c2.get()));
  EXPECT_FALSE(reg.GetPeer("S", "pk"));
  EXPECT_EQ(reg.ServerCount(), 0u);
  // The entry handed out earlier still answers, with no connection left.
  EXPECT_FALSE(p->HasConns());
  EXPECT_FALSE(p->WriteAll("{}"));
}

TEST(ChatPresenceRegistry, LookupsAndRemovalsLeaveNoEmptyServer) {
  PresenceRegistry reg;
  EXPECT_TRUE(reg.OnlinePubkeys("S").empty());
  EXPECT_EQ(reg.ServerCount(), 0u);
  reg.AddPeer(Peer("S", "a", "a"));
  reg.AddPeer(Peer("S", "b", "b"));
  reg.AddPeer(Peer("T", "a", "a"));
  EXPECT_EQ(reg.AllPeers("a").size(), 2u);
  EXPECT_TRUE(reg.FindPeer("b"));
  EXPECT_FALSE(reg.FindPeer("c"));
  int walked = 0;
  reg.EachPeer([&](const std::string&, const std::string&, const PresenceRegistry::PeerPtr&) { ++walked; });
  EXPECT_EQ(walked, 3);
  reg.RemovePeerIfNoConns("T", "a");
  EXPECT_EQ(reg.ServerCount(), 1u);
  reg.AddPeer(Peer("T", "a", "a"));
  reg.RemovePeerFromAllServers("a");
  EXPECT_EQ(reg.OnlinePubkeys("S"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(reg.ServerCount(), 1u);
  reg.RemovePeer("S", "b");
  EXPECT_EQ(reg.ServerCount(), 0u);
}

TEST(ChatPresenceRegistry, AWriteToEveryConnectionGoesOnPastAFailedOne) {
  PresenceRegistry reg;
  auto closed = std::make_shared<externalapi::WSConnection>();
  reg.AddPeer(Peer("S", "pk", "h", {closed, closed}));
  EXPECT_TRUE(reg.GetPeer("S", "pk")->WriteAll("{}"));
  EXPECT_FALSE(Peer("S", "x", "h")->WriteAll("{}"));
}

TEST(ChatRelayDirtyMarks, AServerKeepsEachMarkUntilThatOneIsCleared) {
  chat::RelayDirtyMarks marks;
  marks.Mark("B", chat::kDirtyRoster);
  marks.Mark("A", chat::kDirtyRoster);
  marks.Mark("A", "avatar_sync");
  marks.Mark("C", "avatar_sync");
  EXPECT_EQ(marks.Marked(chat::kDirtyRoster), (std::vector<std::string>{"A", "B"}));
  marks.Clear("A", chat::kDirtyRoster);
  marks.Clear("D", chat::kDirtyRoster);
  EXPECT_FALSE(marks.Has("A", chat::kDirtyRoster));
  EXPECT_TRUE(marks.Has("A", "avatar_sync"));
  EXPECT_EQ(marks.Marked(chat::kDirtyRoster), (std::vector<std::string>{"B"}));
  EXPECT_EQ(marks.Marked("avatar_sync"), (std::vector<std::string>{"A", "C"}));
}

TEST(ChatHostLocalMembers, TheLastRosterOfEachServerNamesTheMembersItsHostHolds) {
  const std::string a = "ed25519_" + std::string(64, 'a');
  const std::string b = "ed25519_" + std::string(64, 'b');
  const std::string upper = "ed25519_" + std::string(64, 'A');
  auto entry = [](const std::string& pubkey, Value host_local) {
    Value e = Value::object();
    e["pubkey"] = pubkey;
    if (!host_local.is_null()) e["hostLocal"] = std::move(host_local);
    return e;
  };
  auto roster = [](Value members) {
    Value r = Value::object();
    r["type"] = "members";
    r["members"] = std::move(members);
    return r;
  };
  chat::HostLocalMembers held;
  // Only a true "hostLocal" with a canonical key counts.
  held.Note("S1", roster(Value::array({entry(a, true), entry(b, "true"), entry(upper, true), entry(b, nullptr),
                                       "not an entry"})));
  held.Note("S2", roster(Value::array({entry(a, true), entry(b, true)})));
  EXPECT_EQ(held.Holding(a), (std::vector<std::string>{"S1", "S2"}));
  EXPECT_EQ(held.Holding(b), (std::vector<std::string>{"S2"}));
  EXPECT_TRUE(held.Holding(upper).empty());
  // A roster without a list changes nothing; one that names nobody forgets
  // the server.
  held.Note("S2", Value{{"type", "members"}});
  held.Note("S2", roster("none"));
  EXPECT_EQ(held.Holding(b), (std::vector<std::string>{"S2"}));
  held.Note("S2", roster(Value::array({entry(b, false)})));
  EXPECT_TRUE(held.Holding(b).empty());
  EXPECT_EQ(held.Holding(a), (std::vector<std::string>{"S1"}));
}

TEST(ChatRelayClient, DialsTheHostsRelayOverTheMatchingWebSocketScheme) {
  struct Case { const char* host; const char* want; };
  for (const Case& c : {Case{"https://a.example", "wss://a.example/extapi/chat/v1/relay"},
                        {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/extapi/chat/v1/relay"},
                        {"wss://b.example", "wss://b.example/extapi/chat/v1/relay"}}) {
    EXPECT_EQ(chat::RelayClient::RelayURL(c.host), c.want) << c.host;
  }
}

TEST(ChatRelayClient, BacksOffOneTwoFourEightThenFifteenSecondsPlusAQuarter) {
  std::mt19937_64 rng(7);
  const int bases[] = {1, 2, 4, 8, 15, 15, 15};
  for (int n = 0; n < 7; ++n) {
    const std::chrono::nanoseconds base = std::chrono::seconds(bases[n]);
    for (int i = 0; i < 50; ++i) {
      const auto d = chat::RelayClient::ReconnectDelayFor(n, rng);
      EXPECT_GE(d, base) << n;
      EXPECT_LE(d, base + base / 4) << n;
    }
  }
}

// Statuses a client reports, for waiting on.
struct StatusLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= n; });
  }
  std::size_t Size() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

TEST(ChatRelayClient, AHostThatCannotBeReachedIsRetriedOnTheInjectedClockUntilTheClientStops) {
  clk::Fake fake(clk::FromUnix(1'700'000'000));
  clk::ScopedDefault use(fake);
  auto log = std::make_shared<StatusLog>();
  chat::RelayClientHooks hooks;
  hooks.status_changed = [log](const chat::RelayClient&, std::string_view s) {
    std::lock_guard lock(log->mu);
    log->seen.emplace_back(s);
    log->cv.notify_all();
  };
  chat::RelayClientManager manager(std::move(hooks));
  int loads = 0;
  auto load = [&](std::uint64_t uid, const std::string& sid) -> std::optional<chat::RelayClientParams> {
    ++loads;
    return chat::RelayClientParams{.server_id = sid, .host_url = "http://127.0.0.1:9", .api_key = "k",
                                   .api_secret = "s", .user_id = uid, .pubkey = "ed25519_me"};
  };
  manager.Ensure(3, "srv", load);
  manager.Ensure(3, "srv", load);
  manager.Ensure(4, "srv", [](std::uint64_t, const std::string&) { return std::optional<chat::RelayClientParams>(); });
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(manager.Count(), 1u);
  auto client = manager.ClientFor("srv", 3);
  ASSERT_TRUE(client);
  EXPECT_FALSE(manager.SendToHostForUser("srv", 3, {{"type", "typing"}}));
  EXPECT_FALSE(manager.SendToHost("srv", {{"type", "typing"}}));

  std::size_t want = 2;  // "connecting", "disconnected"
  for (int base : {1, 2, 4}) {
    SCOPED_TRACE(base);
    ASSERT_TRUE(log->WaitFor(want));
    ASSERT_TRUE(fake.WaitForSleepers(1));
    // Not before the base delay has passed.
    fake.Advance(std::chrono::seconds(base) - std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log->Size(), want);
    fake.Advance(std::chrono::milliseconds(base * 250 + 2));
    want += 2;
  }
  ASSERT_TRUE(log->WaitFor(want));
  {
    std::lock_guard lock(log->mu);
    for (std::size_t i = 0; i < log->seen.size(); ++i) {
      EXPECT_EQ(log->seen[i], i % 2 == 0 ? "connecting" : "disconnected") << i;
    }
  }
  EXPECT_FALSE(client->WasConnected());
  EXPECT_TRUE(manager.StopAndWait("srv", 3, std::chrono::seconds(5)));
  EXPECT_EQ(manager.Count(), 0u);
  EXPECT_TRUE(client->Stopped());
}

// Holds the first status report on the client's life loop until let go;
// lets go by itself when it leaves scope, so a failed check cannot leave
// the loop waiting.
struct HeldFirstStatus {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  void Hold() {
    std::unique_lock lock(mu);
    if (entered) return;
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }
  bool WaitEntered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(ChatRelayClient, ShutdownWaitsForAClientStoppedEarlierWhoseLoopIsStillRunning) {
  auto held = std::make_shared<HeldFirstStatus>();
  chat::RelayClientHooks hooks;
  hooks.status_changed = [held](const chat::RelayClient&, std::string_view) { held->Hold(); };
  chat::RelayClientManager manager(std::move(hooks));
  struct LetGo {
    HeldFirstStatus& held;
    ~LetGo() { held.Release(); }
  } let_go{*held};  // before the manager's end, which waits for the loop
  manager.Ensure(3, "srv", [](std::uint64_t uid, const std::string& sid) {
    return std::optional(chat::RelayClientParams{.server_id = sid, .host_url = "http://127.0.0.1:9", .api_key = "k",
                                                 .api_secret = "s", .user_id = uid, .pubkey = "ed25519_me"});
  });
  ASSERT_TRUE(held->WaitEntered());
  // A disconnect stops the client without waiting; it leaves the map while
  // its loop is still in the hook.
  manager.Stop("srv", 3);
  EXPECT_EQ(manager.Count(), 0u);
  EXPECT_FALSE(manager.StopAllAndWait(std::chrono::milliseconds(50)))
      << "the stopped client's loop has not returned, so shutdown has not ended it";
  held->Release();
  EXPECT_TRUE(manager.StopAllAndWait(std::chrono::seconds(30)));
}

// Text frames seen by one side, for waiting on.
struct Frames {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  void Add(std::string f) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(f));
    cv.notify_all();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen.size() >= n; });
  }
  std::vector<std::string> Copy() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// A host that records what arrives on its relay path and can drop the
// connection; and one client of it whose pace runs on a fake clock.
class ChatRelaySendQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.WebSocket("/extapi/chat/v1/relay",
                   {.on_open = [this](web::WsConn& c) {
                      std::lock_guard lock(conn_mu_);
                      conn_ = c.Shared();
                    },
                    .on_message = [this](web::WsConn&, web::WsMessage m) { host_.Add(std::string(m.data)); }});
    auto port = app_.Listen("127.0.0.1:0");
    ASSERT_TRUE(port.ok()) << port.error().Text();
    auto hooks = std::make_shared<chat::RelayClientHooks>();
    hooks->status_changed = [this](const chat::RelayClient&, std::string_view s) {
      std::lock_guard lock(status_.mu);
      status_.seen.emplace_back(s);
      status_.cv.notify_all();
    };
    hooks->undelivered = [this](chat::RelayClient&, std::string f) { back_.Add(std::move(f)); };
    client_ = std::make_shared<chat::RelayClient>(
        chat::RelayClientParams{.server_id = "srv", .host_url = "http://127.0.0.1:" + std::to_string(*port),
                                .api_key = "k", .api_secret = "s", .user_id = 3, .pubkey = "ed25519_me"},
        hooks, fake_);
    client_->Start();
    ASSERT_TRUE(status_.WaitFor(2));  // "connecting", "connected"
    ASSERT_EQ(client_->Status(), "connected");
    ASSERT_TRUE(host_.WaitFor(1));
    ASSERT_NE(host_.Copy()[0].find("\"register\""), std::string::npos);
  }
  void TearDown() override {
    if (client_) {
      client_->Stop();
      EXPECT_TRUE(client_->WaitDone(std::chrono::seconds(30)));
    }
    (void)app_.Shutdown(std::chrono::seconds(5));
  }

  // Sends `n` numbered frames from another task; the sends must all come
  // back although the fake clock stands still, so none waits for its turn.
  std::vector<std::string> SendBurst(int from, int n) {
    std::vector<std::string> frames;
    for (int i = from; i < from + n; ++i) frames.push_back(json::Dump(json::Value{{"type", "typing"}, {"n", i}}));
    auto sent = std::async(std::launch::async, [&] {
      int accepted = 0;
      for (const std::string& f : frames) accepted += client_->SendEnvelope(f) ? 1 : 0;
      return accepted;
    });
    if (sent.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "a send waited for the pace";
      client_->Stop();  // ends the wait, so the task can be joined
    }
    EXPECT_EQ(sent.get(), n);
    return frames;
  }
  std::vector<std::string> AtHost() {
    auto all = host_.Copy();
    all.erase(all.begin());  // the register
    return all;
  }
  std::size_t AtHostCount() { return AtHost().size(); }
  static bool WaitUntil(const std::function<bool()>& ok) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ok()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  clk::Fake fake_{clk::FromUnix(1'700'000'000)};
  clk::ScopedDefault use_{fake_};  // the reconnect back-off too
  web::App app_{{.io_threads = 2, .worker_threads = 4}};
  std::mutex conn_mu_;
  std::shared_ptr<web::WsConn> conn_;
  Frames host_, back_;
  StatusLog status_;
  std::shared_ptr<chat::RelayClient> client_;
};

TEST_F(ChatRelaySendQueue, ABurstPastThePaceIsQueuedAtOnceAndReachesTheHostInOrderAtItsTurns) {
  const auto burst = SendBurst(0, 40);
  // The register took one token of the burst; the rest wait for the clock.
  const std::size_t first = chat::kRelaySendBurst - 1;
  ASSERT_TRUE(host_.WaitFor(1 + first));
  ASSERT_TRUE(fake_.WaitForSleepers(1, std::chrono::seconds(30)));
  EXPECT_EQ(AtHostCount(), first) << "the writer is parked until its next turn";
  EXPECT_EQ(client_->QueuedFrames(), burst.size() - first);

  // The queue is bounded: with the writer parked, exactly the free places
  // are taken and the next send is the caller's to keep.
  const std::size_t free = chat::kRelaySendQueueFrames - client_->QueuedFrames();
  std::vector<std::string> all = burst;
  for (std::size_t i = 0; i < free; ++i) {
    std::string f = json::Dump(json::Value{{"type", "typing"}, {"n", 40 + static_cast<int>(i)}});
    ASSERT_TRUE(client_->SendEnvelope(f)) << i;
    all.push_back(f);
  }
  EXPECT_FALSE(client_->SendEnvelope(R"({"type":"typing","n":-1})"));

  // Each second of the clock lets the pace's rate through, in order; the
  // writer is parked on the clock whenever frames still wait.
  for (int step = 0; step < 600 && client_->QueuedFrames() > 0; ++step) {
    // The last frame may be written meanwhile, and then nobody sleeps.
    ASSERT_TRUE(WaitUntil([&] { return fake_.Sleepers() > 0 || client_->QueuedFrames() == 0; }));
    const std::size_t before = client_->QueuedFrames();
    if (before == 0) break;
    fake_.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(WaitUntil([&] { return client_->QueuedFrames() < before; })) << before;
  }
  ASSERT_TRUE(host_.WaitFor(1 + all.size()));
  EXPECT_EQ(AtHost(), all);
  EXPECT_TRUE(back_.Copy().empty());
  EXPECT_EQ(client_->QueuedFrames(), 0u);
}

TEST_F(ChatRelaySendQueue, FramesQueuedOnAConnectionThatClosesAreHandedBackInOrder) {
  const auto burst = SendBurst(0, 40);
  const std::size_t first = chat::kRelaySendBurst - 1;
  ASSERT_TRUE(host_.WaitFor(1 + first));
  ASSERT_TRUE(fake_.WaitForSleepers(1, std::chrono::seconds(30)));
  {
    std::lock_guard lock(conn_mu_);
    ASSERT_TRUE(conn_);
    conn_->Close();
  }
  // The writer stops waiting for its turn once the connection is gone.
  ASSERT_TRUE(back_.WaitFor(burst.size() - first)) << back_.Copy().size();
  std::vector<std::string> seen = AtHost();
  const auto back = back_.Copy();
  seen.insert(seen.end(), back.begin(), back.end());
  EXPECT_EQ(seen, burst) << "every frame once: written, or handed back in its place";
  ASSERT_TRUE(status_.WaitFor(3));
  EXPECT_EQ(client_->Status(), "disconnected");
  EXPECT_FALSE(client_->SendEnvelope(R"({"type":"typing"})")) << "no connection, nothing queued";
  EXPECT_EQ(client_->QueuedFrames(), 0u);
}

TEST_F(ChatRelaySendQueue, AStoppedClientHandsBackWhatItHadQueued) {
  const auto burst = SendBurst(0, 30);
  const std::size_t first = chat::kRelaySendBurst - 1;
  ASSERT_TRUE(host_.WaitFor(1 + first));
  ASSERT_TRUE(fake_.WaitForSleepers(1, std::chrono::seconds(30)));
  client_->Stop();
  ASSERT_TRUE(client_->WaitDone(std::chrono::seconds(30)));
  std::vector<std::string> seen = AtHost();
  const auto back = back_.Copy();
  seen.insert(seen.end(), back.begin(), back.end());
  EXPECT_EQ(seen, burst);
  EXPECT_FALSE(client_->SendEnvelope(R"({"type":"typing"})"));
}

TEST(ChatEnvelopeQueue, HoldsTwoHundredFiftySixWaitingAndRefusesTheNext) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> drained{0};
  std::vector<int> order;
  chat::EnvelopeQueue q(chat::kEnvelopeQueueCapacity, [&](json::Value f) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    order.push_back(f["n"].get<int>());
    ++drained;
  });
  // The first frame is taken by the drain task and blocks it there.
  ASSERT_TRUE(q.Offer(json::Value{{"n", 0}}));
  for (int i = 0; i < 200 && q.Waiting() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(q.Waiting(), 0u);
  for (int i = 1; i <= 256; ++i) ASSERT_TRUE(q.Offer(json::Value{{"n", i}})) << i;
  EXPECT_EQ(q.Waiting(), 256u);
  EXPECT_FALSE(q.Offer(json::Value{{"n", 257}})) << "the 257th is handled by the caller";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 400 && drained < 257; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(drained, 257);
  for (int i = 0; i <= 256; ++i) ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
  q.Stop();
  EXPECT_FALSE(q.Offer(json::Value{{"n", 1}})) << "a stopped queue takes nothing";
}

}  // namespace
