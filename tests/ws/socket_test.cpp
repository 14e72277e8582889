#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "access/signed_in.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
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
    Start(app_, [](std::uint64_t role) { return role == kAdminRole; },
          {.verify_token = [](std::string_view token) -> global::Error {
            if (token == kGoodToken) return {};
            return global::Errorf("jwt: invalid token signature");
          }});
    auto port = app_.Listen("127.0.0.1:0");
    ASSERT_TRUE(port.ok()) << port.error().Text();
    url_ = "ws://127.0.0.1:" + std::to_string(*port) + "/echo";
  }

  void TearDown() override {
    tabs_.clear();
    app_.Shutdown(2s);
    events::Default().WaitBackground();
    ResetForTest();
    sessions_.reset();
  }

  /// Signs in a new browser and opens a socket connected to the namespace.
  Tab& Open(std::uint64_t user, std::uint64_t role, const std::string& device) {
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

TEST_F(SocketTest, PingIsAnsweredAndUnknownNamespacesAreRefused) {
  Tab& t = Open(3, kUserRole, "dev-3");
  EXPECT_EQ(t.Ask(";default;;ping;0;0;"), ";default;;pong;0;0;");
  EXPECT_EQ(t.Ask("4;other;;_OnNamespaceConnect;0;0;"), "4;other;;_OnNamespaceConnect;1;0;namespace does not exist");
}

// Counts the disconnect events of the bus.
class DisconnectLog {
 public:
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
  ~DisconnectLog() { events::ResetForTest(); }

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
  auto initial = RegisteredEvents();
  ASSERT_EQ(initial.size(), 126u);
  EXPECT_EQ(initial.front(), "user-updated");
  EXPECT_EQ(initial.back(), "charts-layouts-updated");
  RegisterEvents({"user-updated", "my-app-changed", "my-app-changed"});
  auto now = RegisteredEvents();
  EXPECT_EQ(now.size(), 127u);
  EXPECT_EQ(now.back(), "my-app-changed");
  ResetForTest();
}

}  // namespace
}  // namespace ws
