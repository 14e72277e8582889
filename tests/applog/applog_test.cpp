#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accessctl/access.hpp"
#include "accessctl/access_fixture.hpp"
#include "accessctl/signed_in.hpp"
#include "applog/applog.hpp"
#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "events/bus.hpp"
#include "global/error.hpp"
#include "global/logging.hpp"
#include "global/time.hpp"
#include "support/wait_until.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"
#include "web/ws_client.hpp"
#include "ws/ws.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using logging::Level;

constexpr std::int64_t kStart = 1'760'000'000;

// The main database with the access tables (an "Admin" role that allows
// everything and a "User" role that does not), the app log's state on a
// fake clock, and an /api group whose requests carry the role named by the
// header X-Role, kept the way the access middleware keeps it.
class AppLogTest : public accesstest::AccessDBTest {
 protected:
  void SetUp() override {
    AccessDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    web::RouteGroup api = app_.Group("/api");
    api.Use([](web::Ctx& c) {
      const std::string role(c.Header("X-Role"));
      if (!role.empty()) c.Set(accessctl::kCurrentRoleIDLocal, std::uint64_t{std::stoull(role)});
      c.Next();
    });
    applog::RegisterRoutes(api);
  }

  void TearDown() override {
    // The writer and the purge use the database: they end first.
    state_.Reset();
    executor_.Stop();
    AccessDBTest::TearDown();
  }

  void Start(bool writer = true) {
    applog::Init({.executor = &executor_, .clock = &clock_, .start_writer = writer});
  }

  std::int64_t Rows() {
    auto n = h_.Count<applog::AppLogMsg>();
    return n.ok() ? *n : -1;
  }

  /// Waits (bounded) until the writer has stored `n` rows.
  void WaitRows(std::int64_t n) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (Rows() != n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(Rows(), n);
  }

  std::vector<applog::AppLogMsg> Stored() {
    auto rows = h_.Find<applog::AppLogMsg>({}, {}, {.order = "\"id\""});
    EXPECT_TRUE(rows.ok()) << rows.error().Text();
    return rows.ok() ? *rows : std::vector<applog::AppLogMsg>{};
  }

  web::TestResponse Call(const std::string& method, const std::string& target, std::uint64_t role) {
    web::TestRequest req{.method = method, .target = target};
    req.headers.emplace_back("X-Role", std::to_string(role));
    if (method == "POST") req.headers.emplace_back("Content-Type", "application/json");
    return client_.Do(req);
  }

  void Advance(clk::Duration d) {
    clock_.Advance(d);
    executor_.WaitIdle();
  }

  clk::Fake clock_{clk::FromUnix(kStart)};
  concurrency::Executor executor_{clock_};
  global::Installed<applog::State> state_ = applog::InstallState();
  web::App app_;
  web::TestClient client_{app_};
};

TEST_P(AppLogTest, ErrorAndWarningAlsoGoToTheProcessLogAndEveryLevelIsStored) {
  Start();
  struct Case {
    std::string level;
    std::optional<Level> logged;
  } cases[] = {
      {"Error", Level::kError},
      {"Warning", Level::kWarn},
      {"Info", std::nullopt},
      {"error", std::nullopt},  // only the exact names are special
      {"Warn", std::nullopt},
  };
  std::int64_t stored = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.level);
    const std::string text = "disk nearly full (" + tc.level + ")";
    logging::Capture log;
    applog::Send(tc.level, text, {"monitor"});
    if (tc.logged) {
      EXPECT_TRUE(log.Contains(*tc.logged, text)) << log.Text();
      EXPECT_EQ(log.Lines().size(), 1u) << log.Text();
    } else {
      EXPECT_EQ(log.Text().find(text), std::string::npos) << log.Text();
    }
    WaitRows(++stored);
    auto rows = Stored();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().Level, tc.level);
    EXPECT_EQ(rows.back().Data, text);
  }
}

TEST_P(AppLogTest, TagsAreJoinedWithCommasAndValuesStoredInTheirTextForm) {
  Start();
  Advance(90s);
  applog::Send("Info", std::string("plain text"), {"a", "b"});
  applog::Send("Info", "literal", {});
  applog::Send("Info", 42, {"one"});
  applog::Send("Info", 2.5, {"x", "", "y"});
  applog::Send("Error", global::Errorf("open %s: %w", "cfg.json", global::Errorf("permission denied")), {"setup"});
  WaitRows(5);
  struct Want {
    std::string data, tags;
  } want[] = {
      {"plain text", "a,b"},
      {"literal", ""},
      {"42", "one"},
      {"2.5", "x,,y"},
      {"open cfg.json: permission denied", "setup"},
  };
  auto rows = Stored();
  ASSERT_EQ(rows.size(), std::size(want));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(want[i].data);
    EXPECT_EQ(rows[i].Data, want[i].data);
    EXPECT_EQ(rows[i].Tags, want[i].tags);
    EXPECT_NE(rows[i].ID, 0u);
    // Sent at the clock's time, in UTC.
    EXPECT_EQ(rows[i].Ts.Unix(), kStart + 90);
    EXPECT_TRUE(rows[i].Ts.Loc().IsUTC());
  }
}

TEST_P(AppLogTest, HourlyPurgeDropsMessagesOlderThanTwelveHours) {
  logging::Capture log;
  Start();
  applog::Send("Info", "sent at start");
  WaitRows(1);
  Advance(59min);
  EXPECT_FALSE(log.Contains(Level::kInfo, "Purging old applog entries")) << "purge ran before one hour";
  Advance(1min);  // +1h: first purge, nothing old enough
  EXPECT_TRUE(log.Contains(Level::kInfo, "Purging old applog entries"));
  Advance(1h);    // +2h
  applog::Send("Info", "sent two hours in");
  WaitRows(2);
  for (int hour = 3; hour <= 12; ++hour) Advance(1h);
  // +12h: the first message is exactly twelve hours old, not yet older.
  ASSERT_EQ(Rows(), 2);
  Advance(1h);  // +13h: 13 and 11 hours old
  auto rows = Stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Data, "sent two hours in");
  int purges = 0;
  for (const auto& line : log.Lines()) purges += line.message == "[applog] Purging old applog entries" ? 1 : 0;
  EXPECT_EQ(purges, 13);
}

TEST_P(AppLogTest, FullQueueDropsTheNextMessageWithAWarningAndAnOrderlyStopStoresTheRest) {
  Start(/*writer=*/false);
  for (std::size_t i = 0; i < applog::kQueueCapacity; ++i) applog::Send("Info", i);
  {
    logging::Capture log;
    std::promise<void> sent;
    std::thread sender([&] {
      applog::Send("Info", "one too many");
      sent.set_value();
    });
    const bool returned = sent.get_future().wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "Send waited for room in the queue";
    if (!returned) state_.Reset();  // closing the queue releases the sender
    sender.join();
    ASSERT_TRUE(returned);
    EXPECT_TRUE(log.Contains(Level::kWarn, "App log channel full. Discarding value.")) << log.Text();
  }
  EXPECT_EQ(Rows(), 0);
  applog::StartWriter();
  // Ending the state closes the queue; the writer stores everything queued.
  state_.Reset();
  ASSERT_EQ(Rows(), static_cast<std::int64_t>(applog::kQueueCapacity));
  auto last = h_.First<applog::AppLogMsg>("data = ?", {std::string("one too many")});
  EXPECT_TRUE(!last.ok() && last.error().Is(global::errs::kNotFound));
  auto rows = Stored();
  EXPECT_EQ(rows.front().Data, "0");
  EXPECT_EQ(rows.back().Data, std::to_string(applog::kQueueCapacity - 1));
}

TEST_P(AppLogTest, ListShowsNewestFirstAndClearEmptiesIt) {
  Start();
  for (const char* text : {"first", "second", "third"}) {
    applog::Send("Info", text, {"t"});
    Advance(1s);
  }
  WaitRows(3);
  auto listed = Call("GET", "/api/applog/list", admin_role_);
  ASSERT_EQ(listed.status, 200);
  auto body = json::parse(listed.body);
  EXPECT_EQ(body["result"], true);
  EXPECT_EQ(body["code"], 0);
  ASSERT_EQ(body["data"].size(), 3u);
  std::vector<std::string> order;
  for (const auto& m : body["data"]) order.push_back(m["data"]);
  EXPECT_EQ(order, (std::vector<std::string>{"third", "second", "first"}));
  const json& newest = body["data"][0];
  std::vector<std::string> keys;
  for (auto it = newest.begin(); it != newest.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"data", "id", "level", "tags", "ts"}));
  EXPECT_EQ(newest["level"], "Info");
  EXPECT_EQ(newest["tags"], "t");
  EXPECT_EQ(newest["ts"], global::Time::FromUnix(kStart + 2).String());

  auto cleared = Call("POST", "/api/applog/clear", admin_role_);
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, R"({"result":true,"data":null,"code":0})");
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(Call("GET", "/api/applog/list", admin_role_).body, R"({"result":true,"data":[],"code":0})");
}

TEST_P(AppLogTest, RoutesAnswer403ToRolesThatDoNotAllowEverything) {
  Start();
  applog::Send("Info", "kept");
  WaitRows(1);
  struct Case {
    std::string name, method, target;
    std::uint64_t role;
    int want;
  } cases[] = {
      {"user lists", "GET", "/api/applog/list", user_role_, 403},
      {"user clears", "POST", "/api/applog/clear", user_role_, 403},
      {"no role lists", "GET", "/api/applog/list", 0, 403},
      {"unknown role clears", "POST", "/api/applog/clear", 9999, 403},
      {"admin lists", "GET", "/api/applog/list", admin_role_, 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = Call(tc.method, tc.target, tc.role);
    EXPECT_EQ(res.status, tc.want);
    if (tc.want == 403) EXPECT_EQ(res.body, "");
  }
  EXPECT_EQ(Rows(), 1);  // the refused clears deleted nothing
}

TEST_P(AppLogTest, MissingTableFailsTheRoutesWithCode1000AndTheWriterLogsTheLostRow) {
  Start();
  ASSERT_TRUE(h_.Exec("DROP TABLE app_log_msgs").ok());
  logging::Capture log;
  struct Case {
    std::string method, target, want;
  } cases[] = {
      {"GET", "/api/applog/list", R"({"result":false,"data":"Failed to fetch applog records","code":1000})"},
      {"POST", "/api/applog/clear", R"({"result":false,"data":"Failed to purge applog records","code":1000})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto res = Call(tc.method, tc.target, admin_role_);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, tc.want);
  }
  applog::Send("Info", "nowhere to go");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return log.Contains(Level::kError, "Failed to store applog msg: "); }))
      << log.Text();
}

// An administrator's browser in the room "admin" sees each message at once,
// before it is stored; the list then shows the stored row with its ID.
TEST_P(AppLogTest, LivePushCarriesIdZeroAndTheListTheStoredId) {
  constexpr const char* kToken = "token-ok";
  web::App server({.io_threads = 1, .worker_threads = 2});
  accesstest::SignedIn sessions(server);
  global::Installed<ws::Registry> sockets = ws::InstallRegistry();
  ws::Start(server, accessctl::CheckAclAccess,
            {.verify_token = [&](std::string_view token) -> global::Error {
              if (token == kToken) return {};
              return global::Errorf("invalid token");
            }});
  auto port = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.error().Text();

  web::TestClient browser(server);
  accesstest::SignedIn::SignIn(browser, 1, admin_role_, "dev-1", kToken);
  const std::string cookie = std::string(accesstest::kCookieName) + "=" + browser.Cookie(accesstest::kCookieName);
  auto socket = web::WsClient::Connect("ws://127.0.0.1:" + std::to_string(*port) + "/echo",
                                       {.headers = {{"Cookie", cookie}}});
  ASSERT_TRUE(socket.ok()) << socket.error().Text();
  auto ask = [&](const std::string& frame) {
    EXPECT_TRUE((*socket)->Send(frame));
    auto m = (*socket)->Receive(5s);
    EXPECT_TRUE(m.ok()) << m.error().Text();
    return m.ok() ? m->data : std::string();
  };
  ASSERT_TRUE(ask("M").starts_with("A"));
  ASSERT_EQ(ask("1;default;;_OnNamespaceConnect;0;0;"), "1;;;;;;");
  ASSERT_EQ(ask("2;default;admin;_OnRoomJoin;0;0;"), "2;;;;;;");

  Start();
  applog::Send("Error", "app setup failed", {"apps", "charts"});
  auto pushed = (*socket)->Receive(5s);
  ASSERT_TRUE(pushed.ok()) << pushed.error().Text();
  const std::string prefix = ";default;admin;msg;0;0;";
  ASSERT_TRUE(pushed->data.starts_with(prefix)) << pushed->data;
  json push = json::parse(pushed->data.substr(prefix.size()));
  EXPECT_EQ(push["event"], "app-log");
  EXPECT_EQ(push["data"]["id"], 0);
  EXPECT_EQ(push["data"]["data"], "app setup failed");
  EXPECT_EQ(push["data"]["level"], "Error");
  EXPECT_EQ(push["data"]["tags"], "apps,charts");
  EXPECT_EQ(push["data"]["ts"], global::Time::FromUnix(kStart).String());

  WaitRows(1);
  const std::uint64_t id = Stored().at(0).ID;
  ASSERT_NE(id, 0u);
  auto listed = json::parse(Call("GET", "/api/applog/list", admin_role_).body);
  ASSERT_EQ(listed["data"].size(), 1u);
  EXPECT_EQ(listed["data"][0]["id"], id);
  json stored = listed["data"][0];
  stored["id"] = 0;
  EXPECT_EQ(stored, push["data"]);  // otherwise the same record

  socket->reset();
  server.Shutdown(2s);
  events::Default().WaitBackground();
}

INSTANTIATE_TEST_SUITE_P(Engines, AppLogTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

TEST(StringSlice, TimeLevelTagsAndData) {
  struct Case {
    std::string name;
    global::Time ts;
    std::string want_time;
  } cases[] = {
      {"fraction in UTC", global::Time::Date(2024, 3, 1, 9, 30, 0, 500'000'000, global::Location::UTC()),
       "2024-03-01 09:30:00.5 +0000 UTC"},
      {"whole second", global::Time::Date(2024, 3, 1, 9, 30, 7, 0, global::Location::UTC()),
       "2024-03-01 09:30:07 +0000 UTC"},
      {"named zone", global::Time::Date(2024, 12, 31, 23, 59, 59, 123'456'789, global::FixedZone("CET", 3600)),
       "2024-12-31 23:59:59.123456789 +0100 CET"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    applog::AppLogMsg m{.ID = 7, .Data = "update available", .Ts = tc.ts, .Level = "Info", .Tags = "update,core"};
    auto got = applog::StringSlice(m);
    EXPECT_EQ(got, (std::array<std::string, 4>{tc.want_time, "Info", "update,core", "update available"}));
  }
}

}  // namespace
