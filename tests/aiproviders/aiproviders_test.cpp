// Providers, the registry, prompting and streaming: against stub models and
// the fake AI service, with the Copilot token exchange on a fake clock.

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "aiproviders/aiproviders.hpp"
#include "aiproviders/providers/github_copilot/github_copilot.hpp"
#include "aiproviders/providers/providers.hpp"
#include "aiproviders/registry/registry.hpp"
#include "clk/clock.hpp"
#include "httpclient/address_policy.hpp"
#include "support/fake_ai_server.hpp"
#include "support/wait_until.hpp"

namespace {

using aiproviders::StreamChunk;
using nlohmann::json;
using testsupport::FakeAIServer;
namespace reg = aiproviders::registry;
namespace copilot = aiproviders::providers::github_copilot;

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { aiproviders::providers::all::RegisterAll(); }
  global::Installed<reg::State> state_ = reg::InstallState();
  // The fakes listen on loopback, which the outbound policy opens for a
  // connection's own base URL only where the administrator lists it.
  global::Installed<httpclient::AddressPolicyState> policy_ =
      httpclient::InstallAddressPolicy(std::vector<std::string>{"127.0.0.1"});
};

std::vector<std::string> IDs() {
  std::vector<std::string> out;
  for (const auto& p : reg::All()) out.push_back(p->ID());
  return out;
}

TEST_F(Registry, BuiltInsInOrderLookedUpByNormalisedID) {
  EXPECT_EQ(IDs(), (std::vector<std::string>{"openai", "github_copilot", "anthropic", "google_gemini", "groq",
                                             "deepseek", "mistral", "minimax", "ollama", "zai"}));
  ASSERT_NE(reg::Lookup(" \tOpenAI "), nullptr);
  EXPECT_EQ(reg::Lookup(" \tOpenAI ")->ID(), "openai");
  EXPECT_EQ(aiproviders::CatalogIDFor("google_gemini"), "gemini");
  EXPECT_EQ(aiproviders::CatalogIDFor("ollama"), "ollama_chat");
  EXPECT_EQ(aiproviders::CatalogIDFor("nope"), "");

  EXPECT_TRUE(reg::Unregister("groq"));
  EXPECT_FALSE(reg::Unregister("groq"));
  EXPECT_EQ(IDs(), (std::vector<std::string>{"openai", "github_copilot", "anthropic", "google_gemini", "deepseek",
                                             "mistral", "minimax", "ollama", "zai"}));

  auto m = aiproviders::NewLanguageModel("Foo Bar", "x", json::object());
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Text(), "unsupported provider: Foo Bar");
  // A missing or non-text key still builds; the service refuses the calls.
  EXPECT_TRUE(aiproviders::NewLanguageModel("openai", "gpt", json{{"apiKey", 5}}).ok());
}

TEST_F(Registry, DuplicateOrEmptyIDStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto build = [](const std::string&, const reg::Config&) -> global::Result<llm::ModelPtr> { return llm::ModelPtr(); };
  EXPECT_DEATH(reg::Register(reg::EffortProvider(" ZAI", build)), "aiproviders/registry: duplicate provider \"zai\"");
  EXPECT_DEATH(reg::Register(reg::EffortProvider("  ", build)), "aiproviders/registry: provider ID must not be empty");
}

TEST_F(Registry, ThinkingOptionsByProviderAndLevel) {
  using L = std::vector<std::string>;
  struct Case {
    std::string service, level;
    reg::Levels declared;
    std::optional<json> want;
  };
  const json none;
  std::vector<Case> cases = {
      {"openai", "high", std::nullopt, json{{"reasoning_effort", "high"}}},
      {"openai", "max", L{"low", "max"}, json{{"reasoning_effort", "max"}}},
      {"openai", "max", std::nullopt, std::nullopt},
      {"openai", "High", std::nullopt, std::nullopt},
      {"github_copilot", "medium", std::nullopt, json{{"reasoning_effort", "medium"}}},
      {"anthropic", "high", std::nullopt, json{{"thinking", {{"type", "enabled"}, {"budgetTokens", 16000}}}}},
      {"minimax", "high", std::nullopt, json{{"thinking", {{"type", "enabled"}, {"budgetTokens", 16000}}}}},
      {"anthropic", "xhigh", L{"custom", "low", "medium", "high", "xhigh"},
       json{{"thinking", {{"type", "enabled"}, {"budgetTokens", 16000}}}}},
      {"anthropic", "custom", L{"custom", "low", "medium", "high", "xhigh"},
       json{{"thinking", {{"type", "enabled"}, {"budgetTokens", 2048}}}}},
      {"anthropic", "other", L{"low", "high"}, std::nullopt},
      {"anthropic", "b", L{"a", "b", "c"}, json{{"thinking", {{"type", "enabled"}, {"budgetTokens", 8192}}}}},
      {"anthropic", "solo", L{"solo"}, json{{"thinking", {{"type", "enabled"}, {"budgetTokens", 16000}}}}},
      {"google_gemini", "medium", std::nullopt, json{{"google", {{"thinkingConfig", {{"thinkingBudget", 8192}}}}}}},
      {"ollama", "high", std::nullopt, std::nullopt},
      {"zai", "off", std::nullopt, json{{"thinking", {{"type", "disabled"}}}}},
      {"zai", "max", L{"low", "high", "max"}, json{{"reasoning_effort", "max"}, {"thinking", {{"type", "enabled"}}}}},
      {"zai", "max", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service + " " + c.level);
    auto got = reg::Lookup(c.service)->Thinking(c.level, c.declared);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(Registry, ZaiDeclaresLevelsByModelFamily) {
  auto p = reg::Lookup("zai");
  EXPECT_EQ(p->ReasoningLevels("GLM-5.3-Air"), (std::vector<std::string>{"low", "high", "max"}));
  EXPECT_EQ(p->ReasoningLevels("glm-5"), (std::vector<std::string>{"low", "medium", "high", "xhigh", "max"}));
  EXPECT_EQ(p->ReasoningLevels("glm-4.6"), std::nullopt);
  EXPECT_EQ(reg::Lookup("openai")->ReasoningLevels("o3"), std::nullopt);
}

const char* kTextStream =
    "data: {\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"ok\"},\"finish_reason\":\"stop\"}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n\ndata: [DONE]\n\n";

// Drains a stream; the chunks in order.
std::vector<StreamChunk> Drain(const aiproviders::StreamQueue& q) {
  std::vector<StreamChunk> out;
  for (;;) {
    auto ch = q->Receive(context::Background());
    if (!ch.ok()) break;
    out.push_back(std::move(*ch));
  }
  return out;
}

pluginmgr::types::Command Prompt(json params = json::object()) {
  pluginmgr::types::Command cmd;
  cmd.Name = "prompt";
  if (!params.contains("messages")) params["messages"] = json::array({{{"role", "user"}, {"content", "hi"}}});
  cmd.Params = std::move(params);
  return cmd;
}

TEST_F(Registry, ZaiSendsToolStreamByDefaultWithItsThinkingAndAgent) {
  FakeAIServer ai;
  ai.Script("/api/paas/v4/chat/completions", "", {FakeAIServer::SSE(kTextStream)});
  auto model = aiproviders::NewLanguageModel(
      "zai", "zhipu/glm-5", json{{"apiKey", "zai-fake-key"}, {"baseURL", ai.URL() + "/api/paas/v4/"}});
  ASSERT_TRUE(model.ok());
  // The "off" level's options on top of the defaults, through the stream path.
  llm::CallOptions o = aiproviders::BuildOpts(Prompt());
  o.provider_options = *reg::Lookup("zai")->Thinking("off", std::nullopt);
  auto r = (*model)->Stream(context::Background(), o, [](const llm::StreamEvent&) { return global::Error(); });
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The call's own value wins over the default.
  o.provider_options["tool_stream"] = false;
  ASSERT_TRUE((*model)->Stream(context::Background(), o, [](const llm::StreamEvent&) { return global::Error(); }).ok());

  auto reqs = ai.RequestsTo("/api/paas/v4/chat/completions");
  ASSERT_EQ(reqs.size(), 2u);
  json first = json::parse(reqs[0].body);
  EXPECT_EQ(first["model"], "glm-5");
  EXPECT_EQ(first["tool_stream"], true);
  EXPECT_EQ(first["thinking"], (json{{"type", "disabled"}}));
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer zai-fake-key");
  EXPECT_THAT(reqs[0].Header("User-Agent"), ::testing::StartsWith("OpenAI/"));
  EXPECT_EQ(json::parse(reqs[1].body)["tool_stream"], false);
}

TEST_F(Registry, OllamaBaseURLEndsInOneV1AndKeepsModelIDsWhole) {
  FakeAIServer ai;
  ai.Script("/v1/chat/completions", "", {FakeAIServer::SSE(kTextStream)});
  for (std::string suffix : {"", "/", "/v1", "/v1/", "//"}) {
    SCOPED_TRACE(suffix);
    auto model = aiproviders::NewLanguageModel("ollama", "library/qwen3:8b", json{{"baseURL", ai.URL() + suffix}});
    ASSERT_TRUE(model.ok());
    auto r = (*model)->Generate(context::Background(), aiproviders::BuildOpts(Prompt()));
    EXPECT_FALSE(r.ok());  // the stream reply is no JSON answer; the path is what counts
  }
  auto reqs = ai.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.target, "/v1/chat/completions");
    EXPECT_EQ(json::parse(r.body)["model"], "library/qwen3:8b");
    EXPECT_EQ(r.Header("Authorization"), "");
  }
}

// A base URL in the connection is the user's: without the administrator's
// listing it reaches no internal address, whichever provider uses it.
TEST_F(Registry, AConnectionsBaseURLReachesNoInternalAddressUnlessListed) {
  FakeAIServer ai;
  ai.Script("/v1/chat/completions", "", {FakeAIServer::SSE(kTextStream)});
  ai.Script("/api/paas/v4/chat/completions", "", {FakeAIServer::SSE(kTextStream)});
  auto unlisted = httpclient::InstallAddressPolicy();
  const std::string port = ai.URL().substr(ai.URL().rfind(':') + 1);
  struct Case {
    std::string provider;
    json config;
  };
  const std::vector<Case> cases = {
      {"ollama", {{"baseURL", ai.URL()}}},
      {"ollama", {{"baseURL", "http://2130706433:" + port}}},
      {"zai", {{"apiKey", "k"}, {"baseURL", ai.URL() + "/api/paas/v4"}}},
      {"zai", {{"apiKey", "k"}, {"baseURL", "http://169.254.169.254/latest"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.config.dump());
    auto model = aiproviders::NewLanguageModel(c.provider, "m", c.config);
    ASSERT_TRUE(model.ok());
    auto r = (*model)->Stream(context::Background(), aiproviders::BuildOpts(Prompt()),
                              [](const llm::StreamEvent&) { return global::Error(); });
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(httpclient::kErrAddressNotAllowed)) << r.error().Text();
  }
  EXPECT_TRUE(ai.Requests().empty());

  unlisted = httpclient::InstallAddressPolicy(std::vector<std::string>{"127.0.0.0/8"});
  auto model = aiproviders::NewLanguageModel("ollama", "m", json{{"baseURL", ai.URL()}});
  ASSERT_TRUE(model.ok());
  auto r = (*model)->Stream(context::Background(), aiproviders::BuildOpts(Prompt()),
                            [](const llm::StreamEvent&) { return global::Error(); });
  EXPECT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(ai.RequestsTo("/v1/chat/completions").size(), 1u);
}

TEST_F(Registry, KeyedProvidersTalkToTheirEndpointOverride) {
  FakeAIServer ai;
  ai.Script("/v1/messages", "", {FakeAIServer::JSON(200, R"({"model":"c","content":[{"type":"text","text":"yo"}],
     "usage":{"input_tokens":2,"output_tokens":3}})")});
  reg::SetEndpointOverride("anthropic", ai.URL());
  auto model = aiproviders::NewLanguageModel("anthropic", "anthropic/claude-x", json{{"apiKey", "sk-ant-secret"}});
  ASSERT_TRUE(model.ok());
  auto a = aiproviders::SendPrompt(context::Background(), *model, Prompt({{"systemInstruction", "sys"}}));
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(a->Text, "yo");
  EXPECT_EQ(a->ModelID, "c");
  EXPECT_EQ(a->Usage.ToJSON(), (json{{"promptTokens", 2}, {"responseTokens", 3}, {"totalTokens", 5}}));
  auto reqs = ai.RequestsTo("/v1/messages");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("x-api-key"), "sk-ant-secret");
  EXPECT_EQ(json::parse(reqs[0].body)["model"], "claude-x");
  EXPECT_EQ(json::parse(reqs[0].body)["system"], "sys");
}

TEST(BuildOpts, ReadsOnlyUsableParameters) {
  struct Case {
    std::string name;
    json params;
    std::optional<int> max;
    std::size_t messages;
  };
  std::vector<Case> cases = {
      {"limit 0", {{"maxOutputTokens", 0}}, std::nullopt, 0},
      {"limit -5", {{"maxOutputTokens", -5}}, std::nullopt, 0},
      {"limit truncated", {{"maxOutputTokens", 1000.9}}, 1000, 0},
      {"limit as text", {{"maxOutputTokens", "1000"}}, std::nullopt, 0},
      {"messages filtered",
       {{"messages", json::array({{{"role", "user"}, {"content", "a"}},
                                  {{"role", "tool"}, {"content", "b"}},
                                  {{"role", "assistant"}},
                                  "plain",
                                  {{"role", "system"}, {"content", ""}},
                                  {{"role", "assistant"}, {"content", "c"}}})}},
       std::nullopt, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pluginmgr::types::Command cmd;
    cmd.Params = c.params;
    llm::CallOptions o = aiproviders::BuildOpts(cmd);
    EXPECT_EQ(o.max_output_tokens, c.max);
    EXPECT_EQ(o.messages.size(), c.messages);
  }
  pluginmgr::types::Command cmd;
  cmd.Params = {{"temperature", 0}, {"systemInstruction", "s"}};
  llm::CallOptions o = aiproviders::BuildOpts(cmd);
  EXPECT_EQ(o.temperature, 0.0);
  EXPECT_EQ(o.system, "s");
}

TEST(ThinkTags, SplitAcrossChunksHeldBackAndUnclosed) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::pair<char, std::string>> want;  // 'D' answer, 'R' reasoning, in order
  };
  std::vector<Case> cases = {
      {"opening tag split", {"Hi <thi", "nk>plan</think> there"}, {{'D', "Hi "}, {'R', "plan"}, {'D', " there"}}},
      {"trailing < at the end", {"a <"}, {{'D', "a "}, {'D', "<"}}},
      {"< that starts no tag", {"1 < 2 and <b>"}, {{'D', "1 < 2 and <b>"}}},
      {"unclosed block", {"<thought>deep", " thoughts"}, {{'R', "deep"}, {'R', " thoughts"}}},
      {"kinds need not match", {"<thinking>x</thought>y"}, {{'R', "x"}, {'D', "y"}}},
      {"stray closing tag removed", {"a</think>b"}, {{'D', "ab"}}},
      {"closing tag split in three", {"<think>r</", "thi", "nk>d"}, {{'R', "r"}, {'D', "d"}}},
      {"answer, reasoning, answer in one chunk", {"a<think>b</think>c"}, {{'D', "a"}, {'R', "b"}, {'D', "c"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aiproviders::ThinkTagFilter f;
    std::vector<std::pair<char, std::string>> got;
    auto add = [&](const std::vector<aiproviders::ThinkTagFilter::Piece>& pieces) {
      for (const auto& p : pieces) got.emplace_back(p.reasoning ? 'R' : 'D', p.text);
    };
    for (const auto& ch : c.chunks) add(f.Feed(ch));
    add(f.Flush());
    EXPECT_EQ(got, c.want);
  }
}

// A model that replays fixed events and records the options it was given.
class StubModel : public llm::LanguageModel {
 public:
  std::vector<llm::StreamEvent> events;
  global::Error fail;
  mutable std::mutex mu;
  mutable llm::CallOptions seen;

  std::string ModelID() const override { return "stub"; }
  global::Result<llm::GenerateResult> Generate(const context::Context&, const llm::CallOptions&) const override {
    return global::Error::New("not used");
  }
  global::Result<llm::GenerateResult> Stream(const context::Context&, const llm::CallOptions& o,
                                             const llm::StreamSink& sink) const override {
    {
      std::lock_guard l(mu);
      seen = o;
    }
    for (const auto& ev : events) {
      if (global::Error err = sink(ev)) return err;
    }
    if (fail) return fail;
    return llm::GenerateResult{.usage = {.input_tokens = 7, .output_tokens = 5}};
  }
};

TEST(StartStream, ChunksEndWithDoneAndUsageOrTheError) {
  using K = llm::StreamEvent::Kind;
  auto stub = std::make_shared<StubModel>();
  stub->events = {{.kind = K::kText, .text = "Hi <thi"},
                  {.kind = K::kText, .text = "nk>plan</think> there"},
                  {.kind = K::kReasoning, .text = "own channel"},
                  {.kind = K::kToolCall}};
  auto q = aiproviders::StartStream(context::Background(), stub, Prompt(), {});
  ASSERT_TRUE(q.ok());
  auto chunks = Drain(*q);
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[0].Delta, "Hi ");
  EXPECT_EQ(chunks[1].Reasoning, "plan");
  EXPECT_EQ(chunks[2].Delta, " there");
  EXPECT_EQ(chunks[3].Reasoning, "own channel");
  EXPECT_TRUE(chunks[4].Done);
  ASSERT_TRUE(chunks[4].Usage);
  EXPECT_EQ(chunks[4].Usage->ToJSON(), (json{{"promptTokens", 7}, {"responseTokens", 5}, {"totalTokens", 12}}));
  EXPECT_EQ(stub->seen.max_steps, 1);  // no tools, no step limit
  EXPECT_TRUE(stub->seen.tools.empty());

  // A failure midway: the text so far, then the error as the last chunk.
  stub->events = {{.kind = K::kText, .text = "part <"}};
  stub->fail = global::Error::New("openai: stream error: overloaded");
  llm::Tool tool{.name = "t"};
  pluginmgr::types::Command cmd = Prompt();
  q = aiproviders::StartStream(context::Background(), stub, cmd, {tool}, {llm::Tool{.name = "extra"}});
  ASSERT_TRUE(q.ok());
  chunks = Drain(*q);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].Delta, "part ");
  EXPECT_EQ(chunks[1].Delta, "<");
  EXPECT_FALSE(chunks[2].Done);
  EXPECT_EQ(chunks[2].Error.Text(), "openai: stream error: overloaded");
  EXPECT_EQ(stub->seen.max_steps, aiproviders::kToolStepLimit);
  ASSERT_EQ(stub->seen.tools.size(), 2u);
  EXPECT_EQ(stub->seen.tools[1].name, "extra");
}

TEST(StartStream, ProducerStopsWithTheContextWhenNobodyReads) {
  using K = llm::StreamEvent::Kind;
  auto stub = std::make_shared<StubModel>();
  for (int i = 0; i < 100; ++i) stub->events.push_back({.kind = K::kText, .text = "x"});
  auto [c, cancel] = context::WithCancel(context::Background());
  auto q = aiproviders::StartStream(c, stub, Prompt(), {});
  ASSERT_TRUE(q.ok());
  cancel();
  // Nothing is queued after the cancel but the final error; the queue closes.
  auto chunks = Drain(*q);
  ASSERT_FALSE(chunks.empty());
  EXPECT_LE(chunks.size(), aiproviders::kStreamQueueSize + 1);
  EXPECT_TRUE(chunks.back().Error.Is(global::errs::kCanceled)) << chunks.back().Error.Text();
}

// A model whose stream waits for the end of its context, then notes that it
// returned.
class WaitingModel : public llm::LanguageModel {
 public:
  mutable std::promise<void> started;
  mutable std::atomic<bool> returned{false};

  std::string ModelID() const override { return "waiting"; }
  global::Result<llm::GenerateResult> Generate(const context::Context&, const llm::CallOptions&) const override {
    return global::Error::New("not used");
  }
  global::Result<llm::GenerateResult> Stream(const context::Context& c, const llm::CallOptions&,
                                             const llm::StreamSink&) const override {
    started.set_value();
    c.Wait(std::chrono::hours(1), clk::Real());
    global::Error err = c.Err();
    returned = true;
    return err ? err : global::Error::New("woke without an end");
  }
};

TEST(StartStream, StopStreamsEndsTheProducersUnderWayAndWaitsForThem) {
  // A stream the consumer still reads: its model waits on the context; the
  // stop ends it with the context's error as the last chunk.
  auto waiting = std::make_shared<WaitingModel>();
  auto live = aiproviders::StartStream(context::Background(), waiting, Prompt(), {});
  ASSERT_TRUE(live.ok());
  waiting->started.get_future().wait();

  // A stream nobody reads any more: its producer waits for room.
  using K = llm::StreamEvent::Kind;
  auto stub = std::make_shared<StubModel>();
  for (std::size_t i = 0; i < 2 * aiproviders::kStreamQueueSize; ++i) stub->events.push_back({.kind = K::kText, .text = "x"});
  auto full = aiproviders::StartStream(context::Background(), stub, Prompt(), {});
  ASSERT_TRUE(full.ok());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return (*full)->Size() == aiproviders::kStreamQueueSize; }));

  aiproviders::StopStreams();
  EXPECT_TRUE(waiting->returned) << "the producer returned before the stop did";
  EXPECT_TRUE((*live)->Closed());
  EXPECT_TRUE((*full)->Closed());
  auto chunks = Drain(*live);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(chunks[0].Error.Is(global::errs::kCanceled)) << chunks[0].Error.Text();
  // No room came, so the full queue keeps what it had and no error.
  chunks = Drain(*full);
  ASSERT_EQ(chunks.size(), aiproviders::kStreamQueueSize);
  for (const auto& ch : chunks) EXPECT_EQ(ch.Delta, "x");

  // Streams after the stop start afresh.
  stub->events = {{.kind = K::kText, .text = "again"}};
  auto next = aiproviders::StartStream(context::Background(), stub, Prompt(), {});
  ASSERT_TRUE(next.ok());
  chunks = Drain(*next);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].Delta, "again");
  EXPECT_TRUE(chunks[1].Done);
  aiproviders::StopStreams();
}

// The Copilot exchange on a fake clock against the fake service.
class Copilot : public Registry {
 protected:
  clk::Fake clock_{clk::FromUnix(1'800'000'000)};
  clk::ScopedDefault use_{clock_};
  FakeAIServer ai_;

  json Config() const {
    return {{"token", " ghp_fakepat "}, {"baseURL", ai_.URL() + "/"}, {"__exchangeURL", ai_.URL() + kExchange}};
  }
  global::Error Chat() {
    ai_.Script("/chat/completions", "", {FakeAIServer::SSE(kTextStream)});
    auto m = aiproviders::NewLanguageModel("github_copilot", "gpt-4.1", Config());
    if (!m.ok()) return m.error();
    model_ = *m;
    return Again();
  }
  global::Error Again() {
    auto r = model_->Stream(context::Background(), aiproviders::BuildOpts(Prompt()),
                            [](const llm::StreamEvent&) { return global::Error(); });
    return r.ok() ? global::Error() : r.error();
  }
  std::size_t Exchanges() const { return ai_.RequestsTo(kExchange).size(); }

  static constexpr const char* kExchange = "/copilot_internal/v2/token";
  llm::ModelPtr model_;
};

TEST_F(Copilot, ExchangedBearerCachedUntilFiveMinutesBeforeExpiry) {
  std::string ok = R"({"token":"tid=exchanged","expires_at":)" + std::to_string(1'800'000'000 + 3600) + "}";
  ai_.Script(kExchange, "", {FakeAIServer::JSON(401, "{}"), FakeAIServer::JSON(200, ok)});
  ASSERT_FALSE(Chat());
  auto ex = ai_.RequestsTo(kExchange);
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[0].Header("Authorization"), "token  ghp_fakepat ");  // sent as configured, blanks kept
  EXPECT_EQ(ex[1].Header("Authorization"), "Bearer  ghp_fakepat ");
  EXPECT_EQ(ex[0].Header("Editor-Version"), "vscode/1.99.0");
  auto chat = ai_.RequestsTo("/chat/completions");
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0].Header("Authorization"), "Bearer tid=exchanged");
  EXPECT_EQ(chat[0].Header("Editor-Version"), "vscode/1.99.0");
  EXPECT_EQ(chat[0].Header("Editor-Plugin-Version"), "copilot-chat/1.0.0");
  EXPECT_EQ(chat[0].Header("Copilot-Integration-Id"), "vscode-chat");

  clock_.Advance(std::chrono::seconds(3600 - 301));
  ASSERT_FALSE(Again());
  EXPECT_EQ(Exchanges(), 2u);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_FALSE(Again());
  EXPECT_EQ(Exchanges(), 3u);  // the 200 repeats: one more try
}

TEST_F(Copilot, NoExchangeEndpointUsesTheGitHubTokenForTenMinutes) {
  ai_.Script(kExchange, "", {FakeAIServer::JSON(404, "{}")});
  ASSERT_FALSE(Chat());
  EXPECT_EQ(Exchanges(), 2u);
  EXPECT_EQ(ai_.RequestsTo("/chat/completions")[0].Header("Authorization"), "Bearer  ghp_fakepat ");
  clock_.Advance(std::chrono::seconds(599));
  ASSERT_FALSE(Again());
  EXPECT_EQ(Exchanges(), 2u);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_FALSE(Again());
  EXPECT_EQ(Exchanges(), 4u);
}

TEST_F(Copilot, ExchangeFailuresSayWhy) {
  struct Case {
    std::string name;
    std::vector<testsupport::Reply> replies;
    std::string want;
  };
  std::vector<Case> cases = {
      {"500 then 401", {FakeAIServer::JSON(500, "{}"), FakeAIServer::JSON(401, "{}")},
       "github_copilot: token exchange failed: HTTP 500"},
      {"401 twice", {FakeAIServer::JSON(401, "{}")},
       "github_copilot: GitHub token rejected — the PAT needs Copilot access"},
      {"no token", {FakeAIServer::JSON(200, R"({"expires_at":5})")}, "github_copilot: token response carries no token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ai_.Script(kExchange, "", c.replies);
    global::Error err = Chat();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
  }
  auto blank = aiproviders::NewLanguageModel("github_copilot", "m", json{{"token", "  "}});
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Text(), "github_copilot: token (GitHub PAT with Copilot access) is required");
}

// The connection names the exchange and chat URLs: the user's choice, held
// to the outbound policy like every other base URL.
TEST_F(Copilot, TheConnectionsURLsReachNoInternalAddressUnlessListed) {
  ai_.Script(kExchange, "", {FakeAIServer::JSON(200, R"({"token":"tid=x"})")});
  ai_.Script("/models", "", {FakeAIServer::JSON(200, R"({"data":[]})")});
  policy_ = httpclient::InstallAddressPolicy();
  auto models = copilot::ListModels(context::Background(), Config(), clock_);
  ASSERT_FALSE(models.ok());
  EXPECT_NE(models.error().Text().find("address not allowed: 127.0.0.1"), std::string::npos) << models.error().Text();
  global::Error chat = Chat();
  ASSERT_TRUE(chat);
  EXPECT_NE(chat.Text().find("address not allowed: 127.0.0.1"), std::string::npos) << chat.Text();
  EXPECT_TRUE(ai_.Requests().empty());
}

TEST_F(Copilot, ListModelsKeepsPickableEnabledModels) {
  ai_.Script(kExchange, "", {FakeAIServer::JSON(200, R"({"token":"tid=x"})")});
  ai_.Script("/models", "", {FakeAIServer::JSON(200, R"({"data":[
    {"id":"gpt-4.1","name":"GPT-4.1","model_picker_enabled":true,"model_capabilities":{"supports":{"tool_calls":true}}},
    {"id":"hidden","model_picker_enabled":false},
    {"id":"off","policy":{"state":"disabled"}},
    {"id":"","name":"nameless"},
    {"id":"o3","policy":{"state":"enabled"},"model_capabilities":{"supports":{"reasoning":true,"tool_calls":false}}}]})")});
  auto models = copilot::ListModels(context::Background(), Config(), clock_);
  ASSERT_TRUE(models.ok()) << models.error().Text();
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].ID, "gpt-4.1");
  EXPECT_EQ((*models)[0].Name, "GPT-4.1");
  EXPECT_TRUE((*models)[0].ToolCalls);
  EXPECT_EQ((*models)[1].Name, "o3");
  EXPECT_TRUE((*models)[1].Reasoning);
  EXPECT_EQ(ai_.RequestsTo("/models")[0].Header("Authorization"), "Bearer tid=x");

  std::string long_body(400, 'e');
  ai_.Script("/models", "", {FakeAIServer::JSON(403, "  " + long_body + "  ")});
  auto refused = copilot::ListModels(context::Background(), Config(), clock_);
  ASSERT_FALSE(refused.ok());
  const auto* ae = refused.error().As<copilot::AuthError>();
  ASSERT_NE(ae, nullptr);
  EXPECT_EQ(ae->Status, 403);
  EXPECT_EQ(refused.error().Text(),
            "github_copilot: API rejected the credential (HTTP 403): " + std::string(300, 'e'));

  ai_.Script("/models", "", {FakeAIServer::JSON(502, long_body)});
  auto bad = copilot::ListModels(context::Background(), Config(), clock_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().As<copilot::AuthError>(), nullptr);
  EXPECT_EQ(bad.error().Text(), "github_copilot: models fetch failed: HTTP 502: " + std::string(200, 'e'));
}

}  // namespace
