// The LLM client against the fake AI service: the three dialects read the
// same canned streams as the vendors' own npm SDKs and see the same text,
// reasoning, tool calls and usage; requests carry keys in headers only;
// the tool loop feeds results back; bounds and failures.

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "context/context.hpp"
#include "llm/models.hpp"
#include "support/fake_ai_server.hpp"

namespace {

using nlohmann::json;
using testsupport::FakeAIServer;

constexpr const char* kTestData = LLM_TESTDATA_DIR;
constexpr const char* kPeerScript = LLM_SDK_PEER_SCRIPT;
constexpr const char* kNodeModules = NODE_AI_MODULES;

std::string Transcript(const std::string& name) {
  return FakeAIServer::ReadFile(std::string(kTestData) + "/" + name);
}

std::string RunShell(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

// What a stream showed, in the peer script's shape.
struct Seen {
  std::string text, reasoning;
  std::vector<llm::ToolCall> calls;
  llm::Usage usage;
  int finishes = 0;
};

Seen Collect(const llm::ModelPtr& model, const llm::CallOptions& o, global::Error* err) {
  Seen s;
  auto r = model->Stream(context::Background(), o, [&](const llm::StreamEvent& ev) -> global::Error {
    switch (ev.kind) {
      case llm::StreamEvent::Kind::kText: s.text += ev.text; break;
      case llm::StreamEvent::Kind::kReasoning: s.reasoning += ev.text; break;
      case llm::StreamEvent::Kind::kToolCall: s.calls.push_back(ev.call); break;
      case llm::StreamEvent::Kind::kFinish:
        s.usage = ev.usage;
        ++s.finishes;
        break;
      default: break;
    }
    return {};
  });
  if (!r.ok()) *err = r.error();
  return s;
}

llm::CallOptions Hi() { return {.messages = {llm::Message::Text(llm::Role::kUser, "hi")}}; }

struct Dialect {
  std::string name;      // the peer script's dialect
  std::string path;      // the fake's path
  std::string model;
  std::string transcript;
  std::string key_header;
  std::string key_value;  // as the header carries it
  llm::ModelPtr (*make)(llm::ModelOptions);
  std::string base_suffix;
};

const std::vector<Dialect>& Dialects() {
  static const std::vector<Dialect> d = {
      {"openai", "/v1/chat/completions", "gpt-test-1", "openai_tools.sse", "Authorization", "Bearer sk-fake-openai",
       llm::NewOpenAIChat, "/v1"},
      {"anthropic", "/v1/messages", "claude-test-1", "anthropic_tools.sse", "x-api-key", "sk-ant-fake",
       llm::NewAnthropic, ""},
      {"gemini", "/v1beta/models/gemini-test-1:streamGenerateContent", "gemini-test-1", "gemini_tools.sse",
       "x-goog-api-key", "AIza-fake-gemini", llm::NewGemini, ""},
  };
  return d;
}

llm::ModelPtr Make(const Dialect& d, const FakeAIServer& ai) {
  std::string key = d.key_value.starts_with("Bearer ") ? d.key_value.substr(7) : d.key_value;
  return d.make({.model_id = d.model, .token = key, .base_url = ai.URL() + d.base_suffix});
}

TEST(LLMStream, ReadsEachCannedStreamAsTheVendorSDKDoes) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(kNodeModules) / "openai" / "package.json"))
      << "the npm AI SDKs are missing under " << kNodeModules << ": run scripts/install-deps.sh";
  for (const Dialect& d : Dialects()) {
    SCOPED_TRACE(d.name);
    FakeAIServer ai;
    std::string body = Transcript(d.transcript);
    ASSERT_FALSE(body.empty());
    ai.Script(d.path, d.model.starts_with("gemini") ? "" : d.model, {FakeAIServer::SSE(body)});

    int status = -1;
    std::string out = RunShell("NODE_AI_MODULES='" + std::string(kNodeModules) + "' node '" + kPeerScript + "' " +
                                   d.name + " " + ai.URL() + " " + d.model + " 2>&1",
                               &status);
    ASSERT_EQ(status, 0) << out;
    json sdk = json::parse(out, nullptr, false);
    ASSERT_TRUE(sdk.is_object()) << out;

    global::Error err;
    Seen ours = Collect(Make(d, ai), Hi(), &err);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ours.text, sdk["text"].get<std::string>());
    EXPECT_EQ(ours.reasoning, sdk["reasoning"].get<std::string>());
    EXPECT_FALSE(ours.text.empty());
    EXPECT_FALSE(ours.reasoning.empty());
    ASSERT_EQ(ours.calls.size(), sdk["tool_calls"].size());
    ASSERT_FALSE(ours.calls.empty());
    for (std::size_t i = 0; i < ours.calls.size(); ++i) {
      const json& want = sdk["tool_calls"][i];
      EXPECT_EQ(ours.calls[i].id, want["id"].get<std::string>());
      EXPECT_EQ(ours.calls[i].name, want["name"].get<std::string>());
      // Compared as JSON: one side may re-encode the arguments object.
      EXPECT_EQ(json::parse(ours.calls[i].arguments), json::parse(want["arguments"].get<std::string>()));
    }
    EXPECT_EQ(ours.usage.input_tokens, sdk["input_tokens"].get<std::int64_t>());
    EXPECT_EQ(ours.usage.output_tokens, sdk["output_tokens"].get<std::int64_t>());
    EXPECT_GT(ours.usage.output_tokens, 0);
    EXPECT_EQ(ours.finishes, 1);

    // The SDK's request and ours: the key only in its header, never in the URL.
    auto reqs = ai.RequestsTo(d.path);
    ASSERT_EQ(reqs.size(), 2u);
    const auto& mine = reqs[1];
    EXPECT_EQ(mine.Header(d.key_header), d.key_value);
    EXPECT_EQ(mine.target.find("key="), std::string::npos) << mine.target;
    if (d.name == "gemini") EXPECT_TRUE(mine.target.ends_with("?alt=sse")) << mine.target;
    EXPECT_EQ(mine.body.find(d.key_value.substr(d.key_value.find(' ') + 1)), std::string::npos);
  }
}

// The model ID is one path segment: whatever it holds cannot add a query or
// cut the path short.
TEST(LLMStream, GeminiModelIDIsEscapedAsOnePathSegment) {
  FakeAIServer ai;
  const std::string path = "/v1beta/models/gem%20ini%3Fv%3D1%23x%3A:streamGenerateContent";
  ai.Script(path, "", {FakeAIServer::SSE(Transcript("gemini_tools.sse"))});
  global::Error err;
  Collect(llm::NewGemini({.model_id = "gem ini?v=1#x:", .token = "k", .base_url = ai.URL()}), Hi(), &err);
  EXPECT_FALSE(err) << err.Text();
  auto reqs = ai.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, path + "?alt=sse");
}

TEST(LLMStream, ProviderOptionsReachEachRequest) {
  struct Case {
    std::string name;
    std::size_t dialect;
    llm::CallOptions opts;
    std::function<void(const json&)> check;
  };
  auto with = [](json po, std::optional<int> max = std::nullopt) {
    llm::CallOptions o = Hi();
    o.provider_options = std::move(po);
    o.max_output_tokens = max;
    return o;
  };
  std::vector<Case> cases = {
      {"openai options as top-level fields", 0,
       with({{"reasoning_effort", "high"}, {"tool_stream", true}, {"thinking", {{"type", "disabled"}}}}),
       [](const json& b) {
         EXPECT_EQ(b["reasoning_effort"], "high");
         EXPECT_EQ(b["tool_stream"], true);
         EXPECT_EQ(b["thinking"]["type"], "disabled");
         EXPECT_EQ(b["stream"], true);
         EXPECT_EQ(b["stream_options"]["include_usage"], true);
       }},
      {"anthropic thinking budget below max_tokens", 1,
       with({{"thinking", {{"type", "enabled"}, {"budgetTokens", 16000}}}}, 1000), [](const json& b) {
         EXPECT_EQ(b["thinking"]["type"], "enabled");
         EXPECT_EQ(b["thinking"]["budget_tokens"], 16000);
         EXPECT_GT(b["max_tokens"].get<int>(), 16000);
       }},
      {"anthropic max_tokens kept above the budget", 1,
       with({{"thinking", {{"type", "enabled"}, {"budgetTokens", 2048}}}}, 30000),
       [](const json& b) { EXPECT_EQ(b["max_tokens"], 30000); }},
      {"gemini thinking budget", 2, with({{"google", {{"thinkingConfig", {{"thinkingBudget", 8192}}}}}}, 500),
       [](const json& b) {
         EXPECT_EQ(b["generationConfig"]["thinkingConfig"]["thinkingBudget"], 8192);
         EXPECT_EQ(b["generationConfig"]["maxOutputTokens"], 500);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Dialect& d = Dialects()[c.dialect];
    FakeAIServer ai;
    ai.Script(d.path, d.model.starts_with("gemini") ? "" : d.model, {FakeAIServer::SSE(Transcript(d.transcript))});
    global::Error err;
    Collect(Make(d, ai), c.opts, &err);
    ASSERT_FALSE(err) << err.Text();
    auto reqs = ai.RequestsTo(d.path);
    ASSERT_EQ(reqs.size(), 1u);
    c.check(json::parse(reqs[0].body));
  }
}

TEST(LLMToolLoop, RunsToolsAndFeedsTheirResultsBack) {
  const Dialect& d = Dialects()[0];
  FakeAIServer ai;
  std::string final_answer =
      R"(data: {"model":"gpt-test-1","choices":[{"index":0,"delta":{"content":"BTC is 100."},"finish_reason":"stop"}]})"
      "\n\n"
      R"(data: {"model":"gpt-test-1","choices":[],"usage":{"prompt_tokens":50,"completion_tokens":6}})"
      "\n\ndata: [DONE]\n\n";
  ai.Script(d.path, d.model, {FakeAIServer::SSE(Transcript(d.transcript)), FakeAIServer::SSE(final_answer)});
  std::vector<std::string> ran;
  llm::CallOptions o = Hi();
  o.tools = {{.name = "get_price",
              .description = "price",
              .execute = [&](const context::Context&, const std::string& args) -> global::Result<std::string> {
                ran.push_back(args);
                return std::string("100");
              }}};
  o.max_steps = 10;
  auto model = Make(d, ai);
  std::vector<llm::ToolResult> results;
  auto r = model->Stream(context::Background(), o, [&](const llm::StreamEvent& ev) -> global::Error {
    if (ev.kind == llm::StreamEvent::Kind::kToolResult) results.push_back(ev.result);
    return {};
  });
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->steps, 2);
  EXPECT_EQ(r->usage.input_tokens, 12 + 50);
  EXPECT_EQ(r->usage.output_tokens, 34 + 6);
  EXPECT_EQ(ran, std::vector<std::string>{R"({"symbol":"BTC"})"});
  // The unknown tool is answered with an error result, not a failed call.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].is_error);
  EXPECT_TRUE(results[1].is_error);
  EXPECT_EQ(results[1].output, R"(tool "get_time" is not available)");

  auto reqs = ai.RequestsTo(d.path);
  ASSERT_EQ(reqs.size(), 2u);
  json second = json::parse(reqs[1].body);
  const json& msgs = second["messages"];
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[1]["role"], "assistant");
  EXPECT_EQ(msgs[1]["tool_calls"][0]["id"], "call_a1");
  EXPECT_EQ(msgs[2]["role"], "tool");
  EXPECT_EQ(msgs[2]["tool_call_id"], "call_a1");
  EXPECT_EQ(msgs[2]["content"], "100");
  EXPECT_EQ(msgs[3]["tool_call_id"], "call_b2");
  EXPECT_EQ(second["tools"][0]["function"]["name"], "get_price");

  // One step only: the tools are offered but not run.
  ran.clear();
  ai.Script(d.path, d.model, {FakeAIServer::SSE(Transcript(d.transcript))});
  o.max_steps = 1;
  auto one = model->Stream(context::Background(), o, [](const llm::StreamEvent&) { return global::Error(); });
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->steps, 1);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(one->tool_calls.size(), 2u);
}

TEST(LLMGenerate, ReadsEachDialectsWholeAnswer) {
  struct Case {
    std::size_t dialect;
    std::string path;
    std::string body;
    std::string text, reasoning, model;
    std::int64_t in, out;
  };
  std::vector<Case> cases = {
      {0, "/v1/chat/completions",
       R"({"model":"gpt-test-1-0613","choices":[{"index":0,"message":{"role":"assistant","content":"Hello.","reasoning_content":"brief"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})",
       "Hello.", "brief", "gpt-test-1-0613", 3, 2},
      {1, "/v1/messages",
       R"({"id":"m","type":"message","role":"assistant","model":"claude-test-1-x","content":[{"type":"thinking","thinking":"hm","signature":"s"},{"type":"text","text":"Hi there."}],"stop_reason":"end_turn","usage":{"input_tokens":7,"output_tokens":4}})",
       "Hi there.", "hm", "claude-test-1-x", 7, 4},
      {2, "/v1beta/models/gemini-test-1:generateContent",
       R"({"candidates":[{"content":{"role":"model","parts":[{"text":"plan","thought":true},{"text":"Salut."}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":2,"thoughtsTokenCount":3},"modelVersion":"gemini-test-1-001"})",
       "Salut.", "plan", "gemini-test-1-001", 5, 5},
  };
  for (const Case& c : cases) {
    const Dialect& d = Dialects()[c.dialect];
    SCOPED_TRACE(d.name);
    FakeAIServer ai;
    ai.Script(c.path, "", {FakeAIServer::JSON(200, c.body)});
    llm::CallOptions o = Hi();
    o.system = "be brief";
    o.temperature = 0;
    auto r = Make(d, ai)->Generate(context::Background(), o);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->reasoning, c.reasoning);
    EXPECT_EQ(r->model_id, c.model);
    EXPECT_EQ(r->usage.input_tokens, c.in);
    EXPECT_EQ(r->usage.output_tokens, c.out);
    auto reqs = ai.RequestsTo(c.path);
    ASSERT_EQ(reqs.size(), 1u);
    json body = json::parse(reqs[0].body);
    EXPECT_FALSE(body.contains("stream"));
    // The system prompt and a temperature of 0 are both sent.
    EXPECT_NE(reqs[0].body.find("be brief"), std::string::npos);
    EXPECT_NE(reqs[0].body.find("\"temperature\":0"), std::string::npos) << reqs[0].body;
  }
}

TEST(LLMFailures, RefusalsAndBrokenStreamsEndWithErrors) {
  const Dialect& d = Dialects()[0];
  struct Case {
    std::string name;
    testsupport::Reply reply;
    std::string want;
  };
  std::string long_line = "data: " + std::string(llm::kMaxSSELine + 10, 'x') + "\n\n";
  std::vector<Case> cases = {
      {"refused key", FakeAIServer::JSON(401, R"(  {"error":{"message":"bad key"}}  )"),
       R"(openai: HTTP 401: {"error":{"message":"bad key"}})"},
      {"error inside the stream", FakeAIServer::SSE("data: {\"error\":{\"message\":\"overloaded\"}}\n\n"),
       "openai: stream error: overloaded"},
      {"line over the limit", FakeAIServer::SSE(long_line), "llm: stream line longer than 1048576 bytes"},
      {"malformed chunk", FakeAIServer::SSE("data: {nope\n\n"), "openai: malformed stream chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAIServer ai;
    ai.Script(d.path, "", {c.reply});
    global::Error err;
    Collect(Make(d, ai), Hi(), &err);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    EXPECT_EQ(err.Text().find("sk-fake-openai"), std::string::npos);
  }
}

TEST(LLMFailures, TokenSourceErrorSendsNothing) {
  FakeAIServer ai;
  int asked = 0;
  auto model = llm::NewOpenAIChat({.model_id = "m",
                                   .token_source = [&](const context::Context&) -> global::Result<std::string> {
                                     ++asked;
                                     return global::Error::New("exchange down");
                                   },
                                   .base_url = ai.URL() + "/v1"});
  auto r = model->Generate(context::Background(), Hi());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "exchange down");
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(ai.Requests().empty());
}

TEST(LLMSecrets, KeysAppearInNoDumpOrErrorText) {
  // Each dialect's call through a facade client that dumps every exchange,
  // once answered and once refused: the key shows in no dump and no error.
  for (const Dialect& d : Dialects()) {
    SCOPED_TRACE(d.name);
    FakeAIServer ai;
    std::string dumps;
    std::mutex mu;
    auto client = httpclient::NewHTTPClient({httpclient::WithDumpWriter([&](std::string_view block) {
      std::lock_guard lock(mu);
      dumps += block;
    })});
    std::string key = d.key_value.starts_with("Bearer ") ? d.key_value.substr(7) : d.key_value;
    auto model = d.make({.model_id = d.model, .token = key, .base_url = ai.URL() + d.base_suffix,
                         .http = ratelimit::Client(ratelimit::Transport(std::move(client)), std::nullopt)});
    ai.Script(d.path, "", {FakeAIServer::SSE(Transcript(d.transcript)), FakeAIServer::JSON(403, R"({"error":"no"})")});
    global::Error ok_err, refused;
    Collect(model, Hi(), &ok_err);
    Collect(model, Hi(), &refused);
    ASSERT_FALSE(ok_err) << ok_err.Text();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused.Text().find(key), std::string::npos) << refused.Text();
    std::lock_guard lock(mu);
    EXPECT_NE(dumps.find(d.key_header + ": ********"), std::string::npos) << dumps.substr(0, 600);
    EXPECT_EQ(dumps.find(key), std::string::npos) << dumps.substr(0, 600);
  }
}

}  // namespace
