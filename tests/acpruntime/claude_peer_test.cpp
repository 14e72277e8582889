// The real npm Claude agent (@zed-industries/claude-agent-acp, from
// deps/node-acp) as the peer of a handle, offline: its model calls go to the
// loopback fake Messages service.

#include <filesystem>
#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acpruntime/bridge.hpp"
#include "acpruntime/runtime.hpp"
#include "support/fake_ai_server.hpp"
#include "support/temp_dir.hpp"

namespace acpruntime {
namespace {

using testing::Contains;
using testing::HasSubstr;

// One Anthropic Messages stream answering "hello from fake" with usage 5/3.
std::string HelloStream() {
  auto ev = [](const std::string& name, const std::string& data) {
    return "event: " + name + "\ndata: " + data + "\n\n";
  };
  return ev("message_start",
            R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-test","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":1}}})") +
         ev("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
         ev("content_block_delta",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hello from fake"}})") +
         ev("content_block_stop", R"({"type":"content_block_stop","index":0})") +
         ev("message_delta",
            R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":3}})") +
         ev("message_stop", R"({"type":"message_stop"})");
}

// A Messages stream in which the model calls our tool x with {"q":"hi"}.
std::string ToolUseStream() {
  auto ev = [](const std::string& name, const std::string& data) {
    return "event: " + name + "\ndata: " + data + "\n\n";
  };
  return ev("message_start",
            R"({"type":"message_start","message":{"id":"msg_0","type":"message","role":"assistant","model":"claude-test","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":4,"output_tokens":1}}})") +
         ev("content_block_start",
            R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_01","name":"mcp__terminal__x","input":{}}})") +
         ev("content_block_delta",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"q\":\"hi\"}"}})") +
         ev("content_block_stop", R"({"type":"content_block_stop","index":0})") +
         ev("message_delta",
            R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":2}})") +
         ev("message_stop", R"({"type":"message_stop"})");
}

class ClaudePeerTest : public testing::Test {
 protected:
  testsupport::TempDir home, work;
  testsupport::FakeAIServer ai;
  std::shared_ptr<Handle> Make(bool mount = false) {
    Config cfg;
    cfg.Name = "claude-code";
    cfg.MountTools = mount;
    std::vector<std::string> env = {
        "HOME=" + home.Path(), "PATH=/usr/bin:/bin", "ANTHROPIC_API_KEY=sk-ant-test", "ANTHROPIC_BASE_URL=" + ai.URL(),
        // The agent refuses to run its tools unattended as root otherwise.
        "IS_SANDBOX=1", "DISABLE_AUTOUPDATER=1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"};
    cfg.Dial = [env](const std::vector<acpclient::Option>& opts) {
      return acpclient::Command(nullptr, CLAUDE_AGENT_ACP, {}, env, opts);
    };
    return NewHandle(cfg);
  }
};

TEST_F(ClaudePeerTest, HandshakeModelsAndATurn) {
  ASSERT_TRUE(std::filesystem::exists(CLAUDE_AGENT_ACP)) << "run scripts/install-deps.sh";
  ai.Script("/v1/messages", "", {testsupport::FakeAIServer::SSE(HelloStream())});
  auto h = Make();
  auto info = h->Info(context::Background());
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->ProtocolVersion, 1);
  EXPECT_TRUE(info->Capabilities.Session.Resume);
  EXPECT_TRUE(info->Capabilities.Session.Close);
  EXPECT_EQ(info->AgentInfo.Version, "0.23.1");

  auto models = h->Models(context::Background());
  ASSERT_TRUE(models.ok()) << models.error().Text();
  ASSERT_TRUE(models->has_value());
  EXPECT_FALSE((*models)->ConfigID.empty()) << "the model select option becomes the model state";
  EXPECT_FALSE((*models)->AvailableModels.empty());

  agentcore::CLITurnHost host;
  agentcore::CLITurn turn;
  turn.SessionKey = "agents/1";
  turn.Prompt = "say hello";
  turn.Workspace = work.Path();
  turn.Host = &host;
  std::string text;
  agentcore::TurnUsage usage;
  bool got_usage = false;
  agentcore::CLITurnEvents ev;
  ev.TextDelta = [&](const std::string& t) { text += t; };
  ev.TurnUsage = [&](const agentcore::TurnUsage& u) {
    usage = u;
    got_usage = true;
  };
  Runtime rt(h);
  auto err = rt.RunTurn(context::Background(), turn, ev);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_THAT(text, HasSubstr("hello from fake"));
  EXPECT_FALSE(ai.RequestsTo("/v1/messages").empty());
  EXPECT_TRUE(got_usage);
  EXPECT_EQ(usage.InputTokens, 5);
  EXPECT_EQ(usage.OutputTokens, 3);
  EXPECT_FALSE(h->Close());
}

// The model's call of mcp__terminal__x reaches our tool x through the
// agent's stdio MCP server (this program in shim mode) and the bridge, and
// its result goes back to the model.
TEST_F(ClaudePeerTest, ModelCallsOurToolThroughTheShim) {
  ASSERT_TRUE(std::filesystem::exists(CLAUDE_AGENT_ACP)) << "run scripts/install-deps.sh";
  ai.Script("/v1/messages", "", {testsupport::FakeAIServer::SSE(ToolUseStream()),
                                 testsupport::FakeAIServer::SSE(HelloStream())});
  auto h = Make(true);
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> runs;
  agentcore::CLITool x;
  x.Name = "x";
  x.Description = "answers q";
  x.Schema = R"({"type":"object","properties":{"q":{"type":"string"}}})";
  x.Run = [&](const context::Context&, const std::string& id, const std::string& args) {
    std::lock_guard lk(mu);
    runs.emplace_back(id, args);
    return std::pair<std::string, bool>("x-result-4711", false);
  };
  agentcore::CLITurnHost host;
  std::vector<std::string> asked;
  host.RequestPermission = [&](const context::Context&, const agentcore::PermissionRequest& r)
      -> global::Result<agentcore::PermissionDecision> {
    asked.push_back(r.Name);
    return agentcore::PermissionDecision{.Cancelled = true};
  };
  agentcore::CLITurn turn;
  turn.SessionKey = "agents/2";
  turn.Prompt = "use x";
  turn.Workspace = work.Path();
  turn.Host = &host;
  turn.Tools = {x};
  std::vector<agentcore::ToolCallUpdate> calls;
  std::string text;
  agentcore::CLITurnEvents ev;
  ev.TextDelta = [&](const std::string& t) { text += t; };
  ev.ToolCall = [&](const agentcore::ToolCallUpdate& u) { calls.push_back(u); };
  Runtime rt(h);
  auto err = rt.RunTurn(context::Background(), turn, ev);
  EXPECT_FALSE(err) << err.Text();
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(runs.size(), 1u) << "our tool ran once";
    EXPECT_EQ(runs[0].second, R"({"q":"hi"})");
    EXPECT_THAT(runs[0].first, testing::StartsWith("mcp-"));
  }
  EXPECT_TRUE(asked.empty()) << "own tools are allowed without asking the host";
  for (const auto& c : calls) EXPECT_NE(c.Name, "mcp__terminal__x") << "own calls are recorded by the tool itself";
  auto reqs = ai.RequestsTo("/v1/messages");
  bool result_sent = false;
  for (const auto& r : reqs) result_sent = result_sent || r.body.find("x-result-4711") != std::string::npos;
  EXPECT_TRUE(result_sent) << "the tool's result goes back to the model";
  EXPECT_THAT(text, HasSubstr("hello from fake"));
  auto dir = h->Bridge() ? h->Bridge()->Dir() : std::string();
  EXPECT_FALSE(dir.empty());
  EXPECT_FALSE(h->Close());
  EXPECT_FALSE(std::filesystem::exists(dir)) << "closing the handle removes the bridge directory";
}

}  // namespace
}  // namespace acpruntime
