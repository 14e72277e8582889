// The data pipes app in the running test edition, on SQLite and PostgreSQL:
// a control form wired to compose and a counter, triggered through the
// route with its traces on the browser socket; blueprint saves with their
// validity; the ownership rule of every instance route; starts, stops and
// test runs; confirmations; the retention settings reaching the instance
// manager; the MCP tools through the server's endpoint; and plugin nodes
// on an installed WebAssembly plugin with its node description.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <tuple>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "apps/datapipes/manager.hpp"
#include "apps/datapipes/plugins.hpp"
#include "apps/datapipes/settings.hpp"
#include "conf/config.hpp"
#include "datasrc/core/connection.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "externalapi/manager.hpp"
#include "fsbrowse/keys.hpp"
#include "pluginmgr/recipes.hpp"
#include "support/served_edition.hpp"
#include "support/wait_until.hpp"
#include "web/ws_client.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;

class DataPipesServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    StartEdition("datapipes");
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = &SignUp("owner@example.com", "owner");
    other_ = &SignUp("other@example.com", "other", "Secret-pass-2");
    // The member role of the second user is granted the app by the first
    // (administrator).
    ASSERT_NO_FATAL_FAILURE(GrantApps(*owner_, "other@example.com", {"brimel_datapipes"}));
    for (RawClient* who : {owner_, other_}) ASSERT_NO_FATAL_FAILURE(EnableApp(*who, "brimel_datapipes"));
    owner_id_ = UserID("owner@example.com");
    ASSERT_NE(owner_id_, 0u);
  }

  json Post(const std::string& path, const json& body, RawClient* who = nullptr) {
    return Call(who ? *who : *owner_, "POST", "/api/datapipes" + path, body);
  }
  json Get(const std::string& path, RawClient* who = nullptr) {
    return Call(who ? *who : *owner_, "GET", "/api/datapipes" + path, nullptr);
  }
  // Creates a blueprint named `name`, saves `nodes` and `conns` into it and
  // returns its ID.
  std::int64_t Blueprint(const std::string& name, const json& nodes, const json& conns) {
    EXPECT_EQ(Post("/blueprint/create", {{"name", name}})["result"], true);
    json list = Get("/blueprint/list");
    std::int64_t id = 0;
    for (const auto& e : list["data"]["list"]) {
      if (e["name"] == name) id = e["id"];
    }
    EXPECT_EQ(list["data"]["lastOpened"], id);
    json saved = Post("/blueprint/save", {{"id", id}, {"name", name}, {"nodes", nodes}, {"connections", conns}});
    EXPECT_EQ(saved["result"], true) << saved;
    return id;
  }
  static json Node(const std::string& id, const std::string& type, const json& config = json::object()) {
    return {{"id", id}, {"type", "custom"}, {"data", {{"nodeType", type}, {"config", config}}}};
  }
  static json Wire(const std::string& from, const std::string& out, const std::string& to, const std::string& in) {
    return {{"id", from + out + to + in}, {"sourceNodeId", from}, {"sourcePortName", out},
            {"targetNodeId", to},         {"targetPortName", in}};
  }
  std::uint64_t Instance(std::int64_t blueprint, const std::string& name = "live") {
    json made = Post("/instance/create", {{"name", name}, {"blueprintId", blueprint}});
    EXPECT_EQ(made["result"], true) << made;
    return made["data"]["id"].get<std::uint64_t>();
  }
  // The next traces on `sock`, as "source.port>dest.port=data", until
  // `count` have come.
  static std::vector<std::string> Traces(web::WsClient& sock, std::size_t count) {
    std::vector<std::string> out;
    while (out.size() < count) {
      std::string data = testsupport::NextPush(sock, "pipe-signal-trace");
      if (data.empty()) break;
      json t = json::parse(data, nullptr, false)["trace"];
      out.push_back(t["sourceNodeID"].get<std::string>() + "." + t["sourcePort"].get<std::string>() + ">" +
                    t["destNodeID"].get<std::string>() + "." + t["destPort"].get<std::string>() + "=" +
                    t["data"].dump());
    }
    return out;
  }

  RawClient* owner_ = nullptr;
  RawClient* other_ = nullptr;
  std::uint64_t owner_id_ = 0;
};

const json kOrderForm = {{"title", "Order"},
                         {"inputs",
                          {{{"key", "qty"}, {"label", "Qty"}, {"type", "number"}, {"default", 1}},
                           {{"key", "side"}, {"label", "Side"}, {"type", "text"}, {"default", "buy"}}}}};

TEST_P(DataPipesServed, AControlFormDrivesComposeAndACounter) {
  const json nodes = {Node("form", "control", kOrderForm),
                      Node("mk", "compose",
                           {{"outputType", "OrderCommand"}, {"fields", {{{"key", "side"}}, {{"key", "qty"}}}}}),
                      Node("count", "counter"),
                      Node("reset", "control", {{"title", "Reset"}}),
                      Node("order", "lastValue"),
                      Node("seen", "lastValue")};
  const json conns = {Wire("form", "qty", "mk", "qty"),         Wire("form", "side", "mk", "side"),
                      Wire("form", "trigger", "count", "set"),  Wire("reset", "trigger", "count", "reset"),
                      Wire("mk", "output", "order", "set"),     Wire("count", "value", "seen", "set")};
  const auto bp = Blueprint("Orders", nodes, conns);
  json got = Get("/blueprint/get/" + std::to_string(bp));
  EXPECT_EQ(got["data"]["isFullyValid"], true) << got;
  const auto id = Instance(bp);
  auto sock = testsupport::BrowserSocket(server_->Port(), *owner_);
  ASSERT_NE(sock, nullptr);
  ASSERT_EQ(Post("/instance/start", {{"id", id}})["result"], true);

  json trigger = {{"instanceId", id}, {"nodeId", "form"}, {"data", {{"values", {{"qty", 5}}}}}};
  ASSERT_EQ(Post("/instance/trigger", trigger)["result"], true);
  auto first = Traces(*sock, 5);
  // Each destination takes the form's signals in the order they were
  // injected: the trigger (no data) at the counter, qty 5 then side buy at
  // compose.
  std::vector<std::string> form, rest;
  for (const auto& t : first) (t.rfind("form.", 0) == 0 ? form : rest).push_back(t);
  std::vector<std::string> at_compose, at_counter;
  for (const auto& t : form) (t.find(">mk.") != std::string::npos ? at_compose : at_counter).push_back(t);
  EXPECT_EQ(at_compose, (std::vector<std::string>{"form.qty>mk.qty=5", "form.side>mk.side=\"buy\""}));
  EXPECT_EQ(at_counter, (std::vector<std::string>{"form.trigger>count.set=null"}));
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"count.value>seen.set=1",
                                            R"(mk.output>order.set={"qty":5,"side":"buy"})"}));

  auto counts = [&](std::size_t n) {
    std::vector<std::string> values;
    for (const auto& t : Traces(*sock, n)) {
      if (t.rfind("count.value", 0) == 0) values.push_back(t.substr(t.find('=') + 1));
    }
    return values;
  };
  ASSERT_EQ(Post("/instance/trigger", trigger)["result"], true);
  EXPECT_EQ(counts(5), (std::vector<std::string>{"2"}));
  ASSERT_EQ(Post("/instance/trigger", {{"instanceId", id}, {"nodeId", "reset"}})["result"], true);
  EXPECT_EQ(counts(2), (std::vector<std::string>{"0"}));
  ASSERT_EQ(Post("/instance/trigger", trigger)["result"], true);
  EXPECT_EQ(counts(5), (std::vector<std::string>{"1"}));

  struct Refusal {
    json body;
    int code;
    std::string sentence;
  };
  const std::vector<Refusal> refusals = {
      {{{"instanceId", id}, {"nodeId", "ghost"}}, 1018, "Node not found in blueprint"},
      {{{"instanceId", id}, {"nodeId", "count"}}, 1009, "Node is not a control node"},
      {{{"instanceId", id}, {"nodeId", "ghost"}, {"portName", "out"}}, 1018, "Node not found in pipeline"},
      {{{"instanceId", id}, {"nodeId", "form"}, {"portName", "confirmed"}}, 1018, "No pending confirmation found"},
      {{{"instanceId", 999999}, {"nodeId", "form"}}, 1018, "Instance not found"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body.dump());
    EXPECT_EQ(Post("/instance/trigger", r.body), json({{"result", false}, {"data", r.sentence}, {"code", r.code}}));
  }
  ASSERT_EQ(Post("/instance/stop", {{"id", id}})["result"], true);
  EXPECT_EQ(Post("/instance/trigger", trigger), json({{"result", false}, {"data", "Instance is not running"}, {"code", 1018}}));
}

TEST_P(DataPipesServed, SavingComputesValidityAndRefusesUnknownTypes) {
  const json bad = {Node("if", "condition", {{"field", "price"}, {"operator", "between"}, {"value", "1"}})};
  const json good = {Node("if", "condition", {{"field", "price"}, {"operator", "gt"}, {"value", "1"}})};
  const auto bp = Blueprint("Checks", bad, json::array());
  auto stored = [&] { return Get("/blueprint/get/" + std::to_string(bp))["data"]; };
  EXPECT_EQ(stored()["isFullyValid"], false);
  ASSERT_EQ(Post("/blueprint/save", {{"id", bp}, {"nodes", good}, {"isFullyValid", false}})["result"], true);
  EXPECT_EQ(stored()["isFullyValid"], true);
  EXPECT_EQ(stored()["name"], "Checks") << "the name stays as stored";

  json nope = Post("/blueprint/save", {{"id", bp}, {"nodes", json::array({Node("x", "nope")})}});
  EXPECT_EQ(nope, json({{"result", false}, {"data", "Unknown node type: nope"}, {"code", 1009}}));
  EXPECT_EQ(stored()["nodes"][0]["data"]["nodeType"], "condition") << "nothing was stored";

  struct Refusal {
    std::string path;
    json body;
    int code;
    std::string sentence;
  };
  const std::vector<Refusal> refusals = {
      {"/blueprint/save", {{"id", bp + 1000}}, 1018, "Data pipe not found"},
      {"/blueprint/run", {{"id", bp + 1000}}, 1018, "Pipe not found"},
      {"/blueprint/delete", {{"id", bp + 1000}}, 1018, "Blueprint not found"},
      {"/instance/create", {{"name", "x"}, {"blueprintId", bp + 1000}}, 1018, "Blueprint not found"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(Post(r.path, r.body), json({{"result", false}, {"data", r.sentence}, {"code", r.code}}));
  }
  EXPECT_EQ(Get("/blueprint/get/abc"), json({{"result", false}, {"data", "Invalid pipe ID"}, {"code", 1009}}));
  // Another user's blueprint is no blueprint of theirs.
  EXPECT_EQ(Get("/blueprint/get/" + std::to_string(bp), &*other_)["data"], "Pipe not found");
  EXPECT_EQ(Post("/blueprint/save", {{"id", bp}, {"nodes", good}}, &*other_)["data"], "Data pipe not found");
  EXPECT_EQ(Get("/blueprint/list", &*other_)["data"]["list"], json::array());
  EXPECT_EQ(Post("/blueprint/delete", {{"id", bp}}, &*other_),
            json({{"result", false}, {"data", "Blueprint not found"}, {"code", 1018}}));
  EXPECT_EQ(Get("/blueprint/list")["data"]["list"].size(), 1u) << "their delete leaves it";
  ASSERT_EQ(Post("/blueprint/delete", {{"id", bp}})["result"], true);
  EXPECT_EQ(Get("/blueprint/list")["data"]["list"], json::array());
}

TEST_P(DataPipesServed, AnotherUsersInstanceIsNotFound) {
  const auto bp = Blueprint("Mine", json::array({Node("form", "control", kOrderForm)}), json::array());
  const auto id = Instance(bp);
  ASSERT_EQ(Post("/instance/start", {{"id", id}})["result"], true);
  const json missing = {{"result", false}, {"data", "Instance not found"}, {"code", 1018}};
  struct Case {
    std::string path;
    json body;
  };
  const std::vector<Case> cases = {
      {"/instance/start", {{"id", id}}},
      {"/instance/stop", {{"id", id}}},
      {"/instance/delete", {{"id", id}}},
      {"/instance/logs", {{"instanceId", id}}},
      {"/instance/logs/mark", {{"instanceId", id}, {"recId", 1}, {"mark", true}}},
      {"/instance/autoStart", {{"id", id}, {"newState", true}}},
      {"/instance/selfDestruct", {{"id", id}, {"newState", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Post(c.path, c.body, &*other_), missing);
  }
  EXPECT_EQ(Post("/instance/trigger", {{"instanceId", id}, {"nodeId", "form"}}, &*other_),
            json({{"result", false}, {"data", "You don't have access to this instance"}, {"code", 1009}}));
  EXPECT_EQ(Get("/instance/list", &*other_)["data"], json::array());
  // Nothing changed for the owner.
  json mine = Get("/instance/list");
  ASSERT_EQ(mine["data"].size(), 1u);
  EXPECT_EQ(mine["data"][0]["isRunning"], true);
  EXPECT_EQ(mine["data"][0]["autoStart"], false);
  EXPECT_EQ(mine["data"][0]["selfDestructOnStop"], false);
}

TEST_P(DataPipesServed, StartsStopsSwitchesAndTestRuns) {
  const auto bp = Blueprint("Runs", json::array({Node("form", "control", kOrderForm)}), json::array());
  const auto id = Instance(bp);
  auto sock = testsupport::BrowserSocket(server_->Port(), *owner_);
  ASSERT_NE(sock, nullptr);
  ASSERT_EQ(Post("/instance/start", {{"id", id}})["result"], true);
  EXPECT_EQ(Post("/instance/start", {{"id", id}}),
            json({{"result", false}, {"data", "Instance is already running"}, {"code", 1009}}));
  EXPECT_EQ(datapipes::GetManager().RunnerCount(), 1u);
  ASSERT_EQ(Post("/instance/stop", {{"id", id}})["result"], true);
  EXPECT_EQ(Post("/instance/stop", {{"id", id}}),
            json({{"result", false}, {"data", "Running instance not found"}, {"code", 1018}}));

  ASSERT_EQ(Post("/instance/autoStart", {{"id", id}, {"newState", true}})["result"], true);
  json pushed = json::parse(testsupport::NextPush(*sock, "pipe-instance-state-changed"), nullptr, false);
  while (pushed.is_object() && pushed["autoStart"] != true) {
    pushed = json::parse(testsupport::NextPush(*sock, "pipe-instance-state-changed"), nullptr, false);
  }
  EXPECT_EQ(pushed["id"], id);
  EXPECT_EQ(Get("/instance/list")["data"][0]["autoStart"], true);

  json run = Post("/blueprint/run", {{"id", bp}});
  ASSERT_EQ(run["result"], true) << run;
  const std::string name = run["data"]["name"];
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(Editor_Runs_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)"))) << name;
  EXPECT_EQ(run["data"]["selfDestructOnStop"], true);
  const auto test_run = run["data"]["id"].get<std::uint64_t>();
  EXPECT_EQ(conf::Instance(datapipes::kAppID).Get(owner_id_, datapipes::kEditorInstanceID), static_cast<std::int64_t>(test_run));
  ASSERT_EQ(Post("/instance/start", {{"id", test_run}})["result"], true);
  ASSERT_EQ(Post("/instance/stop", {{"id", test_run}})["result"], true);
  json deleted = json::parse(testsupport::NextPush(*sock, "pipe-instance-deleted"), nullptr, false);
  EXPECT_EQ(deleted["id"], test_run);
  EXPECT_EQ(Get("/instance/list")["data"].size(), 1u);
  EXPECT_EQ(Post("/instance/logs", {{"instanceId", test_run}})["data"], "Instance not found");

  json logs = Post("/instance/logs", {{"instanceId", id}, {"pageSize", 0}});
  ASSERT_EQ(logs["result"], true) << logs;
  EXPECT_TRUE(logs["data"].contains("totalPages"));
  ASSERT_EQ(Post("/instance/delete", {{"id", id}})["result"], true);
  EXPECT_EQ(Get("/instance/list")["data"], json::array());
}

TEST_P(DataPipesServed, ConfirmationsAreAnsweredOnce) {
  const auto bp = Blueprint("Confirm", json::array({Node("form", "control", kOrderForm)}), json::array());
  const auto id = Instance(bp);
  std::atomic<int> answers{0};
  std::string answer;
  datapipes::PendingConfirmations().Add(datapipes::Confirmations::Key(id, "form"), [&](const std::string& a) {
    answer = a;
    answers++;
  });
  const json body = {{"instanceId", id}, {"nodeId", "form"}, {"portName", "rejected"}};
  EXPECT_EQ(Post("/instance/trigger", body)["result"], true);
  EXPECT_EQ(Post("/instance/trigger", body),
            json({{"result", false}, {"data", "No pending confirmation found"}, {"code", 1018}}));
  EXPECT_EQ(answers.load(), 1);
  EXPECT_EQ(answer, "rejected");
}

// A notification node in mode "confirm" on the owner's desktop channel:
// the browser gets the request and the message, the answer comes through
// the trigger route and passes the value on, once.
TEST_P(DataPipesServed, ANotificationNodeWaitsForTheOwnersAnswer) {
  json services = Call(*owner_, "GET", "/api/notification/services", nullptr);
  ASSERT_EQ(services["result"], true) << services;
  ASSERT_EQ(services["data"]["desktopNotification"].size(), 1u) << services;
  const std::uint64_t desktop = services["data"]["desktopNotification"][0]["id"];
  const json nodes = {Node("form", "control", kOrderForm),
                      Node("ask", "notification",
                           {{"mode", "confirm"}, {"serviceId", desktop}, {"title", "Buy {{value}}?"},
                            {"message", "quantity {{value}}"}}),
                      Node("ok", "lastValue")};
  const auto bp = Blueprint("Ask", nodes, {Wire("form", "qty", "ask", "input"), Wire("ask", "confirmed", "ok", "set")});
  const auto id = Instance(bp);
  auto sock = testsupport::BrowserSocket(server_->Port(), *owner_);
  ASSERT_NE(sock, nullptr);
  ASSERT_EQ(Post("/instance/start", {{"id", id}})["result"], true);
  ASSERT_EQ(Post("/instance/trigger", {{"instanceId", id}, {"nodeId", "form"}, {"data", {{"values", {{"qty", 5}}}}}})["result"],
            true);
  const json request = json::parse(testsupport::NextPush(*sock, "pipe-confirmation-request"), nullptr, false);
  EXPECT_EQ(request, json({{"instanceId", id}, {"nodeId", "ask"}, {"title", "Buy 5?"}, {"message", "quantity 5"},
                           {"timeout", 300}}));
  const json shown = json::parse(testsupport::NextPush(*sock, "show-desktop-notification"), nullptr, false);
  EXPECT_EQ(shown["title"], "Buy 5?");
  EXPECT_EQ(shown["message"], "quantity 5\n\nReply with Approve or Reject.");

  // Another user cannot answer; the owner answers once.
  const json answer = {{"instanceId", id}, {"nodeId", "ask"}, {"portName", "confirmed"}};
  EXPECT_EQ(Post("/instance/trigger", answer, other_)["result"], false);
  EXPECT_EQ(Post("/instance/trigger", answer)["result"], true);
  bool passed = false;
  // The form's own trace may come first.
  for (int i = 0; i < 3 && !passed; ++i) {
    for (const auto& t : Traces(*sock, 1)) passed |= t == "ask.confirmed>ok.set=5";
  }
  EXPECT_TRUE(passed);
  EXPECT_EQ(Post("/instance/trigger", answer),
            json({{"result", false}, {"data", "No pending confirmation found"}, {"code", 1018}}));
  ASSERT_EQ(Post("/instance/stop", {{"id", id}})["result"], true);
}

TEST_P(DataPipesServed, TheAppListShowsItsIdentityPaletteAndNavigation) {
  json list = Call(*owner_, "GET", "/api/apps/list", nullptr);
  ASSERT_EQ(list["result"], true) << list;
  json app;
  for (const auto& a : list["data"]) {
    if (a["id"] == "brimel_datapipes") app = a;
  }
  ASSERT_TRUE(app.is_object()) << "the app is not listed";
  EXPECT_EQ(app["name"], "Data Pipes");
  EXPECT_EQ(app["apiPrefix"], "datapipes");
  EXPECT_EQ(app["catalogSlug"], "brimel-data-pipes");
  EXPECT_EQ(app["icon"], "datapipe");
  EXPECT_EQ(app["version"], "1.0.0");
  EXPECT_EQ(app["description"], "Build data pipelines to do things when the markets move.");
  EXPECT_EQ(app["enabled"], true);
  EXPECT_FALSE(app.contains("setupError")) << app;
  std::vector<std::string> palette;
  for (const auto& e : app["cmdPalette"]) palette.push_back(e["id"].get<std::string>() + "=" + e["label"].get<std::string>());
  EXPECT_EQ(palette, (std::vector<std::string>{"show-monitor=Monitor", "show-editor=Editor",
                                               "create-blueprint=New Blueprint", "open-blueprint=Open Blueprint",
                                               "create-instance=New Instance", "show-plugins=Plugins",
                                               "create-plugin=New Plugin"}));
  EXPECT_EQ(app["appNav"], json::parse(R"([{"label":"Monitor","path":"/monitor","icon":"monitor-dashboard","default":true},
    {"label":"Editor","path":"/editor","icon":"graph-edit","default":false},
    {"label":"Plugins","path":"/plugins","icon":"plugin","default":false}])"));
  // The sixteen settings are declared; enabling again keeps a changed value.
  conf::Config& cfg = conf::Instance(datapipes::kAppID);
  ASSERT_FALSE(cfg.Set(owner_id_, datapipes::kLogDateTimeFormat, "yyyy-MM-dd"));
  ASSERT_EQ(Call(*owner_, "POST", "/api/apps/enable", {{"appId", "brimel_datapipes"}})["result"], true);
  EXPECT_EQ(cfg.Get(owner_id_, datapipes::kLogDateTimeFormat), "yyyy-MM-dd");
  EXPECT_EQ(datapipes::SettingDefinitions().size(), 16u);
}

TEST_P(DataPipesServed, ConfigAndRetentionSettings) {
  json config = Get("/config");
  ASSERT_EQ(config["result"], true) << config;
  const std::string plugins = config["data"]["paths"]["plugins"];
  EXPECT_TRUE(plugins.ends_with("/brimel_datapipes/node_plugins/")) << plugins;
  EXPECT_EQ(config["data"]["paths"]["pluginFsAccessRoot"], "plugin_fs/");
  EXPECT_EQ(config["data"]["plugins"]["templatePath"], std::string(datapipes::kTemplatePath.fallback));
  EXPECT_GE(Get("/nodes")["data"].size(), 10u);
  EXPECT_EQ(Get("/types")["data"].size(), 9u);

  conf::Config& cfg = conf::Instance(datapipes::kAppID);
  auto retention = [] { return datapipes::GetManager().InstanceLogRetention(); };
  EXPECT_EQ(retention(), std::make_pair(std::chrono::nanoseconds(std::chrono::hours(72)), std::int64_t{250}));
  ASSERT_FALSE(cfg.Set(0, datapipes::kLogRetentionHours, 24));
  EXPECT_EQ(retention().first, std::chrono::hours(24));
  ASSERT_FALSE(cfg.Set(0, datapipes::kLogRecordsToKeep, 10));
  EXPECT_EQ(retention(), std::make_pair(std::chrono::nanoseconds(std::chrono::hours(24)), std::int64_t{10}));
  ASSERT_FALSE(cfg.Set(1, datapipes::kLogDateTimeFormat, "yyyy"));
  EXPECT_EQ(retention().second, 10);

  struct Refusal {
    const char* name;
    std::function<global::Error()> set;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"retention 0", [&] { return cfg.Set(0, datapipes::kLogRetentionHours, 0); },
       "The minimum retention period must be at least 1 hour."},
      {"retention 9001", [&] { return cfg.Set(0, datapipes::kLogRetentionHours, 9001); },
       "The maximum retention period must be at most 9000 hours."},
      {"records -1", [&] { return cfg.Set(0, datapipes::kLogRecordsToKeep, -1); }, "Can't be less than 0."},
      {"records 100000", [&] { return cfg.Set(0, datapipes::kLogRecordsToKeep, 100000); },
       "Can't be more than 99999."},
      {"template over ftp", [&] { return cfg.Set(0, datapipes::kTemplatePath, "ftp://example.org/t.zip"); },
       "Invalid url."},
      {"file type in capitals",
       [&] { return cfg.Set(0, datapipes::kTemplateFileTypes, std::vector<std::string>{".txt", ".GO"}); },
       "Invalid format. Use a dot followed by lowercase letters and numbers (eg. .txt, .go, .json)."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    global::Error err = r.set();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(r.message), std::string::npos) << err.Text();
  }
  EXPECT_EQ(retention(), std::make_pair(std::chrono::nanoseconds(std::chrono::hours(24)), std::int64_t{10}));
  for (const char* ok : {"https://example.org/template.zip", "file:///opt/t.zip", "file://C:/t.zip"}) {
    EXPECT_FALSE(cfg.Set(0, datapipes::kTemplatePath, ok)) << ok;
  }
}

TEST_P(DataPipesServed, ExchangeNodesMayNameOnlyTheOwnersConnections) {
  datasrc::core::Connection mine{.Label = "mine", .UserID = owner_id_, .Type = "builtin",
                                 .Service = "fake_exchange", .Category = "cex"};
  ASSERT_FALSE(datasrc::core::InsertConnection(db::MainDB(), mine));
  const json order = {{"connectionId", mine.ID}, {"symbol", "BTCUSDT"}, {"assetType", "spot"}};
  const json position = {{"connectionId", mine.ID}, {"interval", 5}};
  const json nodes = {Node("pos", "position", position), Node("ord", "order", order)};
  // The owner's blueprint is fully valid and its instance starts.
  const auto bp = Blueprint("Trading", nodes, json::array());
  EXPECT_EQ(Get("/blueprint/get/" + std::to_string(bp))["data"]["isFullyValid"], true);
  const auto id = Instance(bp);
  ASSERT_EQ(Post("/instance/start", {{"id", id}})["result"], true);
  ASSERT_EQ(Post("/instance/stop", {{"id", id}})["result"], true);

  // The same nodes in another user's blueprint: saved, not fully valid, and
  // the start is refused.
  EXPECT_EQ(Post("/blueprint/create", {{"name", "Theirs"}}, other_)["result"], true);
  const std::int64_t theirs = Get("/blueprint/list", other_)["data"]["lastOpened"];
  ASSERT_EQ(Post("/blueprint/save", {{"id", theirs}, {"nodes", nodes}, {"connections", json::array()}}, other_)["result"],
            true);
  EXPECT_EQ(Get("/blueprint/get/" + std::to_string(theirs), other_)["data"]["isFullyValid"], false);
  json made = Post("/instance/create", {{"name", "theirs"}, {"blueprintId", theirs}}, other_);
  ASSERT_EQ(made["result"], true) << made;
  json started = Post("/instance/start", {{"id", made["data"]["id"]}}, other_);
  EXPECT_EQ(started["result"], false);
  EXPECT_EQ(started["data"], "Failed to start instance") << started;
  // Every built node type is offered, by category and then display name.
  const json offered = Get("/nodes")["data"];
  std::vector<std::string> offered_types;
  for (const auto& d : offered) offered_types.push_back(d["type"]);
  EXPECT_EQ(offered_types, (std::vector<std::string>{"start", "counter", "lastValue", "toggleSwitch",
                                                     "rollingWindow", "ai", "compose", "condition", "indicator",
                                                     "ohlcvFilter", "pluginNode", "csvWriter", "notification",
                                                     "order", "webhookOut", "control", "cron", "ohlcvProvider",
                                                     "position", "webhookIn"}));
}

// An MCP session of an API key of `user` with `scopes`, through the
// running server's endpoint.
class McpSession {
 public:
  McpSession(int port, std::uint64_t user, std::vector<std::string> scopes) : port_(port) {
    static std::atomic<int> keys{0};
    auto key = externalapi::GetManager()->Keys().CreateAPIKey({.name = "pipes-" + std::to_string(keys++),
                                                               .scopes = std::move(scopes),
                                                               .user_id = user,
                                                               .source = "mcp"});
    EXPECT_TRUE(key.ok()) << key.error().Text();
    if (!key.ok()) return;
    token_ = key->Key;
    auto res = Send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                     {"params", {{"protocolVersion", "2025-06-18"}}}});
    EXPECT_EQ(res.status, 200) << res.body;
    id_ = res.headers["mcp-session-id"];
    EXPECT_FALSE(id_.empty());
  }
  // The served (prefixed) name of the tool named `base`.
  std::string Tool(const std::string& base) {
    json list = Rpc("tools/list", json::object());
    for (const auto& t : list["result"]["tools"]) {
      const std::string name = t["name"];
      if (name.size() >= base.size() && name.compare(name.size() - base.size(), base.size(), base) == 0) return name;
    }
    return "";
  }
  // The tool's answer text and whether it is an error answer.
  std::pair<std::string, bool> CallTool(const std::string& base, const json& args) {
    json res = Rpc("tools/call", {{"name", Tool(base)}, {"arguments", args}});
    if (!res.contains("result")) return {res.dump(), true};
    return {res["result"]["content"][0]["text"].get<std::string>(), res["result"].value("isError", false)};
  }
  json Answer(const std::string& base, const json& args) {
    auto [text, is_error] = CallTool(base, args);
    EXPECT_FALSE(is_error) << text;
    return json::parse(text, nullptr, false);
  }

 private:
  testsupport::RawResponse Send(const json& msg) {
    std::string headers = "Authorization: Bearer " + token_ + "\r\nAccept: application/json, text/event-stream\r\n";
    if (!id_.empty()) headers += "Mcp-Session-Id: " + id_ + "\r\n";
    return RawClient(port_).Send("POST", "/mcp", msg.dump(), "application/json", headers);
  }
  json Rpc(const std::string& method, const json& params) {
    auto res = Send({{"jsonrpc", "2.0"}, {"id", ++calls_}, {"method", method}, {"params", params}});
    json body = json::parse(res.body, nullptr, false);
    EXPECT_FALSE(body.is_discarded()) << res.status << " " << res.body;
    return body.is_discarded() ? json::object() : body;
  }
  int port_;
  std::string token_, id_;
  int calls_ = 1;
};

TEST_P(DataPipesServed, McpClientsListStartAndTriggerOnlyTheKeyOwnersPipes) {
  const std::vector<std::string> scopes = {"datapipes.instance.read", "datapipes.instance.write"};
  McpSession mine(server_->Port(), owner_id_, scopes);
  McpSession theirs(server_->Port(), UserID("other@example.com"), scopes);
  for (const char* tool : {"datapipes_list_instances", "datapipes_start_instance", "datapipes_trigger"}) {
    EXPECT_NE(mine.Tool(tool), "") << tool << " is not offered";
  }
  EXPECT_EQ(mine.Answer("datapipes_list_instances", json::object()), json::array());

  const auto bp = Blueprint("Form", json::array({Node("form", "control", kOrderForm), Node("seen", "lastValue")}),
                            json::array({Wire("form", "qty", "seen", "set")}));
  const auto id = Instance(bp, "p");
  EXPECT_EQ(mine.Answer("datapipes_list_instances", json::object()),
            json::array({{{"id", id}, {"name", "p"}, {"isRunning", false}, {"autoStart", false}}}));
  EXPECT_EQ(theirs.Answer("datapipes_list_instances", json::object()), json::array());

  const json start = {{"instanceId", id}};
  const std::string foreign = "instance " + std::to_string(id) + " not found";
  EXPECT_EQ(theirs.CallTool("datapipes_start_instance", start), std::make_pair(foreign, true));
  EXPECT_EQ(mine.CallTool("datapipes_trigger", {{"instanceId", id}, {"nodeId", "form"}}),
            std::make_pair(std::string("Instance is not running"), true));
  EXPECT_EQ(mine.Answer("datapipes_start_instance", start), json({{"started", true}, {"id", id}, {"name", "p"}}));
  EXPECT_EQ(mine.CallTool("datapipes_start_instance", start),
            std::make_pair(std::string("instance \"p\" is already running"), true));
  EXPECT_EQ(Get("/instance/list")["data"][0]["isRunning"], true);

  auto sock = testsupport::BrowserSocket(server_->Port(), *owner_);
  ASSERT_TRUE(sock);
  EXPECT_EQ(theirs.CallTool("datapipes_trigger", {{"instanceId", id}, {"nodeId", "form"}}),
            std::make_pair(foreign, true));
  EXPECT_EQ(mine.Answer("datapipes_trigger", {{"instanceId", id}, {"nodeId", "form"}, {"data", {{"values", {{"qty", 3}}}}}}),
            json({{"triggered", true}, {"id", id}, {"name", "p"}, {"port", "trigger"}}));
  EXPECT_EQ(Traces(*sock, 1), std::vector<std::string>{"form.qty>seen.set=3"});

  // A key without the write scope may list but not trigger: the pipe sees nothing.
  McpSession reader(server_->Port(), owner_id_, {"datapipes.instance.read"});
  EXPECT_EQ(reader.Answer("datapipes_list_instances", json::object()).size(), 1u);
  auto refused = reader.CallTool("datapipes_trigger", {{"instanceId", id}, {"nodeId", "form"}});
  EXPECT_TRUE(refused.second) << refused.first;
  EXPECT_EQ(refused.first, "Insufficient permissions for tool: datapipes_trigger");
  EXPECT_EQ(testsupport::NextPush(*sock, "pipe-signal-trace", std::chrono::milliseconds(400)), "");
}

// The npm MCP SDK as the client, with the owner's and another user's key.
TEST_P(DataPipesServed, TheNpmSdkClientListsStartsAndTriggers) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(MCP_SDK_MODULES) / "@modelcontextprotocol" / "sdk"))
      << "the npm package @modelcontextprotocol/sdk is missing: run scripts/install-deps.sh";
  const auto bp = Blueprint("Form", json::array({Node("form", "control", kOrderForm)}), json::array());
  const auto id = Instance(bp, "p");
  ASSERT_EQ(Post("/instance/start", {{"id", id}})["result"], true);
  auto key = [](std::uint64_t user) {
    auto k = externalapi::GetManager()->Keys().CreateAPIKey(
        {.name = "sdk-" + std::to_string(user),
         .scopes = {"datapipes.instance.read", "datapipes.instance.write"},
         .user_id = user,
         .source = "mcp"});
    EXPECT_TRUE(k.ok());
    return k.ok() ? k->Key : std::string();
  };
  const std::string cmd = "MCP_BASE='http://127.0.0.1:" + std::to_string(server_->Port()) + "' MCP_KEY='" +
                          key(owner_id_) + "' MCP_OTHER_KEY='" + key(UserID("other@example.com")) +
                          "' MCP_INSTANCE='" + std::to_string(id) + "' MCP_MODULES='" + MCP_SDK_MODULES +
                          "' timeout -k 5 60 node '" + PIPES_MCP_SDK_SCRIPT + "' 2>&1";
  std::string output;
  if (FILE* p = ::popen(cmd.c_str(), "r"); p != nullptr) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
    ::pclose(p);
  }
  std::map<std::string, json> steps;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    json j = json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("step")) steps[j["step"]] = j;
  }
  ASSERT_FALSE(steps.contains("failed")) << output;
  EXPECT_EQ(steps["tools"]["names"].size(), 3u) << output;
  EXPECT_EQ(steps["empty"]["list"], json::array()) << output;
  EXPECT_EQ(steps["list"]["list"],
            json::array({{{"id", id}, {"name", "p"}, {"isRunning", true}, {"autoStart", false}}}))
      << output;
  EXPECT_EQ(steps["again"]["answer"], json({{"error", "instance \"p\" is already running"}})) << output;
  EXPECT_EQ(steps["trigger"]["answer"], json({{"triggered", true}, {"id", id}, {"name", "p"}, {"port", "trigger"}}))
      << output;
  EXPECT_EQ(steps["foreign"]["answer"], json({{"error", "instance " + std::to_string(id) + " not found"}}))
      << output;
}

// Installs the test plugin node through the app's plugin routes.
TEST_P(DataPipesServed, PluginNodesRunAnInstalledPluginAndDescribeIt) {
  const std::filesystem::path picker = dir_ / "picker";
  std::filesystem::create_directories(picker);
  std::filesystem::copy_file(std::string(TEST_PLUGIN_DIR) + "/pipe_node.wasm", picker / "pipe_node.wasm",
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_FALSE(conf::Instance(conf::kCoreAppID).SetString(0, fsbrowse::kFilePickerRoot.name, picker.string()));
  json prepared = Post("/plugins/install", {{"path", "/pipe_node.wasm"}});
  ASSERT_EQ(prepared["result"], true) << prepared;
  json confirmed = Post("/plugins/install/confirm", prepared["data"]["newPlugin"]);
  ASSERT_EQ(confirmed["result"], true) << confirmed;

  // The description passes through as the plugin gave it; an unknown plugin
  // has no instance.
  json meta = Post("/plugin/nodemeta", {{"pluginId", "pipenode"}});
  ASSERT_EQ(meta["result"], true) << meta;
  EXPECT_EQ(meta["data"], json({{"label", "Pipe Node"}, {"inputs", {"input"}}, {"outputs", {"value"}}}));
  json unknown = Post("/plugin/nodemeta", {{"pluginId", "nosuchplugin"}});
  EXPECT_EQ(unknown["result"], false);
  EXPECT_EQ(unknown["code"], 1000);
  EXPECT_EQ(unknown["data"], "Failed to get plugin instance");
  const json types = Get("/nodes")["data"];
  EXPECT_TRUE(std::any_of(types.begin(), types.end(), [](const json& d) { return d["type"] == "pluginNode"; }));

  // One trigger fans out to three plugin nodes: an object answer, a failure
  // without text and an exit code.
  auto plugin = [](const std::string& id, const std::string& mode) {
    return Node(id, "pluginNode", {{"pluginId", "pipenode"}, {"values", {{"mode", mode}}}});
  };
  const json nodes = {Node("go", "control", {{"title", "Go"}}), plugin("obj", "object"), plugin("no", "false"),
                      plugin("ex", "exit"), Node("v", "lastValue"), Node("e1", "lastValue"), Node("e2", "lastValue")};
  const json conns = {Wire("go", "trigger", "obj", "input"), Wire("go", "trigger", "no", "input"),
                      Wire("go", "trigger", "ex", "input"),  Wire("obj", "value", "v", "set"),
                      Wire("no", "error", "e1", "set"),      Wire("ex", "error", "e2", "set")};
  const auto id = Instance(Blueprint("Plugins", nodes, conns));
  auto sock = testsupport::BrowserSocket(server_->Port(), *owner_);
  ASSERT_NE(sock, nullptr);
  ASSERT_EQ(Post("/instance/start", {{"id", id}})["result"], true);
  ASSERT_EQ(Post("/instance/trigger", {{"instanceId", id}, {"nodeId", "go"}, {"data", json::object()}})["result"], true);
  auto traces = Traces(*sock, 8);
  std::sort(traces.begin(), traces.end());
  EXPECT_EQ(traces, (std::vector<std::string>{
                        R"(ex.error>e2.set="Plugin returned exit code 1")",
                        R"(ex.error>e2.set="plugin returned exit code 1")",
                        "go.trigger>ex.input=null",
                        "go.trigger>no.input=null",
                        "go.trigger>obj.input=null",
                        R"(no.error>e1.set="Plugin process failed")",
                        R"(no.error>e1.set="plugin process failed: Plugin process failed")",
                        "obj.value>v.set=42",
                    }));
  std::string logs;
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    logs = Post("/instance/logs", {{"instanceId", id}})["data"].dump();
    return logs.find("Plugin error: Plugin process failed") != std::string::npos &&
           logs.find("Plugin returned exit code 1") != std::string::npos;
  })) << logs;
  ASSERT_EQ(Post("/instance/stop", {{"id", id}})["result"], true);
}

// The set-up registered the one recipe: a plugin logger and the clock, a
// cache key per plugin record and purpose; a second registration is refused.
TEST_P(DataPipesServed, TheIndicatorRecipeIsRegisteredOnce) {
  auto recipe = pluginmgr::GlobalRecipes().GetRecipe("brimel_datapipes", "Indicator");
  ASSERT_TRUE(recipe.has_value());
  EXPECT_EQ(recipe->Description, "Technical indicator processing plugins - managed by datapipes package");
  EXPECT_TRUE(recipe->Dependencies.empty());
  pluginmgr::types::PluginInfo record;
  record.ID = 7;
  record.PluginID = "pipenode";
  EXPECT_EQ(recipe->CacheKey(pluginmgr::types::NewRecipeContext("execution"), record), "indicator_7_execution");
  auto fns = recipe->HostFuncFactory(pluginmgr::types::NewRecipeContext("execution"), record);
  ASSERT_TRUE(fns.ok());
  std::vector<std::string> names;
  for (const auto& f : *fns) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"log_record", "time_now"}));
  EXPECT_FALSE(pluginmgr::GlobalRecipes().GetRecipe("brimel_datapipes", "Source").has_value());

  global::Error again = datapipes::RegisterGlobalDatapipeRecipes("brimel_datapipes");
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Text().rfind("failed to register Indicator recipe: recipe for category", 0), 0u) << again.Text();
}

TEST_P(DataPipesServed, EachUserKeepsToTheBlueprintAndInstanceLimitsAndTheListComesInPages) {
  const json limits = json::array(
      {{{"key", "limits.blueprintsPerUser"}, {"value", 2}, {"type", "int"}, {"appId", "brimel_datapipes"}},
       {{"key", "limits.instancesPerUser"}, {"value", 3}, {"type", "int"}, {"appId", "brimel_datapipes"}}});
  ASSERT_EQ(Call(*owner_, "POST", "/api/settings", limits)["result"], true);
  RestartEdition();
  // The program starts again on another port: both sign in anew.
  std::optional<RawClient> owner_now, other_now;
  for (auto [who, email, password] : {std::tuple{&owner_now, "owner@example.com", "Secret-pass-1"},
                                      std::tuple{&other_now, "other@example.com", "Secret-pass-2"}}) {
    who->emplace(server_->Port());
    (*who)->RefreshCrumb();
    const json in = Call(**who, "POST", "/signin/email", {{"email", email}, {"password", password}});
    ASSERT_EQ(in["result"], true) << in.dump();
    (*who)->RefreshCrumb();
  }
  owner_ = &*owner_now;
  other_ = &*other_now;
  auto refused = [](const std::string& sentence) { return json{{"result", false}, {"data", sentence}, {"code", 1009}}; };

  const std::int64_t first = Blueprint("first", json::array(), json::array());
  Blueprint("second", json::array(), json::array());
  EXPECT_EQ(Post("/blueprint/create", {{"name", "third"}}), refused("Blueprint limit reached (2)."));
  EXPECT_EQ(Get("/blueprint/list")["data"]["list"].size(), 2u);
  // The limit is each user's own.
  EXPECT_EQ(Post("/blueprint/create", {{"name", "theirs"}}, other_)["result"], true);
  const std::int64_t theirs = Get("/blueprint/list", other_)["data"]["list"][0]["id"];

  std::vector<std::uint64_t> mine;
  for (int i = 0; i < 3; ++i) mine.push_back(Instance(first, "i" + std::to_string(i)));
  EXPECT_EQ(Post("/instance/create", {{"name", "one more"}, {"blueprintId", first}}),
            refused("Instance limit reached (3)."));
  EXPECT_EQ(Post("/blueprint/run", {{"id", first}}), refused("Instance limit reached (3)."));

  // Creates at once cannot pass the limit together.
  std::vector<std::future<json>> racing;
  for (int i = 0; i < 8; ++i) {
    racing.push_back(std::async(std::launch::async, [&, i] {
      RawClient c = *other_;
      return Call(c, "POST", "/api/datapipes/instance/create",
                  {{"name", "r" + std::to_string(i)}, {"blueprintId", theirs}});
    }));
  }
  int made = 0;
  for (auto& r : racing) made += r.get()["result"] == true ? 1 : 0;
  EXPECT_EQ(made, 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM datapipes_instances WHERE user_id = ?", {UserID("other@example.com")}), 3);

  // Pages of the user's own instances, by ID.
  auto ids = [&](const std::string& query) {
    std::vector<std::uint64_t> out;
    const json got = Get("/instance/list" + query);
    EXPECT_EQ(got["result"], true) << got.dump();
    for (const auto& i : got["data"]) out.push_back(i["id"].get<std::uint64_t>());
    return out;
  };
  std::sort(mine.begin(), mine.end());
  EXPECT_EQ(ids(""), mine);
  EXPECT_EQ(ids("?pageSize=2"), (std::vector<std::uint64_t>{mine[0], mine[1]}));
  EXPECT_EQ(ids("?page=2&pageSize=2"), (std::vector<std::uint64_t>{mine[2]}));
  EXPECT_EQ(ids("?page=3&pageSize=2"), std::vector<std::uint64_t>{});
  EXPECT_EQ(ids("?page=x&pageSize=-1"), mine);
  EXPECT_EQ(ids("?page=18446744073709551615&pageSize=100"), std::vector<std::uint64_t>{});

  // Removing one makes room again.
  ASSERT_EQ(Post("/instance/delete", {{"id", mine[0]}})["result"], true);
  EXPECT_EQ(Post("/instance/create", {{"name", "again"}, {"blueprintId", first}})["result"], true);
}

TEST_P(DataPipesServed, InstancesOfALargeBlueprintShareOneStoredCopy) {
  // Bytes the main database's tables take, indexes and out-of-line values
  // included.
  auto stored = [&] {
    if (GetParam() == db::Dialect::kSQLite) {
      return Count("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()", {});
    }
    return Count(
        "SELECT CAST(COALESCE(SUM(pg_total_relation_size(c.oid)), 0) AS BIGINT) FROM pg_class c "
        "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = current_schema() AND c.relkind = 'r'",
        {});
  };
  // Incompressible text, so that no engine stores it smaller than it is.
  std::string pad;
  std::uint64_t x = 88172645463325252ull;
  constexpr std::size_t kPad = 600 * 1024;
  while (pad.size() < kPad) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    pad += "0123456789abcdef"[x & 15];
  }
  const std::int64_t big = Blueprint("big", json::array({Node("count", "counter", {{"note", pad}})}), json::array());
  const std::int64_t before = stored();
  ASSERT_GT(before, 0);
  constexpr int kInstances = 12;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < kInstances; ++i) {
    json made = Post("/instance/create", {{"name", "i" + std::to_string(i)}, {"blueprintId", big}});
    ASSERT_EQ(made["result"], true) << made.dump().substr(0, 300);
    // An instance's own reply still shows its frozen blueprint.
    ASSERT_EQ(made["data"]["blueprint"]["nodes"][0]["data"]["config"]["note"], pad);
    ids.push_back(made["data"]["id"]);
  }
  const std::int64_t grown = stored() - before;
  // About one copy, not one per instance.
  EXPECT_LT(grown, static_cast<std::int64_t>(3 * kPad)) << "grew by " << grown;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM datapipes_blueprint_versions", {}), 1);

  // The list names each instance and its blueprint without the definition.
  const std::string page = Call(*owner_, "GET", "/api/datapipes/instance/list", nullptr).dump();
  EXPECT_LT(page.size(), kPad / 4);
  const json list = json::parse(page);
  ASSERT_EQ(list["data"].size(), static_cast<std::size_t>(kInstances));
  EXPECT_EQ(list["data"][0]["blueprint"]["name"], "big");
  EXPECT_EQ(list["data"][0]["blueprintId"], big);

  // Each instance still runs its frozen copy after a restart; the shared
  // copy goes with the last instance.
  RestartEdition();
  RawClient again(server_->Port());
  again.RefreshCrumb();
  ASSERT_EQ(Call(again, "POST", "/signin/email", {{"email", "owner@example.com"}, {"password", "Secret-pass-1"}})["result"],
            true);
  again.RefreshCrumb();
  owner_ = &again;
  ASSERT_EQ(Post("/instance/start", {{"id", ids[3]}})["result"], true);
  ASSERT_EQ(Post("/instance/stop", {{"id", ids[3]}})["result"], true);
  for (std::size_t i = 0; i + 1 < ids.size(); ++i) ASSERT_EQ(Post("/instance/delete", {{"id", ids[i]}})["result"], true);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM datapipes_blueprint_versions", {}), 1);
  ASSERT_EQ(Post("/instance/delete", {{"id", ids.back()}})["result"], true);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM datapipes_blueprint_versions", {}), 0);
}

INSTANTIATE_TEST_SUITE_P(Dialects, DataPipesServed, testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
