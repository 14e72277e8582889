// The model step adapter: conversions of agent messages and tools, and one
// streamed step against the fake AI service.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentcore/adapters/adapters.hpp"
#include "llm/models.hpp"
#include "support/fake_ai_server.hpp"

namespace {

using agentcore::Message;
using nlohmann::json;
using testsupport::FakeAIServer;
namespace ad = agentcore::adapters;
using K = llm::Part::Kind;

std::vector<K> Kinds(const llm::Message& m) {
  std::vector<K> out;
  for (const auto& p : m.parts) out.push_back(p.kind);
  return out;
}

TEST(ToProviderMessages, ConvertsEachRoleAndDropsEmptyOnes) {
  std::vector<Message> in = {
      {.Role = "user", .Text = "", .Images = {"data:image/png;base64,AAAA", "data:image/png;base64,BBBB"}},
      {.Role = "user", .Text = ""},
      {.Role = "assistant"},  // nothing: dropped
      {.Role = "assistant", .ToolCalls = {{"c1", "read", R"({"p":1})"}}},
      {.Role = "assistant", .Text = "t", .Reasoning = "r"},
      {.Role = "tool", .ToolResults = {{"a", "x", "1"}, {"b", "y", "2"}, {"c", "z", "3"}}},
      {.Role = "tool", .Text = "only", .CallID = "c9"},
      {.Role = "system", .Text = "dropped"},
  };
  auto out = ad::ToProviderMessages(in);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(Kinds(out[0]), (std::vector<K>{K::kImage, K::kImage}));
  EXPECT_EQ(Kinds(out[1]), (std::vector<K>{K::kText}));
  EXPECT_EQ(out[1].parts[0].text, "");
  EXPECT_EQ(Kinds(out[2]), (std::vector<K>{K::kToolCall}));
  EXPECT_EQ(out[2].parts[0].call.arguments, R"({"p":1})");
  EXPECT_EQ(Kinds(out[3]), (std::vector<K>{K::kReasoning, K::kText}));
  EXPECT_EQ(Kinds(out[4]), (std::vector<K>{K::kToolResult, K::kToolResult, K::kToolResult}));
  EXPECT_EQ(out[4].parts[2].result.call_id, "c");
  EXPECT_EQ(out[5].parts[0].result.call_id, "c9");
  EXPECT_EQ(out[5].parts[0].result.output, "only");
}

class EchoTool : public agentcore::Tool {
 public:
  std::string Name() const override { return "read_file"; }
  std::string Description() const override { return "reads"; }
  std::string InputSchema() const override { return R"({"type":"object","properties":{"path":{"type":"string"}}})"; }
  global::Result<agentcore::ToolResult> Execute(const context::Context&, const agentcore::ToolRequest& req) const override {
    return agentcore::ToolResult{.Text = req.Args};
  }
  bool IsConcurrencySafe() const override { return true; }
};

TEST(RunStep, SendsOnlyTheOptionsGivenAndReturnsTheStep) {
  FakeAIServer ai;
  std::string stream = FakeAIServer::ReadFile(LLM_TESTDATA_DIR "/openai_tools.sse");
  ai.Script("/v1/chat/completions", "", {FakeAIServer::SSE(stream)});
  auto model = llm::NewOpenAIChat({.model_id = "gpt-test-1", .token = "sk-x", .base_url = ai.URL() + "/v1"});
  auto msgs = ad::ToProviderMessages({{.Role = "user", .Text = "hi", .Images = {"data:image/png;base64,QUJD"}}});
  int chunks = 0;
  auto out = ad::RunStep(context::Background(), model, "sys", msgs, {}, json::object(),
                         ad::StepParams{.Temperature = 0.5, .MaxOutputTokens = 0},
                         [&](const llm::StreamEvent&) { ++chunks; });
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(out->Text, "Checking BTC été — now.");
  EXPECT_EQ(out->Reasoning, "Price first, then time.");
  ASSERT_EQ(out->ToolCalls.size(), 2u);
  EXPECT_EQ(out->Usage.Total(), 46);
  EXPECT_EQ(out->FinishReason, "tool_calls");
  EXPECT_GT(chunks, 4);
  json body = json::parse(ai.Requests()[0].body);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("max_tokens"));
  EXPECT_EQ(body["temperature"], 0.5);
  EXPECT_EQ(body["messages"][1]["content"][1]["image_url"]["url"], "data:image/png;base64,QUJD");

  // With tools: offered, never run (one step only), and options passed on.
  auto tools = ad::ToProviderTools({std::make_shared<EchoTool>()});
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_FALSE(tools[0].execute);
  out = ad::RunStep(context::Background(), model, "", msgs, tools, json{{"reasoning_effort", "high"}},
                    ad::StepParams{.MaxOutputTokens = 64}, nullptr);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(ai.Requests().size(), 2u);
  body = json::parse(ai.Requests()[1].body);
  EXPECT_EQ(body["tools"][0]["function"]["parameters"]["properties"]["path"]["type"], "string");
  EXPECT_EQ(body["reasoning_effort"], "high");
  EXPECT_EQ(body["max_tokens"], 64);
}

TEST(RunStep, AStreamFailingMidwayReturnsItsError) {
  FakeAIServer ai;
  ai.Script("/v1/chat/completions", "",
            {FakeAIServer::SSE("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"par\"}}]}\n\n"
                               "data: {\"error\":{\"message\":\"overloaded\"}}\n\n")});
  auto model = llm::NewOpenAIChat({.model_id = "m", .token = "sk-x", .base_url = ai.URL() + "/v1"});
  std::string seen;
  auto out = ad::RunStep(context::Background(), model, "", ad::ToProviderMessages({{.Role = "user", .Text = "x"}}), {},
                         json::object(), std::nullopt, [&](const llm::StreamEvent& ev) { seen += ev.text; });
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "openai: stream error: overloaded");
  EXPECT_EQ(seen, "par");
}

}  // namespace
