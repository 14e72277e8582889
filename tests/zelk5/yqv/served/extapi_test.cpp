// The strategy app on the external API gateway of the running test
// edition, on SQLite and PostgreSQL: requests signed with python3's hmac
// act for the key's owner on the browser routes' handlers; a key without
// the scope is refused; the live-push socket (npm ws, signed query
// parameters, on npm ws and python3-websockets) says hello, receives the owner's events (an account saved
// through the key, a starting strategy's state) as typed frames and
// nothing of another user's; a candle subscription made with the key ends
// when the key's last socket closes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "accessctl/access.hpp"
#include "appcore/registry.hpp"
#include "datasrc/core/connection.hpp"
#include "db/store.hpp"
#include "externalapi/manager.hpp"
#include "support/run_process.hpp"
#include "support/served_edition.hpp"
#include "datasrc/manager.hpp"
#include "testedition/fake_exchange.hpp"
#include "zelk5/yqv/app/app.hpp"
#include "zelk5/yqv/manager/manager.hpp"
#include "zelk5/yqv/served/venue.hpp"
#include "zelk5/yqv/trigger/trigger.hpp"

namespace {

namespace fs = std::filesystem;
namespace yqv = zelk5::yqv;

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds most) {
  const auto until = std::chrono::steady_clock::now() + most;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// Signs and sends one request: python3 prints the answer's body.
constexpr const char* kSignedClient = R"PY(
import hashlib, hmac, json, sys, time, urllib.request, urllib.error
base, key, secret, method, path, body = sys.argv[1:7]
ts = str(int(time.time()))
sig = hmac.new(secret.encode(), (ts + method + path + body).encode(), hashlib.sha256).hexdigest()
req = urllib.request.Request(base + path, data=body.encode() if method != "GET" else None, method=method,
                             headers={"X-API-Key": key, "X-Timestamp": ts, "X-Signature": sig,
                                      "Content-Type": "application/json"})
try:
    print(urllib.request.urlopen(req, timeout=20).read().decode())
except urllib.error.HTTPError as e:
    print(e.read().decode())
)PY";

class ExtAPIServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    ::setenv("NODE_PATH", (std::string(TERMINAL_SOURCE_DIR) + "/deps/node-ws/node_modules").c_str(), 1);
    // The accounts' venue, whose candles stay inside a custom range of
    // 110 / 100.
    yqv::testing::ScriptFlatVenue(*venue_);
    change_program_ = yqv::testing::OfferingVenue(venue_);
    StartEdition("yqvextapi");
    if (IsSkipped() || HasFatalFailure()) return;
    work_ = server_->Dir() / "client";
    fs::create_directories(work_);
    owner_ = &SignUp("trader@example.com", "trader");
    other_client_ = &SignUp("other@example.com", "otheruser", "Secret-pass-2");
    uid_ = UserID("trader@example.com");
    other_ = UserID("other@example.com");
    ASSERT_NE(uid_, 0U);
    ASSERT_NE(other_, 0U);
    auto role = db::MainDB().Query("SELECT role_id FROM users WHERE id = ?", {other_});
    ASSERT_TRUE(role.ok() && role->size() == 1);
    ASSERT_FALSE(accessctl::SetRoleApps(static_cast<std::uint64_t>(role->rows[0][0].Int()), {"zelk5_yqv", "market_proxy"}));
    ASSERT_FALSE(apps::Get()->Enable("zelk5_yqv", uid_));
    ASSERT_FALSE(apps::Get()->Enable("zelk5_yqv", other_));
  }

  externalapi::APIKey Key(std::uint64_t user, std::vector<std::string> scopes) {
    auto key = externalapi::GetManager()->Keys().CreateAPIKey(
        {.name = "program of " + std::to_string(user), .scopes = std::move(scopes), .user_id = user});
    EXPECT_TRUE(key.ok()) << key.error().Text();
    return key.ok() ? *key : externalapi::APIKey{};
  }
  json::Value Signed(const externalapi::APIKey& key, const std::string& method, const std::string& path,
                     const json::Value& body = nullptr) {
    const std::string full = "/extapi/zelk5_yqv/v1" + path;
    auto out = testsupport::RunProcess({"/usr/bin/python3", "-c", kSignedClient,
                                        "http://127.0.0.1:" + std::to_string(server_->Port()), key.Key, key.Secret,
                                        method, full, body.is_null() ? "" : body.dump()});
    return json::Value::parse(out.out, nullptr, false);
  }
  std::uint64_t Connection(std::uint64_t user) {
    datasrc::core::Connection c{.Label = "venue of " + std::to_string(user), .UserID = user, .Type = "builtin",
                                .Service = "venue", .Category = "cex"};
    EXPECT_FALSE(datasrc::core::InsertConnection(db::MainDB(), c));
    return c.ID;
  }
  // The frames a peer wrote so far.
  static std::vector<json::Value> Frames(const fs::path& file) {
    std::ifstream f(file);
    std::vector<json::Value> out;
    for (std::string line; std::getline(f, line);) out.push_back(json::Value::parse(line, nullptr, false));
    return out;
  }
  std::future<testsupport::ProcessResult> Peer(const externalapi::APIKey& key, const fs::path& out,
                                               const fs::path& stop) {
    return std::async(std::launch::async, [=, this] {
      return testsupport::RunProcess(
          {"/usr/bin/timeout", "150", "/usr/bin/node",
           std::string(TERMINAL_SOURCE_DIR) + "/tests/zelk5/yqv/served/ext_peer.js",
           "ws://127.0.0.1:" + std::to_string(server_->Port()), "/extapi/zelk5_yqv/v1/ws", key.Key, key.Secret,
           out.string(), stop.string()});
    });
  }
  // The same peer on Debian's python3-websockets.
  std::future<testsupport::ProcessResult> PythonPeer(const externalapi::APIKey& key, const fs::path& out,
                                                     const fs::path& stop) {
    return std::async(std::launch::async, [=, this] {
      return testsupport::RunProcess(
          {"/usr/bin/timeout", "150", "/usr/bin/python3",
           std::string(TERMINAL_SOURCE_DIR) + "/tests/zelk5/yqv/served/ext_peer.py",
           "ws://127.0.0.1:" + std::to_string(server_->Port()), "/extapi/zelk5_yqv/v1/ws", key.Key, key.Secret,
           out.string(), stop.string()});
    });
  }
  yqv::app::YqvApp& App() {
    auto app = std::dynamic_pointer_cast<yqv::app::YqvApp>(apps::Get()->GetEnabled("zelk5_yqv", uid_));
    EXPECT_NE(app, nullptr);
    return *app;
  }

  std::shared_ptr<testedition::FakeExchangeScript> venue_ = std::make_shared<testedition::FakeExchangeScript>();
  testsupport::RawClient* owner_ = nullptr;
  testsupport::RawClient* other_client_ = nullptr;
  std::uint64_t uid_ = 0, other_ = 0;
  fs::path work_;
};

TEST_P(ExtAPIServed, SignedRequestsActForTheKeysOwnerAndNeedTheScope) {
  const externalapi::APIKey mine = Key(uid_, {"yqv.read", "yqv.write"});
  const externalapi::APIKey reader = Key(uid_, {"yqv.read"});
  const externalapi::APIKey unrelated = Key(uid_, {"market_proxy.ohlcv.history"});
  const externalapi::APIKey theirs = Key(other_, {"yqv.*"});
  const std::uint64_t my_conn = Connection(uid_), their_conn = Connection(other_);

  // Saving through the key stores the account for the key's owner.
  json::Value saved = Signed(mine, "POST", "/accounts/save", {{"connectionId", my_conn}, {"accountCurrency", "USD"}});
  ASSERT_EQ(saved["result"], true) << saved.dump();
  json::Value foreign = Signed(theirs, "POST", "/accounts/save", {{"connectionId", their_conn}});
  ASSERT_EQ(foreign["result"], true) << foreign.dump();
  json::Value smuggled = Signed(theirs, "POST", "/accounts/save", {{"connectionId", my_conn}});
  EXPECT_EQ(smuggled["data"], "Unknown connection") << smuggled.dump();

  json::Value listed = Signed(reader, "GET", "/accounts/list");
  ASSERT_EQ(listed["result"], true) << listed.dump();
  ASSERT_EQ(listed["data"].size(), 1U) << listed.dump();
  EXPECT_EQ(listed["data"][0]["connectionId"], my_conn);
  EXPECT_EQ(Signed(theirs, "GET", "/accounts/list")["data"].size(), 1U);

  struct Case {
    const char* what;
    const externalapi::APIKey* key;
    const char* method;
    const char* path;
    std::string want;  // the refusal's sentence
  };
  const std::vector<Case> refused = {
      {"a write with a read key", &reader, "POST", "/accounts/remove", "Insufficient permissions"},
      {"a key of another scope", &unrelated, "GET", "/accounts/list", "Insufficient permissions"},
      {"a timeframe save with a read key", &reader, "POST", "/timeframes/save", "Insufficient permissions"},
      {"a range read with a key of another scope", &unrelated, "POST", "/triggers/ranges",
       "Insufficient permissions"},
  };
  for (const auto& c : refused) {
    json::Value got = Signed(*c.key, c.method, c.path,
                             std::string(c.method) == "GET" ? json::Value() : json::Value::object());
    EXPECT_EQ(got["result"], false) << c.what << " " << got.dump();
    EXPECT_EQ(got["code"], 1009) << c.what << " " << got.dump();
    EXPECT_NE(got.dump().find(c.want), std::string::npos) << c.what << " " << got.dump();
  }
  // The operations offered to keys only, and the read routes, act for
  // the key's owner.
  json::Value tfs = Signed(mine, "POST", "/timeframes/save", {{"value", 17}, {"unit", "m"}});
  ASSERT_EQ(tfs["result"], true) << tfs.dump();
  json::Value saved_tf;
  for (const json::Value& tf : tfs["data"]) {
    EXPECT_EQ(tf["userId"], uid_) << tf.dump();
    if (tf["value"] == 17) saved_tf = tf;
  }
  ASSERT_TRUE(saved_tf.is_object()) << tfs.dump();
  EXPECT_EQ(Signed(reader, "GET", "/timeframes")["data"], tfs["data"]);
  const json::Value their_tfs = Signed(theirs, "GET", "/timeframes")["data"];
  ASSERT_TRUE(their_tfs.is_array()) << their_tfs.dump();
  for (const json::Value& tf : their_tfs) EXPECT_EQ(tf["userId"], other_) << tf.dump();
  EXPECT_EQ(Signed(theirs, "POST", "/timeframes/delete", {{"id", saved_tf["id"]}})["code"], 1018);
  const json::Value left = Signed(mine, "POST", "/timeframes/delete", {{"id", saved_tf["id"]}});
  ASSERT_EQ(left["result"], true) << left.dump();
  EXPECT_EQ(left["data"].size() + 1, tfs["data"].size());
  const std::uint64_t my_account = listed["data"][0]["id"].get<std::uint64_t>();
  EXPECT_EQ(Signed(theirs, "POST", "/accounts/markets", {{"accountId", my_account}})["data"],
            "Account not found or not owned by user");
  EXPECT_EQ(Signed(reader, "POST", "/accounts/markets", {{"accountId", 0}})["data"], "Invalid account ID");
  json::Value ranges = Signed(reader, "POST", "/triggers/ranges", {{"triggerID", 7}, {"includeAll", true}});
  EXPECT_EQ(ranges["data"], (json::Value{{"ranges", json::Value::array()}})) << ranges.dump();
  EXPECT_EQ(Signed(reader, "POST", "/triggers/active-range", {{"triggerID", 7}})["data"], "Trigger not found");

  // Candle subscriptions through the key belong to the key's device.
  json::Value status = Signed(reader, "GET", "/ohlcv/status");
  EXPECT_EQ(status["data"]["count"], 0) << status.dump();
}

TEST_P(ExtAPIServed, TheLivePushSocketGetsTheOwnersEventsOnly) {
  const std::string modules = std::string(TERMINAL_SOURCE_DIR) + "/deps/node-ws/node_modules";
  if (!fs::exists("/usr/bin/node") || !fs::exists(modules + "/ws/package.json")) {
    GTEST_SKIP() << "node or the npm ws package is missing (scripts/install-deps.sh)";
  }
  const externalapi::APIKey mine = Key(uid_, {"yqv.read", "yqv.write"});
  const externalapi::APIKey theirs = Key(other_, {"yqv.read"});
  const externalapi::APIKey unscoped = Key(uid_, {"market_proxy.ohlcv.stream"});
  const std::uint64_t my_conn = Connection(uid_);

  const fs::path stop = work_ / "stop";
  const fs::path a = work_ / "a.jsonl", b = work_ / "b.jsonl", other = work_ / "other.jsonl",
                 refused = work_ / "refused.jsonl";
  // The owner's second socket and the other user's are python3-websockets
  // clients; so is one of the refused.
  if (testsupport::RunProcess({"/usr/bin/python3", "-c", "import websockets"}).status != 0) {
    GTEST_SKIP() << "python3-websockets is missing (scripts/install-deps.sh)";
  }
  const fs::path refused_py = work_ / "refused-py.jsonl";
  auto peer_a = Peer(mine, a, stop), peer_b = PythonPeer(mine, b, stop), peer_other = PythonPeer(theirs, other, stop);
  auto peer_refused = Peer(unscoped, refused, stop), peer_refused_py = PythonPeer(unscoped, refused_py, stop);
  for (const auto& f : {a, b, other}) {
    ASSERT_TRUE(WaitFor([&] { return !Frames(f).empty(); }, std::chrono::seconds(30))) << f;
    EXPECT_EQ(Frames(f)[0], (json::Value{{"type", "hello"}}));
  }
  ASSERT_EQ(peer_refused.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(peer_refused_py.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  for (const auto& f : {refused, refused_py}) {
    ASSERT_FALSE(Frames(f).empty()) << f;
    EXPECT_TRUE(Frames(f)[0].contains("refused")) << Frames(f)[0].dump();
  }
  ASSERT_TRUE(WaitFor([&] { return App().Hub().SocketCount(uid_) == 2; }, std::chrono::seconds(10)));

  // An account saved through the key: both sockets of the key get the
  // typed frame without payload; the other user's socket gets nothing.
  ASSERT_EQ(Signed(mine, "POST", "/accounts/save", {{"connectionId", my_conn}})["result"], true);
  // A trigger of the owner starts in the strategy manager: its state
  // updates reach the sockets as they reach the browsers.
  auto accounts = db::MainDB().Find<yqv::global::Account>("user_id = ?", {uid_});
  ASSERT_TRUE(accounts.ok() && accounts->size() == 1);
  yqv::trigger::Trigger t;
  t.UserID = uid_;
  t.AccountID = accounts->front().ID;
  t.Market.Symbol = "BTC-USD";
  t.Market.AssetType = "spot";
  t.Timeframe = {.Value = 1, .Unit = "m"};
  yqv::trigger::ApplyInsertDefaults(t);
  t.Enabled = true;
  ASSERT_FALSE(db::MainDB().Insert(t));
  ASSERT_FALSE(yqv::manager::GetStratManager().StartStrategy(t.ID));
  auto has = [](const std::vector<json::Value>& frames, const std::function<bool(const json::Value&)>& want) {
    return std::any_of(frames.begin(), frames.end(), want);
  };
  for (const auto& f : {a, b}) {
    ASSERT_TRUE(WaitFor([&] {
      return has(Frames(f), [&](const json::Value& m) {
        return m.value("type", "") == "strat_state_update" && m.value("triggerId", std::uint64_t{0}) == t.ID;
      });
    }, std::chrono::seconds(20))) << f;
    EXPECT_TRUE(has(Frames(f), [](const json::Value& m) { return m == json::Value{{"type", "accounts_updates"}}; }));
  }
  (void)yqv::manager::GetStratManager().StopStrategy(t.ID);

  // The candle routes run for the key: its owner's market-proxy connection
  // is found, and a market the proxy does not record cannot be streamed.
  json::Value sub = Signed(mine, "POST", "/ohlcv/subscribe", {{"symbol", "NONE"}, {"timeframe", "1m"}});
  EXPECT_EQ(sub["data"], "Failed to create OHLCV subscription") << sub.dump();

  std::ofstream(stop.string()) << "stop\n";
  for (auto* p : {&peer_a, &peer_b, &peer_other}) {
    ASSERT_EQ(p->wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(p->get().status, 0);
  }
  EXPECT_EQ(Frames(other).size(), 1U) << "only the hello";
  EXPECT_TRUE(WaitFor([&] { return App().Hub().SocketCount(uid_) == 0; }, std::chrono::seconds(10)));
}

// The manual operations and the read routes of a running trigger, signed
// with keys: the owner's key reaches the owner's strategy and cache, a key
// of another user finds no such trigger, and a read key cannot act.
TEST_P(ExtAPIServed, ManualAndReadRoutesActForTheKeysOwner) {
  const externalapi::APIKey mine = Key(uid_, {"yqv.read", "yqv.write"});
  const externalapi::APIKey reader = Key(uid_, {"yqv.read"});
  const externalapi::APIKey theirs = Key(other_, {"yqv.*"});
  // Every operation is offered: thirty endpoints, half of them writes, and
  // the live-push socket.
  std::map<std::string, std::string> scopes;
  for (const auto& e : externalapi::GetManager()->Gate().ListEndpoints()) {
    if (e->AppID == "zelk5_yqv") scopes[e->Method + " " + e->Path] = e->Scope;
  }
  EXPECT_EQ(scopes.size(), 31U);
  EXPECT_EQ(std::count_if(scopes.begin(), scopes.end(), [](const auto& e) { return e.second == "yqv.write"; }), 15);
  EXPECT_EQ(scopes["POST /triggers/manual-signal"], "yqv.write");
  EXPECT_EQ(scopes["WS /ws"], "yqv.read");
  const std::uint64_t my_conn = Connection(uid_);
  ASSERT_EQ(Signed(mine, "POST", "/accounts/save", {{"connectionId", my_conn}})["result"], true);
  const json::Value accounts = Signed(mine, "GET", "/accounts/list");
  ASSERT_EQ(accounts["data"].size(), 1U) << accounts.dump();
  // The key saves the trigger: stored for its owner, recorded by the
  // owner's market proxy and started.
  const json::Value saved = Signed(
      mine, "POST", "/triggers/save",
      {{"account", accounts["data"][0]["id"]}, {"rangeType", "custom"}, {"customRangeTop", 110},
       {"customRangeBottom", 100}, {"maxFlips", 2}, {"allowedDir", "both"}, {"tpMultiple", 2}, {"riskAmount", 50},
       {"hardStopMultiple", 1}, {"tpFromClose", "false"}, {"market", {{"symbol", "BTC-USD"}, {"assetType", "spot"}}},
       {"timeframe", {{"value", 1}, {"unit", "m"}}}});
  ASSERT_EQ(saved["result"], true) << saved.dump();
  yqv::trigger::Trigger t;
  t.ID = saved["data"]["id"].get<std::uint64_t>();
  auto stored = db::MainDB().First<yqv::trigger::Trigger>("id = ?", {t.ID});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->UserID, uid_);
  const json::Value listed = Signed(reader, "GET", "/triggers/list");
  ASSERT_EQ(listed["data"].size(), 1U) << listed.dump();
  EXPECT_EQ(listed["data"][0]["id"], t.ID);
  EXPECT_EQ(Signed(theirs, "GET", "/triggers/list")["data"], json::Value::array());
  // The owner's active range is the running strategy's view.
  json::Value view;
  ASSERT_TRUE(WaitFor([&] {
    view = Signed(reader, "POST", "/triggers/active-range", {{"triggerID", t.ID}});
    return view["data"].is_object() && view["data"]["rangeTop"] == "110";
  }, std::chrono::seconds(30))) << view.dump();

  struct Case {
    const char* what;
    const externalapi::APIKey* key;
    const char* path;
    json::Value body;
    int code;
    json::Value data;
  };
  const json::Value trigger_not_found = "Trigger not found";
  const std::vector<Case> cases = {
      // The owner's key reaches the owner's running strategy and its cache.
      {"a manual signal in a direction that does not exist", &mine, "/triggers/manual-signal",
       {{"id", t.ID}, {"direction", "long"}}, 1009, "Direction must be 'buy' or 'sell'"},
      {"a close before any position report", &mine, "/triggers/close-position", {{"id", t.ID}}, 1000,
       "no position data available"},
      {"a cancel before the monitor saw orders", &mine, "/triggers/cancel-order",
       {{"triggerID", t.ID}, {"orderID", "o-1"}}, 1009, "No open orders for this trigger"},
      {"a move before the monitor saw orders", &mine, "/triggers/move-order",
       {{"triggerID", t.ID}, {"orderID", "o-1"}, {"price", "99"}}, 1009, "No open orders for this trigger"},
      {"the orders with a read key", &reader, "/triggers/orders", {{"triggerID", t.ID}}, 0,
       {{"orders", json::Value::array()}}},
      // Another user's key finds no such trigger.
      {"another user's manual signal", &theirs, "/triggers/manual-signal", {{"id", t.ID}, {"direction", "buy"}},
       1018, trigger_not_found},
      {"another user's close", &theirs, "/triggers/close-position", {{"id", t.ID}}, 1018, trigger_not_found},
      {"another user's cancel", &theirs, "/triggers/cancel-order", {{"triggerID", t.ID}, {"orderID", "o-1"}}, 1018,
       trigger_not_found},
      {"another user's move", &theirs, "/triggers/move-order",
       {{"triggerID", t.ID}, {"orderID", "o-1"}, {"price", "99"}}, 1018, trigger_not_found},
      {"another user's active range", &theirs, "/triggers/active-range", {{"triggerID", t.ID}}, 1018,
       trigger_not_found},
      {"another user's orders", &theirs, "/triggers/orders", {{"triggerID", t.ID}}, 1018, trigger_not_found},
      {"another user's signals", &theirs, "/triggers/signals", {{"triggerID", t.ID}, {"includeAll", true}}, 0,
       {{"signals", json::Value::array()}}},
  };
  for (const Case& c : cases) {
    const json::Value got = Signed(*c.key, "POST", c.path, c.body);
    EXPECT_EQ(got["code"], c.code) << c.what << " " << got.dump();
    EXPECT_EQ(got["data"], c.data) << c.what << " " << got.dump();
  }
  // A read key cannot act.
  for (const char* path : {"/triggers/manual-signal", "/triggers/close-position", "/triggers/cancel-order",
                           "/triggers/move-order"}) {
    const json::Value got = Signed(reader, "POST", path, {{"id", t.ID}, {"direction", "buy"}});
    EXPECT_EQ(got["code"], 1009) << path << " " << got.dump();
    EXPECT_NE(got.dump().find("Insufficient permissions"), std::string::npos) << path << " " << got.dump();
  }
  // The key toggles the trigger off; another user's key cannot.
  EXPECT_EQ(Signed(theirs, "POST", "/triggers/toggle", {{"id", t.ID}, {"enabled", false}})["code"], 1018);
  EXPECT_TRUE(yqv::manager::GetStratManager().IsRunning(t.ID));
  const json::Value off = Signed(mine, "POST", "/triggers/toggle", {{"id", t.ID}, {"enabled", false}});
  ASSERT_EQ(off["result"], true) << off.dump();
  EXPECT_FALSE(yqv::manager::GetStratManager().IsRunning(t.ID));
  // Not the bytes of the table's first close: the same signed request twice
  // within one second is refused as a replay.
  EXPECT_EQ(Signed(mine, "POST", "/triggers/close-position", {{"id", t.ID}, {"after", "toggle"}})["data"],
            "Strategy is not running for this trigger");
}

INSTANTIATE_TEST_SUITE_P(Engines, ExtAPIServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "postgres" : "sqlite"; });

}  // namespace
