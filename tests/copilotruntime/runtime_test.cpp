// Copilot CLI turns on an in-process fake of the client library: sessions
// opened under the key's fixed ID, events turned into deltas and steps, the
// idle wait on the fake clock, cancellation, tools and permissions.

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clk/clock.hpp"
#include "copilotruntime/runtime.hpp"
#include "global/format.hpp"

namespace copilotruntime {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

class FakeSession;
// What the CLI does when a prompt arrives: events delivered from Send.
using Script = std::function<void(FakeSession&, const std::string& prompt)>;

class FakeSession : public copilotcli::SessionCore {
 public:
  FakeSession(copilotcli::SessionConfig cfg, const clk::Clock* clock, Script script)
      : SessionCore(cfg.SessionID, clock), config(std::move(cfg)), script_(std::move(script)) {}
  void Emit(const std::string& type, json::Value data = json::Value::object()) { Deliver({type, std::move(data)}); }
  global::Error Abort(const context::Context&) override {
    ++aborts;
    return {};
  }
  copilotcli::SessionConfig config;
  std::vector<std::string> prompts;
  std::atomic<int> aborts{0};

 protected:
  global::Error Send(const context::Context&, const std::string& prompt) override {
    prompts.push_back(prompt);
    if (script_) script_(*this, prompt);
    return {};
  }

 private:
  Script script_;
};

class FakeClient : public copilotcli::CopilotCliClient {
 public:
  global::Error Start(const context::Context&) override { return {}; }
  global::Result<std::vector<copilotcli::CliModel>> ListModels(const context::Context&) override {
    return std::vector<copilotcli::CliModel>{};
  }
  global::Error Stop() override { return {}; }
  global::Result<std::shared_ptr<copilotcli::Session>> ResumeSession(const context::Context&, const std::string& id,
                                                                     const copilotcli::SessionConfig& cfg) override {
    std::lock_guard lk(mu);
    calls.push_back("resume " + id);
    if (!known.contains(id)) return global::Errorf("session %s not found", id);
    return Open(cfg);
  }
  global::Result<std::shared_ptr<copilotcli::Session>> CreateSession(const context::Context&,
                                                                     const copilotcli::SessionConfig& cfg) override {
    std::lock_guard lk(mu);
    calls.push_back("create " + cfg.SessionID);
    if (fail_create) return global::Error::New("quota exhausted");
    known.insert(cfg.SessionID);
    return Open(cfg);
  }
  std::shared_ptr<copilotcli::Session> Open(const copilotcli::SessionConfig& cfg) {
    auto s = std::make_shared<FakeSession>(cfg, clock, script);
    last = s;
    return s;
  }

  std::mutex mu;
  std::set<std::string> known;
  bool fail_create = false;
  std::vector<std::string> calls;
  Script script;
  const clk::Clock* clock = nullptr;
  std::shared_ptr<FakeSession> last;
};

struct Step {
  std::string text, reasoning, stop;
  std::int64_t in = 0, out = 0;
  bool operator==(const Step&) const = default;
};
void PrintTo(const Step& s, std::ostream* os) {
  *os << "{" << s.text << "|" << s.reasoning << "|" << s.stop << "|" << s.in << "|" << s.out << "}";
}

struct Recorder {
  std::mutex mu;
  std::vector<std::string> deltas, reasoning;
  std::vector<Step> steps;
  agentcore::CLITurnEvents Events(bool text_deltas = true) {
    agentcore::CLITurnEvents ev;
    if (text_deltas) {
      ev.TextDelta = [this](const std::string& d) {
        std::lock_guard lk(mu);
        deltas.push_back(d);
      };
    }
    ev.ReasoningDelta = [this](const std::string& d) {
      std::lock_guard lk(mu);
      reasoning.push_back(d);
    };
    ev.StepDone = [this](const std::string& t, const std::string& r, const std::string& stop, std::int64_t in,
                         std::int64_t out) {
      std::lock_guard lk(mu);
      steps.push_back({t, r, stop, in, out});
    };
    return ev;
  }
};

agentcore::CLITurn Turn(std::string key = "agents/42", std::string prompt = "fix it") {
  agentcore::CLITurn t;
  t.SessionKey = std::move(key);
  t.Prompt = std::move(prompt);
  t.Model = "gpt-5";
  t.Reasoning = "high";
  return t;
}

std::string Sha1sum(const std::string& text) {
  std::string cmd = "printf '%s' '" + text + "' | /usr/bin/sha1sum";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  std::string out = p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr ? buf : "";
  if (p != nullptr) ::pclose(p);
  return out.substr(0, out.find(' '));
}

TEST(CopilotRuntimeTest, BlankPromptOpensNoSession) {
  auto client = std::make_shared<FakeClient>();
  Runtime rt(client);
  Recorder rec;
  for (const char* prompt : {"", "   ", " \t\n "}) {
    auto err = rt.RunTurn(context::Background(), Turn("k", prompt), rec.Events());
    EXPECT_EQ(err.Text(), "github_copilot_cli: turn has no prompt");
  }
  EXPECT_TRUE(client->calls.empty());
}

TEST(CopilotRuntimeTest, SessionIDIsTheKeysSha1) {
  for (const std::string key : {"agents/42", "", "a key with spaces"}) {
    SCOPED_TRACE(key);
    const std::string digest = Sha1sum(key);
    ASSERT_EQ(digest.size(), 40u);
    EXPECT_EQ(SessionIDForKey(key), "brimel-cli-" + digest);
  }
  // Two runtimes of one client open the key's session under that ID.
  auto client = std::make_shared<FakeClient>();
  client->script = [](FakeSession& s, const std::string&) { s.Emit("session.idle"); };
  Recorder rec;
  for (int i = 0; i < 2; ++i) {
    Runtime rt(client);
    EXPECT_FALSE(rt.RunTurn(context::Background(), Turn(), rec.Events()));
  }
  const std::string id = "brimel-cli-" + Sha1sum("agents/42");
  EXPECT_THAT(client->calls, ElementsAre("resume " + id, "create " + id, "resume " + id));
}

TEST(CopilotRuntimeTest, EventsBecomeDeltasAndSteps) {
  using E = std::pair<std::string, json::Value>;
  struct Case {
    const char* what;
    std::vector<E> events;
    bool text_deltas;
    std::vector<std::string> deltas;
    std::vector<Step> steps;
  } cases[] = {
      {"two deltas and the complete message",
       {{"assistant.message_delta", {{"deltaContent", "Hel"}}},
        {"assistant.message_delta", {{"deltaContent", "lo world"}}},
        {"assistant.usage", {{"inputTokens", 11}, {"outputTokens", 7}}},
        {"assistant.message", {{"content", "Hello world"}}}},
       true,
       {"Hel", "lo world"},
       {{"Hello world", "", "stop", 11, 7}}},
      {"deltas without a complete message: one step at the end",
       {{"assistant.message_delta", {{"deltaContent", "part one, "}}},
        {"assistant.message_delta", {{"deltaContent", ""}}},
        {"assistant.message_delta", {{"deltaContent", "part two"}}}},
       true,
       {"part one, ", "part two"},
       {{"part one, part two", "", "stop", 0, 0}}},
      {"an empty complete message still reports a step",
       {{"assistant.message", {{"content", ""}, {"toolRequests", json::Value::array()}}}},
       true,
       {},
       {{"", "", "stop", 0, 0}}},
      {"two messages carry the latest usage each; counts are not summed",
       {{"assistant.usage", {{"inputTokens", 5}, {"outputTokens", 2}}},
        {"assistant.reasoning_delta", {{"deltaContent", "think"}}},
        {"assistant.message", {{"content", "first"}}},
        {"assistant.usage", {{"inputTokens", 9}}},
        {"assistant.message", {{"content", "second"}}}},
       true,
       {},
       {{"first", "think", "stop", 5, 2}, {"second", "", "stop", 9, 2}}},
      {"a message in chunks is one step when its last chunk is in",
       {{"assistant.message_delta", {{"deltaContent", "ab"}}},
        {"assistant.message", {{"content", "ab"}, {"chunkIndex", 0}, {"totalChunks", 2}}},
        {"assistant.message", {{"content", "cd"}, {"chunkIndex", 1}, {"totalChunks", 2}}}},
       true,
       {"ab"},
       {{"abcd", "", "stop", 0, 0}}},
      {"without TextDelta deltas are neither buffered nor reported",
       {{"assistant.message_delta", {{"deltaContent", "lost"}}}},
       false,
       {},
       {}},
      {"other events are ignored",
       {{"tool.execution_start", {{"toolName", "x"}}}, {"session.info", {{"content", "x"}}}},
       true,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = std::make_shared<FakeClient>();
    auto events = c.events;
    client->script = [events](FakeSession& s, const std::string&) {
      for (const auto& [type, data] : events) s.Emit(type, data);
      s.Emit("session.idle");
    };
    Runtime rt(client);
    Recorder rec;
    EXPECT_FALSE(rt.RunTurn(context::Background(), Turn(), rec.Events(c.text_deltas)));
    EXPECT_EQ(rec.deltas, c.deltas);
    EXPECT_EQ(rec.steps, c.steps);
  }
}

TEST(CopilotRuntimeTest, SessionConfigurationResumeAndReuse) {
  auto client = std::make_shared<FakeClient>();
  client->script = [](FakeSession& s, const std::string&) { s.Emit("session.idle"); };
  Runtime rt(client);
  Recorder rec;
  auto turn = Turn();
  turn.System = "  be brief  ";
  agentcore::CLITool x{.Name = "x", .Description = "does x", .Schema = R"({"type":"object"})"};
  agentcore::CLITool y{.Name = "y", .Description = "does y"};
  turn.Tools = {x, y};
  ASSERT_FALSE(rt.RunTurn(context::Background(), turn, rec.Events()));
  const std::string id = SessionIDForKey("agents/42");
  EXPECT_THAT(client->calls, ElementsAre("resume " + id, "create " + id)) << "a failed resume creates the same ID";
  auto first = client->last;
  const auto& cfg = first->config;
  EXPECT_EQ(cfg.SessionID, id);
  EXPECT_EQ(cfg.Model, "gpt-5");
  EXPECT_EQ(cfg.ReasoningEffort, "high");
  EXPECT_TRUE(cfg.Streaming);
  EXPECT_THAT(cfg.AvailableTools, ElementsAre("x", "y"));
  ASSERT_EQ(cfg.Tools.size(), 2u);
  EXPECT_TRUE(cfg.Tools[0].Parameters.has_value());
  EXPECT_FALSE(cfg.Tools[1].Parameters.has_value()) << "an empty schema gives no parameters";
  EXPECT_TRUE(cfg.Tools[0].SkipPermission && cfg.Tools[1].SkipPermission);
  ASSERT_TRUE(cfg.System.has_value());
  EXPECT_EQ(cfg.System->Mode, "append");
  EXPECT_EQ(cfg.System->Content, "  be brief  ");
  ASSERT_TRUE(cfg.OnPermission);
  for (const char* kind : {"shell", "write", "mcp"}) {
    auto answer = cfg.OnPermission({id, json::Value{{"kind", kind}}});
    EXPECT_EQ(answer.Kind, "denied-interactively-by-user");
    EXPECT_EQ(answer.Feedback, "tool is not part of this session's toolset");
  }

  // The next turn on this runtime finds the session open: no new
  // configuration, and the other model does not reach it.
  auto second = Turn("agents/42", "and now the tests");
  second.Model = "claude-sonnet";
  ASSERT_FALSE(rt.RunTurn(context::Background(), second, rec.Events()));
  EXPECT_EQ(client->calls.size(), 2u);
  EXPECT_THAT(first->prompts, ElementsAre("fix it", "and now the tests"));
  EXPECT_EQ(first->config.Model, "gpt-5");

  // A new runtime resumes what the CLI still has; a blank system text
  // sends none.
  Runtime again(client);
  auto third = Turn();
  third.System = " \n";
  ASSERT_FALSE(again.RunTurn(context::Background(), third, rec.Events()));
  EXPECT_EQ(client->calls.back(), "resume " + id);
  EXPECT_FALSE(client->last->config.System.has_value());

  auto failing = std::make_shared<FakeClient>();
  failing->fail_create = true;
  Runtime broken(failing);
  EXPECT_EQ(broken.RunTurn(context::Background(), Turn(), rec.Events()).Text(),
            "github_copilot_cli: create session: quota exhausted");
}

TEST(CopilotRuntimeTest, ToolCallsOfAnOpenSessionRunInTheCurrentTurn) {
  // The CLI keeps the handlers it got when the session opened; each later
  // turn's calls must still reach that turn's runner and context.
  auto client = std::make_shared<FakeClient>();
  std::vector<std::string> answers;
  client->script = [&](FakeSession& s, const std::string&) {
    answers.push_back(s.config.Tools[0].Handler({"s", "call", "x", json::Value::object()}).TextResultForLLM);
    s.Emit("session.idle");
  };
  Runtime rt(client);
  Recorder rec;
  auto with_runner = [](const std::string& answer) {
    return agentcore::CLITool{.Name = "x",
                              .Run = [answer](const context::Context& ctx, const std::string&, const std::string&) {
                                return std::make_pair(ctx.IsDone() ? std::string("ended") : answer, false);
                              }};
  };
  auto first = Turn();
  first.Tools = {with_runner("first turn")};
  ASSERT_FALSE(rt.RunTurn(context::Background(), first, rec.Events()));
  auto second = Turn("agents/42", "again");
  second.Tools = {with_runner("second turn")};
  {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    ASSERT_FALSE(rt.RunTurn(ctx, second, rec.Events()));
    cancel();
  }
  EXPECT_THAT(answers, ElementsAre("first turn", "second turn"));
  // Between turns nothing runs, and no ended turn's context is used.
  auto late = client->last->config.Tools[0].Handler({"s", "late", "x", json::Value::object()});
  EXPECT_EQ(late.TextResultForLLM, "the tool cannot run");
}

TEST(CopilotRuntimeTest, CancelledTurnAbortsAndUnsubscribes) {
  auto client = std::make_shared<FakeClient>();
  std::atomic<bool> sent{false};
  client->script = [&](FakeSession&, const std::string&) { sent = true; };  // never idle
  Runtime rt(client);
  Recorder rec;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread canceller([&, cancel = cancel] {
    while (!sent) std::this_thread::sleep_for(1ms);
    cancel();
  });
  auto err = rt.RunTurn(ctx, Turn(), rec.Events());
  canceller.join();
  EXPECT_TRUE(err.Is(global::errs::kCanceled)) << err.Text();
  auto s = client->last;
  EXPECT_EQ(s->aborts.load(), 1);
  s->Emit("assistant.message_delta", {{"deltaContent", "late"}});
  s->Emit("assistant.message", {{"content", "late"}});
  EXPECT_TRUE(rec.deltas.empty() && rec.steps.empty()) << "the subscription ended with the turn";
}

TEST(CopilotRuntimeTest, IdleWaitAndSessionErrorFailTheTurnWithoutAborting) {
  clk::Fake clock;
  auto client = std::make_shared<FakeClient>();
  client->clock = &clock;
  std::atomic<bool> sent{false};
  client->script = [&](FakeSession& s, const std::string&) {
    s.Emit("assistant.message", {{"content", "reported before the limit"}});
    sent = true;
  };
  Runtime rt(client);
  Recorder rec;
  std::thread mover([&] {
    while (!sent) std::this_thread::sleep_for(1ms);
    clock.Advance(59s);
    std::this_thread::sleep_for(20ms);
    clock.Advance(1s);
  });
  auto err = rt.RunTurn(context::Background(), Turn(), rec.Events());
  mover.join();
  EXPECT_THAT(err.Text(), StartsWith("github_copilot_cli: turn failed: waiting for session.idle: "));
  EXPECT_EQ(client->last->aborts.load(), 0);
  EXPECT_EQ(rec.steps.size(), 1u) << "steps reported before the limit stay";

  // A deadline of the caller replaces the 60 s limit.
  sent = false;
  auto [dctx, dcancel] = context::WithTimeout(context::Background(), 120s, clock);
  std::thread later([&] {
    while (!sent) std::this_thread::sleep_for(1ms);
    clock.Advance(61s);
    std::this_thread::sleep_for(20ms);
    clock.Advance(60s);
  });
  err = rt.RunTurn(dctx, Turn(), rec.Events());
  later.join();
  dcancel();
  EXPECT_TRUE(err.Is(global::errs::kDeadline)) << err.Text();
  EXPECT_EQ(client->last->aborts.load(), 1) << "the caller's end aborts the work";

  auto erring = std::make_shared<FakeClient>();
  erring->script = [](FakeSession& s, const std::string&) { s.Emit("session.error", {{"message", "rate limited"}}); };
  Runtime rt2(erring);
  err = rt2.RunTurn(context::Background(), Turn(), rec.Events());
  EXPECT_EQ(err.Text(), "github_copilot_cli: turn failed: session error: rate limited");
  EXPECT_EQ(erring->last->aborts.load(), 0);
}

TEST(CopilotRuntimeTest, ToolHandlersAnswerTheModel) {
  std::vector<std::tuple<std::string, std::string, bool>> runs;  // id, args, ctx live
  agentcore::CLITool ok{.Name = "ok", .Description = "d", .Schema = R"({"type":"object"})"};
  ok.Run = [&](const context::Context& c, const std::string& id, const std::string& args) {
    runs.emplace_back(id, args, !c.IsDone());
    return std::pair<std::string, bool>("fine", false);
  };
  agentcore::CLITool bad{.Name = "bad", .Description = "d", .Schema = "not json"};
  bad.Run = [](const context::Context&, const std::string&, const std::string&) {
    return std::pair<std::string, bool>("disk full", true);
  };
  auto tools = ConvertTools(context::Background(), {ok, bad});
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_FALSE(tools[1].Parameters.has_value()) << "a schema that is not an object gives no parameters";

  auto r = tools[0].Handler({"s", "call-1", "ok", json::Value{{"q", "hi"}, {"n", 2}}});
  EXPECT_EQ(r.TextResultForLLM, "fine");
  EXPECT_EQ(r.ResultType, "success");
  EXPECT_TRUE(r.Error.empty());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(std::get<0>(runs[0]), "call-1");
  EXPECT_EQ(std::get<1>(runs[0]), R"({"n":2,"q":"hi"})");

  r = tools[1].Handler({"s", "call-2", "bad", json::Value::object()});
  EXPECT_EQ(r.TextResultForLLM, "disk full");
  EXPECT_EQ(r.ResultType, "failure");
  EXPECT_EQ(r.Error, "disk full");

  r = tools[0].Handler({"s", "call-3", "ok", json::Value{{"q", std::string("\xff\xfe")}}});
  EXPECT_EQ(r.TextResultForLLM, "invalid tool arguments");
  EXPECT_EQ(r.ResultType, "failure");
  EXPECT_THAT(r.Error, HasSubstr("UTF-8"));
  EXPECT_EQ(runs.size(), 1u) << "the tool does not run on arguments that cannot be encoded";
}

TEST(CopilotRuntimeTest, FactoryAndRegistration) {
  Register();
  EXPECT_TRUE(agentcore::IsCLIService("github_copilot_cli"));
  auto none = agentcore::CLIRuntimeFor("github_copilot_cli", {});
  EXPECT_EQ(none.error().Text(), "github_copilot_cli: no SDK client in connection configuration");
  auto empty = New({{"__sdkClient", std::any()}});
  EXPECT_EQ(empty.error().Text(), "github_copilot_cli: no SDK client in connection configuration");
  auto wrong = New({{"__sdkClient", std::string("token")}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error().Text(), StartsWith("github_copilot_cli: "));
  EXPECT_THAT(wrong.error().Text(), HasSubstr("__sdkClient"));
  std::shared_ptr<copilotcli::CopilotCliClient> client = std::make_shared<FakeClient>();
  auto rt = agentcore::CLIRuntimeFor("GitHub_Copilot_CLI", {{"__sdkClient", client}});
  ASSERT_TRUE(rt.ok()) << rt.error().Text();
  EXPECT_NE(*rt, nullptr);
}

}  // namespace
}  // namespace copilotruntime
