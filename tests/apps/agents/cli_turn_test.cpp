// Whole turns handed to an outside coding agent, on SQLite and PostgreSQL:
// a scripted agent on the npm Agent Client Protocol SDK, started through
// the coding-agent data source, reports tool calls, plans and titles that
// become the task's events and pushes; its session is bound to the task,
// resumed after a restart of the agent and given up with a recap when the
// task moves to another connection; its permission requests meet the
// task's policies and the gate; its reads and writes stay in the scope;
// and the turn ends completed, failed or aborted.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "acpruntime/runtime.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/changes.hpp"
#include "apps/agents/harness_binding.hpp"
#include "apps/agents/harness_host.hpp"
#include "apps/agents/tasktools.hpp"
#include "datasrc/builtin/acp/acp.hpp"
#include "delegation_fixture.hpp"
#include "files/confined.hpp"
#include "support/fake_ai_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace acp = datasrc::builtin::acp;

constexpr std::uint64_t kConnA = 500, kConnB = 501, kConnClaude = 502;
constexpr auto kRunLimit = std::chrono::seconds(90);

class CLITurnTest : public agentstest::DelegationRunner {
 protected:
  void SetUp() override {
    DelegationRunner::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    acpruntime::Register();
    std::string tmpl = (fs::temp_directory_path() / "cli-turn-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directories(root_ / "ws");
    fs::create_directories(root_ / "home");
    saved_read_ = acp::ReadAgentsSetting();
    saved_owner_ = acp::OwnerAllowedFunc();
    const std::string setting =
        json::Value{{"a", {{"command", NODE_PROGRAM}, {"args", {SCRIPT_AGENT, ACP_NODE_MODULES, AgentLog(kConnA)}}}},
                    {"b", {{"command", NODE_PROGRAM}, {"args", {SCRIPT_AGENT, ACP_NODE_MODULES, AgentLog(kConnB)}}}},
                    // The npm Claude agent, offline against the fake Messages service.
                    {"claude-code",
                     {{"command", CLAUDE_AGENT_ACP},
                      {"env",
                       {{"ANTHROPIC_BASE_URL", ai_.URL()}, {"HOME", (root_ / "home").string()}, {"IS_SANDBOX", "1"},
                        {"DISABLE_AUTOUPDATER", "1"}, {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}}}}}}
            .dump();
    acp::ReadAgentsSetting() = [setting]() -> global::Result<std::string> { return setting; };
    acp::OwnerAllowedFunc() = [](std::uint64_t) { return true; };

    recorder_ = std::make_unique<agents::ChangeRecorder>(*store_);
    runner_->Recorder = recorder_.get();
    runner_->ACPOwnerAllowed = [](std::uint64_t) { return true; };
    runner_->OpenScope = [this](const context::Context&, const agents::Session&) -> global::Result<agents::ScopeList> {
      ++opens_;
      auto fd = files::OpenDirectory((root_ / "ws").string());
      if (!fd.ok()) return fd.error();
      return agents::ScopeList{{.Path = (root_ / "ws").string(),
                                .Root = std::make_shared<const files::UniqueFd>(std::move(fd).value())}};
    };
    runner_->LoadConnection = [scripted = runner_->LoadConnection](std::uint64_t id) -> global::Result<agents::RunConnection> {
      if (id != kConnA && id != kConnB && id != kConnClaude) return scripted(id);
      return agents::RunConnection{.ID = id, .UserID = 1, .Service = "acp", .Config = ConnConfig(id)};
    };
    runner_->RuntimeHandles = [this](std::uint64_t id) -> global::Result<agentcore::CLIConfig> {
      std::lock_guard lock(src_mu_);
      auto& src = sources_[id];
      if (!src) {
        datasrc::core::Connection conn;
        conn.ID = id;
        conn.UserID = 1;
        conn.Service = "acp";
        conn.Configuration = ConnConfig(id);
        auto made = acp::NewDataSource(conn);
        if (!made.ok()) return made.error();
        src = std::move(made).value();
      }
      auto* provider = dynamic_cast<datasrc::core::RuntimeHandleProvider*>(src.get());
      if (provider == nullptr) return global::Error::New("no runtime handles");
      agentcore::CLIConfig out;
      for (const auto& [k, v] : provider->GetRuntimeHandles()) out[k] = v;
      return out;
    };
  }
  void TearDown() override {
    if (runner_) runner_.reset();
    for (auto& [id, src] : sources_)
      if (src) (void)src->Shutdown();
    sources_.clear();
    recorder_.reset();
    acp::ReadAgentsSetting() = saved_read_;
    acp::OwnerAllowedFunc() = saved_owner_;
    if (!root_.empty()) fs::remove_all(root_);
    DelegationRunner::TearDown();
  }

  static json::Value ConnConfig(std::uint64_t id) {
    if (id == kConnClaude)
      return {{"agent", "claude-code"}, {"envJSON", R"({"ANTHROPIC_API_KEY": "sk-ant-test"})"}};
    return {{"agent", id == kConnA ? "a" : "b"}};
  }
  std::string AgentLog(std::uint64_t conn) const { return (root_ / ("agent-" + std::to_string(conn) + ".log")).string(); }
  std::string AgentLogText(std::uint64_t conn) const {
    std::ifstream f(AgentLog(conn));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // The scripted agent's log lines of one kind.
  std::vector<json::Value> AgentSaw(std::uint64_t conn, const std::string& kind) const {
    std::ifstream f(AgentLog(conn));
    std::vector<json::Value> out;
    for (std::string line; std::getline(f, line);) {
      auto v = json::Parse(line);
      if (v.ok() && v->value("kind", std::string()) == kind) out.push_back(*v);
    }
    return out;
  }
  // Stops the agent of a connection and forgets its instance, as a restart
  // of the program would.
  void RestartAgent(std::uint64_t conn) {
    std::lock_guard lock(src_mu_);
    if (auto it = sources_.find(conn); it != sources_.end()) {
      (void)it->second->Shutdown();
      sources_.erase(it);
    }
  }
  std::string NewTask(std::uint64_t conn = kConnA) {
    agents::Session s{.UserID = 1, .Title = "cli", .Model = "a:default", .ConnectionID = conn, .DelegationDepth = 2};
    EXPECT_FALSE(store_->CreateSession(ctx_, s));
    return s.ID;
  }
  void Send(const std::string& task, const std::string& text, std::uint64_t user = 1) {
    ASSERT_FALSE(runner_->SendMessage(ctx_, user, task, text, 0, "", ""));
  }
  void SendAndWait(const std::string& task, const std::string& text) {
    Send(task, text);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !runner_->IsRunning(task); }, kRunLimit));
  }
  std::vector<agentcore::Event> Events(const std::string& task) {
    auto log = store_->ReadBySession(ctx_, task, 0, 0);
    EXPECT_TRUE(log.ok());
    return log.ok() ? *log : std::vector<agentcore::Event>{};
  }
  // The data of the last event of a type.
  json::Value Last(const std::string& task, std::string_view type) {
    json::Value out;
    for (const auto& e : Events(task))
      if (e.Type == type) out = *json::Parse(e.Data);
    return out;
  }
  std::int64_t LastSeq(const std::string& task, std::string_view type) {
    std::int64_t out = 0;
    for (const auto& e : Events(task))
      if (e.Type == type) out = e.Seq;
    return out;
  }
  std::vector<Push> PushesOf(const std::string& event) {
    std::vector<Push> out;
    for (auto& p : Pushes())
      if (p.event == event) out.push_back(p);
    return out;
  }
  std::string ConfirmID() {
    std::string id;
    testsupport::WaitUntil(
        [&] {
          for (const auto& p : Pushes())
            if (p.event == "agents-confirm-requested") id = p.data.value("confirmID", std::string());
          return !id.empty();
        },
        kRunLimit);
    return id;
  }

  testsupport::FakeAIServer ai_;
  fs::path root_;
  std::function<global::Result<std::string>()> saved_read_;
  std::function<bool(std::uint64_t)> saved_owner_;
  std::unique_ptr<agents::ChangeRecorder> recorder_;
  std::atomic<int> opens_{0};
  std::mutex src_mu_;
  std::map<std::uint64_t, datasrc::core::DataSourcePtr> sources_;
};

TEST_P(CLITurnTest, ToolUpdatesPlansAndTitlesBecomeEventsAndPushes) {
  const std::string task = NewTask();
  SendAndWait(task, "SCRIPT:tools");

  std::vector<std::string> calls;
  for (const auto& e : Events(task)) {
    json::Value d = *json::Parse(e.Data);
    if (e.Type == "tool/call")
      calls.push_back("call " + d["callID"].get<std::string>() + " " + d["name"].get<std::string>() + " " +
                      d["args"].get<std::string>());
    if (e.Type == "tool/result")
      calls.push_back("result " + d["callID"].get<std::string>() + " " + d["name"].get<std::string>() +
                      (d["isError"].get<bool>() ? " ! " : " ") + d["text"].get<std::string>());
  }
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "call t1 Read {\"path\":\"a.txt\"}",
                       // trimmed content; the second "completed" records nothing
                       "result t1 Read body of a",
                       // first seen as failed: named by its trimmed title, the raw output as its text
                       "call t2 Grep files {\"pattern\":\"x\"}",
                       "result t2 Grep files ! {\"error\":\"no such dir\"}",
                       "call t3 tool {\"q\":1}",
                       "result t3 tool fine",
                   }));
  std::vector<std::string> states;
  for (const auto& p : PushesOf("agents-tool-event"))
    states.push_back(p.data["callID"].get<std::string>() + " " + p.data["state"].get<std::string>() + " " +
                     p.data["output"].get<std::string>());
  EXPECT_EQ(states, (std::vector<std::string>{"t1 running ", "t1 completed body of a",
                                              "t2 failed {\"error\":\"no such dir\"}", "t3 running ",
                                              "t3 completed fine"}));

  auto todos = PushesOf("agents-todos-updated");
  ASSERT_EQ(todos.size(), 1u);
  EXPECT_EQ(todos[0].data["sessionID"], task);
  EXPECT_EQ(json::Dump(todos[0].data["todos"]),
            R"([{"content":"look","id":"plan-0","status":"pending"},)"
            R"({"content":"fix","id":"plan-1","status":"in_progress"},)"
            R"({"content":"test","id":"plan-2","status":"completed"}])");
  auto store_todos = h_.Query("SELECT COUNT(*) FROM agent_todos WHERE session_id = ?", {task});
  ASSERT_TRUE(store_todos.ok());
  EXPECT_EQ(store_todos->rows[0][0].Int(), 0) << "a plan is pushed, not stored";

  std::vector<std::string> titles;
  for (const auto& p : PushesOf("agents-session-status"))
    if (p.data.contains("title")) titles.push_back(p.data["title"].get<std::string>());
  EXPECT_EQ(titles, std::vector<std::string>{"Tidy the build"}) << "a blank title is not pushed";
  bool used = false;
  for (const auto& p : PushesOf("agents-session-status"))
    used = used || (p.data.contains("context") && p.data["context"]["used"] == 1234 &&
                    p.data["context"]["limit"] == 64000 && p.data["compacting"] == false);
  EXPECT_TRUE(used) << "the agent's usage becomes the task's context use";
  EXPECT_EQ(store_->SessionByAnyID(ctx_, task)->Title, "cli");

  const json::Value header = Last(task, "request/header");
  EXPECT_EQ(header["provider"], "acp");
  EXPECT_EQ(header["reason"], "turn");
  EXPECT_EQ(header["resume"], false);
  const json::Value end = Last(task, "turn/end");
  EXPECT_EQ(end["reason"], "completed");
  EXPECT_EQ(end["usage"]["inputTokens"], 11);
  EXPECT_EQ(end["usage"]["totalTokens"], 18);
  EXPECT_EQ(store_->SessionByAnyID(ctx_, task)->Status, "done");
  EXPECT_EQ(Last(task, "assistant/message")["text"], "all done");
}

TEST_P(CLITurnTest, TheBindingIsWrittenAtTheUserMessageAndResumedThenRecappedOnAnotherConnection) {
  const std::string task = NewTask();
  Send(task, "SCRIPT:ask");
  // While the agent's question waits in the gate, the binding names the
  // user message that started the turn.
  const std::string confirm = ConfirmID();
  ASSERT_FALSE(confirm.empty());
  EXPECT_EQ(store_->SessionByAnyID(ctx_, task)->Status, "needs-answer");
  agents::HarnessBinding b = agents::ReadHarnessBinding(ctx_, *store_, task);
  EXPECT_EQ(b.Conn, kConnA);
  EXPECT_EQ(b.ID, "sess-1");
  EXPECT_EQ(b.Seq, LastSeq(task, "user/message"));
  ASSERT_TRUE(runner_->Gate().Resolve(confirm, 1, "allowedOnce"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !runner_->IsRunning(task); }, kRunLimit));
  auto asked = AgentSaw(kConnA, "permission");
  ASSERT_EQ(asked.size(), 1u) << AgentLogText(kConnA);
  EXPECT_EQ(json::Dump(asked[0]["outcome"]), R"({"optionId":"a1","outcome":"selected"})");
  b = agents::ReadHarnessBinding(ctx_, *store_, task);
  EXPECT_EQ(b.Seq, LastSeq(task, "turn/end")) << "the turn's end moves the binding on";

  // A restarted agent resumes the bound session, with no recap.
  RestartAgent(kConnA);
  SendAndWait(task, "SCRIPT:plain");
  EXPECT_EQ(Last(task, "request/header")["resume"], true);
  auto loads = AgentSaw(kConnA, "load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]["sessionId"], "sess-1");
  auto prompts = AgentSaw(kConnA, "prompt");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[1]["text"], "SCRIPT:plain");
  EXPECT_EQ(AgentSaw(kConnA, "new").size(), 1u);

  // On another connection the binding does not fit: a fresh session with
  // the recap of the history.
  ASSERT_FALSE(store_->SessionConnection(ctx_, task, kConnB));
  SendAndWait(task, "SCRIPT:plain again");
  EXPECT_EQ(Last(task, "request/header")["resume"], false);
  EXPECT_EQ(AgentSaw(kConnB, "load").size(), 0u);
  ASSERT_EQ(AgentSaw(kConnB, "new").size(), 1u);
  prompts = AgentSaw(kConnB, "prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["text"],
            "<terminal-transcript>\nThis task already has history; the earlier turns follow, oldest first. Continue "
            "from here.\n\nuser: SCRIPT:ask\n\nassistant: asked\n\nuser: SCRIPT:plain\n\nassistant: done\n"
            "</terminal-transcript>\n\nSCRIPT:plain again");
  b = agents::ReadHarnessBinding(ctx_, *store_, task);
  EXPECT_EQ(b.Conn, kConnB);
  EXPECT_EQ(b.Seq, LastSeq(task, "turn/end"));
}

TEST_P(CLITurnTest, AShellRequestUnderADenyPolicyIsRejectedWithoutAnEvent) {
  runner_->ResolvePolicies = [](std::uint64_t, const std::vector<agentcore::ToolPtr>&) {
    return std::map<std::string, agentcore::PolicyMode>{{"shell", agentcore::kPolicyDeny}};
  };
  const std::string task = NewTask();
  SendAndWait(task, "SCRIPT:ask");
  auto asked = AgentSaw(kConnA, "permission");
  ASSERT_EQ(asked.size(), 1u) << AgentLogText(kConnA);
  EXPECT_EQ(json::Dump(asked[0]["outcome"]), R"({"optionId":"r1","outcome":"selected"})");
  for (const auto& e : Events(task)) EXPECT_NE(e.Type.rfind("approval/", 0), 0u) << e.Type;
  EXPECT_TRUE(PushesOf("agents-confirm-requested").empty());
  EXPECT_EQ(Last(task, "turn/end")["reason"], "completed");
}

TEST_P(CLITurnTest, ReadsAreCappedAndWritesMakeTheirDirectories) {
  std::ofstream(root_ / "ws" / "cap.bin", std::ios::binary) << std::string(agents::kHarnessReadCap, 'c');
  std::ofstream(root_ / "ws" / "over.bin", std::ios::binary) << std::string(agents::kHarnessReadCap + 1, 'o');
  std::ofstream(root_ / "ws" / "five.txt") << "l1\nl2\nl3\nl4\nl5";
  const std::string task = NewTask();
  SendAndWait(task, "SCRIPT:files");
  auto reads = AgentSaw(kConnA, "read");
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0]["size"], agents::kHarnessReadCap);
  EXPECT_NE(reads[1]["error"].get<std::string>().find(
                "the file is 8388609 bytes, over the 8388608 byte limit for harness file reads"),
            std::string::npos)
      << reads[1]["error"];
  EXPECT_EQ(reads[2]["content"], "l2\nl3");
  ASSERT_EQ(AgentSaw(kConnA, "wrote").size(), 1u);
  std::ifstream made(root_ / "ws" / "deep" / "er" / "new.txt");
  std::stringstream body;
  body << made.rdbuf();
  EXPECT_EQ(body.str(), "made");
  EXPECT_EQ(Last(task, "turn/end")["reason"], "completed");
}

// Completed, failed, interrupted, and ended for inventing tool calls
// without end (the agent is cancelled and the log keeps the first ones).
TEST_P(CLITurnTest, TheEndingsOfATurn) {
  constexpr int kFloodCap = 300;
  runner_->MaxCLIToolCalls = kFloodCap;
  const struct {
    std::string script;
    bool interrupt;
    std::string reason, status, error;
    bool scanned;
  } cases[] = {
      {"SCRIPT:plain", false, "completed", "done", "", true},
      {"SCRIPT:fail", false, "error", "error", "the model refused", true},
      {"SCRIPT:hang", true, "aborted", "interrupted", "", false},
      {"SCRIPT:flood", false, "error", "error", "too many tool calls in one turn", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string task = NewTask();
    {
      std::lock_guard lock(mu_);
      pushes_.clear();
    }
    const int before = opens_.load();
    Send(task, c.script);
    if (c.interrupt) {
      ASSERT_TRUE(testsupport::WaitUntil(
          [&] {
            for (const auto& p : PushesOf("agents-stream-chunk"))
              if (p.data.value("delta", std::string()) == "working") return true;
            return false;
          },
          kRunLimit));
      EXPECT_TRUE(runner_->Interrupt(task));
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !runner_->IsRunning(task); }, kRunLimit));
    const json::Value end = Last(task, "turn/end");
    EXPECT_EQ(end["reason"], c.reason);
    if (c.error.empty()) {
      EXPECT_FALSE(end.contains("error")) << end;
    } else {
      EXPECT_NE(end.value("error", std::string()).find(c.error), std::string::npos) << end;
    }
    EXPECT_EQ(store_->SessionByAnyID(ctx_, task)->Status, c.status);
    auto done = PushesOf("agents-run-completed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].data["reason"], c.reason);
    // One opening names the workspace; a change scan opens the scope once more.
    EXPECT_EQ(opens_.load() - before, c.scanned ? 2 : 1);
    std::set<std::string> calls;
    for (const auto& e : Events(task))
      if (e.Type == agentcore::kToolCall) calls.insert((*json::Parse(e.Data))["callID"].get<std::string>());
    EXPECT_EQ(calls.size(), c.script == "SCRIPT:flood" ? std::size_t{kFloodCap} : 0u);
  }
  // The interrupt and the flood each cancel the agent's turn.
  EXPECT_EQ(AgentSaw(kConnA, "cancel").size(), 2u);
}

TEST_P(CLITurnTest, WhichTasksAreDelegated) {
  const struct {
    std::string name, model;
    std::uint64_t conn;
    bool delegated;
    std::string error;
  } cases[] = {
      {"acp connection", "a:default", kConnA, true, ""},
      {"no model", "", kConnA, false, ""},
      {"no connection", "a:default", 0, false, ""},
      {"missing connection", "a:default", 999, false, "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agents::Session s{.ID = "x", .UserID = 1, .Model = c.model, .ConnectionID = c.conn};
    auto got = runner_->CLIRuntimeFor(ctx_, s);
    ASSERT_EQ(got.ok(), c.error.empty()) << (got.ok() ? "" : got.error().Text());
    if (!got.ok()) continue;
    EXPECT_EQ(got->delegated, c.delegated);
    EXPECT_EQ(got->runtime != nullptr, c.delegated);
    if (c.delegated) {
      EXPECT_EQ(got->service, "acp");
      EXPECT_EQ(std::any_cast<json::Value>(got->config.at("agent")), "a");
      EXPECT_TRUE(got->config.count("__acp"));
    }
  }
  // A scripted (in-process) connection runs in process.
  const std::string scripted = Task({{.chunks = {"hi"}}});
  auto in_process = runner_->CLIRuntimeFor(ctx_, *store_->SessionByAnyID(ctx_, scripted));
  ASSERT_TRUE(in_process.ok());
  EXPECT_FALSE(in_process->delegated);
  // Another user's connection is refused, and the turn ends with that text.
  agents::Session other{.UserID = 2, .Title = "other", .Model = "a:default", .ConnectionID = kConnA};
  ASSERT_FALSE(store_->CreateSession(ctx_, other));
  auto refused = runner_->CLIRuntimeFor(ctx_, other);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "connection 500 is not owned by the session owner");
  Send(other.ID, "SCRIPT:plain", 2);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !runner_->IsRunning(other.ID); }, kRunLimit));
  EXPECT_EQ(json::Dump(Last(other.ID, "turn/end")),
            R"({"error":"connection 500 is not owned by the session owner","reason":"error"})");
  EXPECT_EQ(store_->SessionByAnyID(ctx_, other.ID)->Status, "error");
  EXPECT_TRUE(AgentSaw(kConnA, "prompt").empty()) << "nothing reaches the agent";
}

TEST_P(CLITurnTest, ADeletedTaskReleasesItsAgentSession) {
  agents::AgentsApp app;
  ASSERT_FALSE(app.SetupWith(h_));
  auto handles = runner_->RuntimeHandles(kConnA);
  ASSERT_TRUE(handles.ok());
  const auto handle = std::any_cast<std::shared_ptr<acpruntime::Handle>>(handles->at("__acp"));
  std::vector<std::uint64_t> looked_up;
  app.SetACPHandleOverride([&](std::uint64_t conn) {
    looked_up.push_back(conn);
    return handle;
  });
  agents::Session bound{.UserID = 1, .Title = "bound", .Model = "a:default", .ConnectionID = kConnA};
  agents::Session unbound{.UserID = 1, .Title = "unbound", .Model = "a:default"};
  ASSERT_FALSE(app.GetStore()->CreateSession(ctx_, bound));
  ASSERT_FALSE(app.GetStore()->CreateSession(ctx_, unbound));

  acpruntime::Runtime rt(handle);
  const agentcore::CLITurnHost host;
  const agentcore::CLITurn turn{.SessionKey = "agents/" + bound.ID, .Prompt = "SCRIPT:plain",
                                .Workspace = (root_ / "ws").string(), .Host = &host};
  ASSERT_FALSE(rt.RunTurn(ctx_, turn, {}));
  ASSERT_FALSE(rt.RunTurn(ctx_, turn, {}));
  EXPECT_EQ(AgentSaw(kConnA, "new").size(), 1u) << "the key's session is kept between turns";

  ASSERT_FALSE(app.GetStore()->SoftDeleteSession(ctx_, 1, unbound.ID, false));
  EXPECT_TRUE(looked_up.empty()) << "a task without a connection releases nothing";
  ASSERT_FALSE(app.GetStore()->SoftDeleteSession(ctx_, 1, bound.ID, false));
  EXPECT_EQ(looked_up, std::vector<std::uint64_t>{kConnA});
  ASSERT_FALSE(rt.RunTurn(ctx_, turn, {}));
  EXPECT_EQ(AgentSaw(kConnA, "new").size(), 2u) << "the deleted task's session was forgotten";
  app.SetACPHandleOverride(nullptr);
}

// One Anthropic Messages stream: a tool call of `tool` with no arguments,
// or the text "hello from fake".
std::string MessagesStream(const std::string& tool) {
  auto ev = [](const std::string& name, const std::string& data) {
    return "event: " + name + "\ndata: " + data + "\n\n";
  };
  const bool call = !tool.empty();
  std::string out = ev("message_start",
                       R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
                       R"("model":"claude-test","content":[],"stop_reason":null,"stop_sequence":null,)"
                       R"("usage":{"input_tokens":5,"output_tokens":1}}})");
  if (call) {
    out += ev("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use",)"
                                     R"("id":"toolu_01","name":")" + tool + R"(","input":{}}})");
    out += ev("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta",)"
                                     R"("partial_json":"{}"}})");
  } else {
    out += ev("content_block_start",
              R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
    out += ev("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta",)"
                                     R"("text":"hello from fake"}})");
  }
  out += ev("content_block_stop", R"({"type":"content_block_stop","index":0})");
  out += ev("message_delta", std::string(R"({"type":"message_delta","delta":{"stop_reason":")") +
                                 (call ? "tool_use" : "end_turn") +
                                 R"(","stop_sequence":null},"usage":{"output_tokens":3}})");
  out += ev("message_stop", R"({"type":"message_stop"})");
  return out;
}

// The npm Claude agent calls our project_info through the tool bridge; the
// call runs through the run engine's tool path and its text reaches the
// model's next request.
TEST_P(CLITurnTest, TheClaudeAgentCallsProjectInfoThroughTheBridge) {
  ASSERT_TRUE(fs::exists(CLAUDE_AGENT_ACP)) << "run scripts/install-deps.sh";
  for (auto& t : agents::TaskTools(*store_, runner_.get(), {})) registry_.Register(t);
  ai_.Script("/v1/messages", "", {testsupport::FakeAIServer::SSE(MessagesStream("mcp__terminal__project_info")),
                                  testsupport::FakeAIServer::SSE(MessagesStream(""))});
  const std::string task = NewTask(kConnClaude);
  SendAndWait(task, "what project is this?");
  const json::Value end = Last(task, "turn/end");
  ASSERT_EQ(end["reason"], "completed") << end;
  const std::string info = "This session has no project";
  const json::Value result = Last(task, "tool/result");
  EXPECT_EQ(result["name"], "project_info");
  EXPECT_EQ(result["text"].get<std::string>().rfind(info, 0), 0u) << result;
  EXPECT_FALSE(result["isError"].get<bool>());
  auto reqs = ai_.RequestsTo("/v1/messages");
  bool reached = false;
  for (const auto& r : reqs) reached = reached || r.body.find(info) != std::string::npos;
  EXPECT_TRUE(reached) << "the tool's text reaches the model's next request";
  bool streamed = false;
  for (const auto& p : PushesOf("agents-stream-chunk"))
    streamed = streamed || p.data.value("delta", std::string()).find("hello from fake") != std::string::npos;
  EXPECT_TRUE(streamed);
  EXPECT_NE(Last(task, "request/header")["tools"].dump().find("project_info"), std::string::npos);
}

TEST(CLITurnConfiguration, HandlesWinOverStoredKeys) {
  agentcore::CLIConfig handles = {{"__acp", std::string("live")}, {"agent", std::string("handle")}};
  auto got = agents::LiveConfiguration(json::Value{{"agent", "stored"}, {"envJSON", "A=1"}}, handles);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::any_cast<std::string>(got.at("agent")), "handle");
  EXPECT_EQ(std::any_cast<json::Value>(got.at("envJSON")), "A=1");
  EXPECT_EQ(std::any_cast<std::string>(got.at("__acp")), "live");
  int native = 0;
  for (const char* n : {"read", "write", "edit", "glob", "grep", "shell", "todo", "http_fetch", "web_search", "spill",
                        "subagent"})
    native += agents::HarnessNative(n) ? 1 : 0;
  EXPECT_EQ(native, 11);
  EXPECT_FALSE(agents::HarnessNative("project_info"));
  EXPECT_FALSE(agents::HarnessNative("Read"));
}

INSTANTIATE_TEST_SUITE_P(Dialects, CLITurnTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
