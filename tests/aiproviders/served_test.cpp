// The command and user-model routes on the running test edition, on SQLite and
// PostgreSQL: the bare Response of a command (HTTP 400 when it failed), the
// getModels answer merged with the user's entries and the provider's
// levels, checks on other users' and malformed IDs, a dispatched getModels
// arriving over the browser socket at an npm ws peer, and saving, listing
// and deleting user models.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "datasrc/datasrc.hpp"
#include "db/store.hpp"
#include "global/json.hpp"
#include "pluginmgr/artifacts/artifacts.hpp"
#include "support/run_process.hpp"
#include "support/served_edition.hpp"
#include "support/wait_until.hpp"
#include "ws/ws.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawClient;
using testsupport::RawResponse;

json::Value Body(const RawResponse& r) {
  auto doc = json::Parse(r.body);
  EXPECT_TRUE(doc.ok()) << r.body;
  return doc.ok() ? *doc : json::Value();
}

// An AI service that lists two models and knows no other command.
class ListingSource : public datasrc::core::DataSource {
 public:
  std::vector<datasrc::ConfigField> GetConfigFields() override { return {}; }
  global::Result<std::vector<std::string>> GetFeatures() override { return std::vector<std::string>{}; }
  datasrc::Response HandleCommand(const context::Context&, const datasrc::Command& cmd) override {
    if (cmd.Name == "getModels") {
      return {.Result = true,
              .Data = json::Value{{"models", json::Value::array({{{"name", "glm-5"}}, {{"name", "glm-4.6"}}})}}};
    }
    return pluginmgr::types::FailureResponse("unknown command: " + cmd.Name);
  }
  global::Error Shutdown() override { return {}; }
};

class CommandRoutesTest : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    register_routes_ = [](web::App&, web::RouteGroup&) {
      ASSERT_FALSE(datasrc::RegisterProvider(
          "zai", [](const datasrc::Connection&) -> global::Result<datasrc::core::DataSourcePtr> {
            return datasrc::core::DataSourcePtr(std::make_shared<ListingSource>());
          },
          [] { return std::vector<datasrc::ConfigField>{}; },
          {.Service = "zai", .Name = "Z.ai", .Description = "GLM models", .Category = "ai"}));
    };
    StartEdition("aiproviders");
    if (IsSkipped() || HasFatalFailure()) return;
    ann_ = &SignUp("ann@example.org", "annsmith", "Secret-123");
    bob_ = &SignUp("bob@example.org", "bobjones", "Secret-456");
    auto saved = ann_->Send("POST", "/api/datasrc/connection/save",
                            R"({"label":"glm","category":"ai","service":"zai","configuration":{}})");
    ASSERT_EQ(saved.body, R"({"result":true,"data":null,"code":0})");
    auto rows = db::MainDB().Find<datasrc::Connection>("service = ?", {"zai"});
    ASSERT_TRUE(rows.ok() && rows->size() == 1);
    conn_ = std::to_string((*rows)[0].ID);
  }

  RawResponse Command(RawClient& who, const std::string& id, const std::string& name, bool dispatch = false) {
    return who.Send("POST", "/api/datasrc/connections/" + id + "/command" + (dispatch ? "/dispatch" : ""),
                    json::Value{{"name", name}, {"params", json::Value::object()}}.dump());
  }

  RawClient* ann_ = nullptr;
  RawClient* bob_ = nullptr;
  std::string conn_;
};

TEST_P(CommandRoutesTest, CommandsAnswerTheBareResponseAndCheckTheCaller) {
  auto bad = Command(*ann_, conn_, "getModel");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"result":false,"error":"unknown command: getModel"})");

  // The same through curl with ann's session: the bare Response and 400.
  const std::string base = "http://127.0.0.1:" + std::to_string(server_->Port());
  auto crumb = testsupport::RunProcess({"/usr/bin/curl", "-s", "-b", ann_->CookieHeader(), base + "/crumb"});
  ASSERT_EQ(crumb.status, 0) << crumb.out;
  auto token = json::Parse(crumb.out);
  ASSERT_TRUE(token.ok()) << crumb.out;
  auto curl = testsupport::RunProcess({"/usr/bin/curl", "-s", "-w", "\n%{http_code}", "-b", ann_->CookieHeader(), "-H",
                                    "X-CSRF-Token: " + (*token)["data"]["crumb"].get<std::string>(), "-H",
                                    "Content-Type: application/json", "--data", R"({"name":"getModel","params":{}})",
                                    base + "/api/datasrc/connections/" + conn_ + "/command"});
  ASSERT_EQ(curl.status, 0) << curl.out;
  EXPECT_EQ(curl.out, "{\"result\":false,\"error\":\"unknown command: getModel\"}\n400");

  struct Check {
    std::string name;
    RawClient* who;
    std::string id, command;
    bool dispatch;
    std::string want;
  };
  std::vector<Check> checks = {
      {"bob on ann's connection", bob_, conn_, "getModels", false,
       R"({"result":false,"data":"You don't have permission to use this connection","code":1009})"},
      {"bob dispatching on it", bob_, conn_, "getModels", true,
       R"({"result":false,"data":"You don't have permission to use this connection","code":1009})"},
      {"no such connection", ann_, "987654", "getModels", false,
       R"({"result":false,"data":"Connection not found","code":1018})"},
      {"not a number", ann_, "12x", "getModels", false,
       R"({"result":false,"data":"Invalid connection ID","code":1009})"},
      {"too large", ann_, "99999999999999999999999", "getModels", false,
       R"({"result":false,"data":"Invalid connection ID","code":1009})"},
      {"other commands are not dispatched", ann_, conn_, "getMarkets", true,
       R"({"result":false,"data":"This command cannot be dispatched asynchronously","code":1009})"},
  };
  for (const Check& c : checks) {
    SCOPED_TRACE(c.name);
    auto r = Command(*c.who, c.id, c.command, c.dispatch);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
  }
}

TEST_P(CommandRoutesTest, GetModelsCarriesLevelsAndTheUsersEntriesLast) {
  auto saved = ann_->Send("POST", "/api/datasrc/user-models",
                          R"({"service":"zai","model":"my-glm","displayName":"","supportsReasoning":true,
                              "contextWindow":0,"maxOutputTokens":-4,"reasoningLevels":[" Low","MAX","low"],
                              "defaultReasoningLevel":"max"})");
  json::Value stored = Body(saved);
  ASSERT_EQ(stored["result"], true) << saved.body;
  EXPECT_EQ(stored["data"]["ID"], json::Value(Body(ann_->Send("GET", "/api/datasrc/user-models"))["data"][0]["ID"]));
  EXPECT_TRUE(stored["data"]["ContextWindow"].is_null());
  EXPECT_TRUE(stored["data"]["MaxOutputTokens"].is_null());
  EXPECT_EQ(stored["data"]["ReasoningLevels"], "low,max");

  auto r = Command(*ann_, conn_, "getModels");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value models = Body(r)["data"]["models"];
  ASSERT_EQ(models.size(), 3u) << r.body;
  EXPECT_EQ(models[0]["name"], "glm-5");
  EXPECT_EQ(models[0]["reasoningLevels"], json::Value::array({"low", "medium", "high", "xhigh", "max"}));
  EXPECT_EQ(models[0]["defaultReasoningLevel"], "max");
  EXPECT_FALSE(models[1].contains("reasoningLevels"));  // glm-4.6
  EXPECT_EQ(models[2]["name"], "my-glm");
  EXPECT_EQ(models[2]["displayName"], "my-glm");
  EXPECT_EQ(models[2]["reasoningLevels"], json::Value::array({"low", "max"}));

  // Bob sees none of ann's entries; his list of them is empty.
  EXPECT_EQ(Body(bob_->Send("GET", "/api/datasrc/user-models?service=zai"))["data"], json::Value::array());
  std::string id = stored["data"]["ID"].get<std::string>();
  EXPECT_EQ(bob_->Send("DELETE", "/api/datasrc/user-models/" + id).body,
            R"({"result":false,"data":"Failed to delete user model.","code":1009})");
  struct Refused {
    std::string body, want;
  };
  for (const Refused& f : std::vector<Refused>{
           {R"({"service":"zai","model":""})", R"({"result":false,"data":"service and model are required","code":1009})"},
           {R"({"service":"zai","model":"m","reasoningLevels":["low","high"],"defaultReasoningLevel":"max"})",
            R"({"result":false,"data":"default reasoning level \"max\" must be one of the declared levels","code":1009})"},
           {R"({"service":"zai","model":"m","reasoningLevels":["very high"]})",
            R"({"result":false,"data":"invalid reasoning level \"very high\"","code":1009})"}}) {
    EXPECT_EQ(ann_->Send("POST", "/api/datasrc/user-models", f.body).body, f.want);
  }
  EXPECT_EQ(ann_->Send("DELETE", "/api/datasrc/user-models/" + id).body, R"({"result":true,"data":{"ok":true},"code":0})");
  EXPECT_EQ(Body(ann_->Send("GET", "/api/datasrc/user-models"))["data"], json::Value::array());
}

TEST_P(CommandRoutesTest, DispatchedGetModelsArrivesOverTheSocket) {
  const std::string node = "/usr/bin/node";
  const std::string modules = TERMINAL_SOURCE_DIR "/deps/node-ws/node_modules";
  ASSERT_TRUE(std::filesystem::exists(node) && std::filesystem::exists(modules + "/ws"))
      << "the npm ws peer needs node and deps/node-ws (scripts/install-deps.sh)";
  ::setenv("NODE_PATH", modules.c_str(), 1);
  const std::uint64_t ann = UserID("ann@example.org");
  ASSERT_NE(ann, 0u);
  std::set<std::string> before;
  for (const auto& c : *ws::Connections().Get(ann)) before.insert(c->ID());
  const json::Value cfg = {{"url", "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/echo"},
                           {"cookie", ann_->CookieHeader()},
                           {"event", "datasrc-command-result"},
                           {"count", 1}};
  auto peer = std::async(std::launch::async, [&, cfg] {
    return testsupport::RunProcess({"/usr/bin/timeout", "30", node,
                                 TERMINAL_SOURCE_DIR "/tests/aichat/peer/tool_use_peer.js", cfg.dump()});
  });
  auto joined = [&] {
    for (const auto& c : *ws::Connections().Get(ann)) {
      if (!before.contains(c->ID())) return true;
    }
    return false;
  };
  ASSERT_TRUE(testsupport::WaitUntil(joined)) << "the peer did not connect";

  auto r = Command(*ann_, conn_, "getModels", true);
  ASSERT_EQ(r.status, 202) << r.body;
  json::Value accepted = Body(r);
  ASSERT_EQ(accepted.size(), 1u);
  const std::string request_id = accepted["requestID"].get<std::string>();
  EXPECT_EQ(request_id.size(), 36u);

  auto run = peer.get();
  ASSERT_EQ(run.status, 0) << run.out;
  auto parsed = json::Parse(run.out.substr(run.out.rfind('\n', run.out.size() - 2) + 1));
  ASSERT_TRUE(parsed.ok()) << run.out;
  const json::Value ev = (*parsed)[0];
  EXPECT_EQ(ev["requestID"], request_id);
  EXPECT_EQ(ev["connectionID"], std::stoull(conn_));
  EXPECT_EQ(ev["command"], "getModels");
  EXPECT_EQ(ev["response"]["result"], true);
  // The dispatched answer is the source's list as it came.
  EXPECT_EQ(ev["response"]["data"]["models"], json::Value::array({{{"name", "glm-5"}}, {{"name", "glm-4.6"}}}));
}

TEST_P(CommandRoutesTest, InstalledDescriptorJoinsTheSupportedAIList) {
  // The provider registry is the process's: each dialect's server gets a
  // service of its own.
  const std::string service = std::string("acme-") + std::string(db::DialectName(GetParam()));
  const std::string dir = (dir_ / service).string();
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir + "/p.json") << R"({"service":")" + service + R"(","name":"Acme AI","baseUrl":"https://api.acme.test/v1",
        "models":[{"name":"acme-1"}]})";
  }
  const std::string zip = dir + "/acme.zip";
  // The artifact of the provider description in p.json.
  const auto make_artifact = [&] {
    return testsupport::RunProcess({"/usr/bin/python3", TERMINAL_SOURCE_DIR "/tests/aiproviders/make_artifact.py", zip,
                                    "provider.json=" + dir + "/p.json"});
  };
  const auto made = make_artifact();
  ASSERT_EQ(made.status, 0) << made.out;
  // What the plugin manager's install confirmation runs for the category.
  ASSERT_FALSE(pluginmgr::ApplyDataArtifact("ai_provider", "datasrc", context::Background(), 1, zip));
  auto res = ann_->Send("GET", "/api/datasrc/supported/ai");
  ASSERT_EQ(res.status, 200) << res.body;
  json::Value acme;
  std::set<std::string> services;
  const json::Value listed = Body(res);
  for (const auto& d : listed["data"]) {
    services.insert(d["service"].get<std::string>());
    if (d["service"] == service) acme = d;
  }
  ASSERT_TRUE(acme.is_object()) << res.body;
  EXPECT_EQ(acme["name"], "Acme AI");
  EXPECT_EQ(acme["description"], "OpenAI-compatible models served by Acme AI");
  for (const char* builtin : {"openai", "anthropic", "google_gemini", "github_copilot", "ollama", "zai"}) {
    EXPECT_TRUE(services.contains(builtin)) << builtin;
  }
  // Its connection answers the stored list.
  auto saved = ann_->Send("POST", "/api/datasrc/connection/save",
                          R"({"label":"acme","category":"ai","service":")" + service + R"(","configuration":{"apiKey":"sk-acme-fake"}})");
  ASSERT_EQ(saved.body, R"({"result":true,"data":null,"code":0})");
  auto rows = db::MainDB().Find<datasrc::Connection>("service = ?", {service});
  ASSERT_TRUE(rows.ok() && rows->size() == 1);
  auto models = Command(*ann_, std::to_string((*rows)[0].ID), "getModels");
  ASSERT_EQ(models.status, 200) << models.body;
  EXPECT_EQ(Body(models)["data"]["models"][0]["name"], "acme-1");
  // A built-in provider's service is refused.
  {
    std::ofstream(dir + "/p.json") << R"({"service":"openai","name":"X","baseUrl":"https://x.test"})";
  }
  const auto remade = make_artifact();
  ASSERT_EQ(remade.status, 0) << remade.out;
  global::Error err = pluginmgr::ApplyDataArtifact("ai_provider", "datasrc", context::Background(), 1, zip);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "service \"openai\" conflicts with a built-in provider");
}

INSTANTIATE_TEST_SUITE_P(Dialects, CommandRoutesTest, testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
