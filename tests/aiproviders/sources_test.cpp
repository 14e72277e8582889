// The AI service data sources: credentials, catalogue and live model lists
// (Copilot, the Copilot CLI through a fake client, DeepSeek and Ollama
// against the fake AI service), unknown commands and the per-command
// limits on a fake clock.

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aiproviders/catalog/catalog.hpp"
#include "aiproviders/providers/providers.hpp"
#include "aiproviders/registry/registry.hpp"
#include "clk/clock.hpp"
#include "datasrc/builtin/ai/sources.hpp"
#include "db/store.hpp"
#include "httpclient/address_policy.hpp"
#include "support/fake_ai_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace ai = datasrc::builtin::ai;
using testsupport::FakeAIServer;

class FakeCli : public ai::CopilotCliClient {
 public:
  global::Error start_err;
  std::vector<ai::CliModel> models;
  std::atomic<int> stops{0};
  global::Error Start(const context::Context& c) override {
    deadline = c.Deadline();
    return start_err;
  }
  global::Result<std::vector<ai::CliModel>> ListModels(const context::Context&) override { return models; }
  global::Error Stop() override {
    ++stops;
    return {};
  }
  std::optional<clk::TimePoint> deadline;
};

class Sources : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", dir_.Path() + "/main.db")));
    aiproviders::providers::all::RegisterAll();
    ASSERT_FALSE(aiproviders::catalog::EnsureTable());
    auto h = db::MainDB();
    for (auto spec : std::vector<aiproviders::catalog::AIModelSpec>{
             {.ModelID = "gemini/b-model", .Provider = "gemini", .MaxInputTokens = 100},
             {.ModelID = "gemini/a-model", .Provider = "gemini", .SupportsReasoning = true},
             {.ModelID = "github_copilot/gpt-4.1", .Provider = "github_copilot", .MaxInputTokens = 128000,
              .MaxOutputTokens = 16384},
             {.ModelID = "claude-x", .Provider = "anthropic"}}) {
      ASSERT_FALSE(h.Save(spec));
    }
  }
  void TearDown() override {
    ai::SetCopilotCliFactory(nullptr);
    main_db_.Reset();
  }

  global::Result<datasrc::core::DataSourcePtr> Make(const std::string& service, json::Value config,
                                                   std::uint64_t id = 1) {
    datasrc::core::Connection c;
    c.ID = id;
    c.Service = service;
    c.Configuration = std::move(config);
    return ai::NewDataSource(service, c, limiter_);
  }
  datasrc::core::Response Ask(datasrc::core::DataSourcePtr& s, const std::string& name = "getModels") {
    return s->HandleCommand(context::Background(), {.Name = name});
  }

  testsupport::TempDir dir_;
  clk::Fake clock_{clk::FromUnix(1'800'000'000)};
  clk::ScopedDefault use_clock_{clock_};
  std::shared_ptr<datasrc::ratelimit::RateLimiter> limiter_ =
      std::make_shared<datasrc::ratelimit::RateLimiter>(datasrc::ratelimit::Config{}, clock_);
  FakeAIServer ai_;
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<aiproviders::registry::State> providers_ = aiproviders::registry::InstallState();
  // The fake listens on loopback, which the outbound policy opens for a
  // connection's own base URL only where the administrator lists it.
  global::Installed<httpclient::AddressPolicyState> policy_ =
      httpclient::InstallAddressPolicy(std::vector<std::string>{"127.0.0.1"});
};

TEST_F(Sources, AnOllamaBaseURLReachesNoInternalAddressUnlessListed) {
  ai_.Script("/api/tags", "", {FakeAIServer::JSON(200, R"({"models":[{"name":"qwen3:8b"}]})")});
  policy_ = httpclient::InstallAddressPolicy();
  auto ol = Make("ollama", {{"baseURL", ai_.URL()}});
  ASSERT_TRUE(ol.ok());
  auto refused = Ask(*ol);
  EXPECT_FALSE(refused.Result);
  EXPECT_NE(refused.Error.find("address not allowed: 127.0.0.1"), std::string::npos) << refused.Error;
  EXPECT_TRUE(ai_.RequestsTo("/api/tags").empty());
  policy_ = httpclient::InstallAddressPolicy(std::vector<std::string>{"127.0.0.1"});
  auto listed = Ask(*ol);
  ASSERT_TRUE(listed.Result) << listed.Error;
  EXPECT_EQ(ai_.RequestsTo("/api/tags").size(), 1u);
}

TEST_F(Sources, CredentialsAreRequired) {
  struct Case {
    std::string service;
    json::Value config;
    std::string want;  // "" builds
  };
  std::vector<Case> cases = {
      {"openai", {{"apiKey", ""}}, "apiKey is required for OpenAI"},
      {"openai", {{"apiKey", 5}}, "apiKey is required for OpenAI"},
      {"openai", json::Value::object(), "apiKey is required for OpenAI"},
      {"google_gemini", json::Value::object(), "apiKey is required for Gemini"},
      {"github_copilot", {{"apiKey", "x"}}, "token is required for GitHub Copilot"},
      {"zai", json::Value::object(), "apiKey is required for Z.ai"},
      {"ollama", json::Value::object(), ""},
      {"github_copilot_cli", {{"token", "ghp_x"}},
       "failed to start Copilot CLI runtime: Copilot CLI client is not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service + " " + c.config.dump());
    auto s = Make(c.service, c.config);
    EXPECT_EQ(s.ok() ? "" : s.error().Text(), c.want);
  }
}

TEST_F(Sources, CatalogueListsByModelIDAndRefusesOtherCommands) {
  auto s = Make("google_gemini", {{"apiKey", "AIza-fake"}});
  ASSERT_TRUE(s.ok());
  auto r = Ask(*s);
  ASSERT_TRUE(r.Result) << r.Error;
  EXPECT_EQ(r.Data, json::Value::parse(R"({"models":[
      {"name":"gemini/a-model","displayName":"gemini/a-model","supportsReasoning":true},
      {"name":"gemini/b-model","displayName":"gemini/b-model","supportsReasoning":false,"contextWindow":100}]})"));
  EXPECT_FALSE(r.CacheForSeconds.has_value());
  auto bad = Ask(*s, "getModel");
  EXPECT_FALSE(bad.Result);
  EXPECT_EQ(bad.Error, "unknown command: getModel");
  EXPECT_EQ((*s)->GetFeatures().value(), std::vector<std::string>{"getModels"});
}

TEST_F(Sources, FourthAnthropicListInOneInstantWaitsForItsToken) {
  auto s = Make("anthropic", {{"apiKey", "sk-ant-fake"}});
  ASSERT_TRUE(s.ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Ask(*s).Result);
  auto fourth = std::async(std::launch::async, [&] { return Ask(*s); });
  EXPECT_EQ(fourth.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  clock_.Advance(std::chrono::milliseconds(1100));
  EXPECT_EQ(fourth.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  clock_.Advance(std::chrono::milliseconds(150));  // 1.25 s: one token at 50 per minute
  ASSERT_EQ(fourth.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(fourth.get().Result);
}

TEST_F(Sources, CopilotLiveListMergedWithTheCatalogue) {
  ai_.Script("/copilot_internal/v2/token", "", {FakeAIServer::JSON(200, R"({"token":"tid=1"})")});
  ai_.Script("/models", "", {FakeAIServer::JSON(200, R"({"data":[
      {"id":"gpt-4.1","name":"GPT-4.1","model_capabilities":{"supports":{"reasoning":false}}},
      {"id":"new-one","name":"New","model_capabilities":{"supports":{"reasoning":true}}}]})")});
  json::Value cfg = {{"token", "gho_fake"}, {"baseURL", ai_.URL()}, {"__exchangeURL", ai_.URL() + "/copilot_internal/v2/token"}};
  auto s = Make("github_copilot", cfg);
  ASSERT_TRUE(s.ok());
  auto r = Ask(*s);
  ASSERT_TRUE(r.Result) << r.Error;
  EXPECT_EQ(r.Data, json::Value::parse(R"({"models":[
      {"name":"gpt-4.1","displayName":"GPT-4.1","supportsReasoning":false,"contextWindow":128000,"maxOutputTokens":16384},
      {"name":"new-one","displayName":"New","supportsReasoning":true}]})"));
  EXPECT_EQ(r.CacheForSeconds, 3600);

  ai_.Script("/models", "", {FakeAIServer::JSON(401, "bad credentials")});
  auto refused = Ask(*s);
  EXPECT_FALSE(refused.Result);
  EXPECT_EQ(refused.Error,
            "GitHub Copilot requires an OAuth token — run `gh auth login` and use `gh auth token`. Personal Access "
            "Tokens are rejected by the Copilot API. (github_copilot: API rejected the credential (HTTP 401): bad "
            "credentials)");

  ai_.Script("/models", "", {FakeAIServer::JSON(503, "down")});
  auto fallback = Ask(*s);
  ASSERT_TRUE(fallback.Result);
  EXPECT_EQ(fallback.Data["models"][0]["name"], "github_copilot/gpt-4.1");
  EXPECT_FALSE(fallback.CacheForSeconds.has_value());
}

TEST_F(Sources, CopilotCliDropsDisabledModelsAndHandsOutItsClient) {
  auto cli = std::make_shared<FakeCli>();
  cli->models = {{.ID = "gpt-5", .DisplayName = "GPT-5", .PolicyState = "enabled", .ReasoningEfforts = {"low", "high"}},
                 {.ID = "off", .DisplayName = "Off", .PolicyState = "disabled"},
                 {.ID = "plain", .DisplayName = ""}};
  std::string token_seen;
  ai::SetCopilotCliFactory([&](const std::string& token) {
    token_seen = token;
    return cli;
  });
  auto s = Make("github_copilot_cli", {{"token", "ghp_fake"}});
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(token_seen, "ghp_fake");
  ASSERT_TRUE(cli->deadline.has_value());
  EXPECT_EQ(*cli->deadline, clock_.Now() + ai::kCliStartTimeout);
  auto r = Ask(*s);
  ASSERT_TRUE(r.Result) << r.Error;
  EXPECT_EQ(r.Data, json::Value::parse(R"({"models":[
      {"name":"gpt-5","displayName":"GPT-5","supportsReasoning":true},
      {"name":"plain","displayName":"plain","supportsReasoning":false}]})"));
  EXPECT_EQ(r.CacheForSeconds, 3600);
  auto* handles = dynamic_cast<datasrc::core::RuntimeHandleProvider*>(s->get());
  ASSERT_NE(handles, nullptr);
  auto h = handles->GetRuntimeHandles();
  ASSERT_TRUE(h.contains("__sdkClient"));
  EXPECT_EQ(std::any_cast<std::shared_ptr<ai::CopilotCliClient>>(h["__sdkClient"]).get(), cli.get());
  EXPECT_FALSE((*s)->Shutdown());
  EXPECT_EQ(cli->stops, 1);

  cli->start_err = global::Error::New("spawn failed");
  auto broken = Make("github_copilot_cli", {{"token", "ghp_fake"}});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Text(), "failed to start Copilot CLI runtime: spawn failed");
}

TEST_F(Sources, DeepSeekAndOllamaListLive) {
  aiproviders::registry::SetEndpointOverride("deepseek", ai_.URL());
  auto ds = Make("deepseek", {{"apiKey", "sk-deepseek-fake"}});
  ASSERT_TRUE(ds.ok());
  struct Case {
    testsupport::Reply reply;
    std::string want_error;
  };
  for (const Case& c : std::vector<Case>{
           {FakeAIServer::JSON(401, "{}"), "DeepSeek models API returned 401 Unauthorized"},
           {FakeAIServer::JSON(200, R"({"data":[]})"), "no models returned from DeepSeek API"},
           {FakeAIServer::JSON(200, R"({"data":[{"id":"deepseek-chat"}]})"), ""}}) {
    ai_.Script("/v1/models", "", {c.reply});
    clock_.Advance(std::chrono::seconds(2));
    auto r = Ask(*ds);
    EXPECT_EQ(r.Error, c.want_error);
    if (c.want_error.empty()) {
      EXPECT_EQ(r.Data, json::Value::parse(
                            R"({"models":[{"name":"deepseek-chat","displayName":"deepseek-chat","supportsReasoning":false}]})"));
    }
  }
  EXPECT_EQ(ai_.RequestsTo("/v1/models").back().Header("Authorization"), "Bearer sk-deepseek-fake");

  ai_.Script("/api/tags", "", {FakeAIServer::JSON(200, R"({"models":[{"name":"qwen3:8b"}]})")});
  auto ol = Make("ollama", {{"baseURL", ai_.URL() + "///"}});
  ASSERT_TRUE(ol.ok());
  auto r = Ask(*ol);
  ASSERT_TRUE(r.Result) << r.Error;
  EXPECT_EQ(r.Data["models"][0]["name"], "qwen3:8b");
  EXPECT_EQ(ai_.RequestsTo("/api/tags").size(), 1u);

  auto down = Make("ollama", {{"baseURL", "http://127.0.0.1:1/"}});
  ASSERT_TRUE(down.ok());
  auto e = Ask(*down);
  EXPECT_FALSE(e.Result);
  EXPECT_EQ(e.Error.rfind("Ollama not reachable at http://127.0.0.1:1: ", 0), 0u) << e.Error;
}

}  // namespace
