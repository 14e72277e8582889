// Child tasks through the "subagent" tool on SQLite and PostgreSQL: the
// child's row, tools and answer, the refusals as error results, the parent's
// pushes with the count of running children, and an interrupt of the
// parent ending both turns.

#include <gtest/gtest.h>

#include "apps/agents/subagent.hpp"
#include "delegation_fixture.hpp"

namespace {

namespace scripted = agents::scripted;

llm::ToolCall Delegate(const std::string& args) { return {.id = "c1", .name = "subagent", .arguments = args}; }

class Subagents : public agentstest::DelegationRunner {
 protected:
  void SetUp() override {
    DelegationRunner::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    registry_.Register(std::make_shared<agents::SubagentTool>(runner_.get()));
  }
  std::vector<agents::Session> Children(const std::string& parent) {
    auto all = store_->ListSessions(ctx_, 1, 0, "", "");
    EXPECT_TRUE(all.ok());
    std::vector<agents::Session> out;
    for (const auto& s : all.ok() ? *all : std::vector<agents::Session>{})
      if (s.ParentSessionID == parent) out.push_back(s);
    return out;
  }
  // The subagent counts of the parent's status pushes, in order.
  std::vector<int> SubagentCounts(const std::string& parent) {
    std::vector<int> out;
    for (const auto& p : Pushes())
      if (p.event == "agents-session-status" && p.data.value("sessionID", std::string()) == parent &&
          p.data.contains("subagents"))
        out.push_back(p.data["subagents"].get<int>());
    return out;
  }
};

TEST(SubagentTitles, TitlesFromTheGivenTitleOrThePrompt) {
  const std::string hundred(100, 'p');
  const struct {
    std::string title, prompt, want;
  } cases[] = {
      {"  fix tests  ", "anything", "fix tests"},
      {"   ", hundred, "subagent: " + std::string(60, 'p') + "…"},
      {"", std::string(60, 'q'), "subagent: " + std::string(60, 'q')},
      {"", "  short job \n", "subagent: short job"},
      // "é" is two bytes across the 60th: the cut keeps the character whole.
      {"", std::string(59, 'a') + "é" + "tail", "subagent: " + std::string(59, 'a') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(agents::SubagentTitle(c.title, c.prompt), c.want) << c.prompt;
}

TEST_P(Subagents, AChildRunsOneTurnAndItsAnswerIsTheResult) {
  // Parent and child share the connection, so its script plays the
  // parent's call, the child's turn, then the parent's last step.
  const std::string prompt(100, 'x');
  const std::string parent =
      Task({{.calls = {Delegate(json::Dump({{"prompt", prompt}, {"title", "   "}}))}}, {.chunks = {"child ", "answer"}},
            {.chunks = {"parent done"}}},
           "lead");
  ASSERT_FALSE(runner_->SendMessageWithOptions(ctx_, 1, parent, "go", {}).second);
  ASSERT_TRUE(Ended(parent));
  EXPECT_EQ(Log(parent),
            (std::vector<std::string>{"go", "answer:", "result:child answer", "answer:parent done", "end:completed"}));
  auto kids = Children(parent);
  ASSERT_EQ(kids.size(), 1u);
  const agents::Session& child = kids[0];
  EXPECT_EQ(child.DelegationDepth, 1);
  EXPECT_EQ(child.Title, "subagent: " + std::string(60, 'x') + "…");
  EXPECT_EQ(child.Model, "m1");
  EXPECT_EQ(child.Status, "done");
  EXPECT_EQ(Log(child.ID), (std::vector<std::string>{prompt, "answer:child answer", "end:completed"}));
  // The parent's model saw the tool; the child's did not.
  auto calls = scripted::Requests(script_of_[parent]);
  ASSERT_EQ(calls.size(), 3u);
  auto has = [](const std::vector<std::string>& tools) {
    return std::find(tools.begin(), tools.end(), "subagent") != tools.end();
  };
  EXPECT_TRUE(has(calls[0].tools));
  EXPECT_FALSE(has(calls[1].tools));
  EXPECT_TRUE(has(calls[2].tools));
  // One running child while it ran, none before and after.
  auto counts = SubagentCounts(parent);
  ASSERT_NE(std::find(counts.begin(), counts.end(), 1), counts.end()) << testing::PrintToString(counts);
  EXPECT_EQ(counts.back(), 0);
  EXPECT_EQ(std::count(counts.begin(), counts.end(), 1), 1) << testing::PrintToString(counts);
}

TEST_P(Subagents, FailuresAreErrorResults) {
  const std::string deep = Task({}, "deep", 1, 2);
  const std::string flat = Task({}, "flat", 1, 0);
  const std::string mute = Task({{.error = "model exploded"}}, "mute", 1, 1);
  agents::SubagentTool tool(runner_.get());
  const struct {
    std::string name, session, args, want;
  } cases[] = {
      {"not an object", deep, "[1]", "subagent: invalid arguments: arguments must be an object"},
      {"prompt not text", deep, R"({"prompt":5})", "subagent: invalid arguments: prompt must be a string"},
      {"blank prompt", deep, R"({"prompt":" \n "})", "subagent: prompt must not be empty"},
      {"unknown parent", "nope", R"({"prompt":"go"})", "subagent: parent session: record not found"},
      {"depth 0", flat, R"({"prompt":"go"})", "subagent: delegation depth exhausted for this session"},
      {"no final message", mute, R"({"prompt":"go"})", "subagent: subagent produced no final message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tool.Execute(ctx_, {.CallID = "c", .SessionID = c.session, .UserID = 1, .Args = c.args});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->IsError);
    EXPECT_EQ(r->Text, c.want);
  }
  EXPECT_TRUE(Children(deep).empty()) << "refused calls create no child";
  EXPECT_TRUE(Children(flat).empty());
  // The child of a depth-1 task exists, at depth 0, and ended in error.
  auto kids = Children(mute);
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0].DelegationDepth, 0);
  EXPECT_EQ(kids[0].Status, "error");
  EXPECT_TRUE(runner_->ChildTools(kids[0].ID).size() + 1 == registry_.List().size()) << "all tools but subagent";
}

TEST_P(Subagents, InterruptingTheParentEndsBoth) {
  auto held = std::make_shared<scripted::Latch>();
  const std::string parent =
      Task({{.calls = {Delegate(R"({"prompt":"long job","title":"worker"})")}}, {.chunks = {"partial"}, .hold = held},
            {.chunks = {"never"}}},
           "lead");
  ASSERT_FALSE(runner_->SendMessageWithOptions(ctx_, 1, parent, "go", {}).second);
  ASSERT_TRUE(held->WaitReached());
  auto kids = Children(parent);
  ASSERT_EQ(kids.size(), 1u);
  const std::string child = kids[0].ID;
  EXPECT_TRUE(runner_->IsRunning(child));
  EXPECT_EQ(SubagentCounts(parent).back(), 1);
  EXPECT_TRUE(runner_->Interrupt(parent));
  ASSERT_TRUE(Ended(parent));
  ASSERT_TRUE(Ended(child));
  EXPECT_EQ(Log(child).back(), "end:aborted");
  EXPECT_EQ(Log(parent).back(), "end:aborted");
  EXPECT_EQ(store_->SessionByAnyID(ctx_, child)->Status, "interrupted");
  EXPECT_EQ(store_->SessionByAnyID(ctx_, parent)->Status, "interrupted");
  EXPECT_EQ(Children(parent).size(), 1u) << "the child stays listed under its parent";
  EXPECT_EQ(SubagentCounts(parent).back(), 0);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Subagents, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
