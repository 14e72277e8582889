#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "accessctl/signed_in.hpp"
#include "auth/jwt.hpp"
#include "clk/clock.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "support/run_process.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"
#include "web/ws_client.hpp"
#include "ws/ws.hpp"

namespace ws {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint64_t kAdminRole = 1;
constexpr std::uint64_t kUserRole = 2;
constexpr const char* kGoodToken = "good-token";

// One browser tab: a signed-in session and a socket connected to the
// namespace.
struct Tab {
  std::unique_ptr<web::TestClient> http;
  std::unique_ptr<web::WsClient> socket;
  std::string conn_id;

  std::string Next() {
    auto m = socket->Receive(5s);
    EXPECT_TRUE(m.ok()) << m.error().Text();
    return m.ok() ? m->data : std::string();
  }
  /// The next push's JSON body.
  json NextMsg() {
    std::string frame = Next();
    const std::string user_prefix = ";default;;msg;0;0;";
    EXPECT_TRUE(frame.starts_with(user_prefix)) << frame;
    return json::parse(frame.substr(std::min(frame.size(), user_prefix.size())), nullptr, false);
  }
  /// Sends a request frame and returns the answer.
  std::string Ask(const std::string& frame) {
    EXPECT_TRUE(socket->Send(frame));
    return Next();
  }
};

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sessions_ = std::make_unique<accesstest::SignedIn>(app_);
    // A push caused by a request: the request names the sender.
    app_.Post("/test/push", [](web::Ctx& c) {
      auto body = json::parse(c.Body());
      UserMsg msg{.UserIDs = body["users"].get<std::vector<std::uint64_t>>(),
                  .SenderCtx = body.value("withSender", false) ? &c : nullptr,
                  .RequireSameDevice = body.value("sameDevice", false),
                  .Event = body["event"].get<std::string>(),
                  .Data = body["data"]};
      auto err = msg.Send();
      c.SendString(err ? err.Text() : "sent");
    });
    app_.Post("/test/broadcast", [](web::Ctx& c) {
      auto body = json::parse(c.Body());
      Broadcast(body["room"].get<std::string>(), body["event"].get<std::string>(), body["data"]);
      c.SendString("sent");
    });
    AddRoutes();
    Start(app_, [](std::uint64_t role) { return role == kAdminRole; },
          {.verify_token = [this](std::string_view token) -> global::Error { return VerifyToken(token); },
           .trusted_origins = {"app.example:8443"},
           .lookup_user = [this](std::uint64_t user) -> std::optional<UserStanding> {
             std::lock_guard lock(standings_mu_);
             auto it = standings_.find(user);
             if (it == standings_.end()) return std::nullopt;  // deleted
             return it->second;
           }});
    auto port = app_.Listen("127.0.0.1:0");
    ASSERT_TRUE(port.ok()) << port.error().Text();
    url_ = "ws://127.0.0.1:" + std::to_string(*port) + "/echo";
  }

  void TearDown() override {
    tabs_.clear();
    app_.Shutdown(2s);
    events::Default().WaitBackground();
    registry_.Reset();
    sessions_.reset();
  }

  /// Routes of a derived fixture, registered before the socket and the listener.
  virtual void AddRoutes() {}

  virtual global::Error VerifyToken(std::string_view token) {
    if (token == kGoodToken) return {};
    return global::Errorf("jwt: invalid token signature");
  }

  /// What the users table says about `user` from now on.
  void SetStanding(std::uint64_t user, std::uint64_t role, bool active) {
    std::lock_guard lock(standings_mu_);
    standings_[user] = UserStanding{.role_id = role, .active = active};
  }
  void Forget(std::uint64_t user) {
    std::lock_guard lock(standings_mu_);
    standings_.erase(user);
  }

  /// Signs in a new browser and opens a socket connected to the namespace.
  /// The users table agrees with the session unless the test says otherwise.
  Tab& Open(std::uint64_t user, std::uint64_t role, const std::string& device) {
    {
      std::lock_guard lock(standings_mu_);
      standings_.try_emplace(user, UserStanding{.role_id = role, .active = true});
    }
    auto tab = std::make_unique<Tab>();
    tab->http = std::make_unique<web::TestClient>(app_);
    accesstest::SignedIn::SignIn(*tab->http, user, role, device, kGoodToken);
    Connect(*tab);
    tabs_.push_back(std::move(tab));
    return *tabs_.back();
  }

  /// A second tab of the same browser (same session).
  Tab& OpenBeside(Tab& other) {
    auto tab = std::make_unique<Tab>();
    tab->http = std::make_unique<web::TestClient>(app_);
    tab->http->SetCookie(accesstest::kCookieName, other.http->Cookie(accesstest::kCookieName));
    Connect(*tab);
    tabs_.push_back(std::move(tab));
    return *tabs_.back();
  }

  void Connect(Tab& tab) {
    std::string cookie = std::string(accesstest::kCookieName) + "=" + tab.http->Cookie(accesstest::kCookieName);
    auto c = web::WsClient::Connect(url_, {.headers = {{"Cookie", cookie}}});
    ASSERT_TRUE(c.ok()) << c.error().Text();
    tab.socket = std::move(*c);
    std::string ack = tab.Ask("M");
    ASSERT_TRUE(ack.starts_with("A")) << ack;
    tab.conn_id = ack.substr(1);
    ASSERT_FALSE(tab.conn_id.empty());
    // The answer comes after the connection is in the map.
    ASSERT_EQ(tab.Ask("1;default;;_OnNamespaceConnect;0;0;"), "1;;;;;;");
  }

  std::string Push(Tab& from, const json& body) {
    return from.http->Post("/test/push", body.dump()).body;
  }

  std::mutex standings_mu_;
  std::map<std::uint64_t, UserStanding> standings_;
  global::Installed<Registry> registry_ = InstallRegistry();
  web::App app_{{.io_threads = 1, .worker_threads = 4}};
  std::unique_ptr<accesstest::SignedIn> sessions_;
  std::string url_;
  std::vector<std::unique_ptr<Tab>> tabs_;
};

TEST_F(SocketTest, UserMessagesReachEveryConnectionWithSenderFlags) {
  Tab& a1 = Open(10, kUserRole, "dev-a");
  Tab& a2 = OpenBeside(a1);              // same device, second tab
  Tab& b = Open(10, kUserRole, "dev-b");  // same user, other device
  Tab& other = Open(11, kUserRole, "dev-c");

  // Without a sender: neither flag.
  ASSERT_EQ(Push(a1, {{"users", {10, 11, 99}}, {"event", "user-updated"}, {"data", {{"n", 1}}}}), "sent");
  const json plain = {{"event", "user-updated"}, {"data", {{"n", 1}}}};
  for (Tab* t : {&a1, &a2, &b, &other}) EXPECT_EQ(t->NextMsg(), plain);

  // With the sender: flags per connection; the body keeps its key order.
  ASSERT_EQ(Push(a1, {{"users", {10, 11}}, {"event", "tags-updated"}, {"data", nullptr}, {"withSender", true}}), "sent");
  EXPECT_EQ(a1.Next(), R"(;default;;msg;0;0;{"event":"tags-updated","data":null,"isSendingDevice":true,"isSender":true})");
  EXPECT_EQ(a2.NextMsg(), json::parse(R"({"event":"tags-updated","data":null,"isSendingDevice":true,"isSender":true})"));
  EXPECT_EQ(b.NextMsg(), json::parse(R"({"event":"tags-updated","data":null,"isSendingDevice":false,"isSender":true})"));
  EXPECT_EQ(other.NextMsg(),
            json::parse(R"({"event":"tags-updated","data":null,"isSendingDevice":false,"isSender":false})"));
}

TEST_F(SocketTest, SameDeviceMessagesSkipOtherDevicesOfEveryListedUser) {
  Tab& a1 = Open(10, kUserRole, "dev-a");
  Tab& b = Open(10, kUserRole, "dev-b");
  Tab& other_same = Open(11, kUserRole, "dev-a");
  Tab& other_diff = Open(11, kUserRole, "dev-c");

  ASSERT_EQ(Push(a1, {{"users", {10, 11}}, {"event", "first"}, {"data", 1}, {"withSender", true},
                      {"sameDevice", true}}),
            "sent");
  // A marker to everybody: a connection that skipped the first message sees
  // the marker first.
  ASSERT_EQ(Push(a1, {{"users", {10, 11}}, {"event", "marker"}, {"data", 2}}), "sent");
  EXPECT_EQ(a1.NextMsg()["event"], "first");
  EXPECT_EQ(other_same.NextMsg()["event"], "first");
  EXPECT_EQ(b.NextMsg()["event"], "marker");
  EXPECT_EQ(other_diff.NextMsg()["event"], "marker");
}

TEST_F(SocketTest, SendRefusesAnEmptyListAndSameDeviceWithoutSender) {
  Tab& a = Open(10, kUserRole, "dev-a");
  EXPECT_EQ(Push(a, {{"users", json::array()}, {"event", "x"}, {"data", 1}}), "no user IDs provided");
  EXPECT_EQ(Push(a, {{"users", {10}}, {"event", "x"}, {"data", 1}, {"sameDevice", true}}),
            "sender context is required when using RequireSameDevice");
  ASSERT_EQ(Push(a, {{"users", {10}}, {"event", "marker"}, {"data", 1}}), "sent");
  EXPECT_EQ(a.NextMsg()["event"], "marker");
}

TEST_F(SocketTest, AdminRoomsAreGuardedAndBroadcastsReachRoomMembers) {
  Tab& admin = Open(1, kAdminRole, "dev-1");
  Tab& user = Open(2, kUserRole, "dev-2");

  EXPECT_EQ(user.Ask("5;default;metrics;_OnRoomJoin;0;0;"),
            "5;default;metrics;_OnRoomJoin;1;0;role has no access to room \"metrics\"");
  EXPECT_EQ(user.Ask("6;default;admin;_OnRoomJoin;0;0;"),
            "6;default;admin;_OnRoomJoin;1;0;role has no access to room \"admin\"");
  EXPECT_EQ(user.Ask("7;default;whiteboard-7;_OnRoomJoin;0;0;"), "7;;;;;;");
  EXPECT_EQ(admin.Ask("8;default;admin;_OnRoomJoin;0;0;"), "8;;;;;;");
  EXPECT_EQ(admin.Ask("9;default;whiteboard-7;_OnRoomJoin;0;0;"), "9;;;;;;");

  Broadcast("admin", "metrics-sample", json{{"cpu", 3}});
  Broadcast("whiteboard-7", "whiteboard-changes", json{{"v", 1}});
  EXPECT_EQ(admin.Next(), R"(;default;admin;msg;0;0;{"event":"metrics-sample","data":{"cpu":3}})");
  EXPECT_EQ(admin.Next(), R"(;default;whiteboard-7;msg;0;0;{"event":"whiteboard-changes","data":{"v":1}})");
  // The refused member got nothing from "admin": its first push is the board's.
  EXPECT_EQ(user.Next(), R"(;default;whiteboard-7;msg;0;0;{"event":"whiteboard-changes","data":{"v":1}})");

  // The connection that caused a change is left out of its echo.
  BroadcastToRoomExcept("whiteboard-7", "whiteboard-changes", json{{"v", 2}}, admin.conn_id);
  Broadcast("whiteboard-7", "whiteboard-presence", nullptr);
  EXPECT_EQ(user.Next(), R"(;default;whiteboard-7;msg;0;0;{"event":"whiteboard-changes","data":{"v":2}})");
  EXPECT_EQ(user.Next(), R"(;default;whiteboard-7;msg;0;0;{"event":"whiteboard-presence","data":null})");
  EXPECT_EQ(admin.Next(), R"(;default;whiteboard-7;msg;0;0;{"event":"whiteboard-presence","data":null})");

  // After leaving, no more pushes from the room.
  EXPECT_EQ(user.Ask("10;default;whiteboard-7;_OnRoomLeave;0;0;"), "10;;;;;;");
  Broadcast("whiteboard-7", "whiteboard-presence", 1);
  EXPECT_EQ(admin.Next(), R"(;default;whiteboard-7;msg;0;0;{"event":"whiteboard-presence","data":1})");
  ASSERT_EQ(Push(user, {{"users", {2}}, {"event", "marker"}, {"data", 0}}), "sent");
  EXPECT_EQ(user.NextMsg()["event"], "marker");
}

TEST_F(SocketTest, AGatedPrefixAdmitsOnlyWhomItsGateNames) {
  Tab& owner = Open(1, kUserRole, "dev-1");
  Tab& other = Open(2, kUserRole, "dev-2");
  std::vector<std::pair<std::uint64_t, std::string>> asked;
  std::mutex asked_mu;
  RegisterRoomGate("board:", [&](std::uint64_t user, std::string_view rest) {
    std::lock_guard lock(asked_mu);
    asked.emplace_back(user, std::string(rest));
    return user == 1 && rest == "b1";
  });
  EXPECT_EQ(owner.Ask("3;default;board:b1;_OnRoomJoin;0;0;"), "3;;;;;;");
  EXPECT_EQ(other.Ask("4;default;board:b1;_OnRoomJoin;0;0;"),
            "4;default;board:b1;_OnRoomJoin;1;0;no access to room \"board:b1\"");
  EXPECT_EQ(owner.Ask("5;default;board:b2;_OnRoomJoin;0;0;"),
            "5;default;board:b2;_OnRoomJoin;1;0;no access to room \"board:b2\"");
  // Names that only resemble the prefix are not gated.
  EXPECT_EQ(other.Ask("6;default;board-b1;_OnRoomJoin;0;0;"), "6;;;;;;");
  {
    std::lock_guard lock(asked_mu);
    EXPECT_EQ(asked, (std::vector<std::pair<std::uint64_t, std::string>>{{1, "b1"}, {2, "b1"}, {1, "b2"}}));
  }
  Broadcast("board:b1", "whiteboard-changes", json{{"v", 1}});
  Broadcast("board-b1", "whiteboard-changes", json{{"v", 2}});
  EXPECT_EQ(owner.Next(), R"(;default;board:b1;msg;0;0;{"event":"whiteboard-changes","data":{"v":1}})");
  EXPECT_EQ(other.Next(), R"(;default;board-b1;msg;0;0;{"event":"whiteboard-changes","data":{"v":2}})")
      << "the refused connection got nothing from the gated room";
}

TEST_F(SocketTest, PingIsAnsweredAndUnknownNamespacesAreRefused) {
  Tab& t = Open(3, kUserRole, "dev-3");
  EXPECT_EQ(t.Ask(";default;;ping;0;0;"), ";default;;pong;0;0;");
  EXPECT_EQ(t.Ask("4;other;;_OnNamespaceConnect;0;0;"), "4;other;;_OnNamespaceConnect;1;0;namespace does not exist");
}

// Counts the disconnect events of the bus.
class DisconnectLog {
 public:
  // Subscribes on a bus of its own, installed while the log lives.
  DisconnectLog() {
    events::Default().Subscribe<events::UserDisconnected>([this](const events::UserDisconnected& e) {
      std::lock_guard lock(mu_);
      partial_.push_back(e);
      cv_.notify_all();
    });
    events::Default().Subscribe<events::UserFullyDisconnected>([this](const events::UserFullyDisconnected& e) {
      std::lock_guard lock(mu_);
      full_.push_back(e.UserID);
      cv_.notify_all();
    });
  }

  /// Waits (bounded) until at least `partial` and `full` events arrived.
  bool WaitFor(std::size_t partial, std::size_t full) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return partial_.size() >= partial && full_.size() >= full; });
  }
  std::vector<events::UserDisconnected> Partial() {
    std::lock_guard lock(mu_);
    return partial_;
  }
  std::vector<std::uint64_t> Full() {
    std::lock_guard lock(mu_);
    return full_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<events::UserDisconnected> partial_;
  std::vector<std::uint64_t> full_;
  // Last: ends first, waiting for subscribers that still use the above.
  global::Installed<events::Bus> bus_ = events::InstallBus();
};

TEST_F(SocketTest, ClosingTabsPublishesDisconnectsAndTheLastOneAFullDisconnect) {
  DisconnectLog log;
  Tab& t1 = Open(20, kUserRole, "dev-x");
  Tab& t2 = OpenBeside(t1);
  Tab& t3 = Open(20, kUserRole, "dev-y");
  Open(21, kUserRole, "dev-z");
  EXPECT_EQ(Connections().Get(20)->size(), 3u);

  t1.socket->Close();
  ASSERT_TRUE(log.WaitFor(1, 0));
  t2.socket->Close();
  ASSERT_TRUE(log.WaitFor(2, 0));
  EXPECT_TRUE(log.Full().empty());
  EXPECT_EQ(Connections().Get(20)->size(), 1u);

  // The last tab closes after its session was destroyed (sign-out).
  ASSERT_EQ(t3.http->Get("/test/signout").status, 200);
  t3.socket->Close();
  ASSERT_TRUE(log.WaitFor(3, 1));
  events::Default().WaitBackground();

  auto partial = log.Partial();
  ASSERT_EQ(partial.size(), 3u);
  std::vector<std::string> devices;
  for (const auto& e : partial) {
    EXPECT_EQ(e.UserID, 20u);
    devices.push_back(e.DeviceID);
  }
  std::sort(devices.begin(), devices.end());
  EXPECT_EQ(devices, (std::vector<std::string>{"dev-x", "dev-x", "dev-y"}));
  EXPECT_EQ(log.Full(), std::vector<std::uint64_t>{20});
  EXPECT_TRUE(Connections().Get(20)->empty());
  EXPECT_EQ(Connections().ListIDs(), std::vector<std::uint64_t>{21});
}

TEST_F(SocketTest, UpgradeNeedsAValidTokenAndHeadAnswersWithoutOne) {
  web::TestClient http(app_);
  auto head = http.Do({.method = "HEAD", .target = "/echo"});
  EXPECT_EQ(head.status, 200);

  // No token at all, a bad bearer token, a bad query token.
  EXPECT_FALSE(web::WsClient::Connect(url_).ok());
  EXPECT_FALSE(web::WsClient::Connect(url_, {.headers = {{"Authorization", "Bearer forged"}}}).ok());
  EXPECT_FALSE(web::WsClient::Connect(url_ + "?token=forged").ok());
  auto plain_get = http.Get("/echo");
  EXPECT_EQ(plain_get.status, 401);
  EXPECT_EQ(plain_get.body, "");

  // A valid token from the header or the query opens an anonymous socket
  // kept under user 0.
  auto bearer = web::WsClient::Connect(url_, {.headers = {{"Authorization", std::string("bearer ") + kGoodToken}}});
  ASSERT_TRUE(bearer.ok()) << bearer.error().Text();
  auto query = web::WsClient::Connect(url_ + "?token=" + kGoodToken);
  ASSERT_TRUE(query.ok()) << query.error().Text();
  EXPECT_TRUE(Connections().ListIDs().empty());  // nothing before the namespace connect
  ASSERT_TRUE((*query)->Send("1;default;;_OnNamespaceConnect;0;0;"));
  auto ack = (*query)->Receive(5s);
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(ack->data, "1;;;;;;");
  EXPECT_EQ(Connections().ListIDs(), std::vector<std::uint64_t>{0});
}

TEST_F(SocketTest, UpgradeFromAForeignOriginIsRefused) {
  const std::string bearer = std::string("Bearer ") + kGoodToken;
  const std::string host = url_.substr(5, url_.find("/echo") - 5);  // 127.0.0.1:<port>
  web::TestClient http(app_);

  // A page on another site, and the opaque origin of a sandboxed page.
  for (const char* origin : {"https://evil.example", "http://127.0.0.1.evil.example", "null"}) {
    SCOPED_TRACE(origin);
    auto res = http.Do({.method = "GET", .target = "/echo", .headers = {{"Origin", origin}, {"Authorization", bearer}}});
    EXPECT_EQ(res.status, 403);
    EXPECT_FALSE(web::WsClient::Connect(url_, {.headers = {{"Origin", origin}, {"Authorization", bearer}}}).ok());
  }
  EXPECT_TRUE(Connections().ListIDs().empty());

  // The server's own host, a trusted origin, and a client that sends none.
  for (std::string origin : {"http://" + host, std::string("https://APP.example:8443"), std::string()}) {
    SCOPED_TRACE(origin);
    std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", bearer}};
    if (!origin.empty()) headers.emplace_back("Origin", origin);
    auto c = web::WsClient::Connect(url_, {.headers = headers});
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ASSERT_TRUE((*c)->Send("M"));
    auto ack = (*c)->Receive(5s);
    ASSERT_TRUE(ack.ok());
    EXPECT_TRUE(ack->data.starts_with("A")) << ack->data;
  }
}

// The socket wired as start-up wires it: tokens from the process-wide signer,
// and sign-out on /api filling the block list.
class SignedOutTokenTest : public SocketTest {
 protected:
  void AddRoutes() override {
    web::RouteGroup api = app_.Group("/api");
    ASSERT_FALSE(auth::EnableJWTWith(api, {.secret = std::string(64, 's')}));
    api.Get("/logout", [](web::Ctx& c) {
      auto err = auth::Logout(c);
      c.SendString(err ? err.Text() : "signed out");
    });
  }
  void TearDown() override {
    SocketTest::TearDown();
    tokens_.Reset();
  }
  global::Installed<auth::JWTState> tokens_ = auth::InstallJWTState();
  global::Error VerifyToken(std::string_view token) override {
    auto signer = auth::DefaultSigner();
    if (!signer) return global::Error::New("token check is not set up");
    auto v = signer->Verify(token);
    return v.ok() ? global::Error{} : v.error();
  }
};

TEST_F(SignedOutTokenTest, ASignedOutTokenNoLongerOpensTheSocketFromAnySource) {
  auto token = auth::SignUserToken("ann@example.org");
  auto other = auth::SignUserToken("ann@example.org");
  ASSERT_TRUE(token.ok() && other.ok());
  const std::string bearer = "Bearer " + *token;
  web::TestClient http(app_);
  // Before sign-out the check passes: a plain GET then only lacks the upgrade.
  EXPECT_EQ(http.Get("/echo", {{"Authorization", bearer}}).status, 426);
  auto before = web::WsClient::Connect(url_, {.headers = {{"Authorization", bearer}}});
  ASSERT_TRUE(before.ok()) << before.error().Text();

  ASSERT_EQ(http.Get("/api/logout", {{"Authorization", bearer}}).body, "signed out");

  EXPECT_EQ(http.Get("/echo", {{"Authorization", bearer}}).status, 401);
  EXPECT_FALSE(web::WsClient::Connect(url_, {.headers = {{"Authorization", bearer}}}).ok());
  EXPECT_FALSE(web::WsClient::Connect(url_ + "?token=" + *token).ok());
  // A browser whose session still holds the signed-out token.
  web::TestClient tab(app_);
  accesstest::SignedIn::SignIn(tab, 7, kUserRole, "dev-7", *token);
  const std::string cookie = std::string(accesstest::kCookieName) + "=" + tab.Cookie(accesstest::kCookieName);
  EXPECT_EQ(tab.Get("/echo").status, 401);
  EXPECT_FALSE(web::WsClient::Connect(url_, {.headers = {{"Cookie", cookie}}}).ok());

  // Only that token: another sign-in of the same user still connects.
  auto after = web::WsClient::Connect(url_, {.headers = {{"Authorization", "Bearer " + *other}}});
  EXPECT_TRUE(after.ok()) << after.error().Text();
}

// The npm "ws" library as the peer, with tokens signed and verified by the
// real HS256 signer.
class NodePeerTest : public SocketTest {
 protected:
  global::Error VerifyToken(std::string_view token) override {
    auto v = signer_.Verify(token);
    return v.ok() ? global::Error{} : v.error();
  }

  std::string SignFor(const std::string& email) {
    auto t = signer_.SignUser({.Email = email});
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : std::string();
  }

  auth::Signer signer_{std::string(64, 'k'), std::chrono::hours(1), clk::Default()};
};

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    std::string_view dir = rest.substr(0, rest.find(':'));
    rest = dir.size() < rest.size() ? rest.substr(dir.size() + 1) : std::string_view();
    std::string candidate = std::string(dir) + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

TEST_F(NodePeerTest, NodeWsPeerGetsUserMessagesWithSenderFlagsAndIsKeptOutOfAdminRooms) {
  const std::string node = FindOnPath("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed; the npm ws peer test needs it (scripts/install-deps.sh)";
  const char* env_modules = std::getenv("TERMINAL_NODE_MODULES");
  const std::string modules = env_modules != nullptr ? env_modules : TERMINAL_SOURCE_DIR "/deps/node-ws/node_modules";
  ASSERT_TRUE(std::filesystem::exists(modules + "/ws"))
      << "npm package ws missing under " << modules << "; run scripts/install-deps.sh";
  ::setenv("NODE_PATH", modules.c_str(), 1);

  for (std::uint64_t user : {1, 10, 11}) SetStanding(user, user == 1 ? kAdminRole : kUserRole, true);
  const json cfg = {{"base", "http://" + url_.substr(5, url_.find("/echo") - 5)},
                    {"userRole", kUserRole},
                    {"adminRole", kAdminRole},
                    {"tokens", {{"1", SignFor("root@example.com")},
                                {"10", SignFor("ann@example.com")},
                                {"11", SignFor("bob@example.com")}}}};
  // Bounded twice: the script stops itself after 15 s, timeout(1) after 30 s.
  auto run = testsupport::RunProcess({"/usr/bin/timeout", "30", node, TERMINAL_SOURCE_DIR "/tests/ws/peer/echo_peer.js",
                                   cfg.dump()});
  ASSERT_EQ(run.status, 0) << run.out;
  const json report = json::parse(run.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << run.out;

  EXPECT_EQ(report["noToken"], 401);
  EXPECT_EQ(report["forgedToken"], 401);
  EXPECT_EQ(report["foreignOrigin"], 403);
  for (const char* tab : {"a1", "a2", "b", "c", "admin"}) {
    SCOPED_TRACE(tab);
    EXPECT_EQ(report["ids"][tab], "ok");
    EXPECT_EQ(report["connect"][tab], "1;;;;;;");
  }
  EXPECT_EQ(report["joins"]["cAdmin"], "2;default;admin;_OnRoomJoin;1;0;role has no access to room \"admin\"");
  EXPECT_EQ(report["joins"]["cMetrics"], "3;default;metrics;_OnRoomJoin;1;0;role has no access to room \"metrics\"");
  EXPECT_EQ(report["joins"]["cBoard"], "4;;;;;;");
  EXPECT_EQ(report["joins"]["adminAdmin"], "5;;;;;;");
  EXPECT_EQ(report["pong"], ";default;;pong;0;0;");

  EXPECT_EQ(report["pushReply"], "sent");
  const std::string prefix = ";default;;msg;0;0;";
  auto body = [](bool same_device, bool sender) {
    return std::string(R"({"event":"tags-updated","data":{"n":1},"isSendingDevice":)") +
           (same_device ? "true" : "false") + ",\"isSender\":" + (sender ? "true" : "false") + "}";
  };
  EXPECT_EQ(report["user"]["a1"], prefix + body(true, true));
  EXPECT_EQ(report["user"]["a2"], prefix + body(true, true));
  EXPECT_EQ(report["user"]["b"], prefix + body(false, true));
  EXPECT_EQ(report["user"]["c"], prefix + body(false, false));

  EXPECT_EQ(report["rooms"]["admin"], R"(;default;admin;msg;0;0;{"event":"metrics-sample","data":7})");
  EXPECT_EQ(report["rooms"]["c"], R"(;default;board-1;msg;0;0;{"event":"whiteboard-changes","data":8})");
}

TEST(OriginAllowed, ComparesTheOriginsAuthorityWithHostAndTrustedList) {
  struct Case {
    const char* name;
    std::string origin;
    bool want;
  };
  const std::vector<std::string> trusted = {"localhost:8080", "10.1.2.3:9443"};
  const Case cases[] = {
      {"absent", "", true},
      {"own host", "http://terminal.lan:8080", true},
      {"own host in other case", "https://Terminal.LAN:8080", true},
      {"trusted", "https://10.1.2.3:9443", true},
      {"trusted in upper case", "http://LOCALHOST:8080", true},
      {"other port", "http://terminal.lan:8081", false},
      {"other host", "https://evil.example", false},
      {"suffix trick", "http://terminal.lan:8080.evil.example", false},
      {"opaque", "null", false},
      {"no authority", "http://", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(OriginAllowed(tc.origin, "terminal.lan:8080", trusted), tc.want);
  }
}

TEST_F(SocketTest, RoomGuardReadsTheCurrentRoleNotTheOneOfTheSignIn) {
  Tab& promoted = Open(30, kUserRole, "dev-30");
  Tab& demoted = Open(31, kAdminRole, "dev-31");
  SetStanding(30, kAdminRole, true);
  SetStanding(31, kUserRole, true);

  EXPECT_EQ(promoted.Ask("1;default;admin;_OnRoomJoin;0;0;"), "1;;;;;;");
  EXPECT_EQ(demoted.Ask("2;default;metrics;_OnRoomJoin;0;0;"),
            "2;default;metrics;_OnRoomJoin;1;0;role has no access to room \"metrics\"");
  Broadcast("admin", "metrics-sample", 1);
  EXPECT_EQ(promoted.Next(), R"(;default;admin;msg;0;0;{"event":"metrics-sample","data":1})");
}

TEST_F(SocketTest, ADeactivatedUsersJoinIsRefusedAndEveryConnectionClosed) {
  DisconnectLog log;
  Tab& t1 = Open(40, kAdminRole, "dev-1");
  Tab& t2 = Open(40, kAdminRole, "dev-2");
  Tab& bystander = Open(41, kUserRole, "dev-3");
  SetStanding(40, kAdminRole, false);

  EXPECT_EQ(t1.Ask("3;default;whiteboard-1;_OnRoomJoin;0;0;"),
            "3;default;whiteboard-1;_OnRoomJoin;1;0;Your account has been disabled.");
  for (Tab* t : {&t1, &t2}) {
    auto m = t->socket->Receive(5s);
    ASSERT_FALSE(m.ok()) << m->data;
    EXPECT_TRUE(m.error().Is(global::errs::kClosed)) << m.error().Text();
  }
  ASSERT_TRUE(log.WaitFor(2, 1));
  EXPECT_EQ(log.Full(), std::vector<std::uint64_t>{40});
  EXPECT_TRUE(Connections().Get(40)->empty());
  // Other users keep their sockets.
  EXPECT_EQ(bystander.Ask("4;default;whiteboard-1;_OnRoomJoin;0;0;"), "4;;;;;;");
}

TEST_F(SocketTest, ADeletedUsersSocketsCloseAtTheirNextJoin) {
  Tab& t = Open(50, kAdminRole, "dev-1");
  Forget(50);
  EXPECT_EQ(t.Ask("5;default;admin;_OnRoomJoin;0;0;"), "5;default;admin;_OnRoomJoin;1;0;Your account has been disabled.");
  auto m = t.socket->Receive(5s);
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().Is(global::errs::kClosed)) << m.error().Text();
}

TEST_F(SocketTest, CloseUserConnectionsClosesOnlyThatUsersSockets) {
  DisconnectLog log;
  Tab& a = Open(60, kUserRole, "dev-1");
  Tab& b = Open(60, kUserRole, "dev-2");
  Tab& other = Open(61, kUserRole, "dev-3");
  CloseUserConnections(60);
  for (Tab* t : {&a, &b}) {
    auto m = t->socket->Receive(5s);
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(m.error().Is(global::errs::kClosed)) << m.error().Text();
  }
  ASSERT_TRUE(log.WaitFor(2, 1));
  EXPECT_EQ(Connections().ListIDs(), std::vector<std::uint64_t>{61});
  EXPECT_EQ(other.Ask(";default;;ping;0;0;"), ";default;;pong;0;0;");
}

// A join frame with wait token `wait`, and what the server answers a refusal
// of it with.
std::string JoinFrame(int wait, const std::string& room) {
  return std::to_string(wait) + ";default;" + room + ";_OnRoomJoin;0;0;";
}
std::string JoinRefusal(int wait, const std::string& room, const std::string& text) {
  return std::to_string(wait) + ";default;" + room + ";_OnRoomJoin;1;0;" + text;
}
std::string Ackd(int wait) { return std::to_string(wait) + ";;;;;;"; }
std::string RoomPush(const std::string& room, int n) {
  return ";default;" + room + ";msg;0;0;{\"event\":\"whiteboard-changes\",\"data\":" + std::to_string(n) + "}";
}

TEST_F(SocketTest, RoomNamesOverTheBoundAreRefusedAndNotKept) {
  Tab& t = Open(70, kUserRole, "dev-70");
  const std::string refused_text = "room name is longer than 128 bytes";
  struct Case {
    const char* name;
    std::size_t length;
    bool joined;
  };
  const Case cases[] = {
      {"at the bound", kMaxRoomNameBytes, true},
      {"one byte over", kMaxRoomNameBytes + 1, false},
      {"far over, within the frame bound", 8 * 1024, false},
  };
  int wait = 1;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string room(tc.length, 'r');
    EXPECT_EQ(t.Ask(JoinFrame(wait, room)), tc.joined ? Ackd(wait) : JoinRefusal(wait, room, refused_text));
    ++wait;
  }
  // A refused name holds no membership: only the joined room's push arrives.
  for (auto it = std::rbegin(cases); it != std::rend(cases); ++it) {
    Broadcast(std::string(it->length, 'r'), "whiteboard-changes", static_cast<int>(it->length));
  }
  EXPECT_EQ(t.Next(), RoomPush(std::string(kMaxRoomNameBytes, 'r'), static_cast<int>(kMaxRoomNameBytes)));
  ASSERT_EQ(Push(t, {{"users", {70}}, {"event", "marker"}, {"data", 0}}), "sent");
  EXPECT_EQ(t.NextMsg()["event"], "marker");
}

TEST_F(SocketTest, JoinsBeyondTheRoomCapAreRefusedWhileEarlierRoomsKeepWorking) {
  Tab& t = Open(71, kUserRole, "dev-71");
  auto room = [](std::size_t i) { return "board-" + std::to_string(i); };
  int wait = 1;
  for (std::size_t i = 0; i < kMaxRoomsPerConn; ++i, ++wait) {
    ASSERT_EQ(t.Ask(JoinFrame(wait, room(i))), Ackd(wait)) << room(i);
  }
  const std::string cap_text = "a connection may join at most 64 rooms";
  const std::string extra = room(kMaxRoomsPerConn);
  EXPECT_EQ(t.Ask(JoinFrame(wait, extra)), JoinRefusal(wait, extra, cap_text));
  ++wait;
  // Joining a room the connection is already in is no new membership.
  EXPECT_EQ(t.Ask(JoinFrame(wait, room(5))), Ackd(wait));
  ++wait;

  // The rooms joined before the cap still get their pushes; the refused one
  // gets none.
  Broadcast(extra, "whiteboard-changes", 99);
  Broadcast(room(0), "whiteboard-changes", 0);
  Broadcast(room(kMaxRoomsPerConn - 1), "whiteboard-changes", 63);
  EXPECT_EQ(t.Next(), RoomPush(room(0), 0));
  EXPECT_EQ(t.Next(), RoomPush(room(kMaxRoomsPerConn - 1), 63));

  // The cap is per connection: another tab of the same session joins freely.
  Tab& beside = OpenBeside(t);
  EXPECT_EQ(beside.Ask(JoinFrame(1, extra)), Ackd(1));

  // Leaving one room makes space for one more.
  EXPECT_EQ(t.Ask(std::to_string(wait) + ";default;" + room(10) + ";_OnRoomLeave;0;0;"), Ackd(wait));
  ++wait;
  EXPECT_EQ(t.Ask(JoinFrame(wait, extra)), Ackd(wait));
  ++wait;
  EXPECT_EQ(t.Ask(JoinFrame(wait, room(10))), JoinRefusal(wait, room(10), cap_text));
  ++wait;
  Broadcast(extra, "whiteboard-changes", 64);
  EXPECT_EQ(t.Next(), RoomPush(extra, 64));
  EXPECT_EQ(beside.Next(), RoomPush(extra, 64));

  // Disconnecting from the namespace leaves every room, and with it the count.
  EXPECT_EQ(t.Ask(std::to_string(wait) + ";default;;_OnNamespaceDisconnect;0;0;"), Ackd(wait));
  ++wait;
  EXPECT_EQ(t.Ask(std::to_string(wait) + ";default;;_OnNamespaceConnect;0;0;"), Ackd(wait));
  ++wait;
  EXPECT_EQ(t.Ask(JoinFrame(wait, room(10))), Ackd(wait));
  ++wait;
  Broadcast(room(0), "whiteboard-changes", 1);
  Broadcast(room(10), "whiteboard-changes", 2);
  EXPECT_EQ(t.Next(), RoomPush(room(10), 2));
}

TEST_F(SocketTest, ClientMessagesOverTheFrameBoundCloseTheConnection) {
  Tab& t = Open(72, kUserRole, "dev-72");
  Tab& bystander = Open(73, kUserRole, "dev-73");
  const std::string ping = ";default;;ping;0;0;";
  // The body pads the frame to exactly the bound: still answered.
  EXPECT_EQ(t.Ask(ping + std::string(kMaxClientFrameBytes - ping.size(), 'x')), ";default;;pong;0;0;");
  // One byte more closes the connection with "message too big".
  ASSERT_TRUE(t.socket->Send(ping + std::string(kMaxClientFrameBytes - ping.size() + 1, 'x')));
  auto m = t.socket->Receive(5s);
  ASSERT_FALSE(m.ok()) << m->data;
  EXPECT_TRUE(m.error().Is(global::errs::kClosed)) << m.error().Text();
  EXPECT_EQ(t.socket->CloseCode(), web::kWsCloseTooBig);
  EXPECT_EQ(bystander.Ask(ping), ";default;;pong;0;0;");
}

TEST(ConnMap, GetHandsOutListsThatLaterChangesLeaveAlone) {
  ConnMap m;
  auto a = std::make_shared<Conn>("a", nullptr);
  auto b = std::make_shared<Conn>("b", nullptr);
  m.Set(5, a);
  ConnList before = m.Get(5);
  m.Set(5, b);
  EXPECT_EQ(before->size(), 1u);
  EXPECT_EQ(m.Get(5)->size(), 2u);
  EXPECT_EQ(m.DeleteCounting(5, a), 1u);
  EXPECT_EQ(m.Get(5)->front()->ID(), "b");
  m.Delete(5, b);
  EXPECT_TRUE(m.Get(5)->empty());
  EXPECT_TRUE(m.ListIDs().empty());
}

TEST(Events, RegisterKeepsTheStartListAndAddsNewNamesOnce) {
  auto registry = InstallRegistry();
  auto initial = RegisteredEvents();
  ASSERT_EQ(initial.size(), 126u);
  EXPECT_EQ(initial.front(), "user-updated");
  EXPECT_EQ(initial.back(), "charts-layouts-updated");
  RegisterEvents({"user-updated", "my-app-changed", "my-app-changed"});
  auto now = RegisteredEvents();
  EXPECT_EQ(now.size(), 127u);
  EXPECT_EQ(now.back(), "my-app-changed");
}

}  // namespace
}  // namespace ws
