// The Copilot CLI process client's session half, spoken to a scripted CLI
// server (fake_cli.py) through a whole turn of the runtime: creation after a
// failed resume, events, the CLI's permission question and tool call.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "copilotruntime/runtime.hpp"
#include "datasrc/builtin/ai/copilot_cli.hpp"

namespace copilotruntime {
namespace {

using testing::ElementsAre;

TEST(CopilotProcessClientTest, TurnThroughTheScriptedCli) {
  auto client = datasrc::builtin::ai::NewProcessCliClient({.node = "/usr/bin/python3", .script = FAKE_CLI, .token = "t"});
  ASSERT_FALSE(client->Start(context::Background()));
  std::vector<std::string> runs;
  agentcore::CLITool x{.Name = "x", .Description = "does x", .Schema = R"({"type":"object"})"};
  x.Run = [&](const context::Context&, const std::string& id, const std::string& args) {
    runs.push_back(id + " " + args);
    return std::pair<std::string, bool>("x done", false);
  };
  agentcore::CLITurn turn;
  turn.SessionKey = "agents/9";
  turn.Prompt = "go";
  turn.Model = "gpt-5";
  turn.System = "be brief";
  turn.Tools = {x};
  std::vector<std::string> deltas;
  std::vector<std::string> steps;
  std::int64_t in = 0, out = 0;
  agentcore::CLITurnEvents ev;
  ev.TextDelta = [&](const std::string& d) { deltas.push_back(d); };
  ev.StepDone = [&](const std::string& t, const std::string&, const std::string& stop, std::int64_t i, std::int64_t o) {
    steps.push_back(t + "|" + stop);
    in = i;
    out = o;
  };
  Runtime rt(client);
  auto err = rt.RunTurn(context::Background(), turn, ev);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_THAT(deltas, ElementsAre("Hel", "lo"));
  EXPECT_THAT(runs, ElementsAre(R"(call_7 {"q":"hi"})"));
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(in, 12);
  EXPECT_EQ(out, 4);
  auto report = json::Parse(steps[0].substr(0, steps[0].rfind('|')));
  ASSERT_TRUE(report.ok()) << steps[0];
  EXPECT_EQ((*report)["permission"]["kind"], "denied-interactively-by-user");
  EXPECT_EQ((*report)["permission"]["feedback"], "tool is not part of this session's toolset");
  EXPECT_EQ((*report)["tool"]["textResultForLlm"], "x done");
  EXPECT_EQ((*report)["tool"]["resultType"], "success");
  const auto& created = (*report)["created"];
  EXPECT_EQ(created["sessionId"], SessionIDForKey("agents/9"));
  EXPECT_EQ(created["model"], "gpt-5");
  EXPECT_EQ(created["streaming"], true);
  EXPECT_EQ(created["availableTools"], json::Value::array({"x"}));
  EXPECT_EQ(created["systemMessage"]["mode"], "append");
  EXPECT_EQ(created["tools"][0]["name"], "x");
  EXPECT_FALSE(client->Stop());
}

}  // namespace
}  // namespace copilotruntime
