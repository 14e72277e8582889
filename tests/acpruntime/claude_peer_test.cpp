// The real npm Claude agent (@zed-industries/claude-agent-acp, from
// deps/node-acp) as the peer of a handle, offline: its model calls go to the
// loopback fake Messages service.

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

class ClaudePeerTest : public testing::Test {
 protected:
  testsupport::TempDir home, work;
  testsupport::FakeAIServer ai;
  std::shared_ptr<Handle> Make() {
    Config cfg;
    cfg.Name = "claude-code";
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

}  // namespace
}  // namespace acpruntime
