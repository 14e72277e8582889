// A turn of a signed-in user on the running server: the user's setting
// "ai.allowedUrls" feeds the turn, tool-use events reach the browser socket
// when no emit function is set, and a call off the list shows the user a
// confirmation card that the answering route resolves.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "aichat/confirm.hpp"
#include "aichat/fake_model.hpp"
#include "aichat/http_request.hpp"
#include "aichat/message.hpp"
#include "aichat/probe_tool.hpp"
#include "aichat/registry.hpp"
#include "aichat/resolve.hpp"
#include "appcore/registry.hpp"
#include "conf/config.hpp"
#include "datasrc/core/connection.hpp"
#include "datasrc/manager.hpp"
#include "db/store.hpp"
#include "httpclient/keys.hpp"
#include "support/loopback_http_server.hpp"
#include "support/run_process.hpp"
#include "support/running_server.hpp"
#include "support/wait_until.hpp"
#include "testedition/fake_exchange.hpp"
#include "testedition/testedition.hpp"
#include "web/ws_client.hpp"
#include "ws/ws.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using aichattest::FakeModel;
using testsupport::RawClient;

// One server for the suite: the program keeps process-wide objects that a
// second server in the same process would meet half-ended.
class ServedTurn : public ::testing::Test {
 protected:
  static std::shared_ptr<testedition::FakeExchangeScript> VenueScript() {
    auto script = std::make_shared<testedition::FakeExchangeScript>();
    script->record = false;
    json candles = json::array();
    for (int i = 0; i < 200; ++i) {
      const std::string c = std::to_string(100 + (i % 7) - (i % 3));
      candles.push_back({{"openTime", 1700000000 + 3600 * i}, {"open", c}, {"high", std::to_string(110 + i % 5)},
                         {"low", std::to_string(90 - i % 4)}, {"close", c}, {"volume", std::to_string(1 + i % 9)}});
    }
    script->candle_files["SOLUSDT"] = candles;
    script->markets = json::array({{{"symbol", "SOLUSDT"}, {"assetType", "perpetual"}}});
    return script;
  }
  static server::Program WithVenue(std::shared_ptr<testedition::FakeExchangeScript> script) {
    server::Program p = testedition::MakeProgram();
    p.slot_fillers.push_back([script] { testedition::OfferVenue(datasrc::StartupHooks().register_builtins, script); });
    return p;
  }

  struct Shared {
    // First: the server's own services may install theirs over these and
    // end first.
    global::Installed<aichat::State> registry = aichat::InstallState();
    global::Installed<aichat::ConfirmState> confirms = aichat::InstallConfirmState();
    // The test edition: it registers the notes app whose tools the turns
    // are offered once the app is on.
    // A venue with candles for the analysis tools.
    std::shared_ptr<testedition::FakeExchangeScript> venue = VenueScript();
    testsupport::RunningServer server{server::RunHooks{.program = WithVenue(venue)}};
    RawClient owner{server.Port()};
    RawClient other{server.Port()};
  };

  static void SetUpTestSuite() { shared_ = new Shared(); }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    static bool ready = [] {
      if (!shared_->server.WaitReady()) return false;
      shared_->owner.SignUpAndIn("owner@example.com", "owner", "Secret-pass-1");
      shared_->other.SignUpAndIn("other@example.com", "other", "Secret-pass-2");
      aichat::RegisterScope({.Key = "ai", .Label = "General"});
      aichat::RegisterTool(aichattest::ProbeFetchTool());
      return true;
    }();
    ASSERT_TRUE(ready);
    owner_id_ = UserID("owner@example.com");
    other_id_ = UserID("other@example.com");
    ASSERT_NE(owner_id_, 0u);
    ASSERT_NE(other_id_, 0u);
    // The owner allows one loopback host; the other user allows nothing.
    allowed_ = "http://127.0.0.1:" + std::to_string(server_.Port()) + "/api/*";
    ASSERT_FALSE(conf::Instance("app").SetStrings(owner_id_, "ai.allowedUrls", {allowed_}));
    // The peers listen on loopback, which the outbound policy opens only
    // where the administrator lists it.
    ASSERT_FALSE(conf::Instance("app").SetStrings(0, httpclient::kOutboundAllowedHosts.name, {"127.0.0.1"}));
  }

  static std::uint64_t UserID(const std::string& email) {
    auto rows = db::MainDB().Query("SELECT id FROM users WHERE email = ?", {email});
    return rows.ok() && rows->rows.size() == 1 ? static_cast<std::uint64_t>(rows->rows[0][0].Int()) : 0;
  }

  // The owner's turn, with the allow list as the front ends read it.
  FakeModel Turn(std::uint64_t conversation, std::shared_ptr<aichat::ToolUseCollector> collector) {
    return FakeModel(aichat::ResolveTools(
        "ai", std::nullopt,
        {.user_id = owner_id_,
         .conversation_id = conversation,
         .stream_id = "stream-1",
         .collector = std::move(collector),
         .allowed_urls = conf::Instance("app").GetStrings(owner_id_, "ai.allowedUrls")}));
  }

  std::unique_ptr<web::WsClient> Socket(RawClient& who) { return testsupport::BrowserSocket(server_.Port(), who); }

  // The next push with `event`, skipping others; null when none comes.
  static json NextPush(web::WsClient& sock, const std::string& event, std::chrono::milliseconds wait = 5s) {
    const std::string data = testsupport::NextPush(sock, event, wait);
    return data.empty() ? json(nullptr) : json::parse(data, nullptr, false);
  }

  static inline Shared* shared_ = nullptr;
  testsupport::RunningServer& server_ = shared_->server;
  RawClient& owner_ = shared_->owner;
  RawClient& other_ = shared_->other;
  std::uint64_t owner_id_ = 0, other_id_ = 0;
  std::string allowed_;
};

TEST_F(ServedTurn, AnAllowedCallRunsAtOnceAndItsEventsReachTheCollectorOrTheBrowser) {
  const std::string url = "http://127.0.0.1:" + std::to_string(server_.Port()) + "/api/ticker";
  const std::string input = R"({"url":")" + url + R"("})";

  // With an emit function the collector gets both events, nothing is pushed.
  auto sock = Socket(owner_);
  ASSERT_TRUE(sock);
  std::vector<std::string> states;
  auto collector = std::make_shared<aichat::ToolUseCollector>();
  collector->SetEmitFunc([&](const aichat::ToolUseEvent& ev) { states.push_back(ev.State + " " + ev.Output); });
  auto out = Turn(0, collector).Call({"fetch_probe", input});
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(states, (std::vector<std::string>{"running ", "done fetched " + url}));
  EXPECT_TRUE(NextPush(*sock, "datasrc-stream-chunk", 300ms).is_null());

  // Without one, the owner's browser gets both as stream chunks.
  auto pushed = Turn(0, std::make_shared<aichat::ToolUseCollector>()).Call({"fetch_probe", input});
  ASSERT_TRUE(pushed.ok) << pushed.text;
  // Keys in the event's own order, as the browser reads them.
  const std::string running_text = testsupport::NextPush(*sock, "datasrc-stream-chunk");
  EXPECT_EQ(running_text, R"({"streamID":"stream-1","type":"tool-use","toolUse":{"name":"fetch_probe",)"
                          R"("label":"Fetch","state":"running","input":)" + json(input).dump() + "}}");
  json done = NextPush(*sock, "datasrc-stream-chunk");
  EXPECT_EQ(done["toolUse"]["state"], "done");
  EXPECT_EQ(done["toolUse"]["output"], "fetched " + url);
}

TEST_F(ServedTurn, ACallOffTheListAsksTheOwnerAndTheAnswerDecides) {
  // The card is stored where the chat's message table exists.
  db::EnsureTable<aichat::Message>();
  auto sock = Socket(owner_);
  auto stranger_sock = Socket(other_);
  ASSERT_TRUE(sock && stranger_sock);
  const std::string input = R"({"url":"https://elsewhere.example/data"})";

  struct Case {
    const char* name;
    bool approve;
    std::string want;
    std::string want_state;
  };
  const Case cases[] = {
      {"approved", true, "fetched https://elsewhere.example/data", "confirmed"},
      {"refused", false, "user denied the request", "rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModel model = Turn(12, std::make_shared<aichat::ToolUseCollector>());
    auto call = std::async(std::launch::async, [&] { return model.Call({"fetch_probe", input}); });
    json card = NextPush(*sock, "aichat-tool-confirm");
    ASSERT_TRUE(card.is_object()) << "no card";
    EXPECT_EQ(card["conversationID"], 12);
    EXPECT_EQ(card["title"], "Fetch — allow?");
    EXPECT_EQ(card["fields"], json::parse(R"([{"label":"url","value":"https://elsewhere.example/data"}])"));
    ASSERT_TRUE(card["messageID"].is_number_unsigned() && card["messageID"] != 0) << card;
    const std::string id = card["confirmID"];

    // The other account's answer is refused; the card stays open.
    EXPECT_EQ(aichat::ResolveConfirmation(id, c.approve, other_id_).Text(), "not your confirmation");
    EXPECT_EQ(call.wait_for(100ms), std::future_status::timeout);
    EXPECT_FALSE(aichat::ResolveConfirmation(id, c.approve, owner_id_));
    auto out = call.get();
    EXPECT_EQ(out.text, c.want);
    auto row = db::MainDB().First<aichat::Message>("id = ?", {card["messageID"].get<std::int64_t>()});
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->State, c.want_state);
  }
  EXPECT_TRUE(NextPush(*stranger_sock, "aichat-tool-confirm", 300ms).is_null()) << "only the owner is asked";

  // Without a conversation nothing is asked.
  auto job = Turn(0, std::make_shared<aichat::ToolUseCollector>()).Call({"fetch_probe", input});
  EXPECT_EQ(job.text, "URL https://elsewhere.example/data is not in the allowed URLs list for this job");
  EXPECT_TRUE(aichat::ListPendingConfirmations().empty());
}

TEST_F(ServedTurn, TheRequestToolRunsAllowedURLsAtOnceAndAsksForOthers) {
  // The server registered the package's own tools at start.
  testsupport::LoopbackHTTPServer peer([](const testsupport::Request& r) {
    return testsupport::Reply{.body = "quote for " + r.target};
  });
  ASSERT_FALSE(conf::Instance("app").SetStrings(owner_id_, "ai.allowedUrls", {peer.URL() + "/allowed/*"}));
  auto sock = Socket(owner_);
  ASSERT_TRUE(sock);

  // On the list: no question, "running" then "done", pushed to the browser.
  const std::string on_list = R"({"method":"get","url":")" + peer.URL() + R"(/allowed/btc"})";
  FakeModel turn = Turn(0, std::make_shared<aichat::ToolUseCollector>());
  ASSERT_NE(turn.Find("http_request"), nullptr);
  auto out = turn.Call({"http_request", on_list});
  EXPECT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "HTTP 200\n\nquote for /allowed/btc");
  json running = NextPush(*sock, "datasrc-stream-chunk");
  json done = NextPush(*sock, "datasrc-stream-chunk");
  const std::string host = peer.URL().substr(std::string("http://").size());
  EXPECT_EQ(running["toolUse"]["state"], "running");
  EXPECT_EQ(running["toolUse"]["label"], "HTTP Request");
  EXPECT_EQ(running["toolUse"]["title"], "GET " + host);
  EXPECT_EQ(running["toolUse"]["detail"], "GET " + peer.URL() + "/allowed/btc");
  EXPECT_EQ(done["toolUse"]["state"], "done");
  EXPECT_EQ(done["toolUse"]["output"], "HTTP 200\n\nquote for /allowed/btc");

  // Off the list in a conversation: the card decides.
  const std::string off_list = R"({"method":"GET","url":")" + peer.URL() + R"(/other"})";
  struct Case {
    const char* name;
    bool approve;
    std::string want;
  };
  const Case cases[] = {
      {"approved", true, "HTTP 200\n\nquote for /other"},
      {"refused", false, "user denied the request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModel model = Turn(44, std::make_shared<aichat::ToolUseCollector>());
    auto call = std::async(std::launch::async, [&] { return model.Call({"http_request", off_list}); });
    json card = NextPush(*sock, "aichat-tool-confirm");
    ASSERT_TRUE(card.is_object()) << "no card";
    EXPECT_EQ(card["title"], "HTTP request — allow?");
    EXPECT_EQ(card["conversationID"], 44);
    EXPECT_EQ(card["fields"][0], json::parse(R"({"label":"method","value":"GET"})"));
    EXPECT_EQ(card["fields"][1]["value"], peer.URL() + "/other");
    const std::string id = card["confirmID"];
    EXPECT_EQ(aichat::ResolveConfirmation(id, c.approve, other_id_).Text(), "not your confirmation");
    EXPECT_FALSE(aichat::ResolveConfirmation(id, c.approve, owner_id_));
    EXPECT_EQ(call.get().text, c.want);
  }
  // Without a conversation it fails at once.
  EXPECT_EQ(Turn(0, std::make_shared<aichat::ToolUseCollector>()).Call({"http_request", off_list}).text,
            "URL " + peer.URL() + "/other is not in the allowed URLs list for this job");
  EXPECT_TRUE(aichat::ListPendingConfirmations().empty());
}

TEST_F(ServedTurn, AppToolsAndScopesFollowEachUsersEnabledApps) {
  aichat::RegisterScope({.Key = "notes", .Label = "Notes", .AppID = "brimel_notes"});
  aichat::RegisterTool({.Name = "note_search", .Label = "Notes", .Scopes = {"ai", "notes"}, .AppID = "brimel_notes"});
  ASSERT_NE(apps::Get(), nullptr);
  ASSERT_FALSE(apps::Get()->Enable("brimel_notes", owner_id_));

  auto scope_keys = [](std::uint64_t user) {
    std::vector<std::string> out;
    for (const auto& s : aichat::ListAvailableScopes(user)) {
      if (s.Key == "notes") out.push_back(s.Key);
    }
    return out;
  };
  auto tool_names = [](std::uint64_t user) {
    std::vector<std::string> out;
    for (const auto& t : aichat::ListAvailableTools("notes", user)) out.push_back(t.Name);
    return out;
  };
  EXPECT_EQ(scope_keys(owner_id_), std::vector<std::string>{"notes"});
  EXPECT_EQ(scope_keys(other_id_), std::vector<std::string>{});
  EXPECT_EQ(tool_names(owner_id_), std::vector<std::string>{"note_search"});
  EXPECT_EQ(tool_names(other_id_), std::vector<std::string>{});

  // The program's always-on tools (the AI job's completion, the Telegram
  // scope's context loader) pass every name filter and belong to no app;
  // what is left is the app's tool.
  auto resolved = [](std::uint64_t user) {
    auto offered = FakeModel(aichat::ResolveToolsByName(
                                 aichat::ToolNames{{"note_search"}},
                                 {.user_id = user, .collector = std::make_shared<aichat::ToolUseCollector>()}))
                       .Offered();
    std::erase(offered, std::string("aijob_complete"));
    std::erase(offered, std::string("load_scope_context"));
    return offered;
  };
  EXPECT_EQ(resolved(owner_id_), std::vector<std::string>{"note_search"});
  EXPECT_EQ(resolved(other_id_), std::vector<std::string>{});

  // Switched off, the app's tool leaves the owner's turns too.
  ASSERT_FALSE(apps::Get()->Disable("brimel_notes", owner_id_));
  EXPECT_EQ(resolved(owner_id_), std::vector<std::string>{});
  EXPECT_EQ(scope_keys(owner_id_), std::vector<std::string>{});
}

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

TEST_F(ServedTurn, AnNpmWsPeerGetsTheEventsOfACallWithoutAnEmitFunction) {
  const std::string node = FindOnPath("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed; the npm ws peer needs it (scripts/install-deps.sh)";
  const char* env_modules = std::getenv("TERMINAL_NODE_MODULES");
  const std::string modules = env_modules != nullptr ? env_modules : TERMINAL_SOURCE_DIR "/deps/node-ws/node_modules";
  ASSERT_TRUE(std::filesystem::exists(modules + "/ws")) << "npm package ws missing under " << modules;
  ::setenv("NODE_PATH", modules.c_str(), 1);

  std::set<std::string> before;
  const ws::ConnList known = ws::Connections().Get(owner_id_);
  for (const auto& c : *known) before.insert(c->ID());
  const json cfg = {{"url", "ws://127.0.0.1:" + std::to_string(server_.Port()) + "/echo"},
                    {"cookie", owner_.CookieHeader()},
                    {"event", "datasrc-stream-chunk"},
                    {"count", 2}};
  auto peer = std::async(std::launch::async, [&] {
    return testsupport::RunProcess({"/usr/bin/timeout", "30", node,
                                 TERMINAL_SOURCE_DIR "/tests/aichat/peer/tool_use_peer.js", cfg.dump()});
  });
  // The peer counts once its connection joined the owner's.
  auto joined = [&] {
    const ws::ConnList now = ws::Connections().Get(owner_id_);
    for (const auto& c : *now) {
      if (!before.contains(c->ID())) return true;
    }
    return false;
  };
  ASSERT_TRUE(testsupport::WaitUntil(joined)) << "the peer did not connect";

  const std::string url = "http://127.0.0.1:" + std::to_string(server_.Port()) + "/api/ticker";
  auto out = Turn(0, std::make_shared<aichat::ToolUseCollector>()).Call({"fetch_probe", R"({"url":")" + url + R"("})"});
  ASSERT_TRUE(out.ok) << out.text;

  auto run = peer.get();
  ASSERT_EQ(run.status, 0) << run.out;
  const std::string last = run.out.substr(run.out.rfind('\n', run.out.size() - 2) + 1);
  const json seen = json::parse(last, nullptr, false);
  ASSERT_TRUE(seen.is_array() && seen.size() == 2) << run.out;
  EXPECT_EQ(seen[0]["streamID"], "stream-1");
  EXPECT_EQ(seen[0]["type"], "tool-use");
  EXPECT_EQ(seen[0]["toolUse"]["state"], "running");
  EXPECT_EQ(seen[1]["toolUse"]["state"], "done");
  EXPECT_EQ(seen[1]["toolUse"]["output"], "fetched " + url);
}

TEST_F(ServedTurn, AnalysisToolsAnswerInScopeAi) {
  // The server's start-up registered the analysis tools in scope "ai".
  std::set<std::string> names;
  for (const auto& t : aichat::ListAvailableTools("ai", owner_id_)) names.insert(t.Name);
  for (const char* want : {"market_candles", "ta_indicator", "ta_pivots", "ta_overview", "ta_divergence",
                           "volume_profile", "position_size"}) {
    EXPECT_TRUE(names.contains(want)) << want;
  }
  datasrc::core::Connection conn{.Label = "Candle venue", .UserID = owner_id_, .Type = "builtin",
                                 .Service = "venue", .Category = "cex"};
  ASSERT_FALSE(datasrc::core::InsertConnection(db::MainDB(), conn));
  const std::string market = "{\"connectionId\":" + std::to_string(conn.ID) + R"(,"market":"SOL/USDT perp")";
  const int before = shared_->venue->ohlcv_calls.load();
  const std::string five =
      Turn(0, std::make_shared<aichat::ToolUseCollector>())
          .Call({"ta_overview", market + R"(,"timeframes":["1h","4h","1d","1w","15m"]})"})
          .text;
  EXPECT_NE(five.find("at most 4 timeframes per overview"), std::string::npos) << five;
  EXPECT_EQ(shared_->venue->ohlcv_calls.load(), before);
  const std::string out = Turn(0, std::make_shared<aichat::ToolUseCollector>()).Call({"ta_overview", market + "}"}).text;
  const json reply = json::parse(out, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << out;
  EXPECT_EQ(reply["timeframe"], "1h/4h/1d");
  EXPECT_EQ(reply["connection"], "Candle venue");
  EXPECT_EQ(reply["market"], "perpetual:SOLUSDT");
  ASSERT_EQ(reply["timeframes"].size(), 3u);
  EXPECT_EQ(shared_->venue->ohlcv_calls.load(), before + 3);
}

TEST_F(ServedTurn, ExchangeTradesWaitForTheOwnersCard) {
  // The server's start-up registered the exchange tools in scope "ai".
  std::set<std::string> names;
  for (const auto& t : aichat::ListAvailableTools("ai", owner_id_)) names.insert(t.Name);
  for (const char* want : {"exchange_connections", "exchange_positions", "exchange_orders", "exchange_balances",
                           "exchange_place_order", "exchange_cancel_orders"}) {
    EXPECT_TRUE(names.contains(want)) << want;
  }
  datasrc::core::Connection conn{.Label = "Fake venue", .UserID = owner_id_, .Type = "builtin",
                                 .Service = "fake_exchange", .Category = "cex"};
  ASSERT_FALSE(datasrc::core::InsertConnection(db::MainDB(), conn));
  auto sock = Socket(owner_);
  ASSERT_TRUE(sock);
  // The program makes exchange connections of its own for the user, so
  // this one is named.
  const std::string input =
      "{\"connectionId\":" + std::to_string(conn.ID) +
      R"(,"order":{"market":"BTC/USDT perp","side":"sell","type":"limit","quantity":"1","price":"100",)"
      R"("postOnly":true,"timeInForce":"gtc"}})";
  struct Case {
    bool approve;
    std::string want;
  };
  // This program offers no "fake_exchange" instances, so an approved order
  // reaches the data-source layer and fails there; a declined one never does.
  for (const Case& c : {Case{false, "Declined: no order was sent."},
                        Case{true, "failed to create orders: failed to get data source instance"}}) {
    SCOPED_TRACE(c.approve);
    FakeModel model = Turn(31, std::make_shared<aichat::ToolUseCollector>());
    auto call = std::async(std::launch::async, [&] { return model.Call({"exchange_place_order", input}); });
    json card = NextPush(*sock, "aichat-tool-confirm");
    ASSERT_TRUE(card.is_object()) << "no card";
    EXPECT_EQ(card["title"], "Place exchange order");
    std::vector<std::string> values;
    for (const auto& f : card["fields"]) values.push_back(f["value"]);
    EXPECT_EQ(values, (std::vector<std::string>{"Fake venue", "perpetual:BTCUSDT", "SELL", "limit", "1", "100", "—",
                                                "postOnly, gtc"}));
    EXPECT_EQ(call.wait_for(100ms), std::future_status::timeout) << "nothing before the answer";
    EXPECT_FALSE(aichat::ResolveConfirmation(card["confirmID"].get<std::string>(), c.approve, owner_id_));
    const std::string out = call.get().text;
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
  }
}

}  // namespace
