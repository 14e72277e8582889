// The run engine over scripted model steps on SQLite and PostgreSQL: the
// events and pushes of whole turns (completion, confirmations, interrupts,
// steering, queued follow-ups, the loop guard, crashes, deleted tasks), the
// intake's refusals, the compaction threshold, and many tasks at once.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "agentcore/tools.hpp"
#include "aiproviders/registry/registry.hpp"
#include "apps/agents/runner.hpp"
#include "apps/agents/runner_scripted.hpp"
#include "crypto/digest.hpp"
#include "datasrc/builtin/acp/acp.hpp"
#include "event_store_fixture.hpp"
#include "support/fake_ai_server.hpp"
#include "support/pg_server.hpp"
#include "support/run_process.hpp"
#include "support/wait_until.hpp"

namespace {

using agents::Runner;
using agents::SendOptions;
using agents::Session;
namespace scripted = agents::scripted;

// A tool whose behaviour the case picks: it echoes, asks, fails or throws.
class TestTool : public agentcore::Tool, public agentcore::DefaultPolicyProvider {
 public:
  enum class Kind { kEcho, kFail, kThrow };
  TestTool(std::string name, Kind kind, std::string policy = "auto")
      : name_(std::move(name)), kind_(kind), policy_(std::move(policy)) {}
  std::string Name() const override { return name_; }
  std::string Description() const override { return "test tool " + name_; }
  std::string InputSchema() const override { return R"({"type":"object"})"; }
  bool IsConcurrencySafe() const override { return true; }
  agentcore::PolicyMode DefaultPolicy() const override { return policy_; }
  global::Result<agentcore::ToolResult> Execute(const context::Context&,
                                                const agentcore::ToolRequest& req) const override {
    ++calls;
    if (kind_ == Kind::kThrow) throw std::runtime_error("tool blew up");
    if (kind_ == Kind::kFail) return agentcore::ToolResult{.Text = "failed " + req.Args, .IsError = true};
    return agentcore::ToolResult{.Text = "ok " + req.Args};
  }
  mutable std::atomic<int> calls{0};

 private:
  std::string name_;
  Kind kind_;
  std::string policy_;
};

struct Push {
  std::uint64_t user;
  std::string event;
  json::Value data;
};

class RunnerTest : public agentstest::EventStore {
 public:
  using agentstest::EventStore::ctx_;

  void SetUp() override {
    agentstest::EventStore::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    scripted::Register();
    echo_ = std::make_shared<TestTool>("echo", TestTool::Kind::kEcho);
    ask_ = std::make_shared<TestTool>("ask", TestTool::Kind::kEcho, "ask");
    fail_ = std::make_shared<TestTool>("fail", TestTool::Kind::kFail);
    boom_ = std::make_shared<TestTool>("boom", TestTool::Kind::kThrow);
    nope_ = std::make_shared<TestTool>("nope", TestTool::Kind::kEcho, "deny");
    for (auto t : {echo_, ask_, fail_, boom_, nope_}) registry_.Register(t);
    runner_ = std::make_unique<Runner>(*store_, registry_, Runner::Options{.clock = &clock_});
    runner_->BrowserPush = [this](std::uint64_t user, const std::string& ev, const json::Value& data) {
      std::lock_guard lock(mu_);
      pushes_.push_back({user, ev, data});
    };
    runner_->ExtPush = [this](std::uint64_t user, const std::string& ev, const json::Value&) {
      std::lock_guard lock(mu_);
      ext_.push_back(ev);
    };
    runner_->Notify = [this](const context::Context&, std::uint64_t user, const std::string& session,
                             const std::string& kind, const std::string& title, const std::string& body) {
      std::lock_guard lock(mu_);
      notes_.push_back(kind + "|" + title + "|" + body);
    };
    runner_->LoadConnection = [this](std::uint64_t id) -> global::Result<agents::RunConnection> {
      std::lock_guard lock(mu_);
      auto it = scripts_.find(id);
      if (it == scripts_.end()) return global::errs::kNotFound;
      return agents::RunConnection{.ID = id, .UserID = 1, .Service = "scripted", .Config = {{"script", it->second}}};
    };
    runner_->ThinkingOptions = [](std::uint64_t, const std::string&, const std::string&,
                                  const std::string&) -> std::optional<json::Value> { return std::nullopt; };
    runner_->UserContextWindow = [this](std::uint64_t, const std::string&, const std::string&) -> std::int64_t {
      return window_;
    };
  }
  void TearDown() override {
    runner_.reset();
    agentstest::EventStore::TearDown();
  }

  // A task of user 1 bound to a connection that plays `steps`.
  std::string Task(std::vector<scripted::Step> steps) {
    std::string script = "s" + std::to_string(next_conn_);
    scripted::Define(script, std::move(steps));
    std::uint64_t conn = next_conn_++;
    {
      std::lock_guard lock(mu_);
      scripts_[conn] = script;
    }
    Session s{.UserID = 1, .Model = "m1", .ConnectionID = conn};
    EXPECT_FALSE(store_->CreateSession(ctx_, s));
    by_task_[s.ID] = script;
    return s.ID;
  }
  std::string ScriptOf(const std::string& id) { return by_task_[id]; }
  bool Ended(const std::string& id) {
    return testsupport::WaitUntil([&] { return !runner_->IsRunning(id); });
  }
  // The log in short: type, then the detail that tells the cases apart.
  std::vector<std::string> Log(const std::string& id) {
    auto log = store_->ReadBySession(ctx_, id, 0, 0);
    EXPECT_TRUE(log.ok());
    std::vector<std::string> out;
    std::int64_t seq = 0;
    for (const auto& e : log.ok() ? *log : std::vector<agentcore::Event>{}) {
      EXPECT_EQ(e.Seq, ++seq) << "gapless";
      json::Value d = *json::Parse(e.Data);
      std::string line = e.Type;
      if (e.Type == "user/message") line += ":" + d["text"].get<std::string>() + (d.value("queued", false) ? "+q" : "");
      if (e.Type == "assistant/chunk") line += ":" + d.value("delta", d.value("reasoning", std::string()));
      if (e.Type == "assistant/message") line += ":" + d["text"].get<std::string>();
      if (e.Type == "tool/call") line += ":" + d["name"].get<std::string>();
      if (e.Type == "approval/decided") line += ":" + d["decision"].get<std::string>();
      if (e.Type == "tool/result")
        line += std::string(":") + (d["isError"].get<bool>() ? "!" : "") + d["text"].get<std::string>();
      if (e.Type == "turn/end") line += ":" + json::Dump(d);
      out.push_back(line);
    }
    return out;
  }
  // The pushes of one task in short.
  std::vector<std::string> Pushes(const std::string& id) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& p : pushes_) {
      if (p.data.value("sessionID", std::string()) != id) continue;
      std::string line = p.event;
      if (p.event == "agents-session-status") line += ":" + p.data["status"].get<std::string>();
      if (p.event == "agents-stream-chunk") line += ":" + p.data["type"].get<std::string>();
      if (p.event == "agents-tool-event") line += ":" + p.data["state"].get<std::string>();
      if (p.event == "agents-run-completed")
        line += ":" + p.data["status"].get<std::string>() + "/" + p.data["reason"].get<std::string>();
      if (p.event == "agents-confirm-decided") line += ":" + p.data["decision"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }
  std::string Status(const std::string& id) { return store_->SessionByAnyID(ctx_, id)->Status; }
  std::string ConfirmID(const std::string& id) {
    std::string cid;
    testsupport::WaitUntil([&] {
      std::lock_guard lock(mu_);
      for (const auto& p : pushes_)
        if (p.event == "agents-confirm-requested" && p.data["sessionID"] == id) cid = p.data["confirmID"];
      return !cid.empty();
    });
    return cid;
  }

  clk::Fake clock_{clk::FromUnix(1'700'000'000)};
  global::Installed<aiproviders::registry::State> providers_ = aiproviders::registry::InstallState();
  agentcore::Registry registry_;
  std::shared_ptr<TestTool> echo_, ask_, fail_, boom_, nope_;
  std::unique_ptr<Runner> runner_;
  std::mutex mu_;
  std::vector<Push> pushes_;
  std::vector<std::string> ext_, notes_;
  std::map<std::uint64_t, std::string> scripts_;
  std::map<std::string, std::string> by_task_;
  std::uint64_t next_conn_ = 100;
  std::int64_t window_ = 0;
};

llm::ToolCall Call(const std::string& id, const std::string& name, const std::string& args = "{}") {
  return {.id = id, .name = name, .arguments = args};
}

scripted::Step Answer(std::vector<std::string> chunks) {
  return {.chunks = std::move(chunks), .usage = {.input_tokens = 10, .output_tokens = 5}};
}

const std::string kLoopNote3 =
    "\n\n[harness] This exact tool call has now repeated 3 times with the same result. Change approach or stop.";
const std::string kLoopNote4 =
    "\n\n[harness] This exact tool call has now repeated 4 times with the same result. Change approach or stop.";
const std::string kLoopStop5 =
    "\n\n[harness] This exact tool call has now repeated 5 times with the same result. The turn is being stopped — "
    "report what you have and stop.";

TEST_P(RunnerTest, ScriptedTurnsWriteTheirEventsAndPushes) {
  struct Case {
    std::string name;
    std::vector<scripted::Step> steps;
    // Runs while the turn is under way (may be empty).
    std::function<void(RunnerTest&, const std::string& id)> during;
    std::vector<std::string> log;
    std::string status;
    std::vector<std::string> pushes;  // empty: not checked
    SendOptions o = {};
  };
  runner_->AllowYolo = [] { return true; };
  auto decide = [](const std::string& decision) {
    return [decision](RunnerTest& t, const std::string& id) {
      std::string cid = t.ConfirmID(id);
      ASSERT_FALSE(cid.empty());
      EXPECT_EQ(t.Status(id), "needs-answer");
      if (decision == "hour") {
        t.clock_.Advance(std::chrono::minutes(59));
        EXPECT_TRUE(t.runner_->Gate().Pending(cid)) << "still waiting before the hour is up";
        t.clock_.Advance(std::chrono::minutes(1));
      } else if (decision == "interrupt") {
        EXPECT_TRUE(t.runner_->Interrupt(id));
      } else {
        EXPECT_FALSE(t.runner_->Gate().Resolve(cid, 2, decision)) << "another user cannot answer";
        EXPECT_TRUE(t.runner_->Gate().Resolve(cid, 1, decision));
      }
    };
  };
  auto held = std::make_shared<scripted::Latch>();
  auto steered = std::make_shared<scripted::Latch>();
  std::vector<scripted::Step> loop, denied;
  for (int i = 0; i < 6; ++i) loop.push_back({.calls = {Call("c" + std::to_string(i), "echo", R"({"x":1})")}});
  for (int i = 0; i < 6; ++i)
    denied.push_back({.calls = {Call("d" + std::to_string(i), "nope", "{\"n\":" + std::to_string(i) + "}")}});

  const std::string ended_ok = R"(turn/end:{"reason":"completed"})";
  const std::vector<std::string> ask_head = {"user/message:go", "turn/start", "request/header", "assistant/message:",
                                             "tool/call:ask", "approval/asked"};
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"plain completion",
       {Answer({"Hel", "lo"})},
       nullptr,
       {"user/message:go", "turn/start", "request/header", "assistant/chunk:Hel", "assistant/chunk:lo",
        "assistant/message:Hello", ended_ok},
       "done",
       {"agents-session-status:running", "agents-run-started", "agents-stream-chunk:delta",
        "agents-stream-chunk:delta", "agents-stream-chunk:message", "agents-session-status:running",
        "agents-session-status:done", "agents-run-completed:done/completed"}},
      {"ask allowed",
       {{.calls = {Call("a1", "ask")}}, Answer({"fine"})},
       decide("allowedOnce"),
       with(ask_head, {"approval/decided:allowedOnce", "tool/result:ok {}", "assistant/chunk:fine",
                       "assistant/message:fine", ended_ok}),
       "done",
       {"agents-session-status:running", "agents-run-started", "agents-stream-chunk:message",
        "agents-tool-event:running", "agents-session-status:needs-answer", "agents-confirm-requested",
        "agents-session-status:running", "agents-confirm-decided:allowedOnce", "agents-tool-event:done",
        "agents-session-status:running", "agents-stream-chunk:delta", "agents-stream-chunk:message",
        "agents-session-status:running", "agents-session-status:done", "agents-run-completed:done/completed"}},
      {"an approval-free run answers ask itself",
       {{.calls = {Call("a1", "ask")}}, Answer({"k"})},
       nullptr,
       {"user/message:go", "turn/start", "request/header", "assistant/message:", "tool/call:ask", "approval/auto",
        "tool/result:ok {}", "assistant/chunk:k", "assistant/message:k", ended_ok},
       "done",
       {},
       {.Approvals = "never"}},
      {"ask rejected",
       {{.calls = {Call("a1", "ask")}}, Answer({"ok"})},
       decide("rejected"),
       with(ask_head, {"approval/decided:rejected", "tool/result:!user rejected the tool call", "assistant/chunk:ok",
                       "assistant/message:ok", ended_ok}),
       "done",
       {}},
      {"ask unanswered for an hour",
       {{.calls = {Call("a1", "ask")}}, Answer({"ok"})},
       decide("hour"),
       with(ask_head, {"approval/decided:rejected", "tool/result:!user rejected the tool call", "assistant/chunk:ok",
                       "assistant/message:ok", ended_ok}),
       "done",
       {}},
      {"interrupt in a confirmation",
       {{.calls = {Call("a1", "ask")}}, Answer({"never"})},
       decide("interrupt"),
       with(ask_head, {"approval/decided:cancelled", "tool/result:!confirmation cancelled: context canceled",
                       R"(turn/end:{"reason":"aborted"})"}),
       "interrupted",
       {}},
      {"interrupt in a held step",
       {{.chunks = {"part"}, .hold = held}},
       [held](RunnerTest& t, const std::string& id) {
         ASSERT_TRUE(held->WaitReached());
         EXPECT_TRUE(t.runner_->Interrupt(id));
       },
       {"user/message:go", "turn/start", "request/header", "assistant/chunk:part", R"(turn/end:{"reason":"aborted"})"},
       "interrupted",
       {"agents-session-status:running", "agents-run-started", "agents-stream-chunk:delta",
        "agents-session-status:interrupted", "agents-run-completed:interrupted/aborted"}},
      {"steering mid-step gives one more step",
       {{.chunks = {"first"}, .hold = steered}, Answer({"second"})},
       [steered](RunnerTest& t, const std::string& id) {
         ASSERT_TRUE(steered->WaitReached());
         auto [delivered, err] = t.runner_->SendMessageWithOptions(t.ctx_, 1, id, "also this", {});
         EXPECT_TRUE(delivered);
         EXPECT_FALSE(err);
         steered->Release();
       },
       {"user/message:go", "turn/start", "request/header", "assistant/chunk:first", "user/message:also this+q",
        "assistant/message:first", "assistant/chunk:second", "assistant/message:second", ended_ok},
       "done",
       {}},
      {"five identical calls end the turn with loop",
       loop,
       nullptr,
       {"user/message:go", "turn/start", "request/header",
        "assistant/message:", "tool/call:echo", R"(tool/result:ok {"x":1})",
        "assistant/message:", "tool/call:echo", R"(tool/result:ok {"x":1})",
        "assistant/message:", "tool/call:echo", "tool/result:ok {\"x\":1}" + kLoopNote3,
        "assistant/message:", "tool/call:echo", "tool/result:ok {\"x\":1}" + kLoopNote4,
        "assistant/message:", "tool/call:echo", "tool/result:ok {\"x\":1}" + kLoopStop5,
        R"(turn/end:{"reason":"loop"})"},
       "error",
       {}},
      {"five denied calls end the turn with errors",
       denied,
       nullptr,
       {"user/message:go", "turn/start", "request/header",
        "assistant/message:", "tool/call:nope", "tool/result:!denied by policy",
        "assistant/message:", "tool/call:nope", "tool/result:!denied by policy",
        "assistant/message:", "tool/call:nope",
        "tool/result:!denied by policy\n\n[harness] The last 3 tool calls have errored. Change approach or stop.",
        "assistant/message:", "tool/call:nope",
        "tool/result:!denied by policy\n\n[harness] The last 4 tool calls have errored. Change approach or stop.",
        "assistant/message:", "tool/call:nope",
        "tool/result:!denied by policy\n\n[harness] The last 5 tool calls have errored. The turn is being stopped — "
        "report what you have and stop.",
        R"(turn/end:{"reason":"errors"})"},
       "error",
       {}},
      {"a throwing tool ends the turn with its panic",
       {{.calls = {Call("b1", "boom")}}},
       nullptr,
       {"user/message:go", "turn/start", "request/header", "assistant/message:", "tool/call:boom",
        R"(turn/end:{"panic":"tool blew up","reason":"error"})"},
       "error",
       {}},
      {"a failing model step ends the turn with its error",
       {{.chunks = {"so"}, .error = "upstream said no"}},
       nullptr,
       {"user/message:go", "turn/start", "request/header", "assistant/chunk:so",
        R"(turn/end:{"error":"model step: upstream said no","reason":"error"})"},
       "error",
       {}},
      {"unknown tool and bad arguments are results",
       {{.calls = {Call("u1", "missing"), Call("u2", "echo", "[1]")}}, Answer({"done"})},
       nullptr,
       {"user/message:go", "turn/start", "request/header", "assistant/message:", "tool/call:missing",
        "tool/result:!unknown tool: missing", "tool/call:echo",
        "tool/result:!invalid arguments: arguments: expected object", "assistant/chunk:done",
        "assistant/message:done", ended_ok},
       "done",
       {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string id = Task(tc.steps);
    auto [delivered, err] = runner_->SendMessageWithOptions(ctx_, 1, id, "go", tc.o);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_FALSE(delivered);
    if (tc.during) tc.during(*this, id);
    ASSERT_TRUE(Ended(id));
    EXPECT_EQ(Log(id), tc.log);
    EXPECT_EQ(Status(id), tc.status);
    if (!tc.pushes.empty()) EXPECT_EQ(Pushes(id), tc.pushes);
  }
  // Completion notices for "done" and "error", none for "interrupted".
  std::lock_guard lock(mu_);
  std::size_t done = 0, errors = 0, asked = 0;
  for (const auto& n : notes_) {
    if (n.starts_with("completion|") && n.ends_with("|Run done (completed)")) ++done;
    if (n.starts_with("completion|") && n.find("|Run error (") != std::string::npos) ++errors;
    EXPECT_EQ(n.find("interrupted"), std::string::npos) << n;
    if (n.starts_with("needs-answer|Agent needs your answer|Tool 'ask' is waiting for approval in session ")) ++asked;
  }
  EXPECT_EQ(done, 7u);
  EXPECT_EQ(errors, 4u);
  EXPECT_EQ(asked, 4u) << "one per confirmation asked";
  EXPECT_NE(std::find(ext_.begin(), ext_.end(), "run_started"), ext_.end());
  EXPECT_NE(std::find(ext_.begin(), ext_.end(), "session_status"), ext_.end());
}

TEST_P(RunnerTest, QueuedMessagesStartAFollowUpRun) {
  auto hold = std::make_shared<scripted::Latch>();
  std::string id = Task({{.chunks = {"one"}, .hold = hold}, Answer({"one-b"}), Answer({"two"})});
  ASSERT_FALSE(runner_->SendMessageWithOptions(ctx_, 1, id, "go", {}).second);
  ASSERT_TRUE(hold->WaitReached());
  auto [d1, e1] = runner_->SendMessageWithOptions(ctx_, 1, id, "later", {.Queue = true});
  EXPECT_TRUE(d1);
  auto [d2, e2] = runner_->SendMessageWithOptions(ctx_, 1, id, "dropped", {.Queue = true});
  EXPECT_TRUE(d2);
  auto q = runner_->QueuedMessages(1, id);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0], (agentcore::QueuedMessage{1, "later"}));
  EXPECT_TRUE(runner_->QueuedMessages(2, id).empty()) << "another user sees nothing";
  EXPECT_FALSE(runner_->ReplaceQueued(2, id, 1, "theirs"));
  EXPECT_TRUE(runner_->ReplaceQueued(1, id, 1, "later!"));
  EXPECT_FALSE(runner_->RemoveQueued(2, id, 2));
  EXPECT_TRUE(runner_->RemoveQueued(1, id, 2));
  EXPECT_FALSE(runner_->RemoveQueued(1, id, 2)) << "already gone";
  EXPECT_FALSE(runner_->ReplaceQueued(1, id, 2, "gone")) << "already gone";
  // A queued message pulled forward steers the running turn: one more step.
  EXPECT_TRUE(runner_->SendMessageWithOptions(ctx_, 1, id, "now", {.Queue = true}).first);
  EXPECT_EQ(runner_->SteerQueuedNow(ctx_, 1, id, 3), std::make_pair(true, global::Error()));
  EXPECT_EQ(runner_->SteerQueuedNow(ctx_, 1, id, 3), std::make_pair(false, global::Error()));
  EXPECT_FALSE(runner_->WaitForRunEnd(ctx_, 2, id));
  auto [d3, e3] = runner_->SendMessageWithOptions(ctx_, 1, id, "x", {.Images = {"img1"}});
  EXPECT_FALSE(d3);
  EXPECT_EQ(e3.Text(), "images can only be attached when starting a run — the task is already running: invalid");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    hold->Release();
  });
  EXPECT_TRUE(runner_->WaitForRunEnd(ctx_, 1, id)) << "the first run's end";
  release.join();
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    auto log = Log(id);
    return std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("turn/end"); }) == 2;
  }));
  ASSERT_TRUE(Ended(id));
  EXPECT_EQ(Log(id), (std::vector<std::string>{
                         "user/message:go", "turn/start", "request/header", "assistant/chunk:one",
                         "user/message:now+q", "assistant/message:one", "assistant/chunk:one-b",
                         "assistant/message:one-b", R"(turn/end:{"reason":"completed"})", "user/message:later!",
                         "turn/start", "request/header", "assistant/chunk:two", "assistant/message:two",
                         R"(turn/end:{"reason":"completed"})"}));
  auto reqs = scripted::Requests(ScriptOf(id));
  ASSERT_EQ(reqs.size(), 3u);
  ASSERT_FALSE(reqs[1].messages.empty());
  EXPECT_EQ(reqs[0].caller_kind, "builtin");
  EXPECT_EQ(reqs[0].caller_component, "ai/scripted");
  EXPECT_EQ(reqs[0].caller_class, "background");
  EXPECT_EQ(reqs[0].caller_connection, store_->SessionByAnyID(ctx_, id)->ConnectionID);
  EXPECT_EQ(reqs[0].model, "m1");
  std::lock_guard lock(mu_);
  std::vector<std::size_t> queue_sizes;
  for (const auto& p : pushes_)
    if (p.event == "agents-queue-updated") queue_sizes.push_back(p.data["queued"].size());
  EXPECT_EQ(queue_sizes, (std::vector<std::size_t>{1, 2, 2, 1, 2, 1, 0}));
}

TEST_P(RunnerTest, AFailedStartHandsItsQueueToAFollowUpRun) {
  auto resolving = std::make_shared<scripted::Latch>();
  runner_->ResolveImages = [&](const context::Context&, std::uint64_t, const std::string&,
                               const std::vector<std::string>&) -> global::Result<std::vector<agents::ResolvedImage>> {
    resolving->Arrive();
    std::unique_lock lock(resolving->mu);
    resolving->cv.wait(lock, [&] { return resolving->Released(); });
    return global::Error::New("no such image");
  };
  std::string id = Task({Answer({"after"})});
  std::pair<bool, global::Error> first;
  std::thread sender([&] { first = runner_->SendMessageWithOptions(ctx_, 1, id, "with picture", {.Images = {"i"}}); });
  ASSERT_TRUE(resolving->WaitReached());
  EXPECT_TRUE(runner_->SendMessageWithOptions(ctx_, 1, id, "next", {.Queue = true}).first);
  resolving->Release();
  sender.join();
  EXPECT_FALSE(first.first);
  EXPECT_EQ(first.second.Text(), "no such image");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Log(id).size() == 6; }));
  ASSERT_TRUE(Ended(id));
  EXPECT_EQ(Log(id), (std::vector<std::string>{"user/message:next", "turn/start", "request/header",
                                               "assistant/chunk:after", "assistant/message:after",
                                               R"(turn/end:{"reason":"completed"})"}));
}

TEST_P(RunnerTest, AMessageWithAPictureKeepsItsDataURLAndTheNextStepReadsIt) {
  const std::string url = "data:image/png;base64,iVBORw0KGgo=";
  runner_->ResolveImages = [&](const context::Context&, std::uint64_t, const std::string&,
                               const std::vector<std::string>&) -> global::Result<std::vector<agents::ResolvedImage>> {
    return std::vector<agents::ResolvedImage>{{.Ref = "dot.png", .DataURL = url}};
  };
  std::string id = Task({Answer({"seen"})});
  auto [delivered, err] = runner_->SendMessageWithOptions(ctx_, 1, id, "look", {.Images = {"dot.png"}});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(Ended(id));
  auto log = store_->ReadBySession(ctx_, id, 0, 0);
  ASSERT_TRUE(log.ok() && !log->empty());
  EXPECT_EQ((*json::Parse((*log)[0].Data))["images"], (json::Value::array({url})));
  // The model step after it was given the history: the turn completed.
  EXPECT_EQ(Log(id).back(), R"(turn/end:{"reason":"completed"})");
}

TEST_P(RunnerTest, PushesFindTheirRecipient) {
  Session s{.UserID = 7, .Title = "t"};
  ASSERT_FALSE(store_->CreateSession(ctx_, s));
  runner_->UserPush(s.ID, "agents-todos-updated", {{"sessionID", s.ID}});
  runner_->UserPush("0123456789abcdef0123456789abcdef", "agents-todos-updated", {{"sessionID", "gone"}});
  runner_->SetStatus(s.ID, "waiting");
  runner_->PushTitleChanged(s.ID, "New title");
  std::lock_guard lock(mu_);
  ASSERT_EQ(pushes_.size(), 3u) << "a task that does not exist has no recipient";
  EXPECT_EQ(pushes_[0].user, 7u) << "no run: the stored owner";
  EXPECT_EQ(pushes_[1].data, (json::Value{{"sessionID", s.ID}, {"status", "waiting"}, {"subagents", 0}}));
  EXPECT_EQ(pushes_[2].data, (json::Value{{"sessionID", s.ID}, {"status", "waiting"}, {"title", "New title"}}));
  EXPECT_EQ(ext_, (std::vector<std::string>{"todos_updated", "session_status", "session_status"}));
  EXPECT_EQ(agents::ExtEventName("agents-"), "");
  EXPECT_EQ(agents::ExtEventName("agents"), "agents");
  EXPECT_EQ(agents::ExtEventName("other-name"), "other_name");
}

TEST_P(RunnerTest, OutsideAgentConnectionsAreGated) {
  std::string id = Task({Answer({"a"})});
  auto conn = store_->SessionByAnyID(ctx_, id)->ConnectionID;
  runner_->LoadConnection = [&](std::uint64_t cid) -> global::Result<agents::RunConnection> {
    return agents::RunConnection{.ID = cid, .UserID = 1, .Service = "AcP"};
  };
  runner_->ACPOwnerAllowed = [](std::uint64_t) { return false; };
  auto [d, err] = runner_->SendMessageWithOptions(ctx_, 1, id, "m", {});
  EXPECT_TRUE(err.Is(datasrc::builtin::acp::ErrAdminOnly)) << err.Text();
  runner_->LoadConnection = [&](std::uint64_t cid) -> global::Result<agents::RunConnection> {
    return agents::RunConnection{.ID = cid, .UserID = 2, .Service = "scripted"};
  };
  err = runner_->SendMessageWithOptions(ctx_, 1, id, "m", {.ConnectionID = conn}).second;
  EXPECT_EQ(err.Text(), "connection " + std::to_string(conn) + " is not owned by the session owner: invalid");
  EXPECT_TRUE(Log(id).empty());
  EXPECT_FALSE(runner_->IsRunning(id));
}

TEST_P(RunnerTest, AThrowingCallbackFailsOnlyItsMessageOrItsRun) {
  std::string id = Task({Answer({"fine"})});
  runner_->AssembleTools = [](const context::Context&, const Session&, const SendOptions&,
                              const std::string&) -> std::vector<agentcore::ToolPtr> {
    throw std::runtime_error("tool catalogue unreadable");
  };
  auto [d, err] = runner_->SendMessageWithOptions(ctx_, 1, id, "first", {});
  EXPECT_EQ(err.Text(), "start run: tool catalogue unreadable");
  EXPECT_FALSE(runner_->IsRunning(id));
  // Inside the run a throwing callback ends the turn like a throwing tool.
  runner_->AssembleTools = nullptr;
  runner_->BuildSystemPrompt = [](const context::Context&, const Session&, agents::RunHandle&) -> std::string {
    throw std::runtime_error("prompt failed");
  };
  ASSERT_FALSE(runner_->SendMessageWithOptions(ctx_, 1, id, "second", {}).second);
  ASSERT_TRUE(Ended(id));
  EXPECT_EQ(Log(id), (std::vector<std::string>{"user/message:first", "user/message:second", "turn/start",
                                               R"(turn/end:{"panic":"prompt failed","reason":"error"})"}));
  EXPECT_EQ(Status(id), "error");
}

TEST_P(RunnerTest, AWorkspaceOnAMachineNeedsTheMachineOnline) {
  ASSERT_FALSE(store_->EnsureMachineTables());
  ASSERT_TRUE(h_.Exec("INSERT INTO agent_machines (id, user_id, name, host, port, \"user\", key_enc, created_at, "
                      "updated_at) VALUES ('m1', 1, 'box', 'h', 22, 'u', '', 0, 0)")
                  .ok());
  for (const auto& [ws, machine] : {std::pair{"w0", "m0"}, std::pair{"w1", "m1"}})
    ASSERT_TRUE(h_.Exec("INSERT INTO agent_workspaces (id, project_id, user_id, name, path, machine_id) VALUES (?, "
                        "'p', 1, ?, '/home/u/p', ?)",
                        {ws, ws, machine})
                    .ok());
  struct Case {
    std::string workspace, err;
  };
  const std::vector<Case> cases = {
      {"w0", "workspace machine unavailable: invalid"},
      {"w1", "machine \"box\" is offline: invalid: machine offline"},
      {"w-unknown", ""},  // a workspace that cannot be read does not stop the run
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.workspace);
    std::string id = Task({Answer({"a"})});
    ASSERT_TRUE(h_.Exec("UPDATE agent_sessions SET workspace_id = ? WHERE id = ?", {tc.workspace, id}).ok());
    auto err = runner_->SendMessageWithOptions(ctx_, 1, id, "m", {}).second;
    EXPECT_EQ(err.Text(), tc.err);
    if (!tc.err.empty()) {
      EXPECT_TRUE(err.Is(agents::ErrInvalidInput));
      EXPECT_TRUE(Log(id).empty());
    }
    ASSERT_TRUE(Ended(id));
  }
}

TEST_P(RunnerTest, IntakeRefusesWhatItMust) {
  runner_->DefaultMode = [] { return std::string("workspace-write"); };
  bool yolo = false;
  runner_->AllowYolo = [&] { return yolo; };
  std::string id = Task({Answer({"a"}), Answer({"b"}), Answer({"c"})});
  struct Case {
    std::string name;
    SendOptions o;
    bool allow_yolo;
    std::string err;    // empty: accepted
    std::string sandbox;  // the run's "turn/start" sandbox when accepted
  };
  const std::string yolo_off = "per-run full access / approval-free runs are disabled (exec.allowYolo): invalid";
  const std::vector<Case> cases = {
      {"33-character thinking",
       {.Thinking = std::string(33, 'a')},
       false,
       "invalid thinking level \"" + std::string(33, 'a') + "\": invalid",
       ""},
      {"thinking starts with a digit", {.Thinking = "1low"}, false, "invalid thinking level \"1low\": invalid", ""},
      {"upper-case thinking", {.Thinking = "High"}, false, "invalid thinking level \"High\": invalid", ""},
      {"unknown sandbox", {.SandboxMode = "root"}, false, "invalid sandbox mode \"root\": invalid", ""},
      {"unknown approvals", {.Approvals = "sometimes"}, false, "invalid approvals mode \"sometimes\": invalid", ""},
      {"full access without yolo", {.SandboxMode = "danger-full-access"}, false, yolo_off, ""},
      {"approval-free without yolo", {.Approvals = "never"}, false, yolo_off, ""},
      {"unknown connection", {.ConnectionID = 5}, false, "connection 5: invalid", ""},
      {"images without a resolver", {.Images = {"i1"}}, false, "image attachments are not supported: invalid", ""},
      {"full access narrowed to the default",
       {.Thinking = "x-1_y", .SandboxMode = "danger-full-access"},
       true,
       "",
       "workspace-write"},
      {"read-only below the default", {.SandboxMode = "read-only"}, false, "", "read-only"},
      {"no request takes the default", {}, false, "", "workspace-write"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    yolo = tc.allow_yolo;
    auto before = Log(id).size();
    auto [delivered, err] = runner_->SendMessageWithOptions(ctx_, 1, id, "m", tc.o);
    EXPECT_FALSE(delivered);
    if (!tc.err.empty()) {
      EXPECT_EQ(err.Text(), tc.err);
      EXPECT_TRUE(err.Is(agents::ErrInvalidInput));
      EXPECT_FALSE(runner_->IsRunning(id));
      EXPECT_EQ(Log(id).size(), before) << "a refusal writes nothing";
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(Ended(id));
    auto log = store_->ReadBySession(ctx_, id, before, 0);
    ASSERT_TRUE(log.ok() && log->size() >= 2);
    EXPECT_EQ((*json::Parse((*log)[1].Data))["sandbox"], tc.sandbox);
  }
  EXPECT_EQ(store_->SessionByAnyID(ctx_, id)->ThinkingLevel, "x-1_y") << "the accepted level was stored";
  // Another user's task and a missing one fail at the lookup.
  EXPECT_TRUE(runner_->SendMessageWithOptions(ctx_, 2, id, "m", {}).second.Is(global::errs::kNotFound));
  EXPECT_FALSE(runner_->Interrupt(id)) << "nothing runs";
}

TEST_P(RunnerTest, ATaskDeletedMidRunEndsInterrupted) {
  auto hold = std::make_shared<scripted::Latch>();
  std::string id = Task({{.chunks = {"x"}, .hold = hold}, Answer({"never"})});
  ASSERT_FALSE(runner_->SendMessageWithOptions(ctx_, 1, id, "go", {}).second);
  ASSERT_TRUE(hold->WaitReached());
  // The trash refuses a running task; a sweep that deletes it anyway is what the run must survive.
  EXPECT_TRUE(store_->SoftDeleteSession(ctx_, 1, id, false));
  ASSERT_TRUE(h_.Exec("UPDATE agent_sessions SET deleted_at = CURRENT_TIMESTAMP WHERE id = ?", {id}).ok());
  hold->Release();
  ASSERT_TRUE(Ended(id));
  EXPECT_EQ(scripted::Requests(ScriptOf(id)).size(), 1u) << "no further model call after the refused append";
  // The deleted task's owner can no longer be read: the handle's user gets the final status.
  auto pushes = Pushes(id);
  ASSERT_FALSE(pushes.empty());
  EXPECT_EQ(pushes.back(), "agents-session-status:interrupted");
  EXPECT_EQ(std::count(pushes.begin(), pushes.end(), "agents-run-completed:interrupted/aborted"), 0);
}

TEST_P(RunnerTest, CompactionStartsAtEightyPercentOfTheWindow) {
  struct Case {
    std::int64_t window, used;
    bool compacts;
  };
  EXPECT_EQ(agents::CompactionThreshold(999), 799);
  EXPECT_EQ(agents::CompactionThreshold(200000), 160000);
  EXPECT_EQ(agents::CompactionThreshold(0), 120000);
  const std::vector<Case> cases = {{999, 799, true}, {999, 798, false}, {0, 119999, false}, {0, 120000, true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.window * 1000000 + tc.used);
    window_ = tc.window;
    std::vector<std::string> compacted;
    runner_->Compact = [&](const context::Context&, const Session& s) {
      compacted.push_back(s.ID);
      return global::Error();
    };
    std::string id = Task({{.calls = {Call("e1", "echo")}, .usage = {.input_tokens = tc.used - 1, .output_tokens = 1}},
                           Answer({"fin"})});
    ASSERT_FALSE(runner_->SendMessageWithOptions(ctx_, 1, id, "go", {}).second);
    ASSERT_TRUE(Ended(id));
    EXPECT_EQ(compacted.size(), tc.compacts ? 1u : 0u);
    std::lock_guard lock(mu_);
    int compacting = 0;
    for (const auto& p : pushes_)
      if (p.data.value("sessionID", "") == id && p.data.value("compacting", false)) {
        ++compacting;
        if (tc.window > 0) {
          EXPECT_EQ(p.data["context"]["limit"], tc.window);
        }
      }
    EXPECT_EQ(compacting, tc.compacts ? 1 : 0);
  }
}

TEST_P(RunnerTest, HeadersTellTheReasonThePromptAndTheTools) {
  runner_->BuildSystemPrompt = [](const context::Context&, const Session& s, agents::RunHandle&) {
    return "You work on " + s.ID + ".";
  };
  std::string id = Task({Answer({"1"}), Answer({"2"}), Answer({"3"}), Answer({"4"})});
  auto header = [&](std::int64_t after) {
    auto log = store_->ReadBySession(ctx_, id, after, 0);
    for (const auto& e : *log)
      if (e.Type == "request/header") return *json::Parse(e.Data);
    return json::Value();
  };
  struct Case {
    std::string name;
    SendOptions o;
    std::string skill;  // set on the task before the message
    std::string reason, system;
  };
  const std::string base = "You work on " + id + ".";
  const std::vector<Case> cases = {
      {"a new task", {}, "", "initial", base},
      {"a task that ran before", {.EnabledTools = {"echo", "ask"}, .ContextBlock = "Extra."}, "", "resume",
       base + "\n\nExtra."},
      {"a changed skill", {}, "sk1", "change", base},
      {"the same skill again", {}, "sk1", "resume", base},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(h_.Exec("UPDATE agent_sessions SET skill_id = ? WHERE id = ?", {tc.skill, id}).ok());
    auto before = static_cast<std::int64_t>(Log(id).size());
    ASSERT_FALSE(runner_->SendMessageWithOptions(ctx_, 1, id, "go", tc.o).second);
    ASSERT_TRUE(Ended(id));
    json::Value h = header(before);
    EXPECT_EQ(h["reason"], tc.reason);
    EXPECT_EQ(h["skill"], tc.skill);
    EXPECT_EQ(h["model"], "m1");
    EXPECT_EQ(h["provider"], "scripted");
    EXPECT_EQ(h["prompt_sha256"], crypto::Sha256Hex(tc.system).substr(0, 16));
    auto reqs = scripted::Requests(ScriptOf(id));
    ASSERT_EQ(reqs.size(), i + 1);
    EXPECT_EQ(reqs[i].system, tc.system);
    if (!tc.o.EnabledTools.empty()) {
      EXPECT_EQ(h["tools"], (json::Value{"ask", "echo"})) << "the registry's order, narrowed";
      EXPECT_EQ(reqs[i].tools, (std::vector<std::string>{"ask", "echo"}));
    } else {
      EXPECT_EQ(h["tools"], (json::Value{"ask", "boom", "echo", "fail", "nope"}));
    }
  }
  // The last step used 15 tokens of a window of 1,000.
  window_ = 1000;
  auto s = store_->SessionByAnyID(ctx_, id);
  EXPECT_EQ(runner_->ContextInfo(ctx_, *s), (json::Value{{"used", 15}, {"limit", 1000}}));
  // An override of the prompt wins when it says something.
  runner_->SystemPromptOverride = [](const context::Context&, const Session&) { return std::string("Chat."); };
  scripted::Define(ScriptOf(id), {Answer({"5"})});
  ASSERT_FALSE(runner_->SendMessageWithOptions(ctx_, 1, id, "go", {}).second);
  ASSERT_TRUE(Ended(id));
  ASSERT_EQ(scripted::Requests(ScriptOf(id)).size(), 1u);
  EXPECT_EQ(scripted::Requests(ScriptOf(id))[0].system, "Chat.");
}

TEST_P(RunnerTest, TwentyTasksOfFiftyStepsKeepGaplessLogs) {
  constexpr int kTasks = 20, kSteps = 50;
  std::vector<std::string> ids;
  for (int t = 0; t < kTasks; ++t) {
    std::vector<scripted::Step> steps;
    for (int i = 0; i < kSteps - 1; ++i)
      steps.push_back({.chunks = {"a", "b"},
                       .calls = {Call("c" + std::to_string(i), "echo", "{\"i\":" + std::to_string(i) + "}")}});
    steps.push_back(Answer({"end"}));
    ids.push_back(Task(steps));
  }
  for (const auto& id : ids) ASSERT_FALSE(runner_->SendMessageWithOptions(ctx_, 1, id, "go", {}).second);
  for (const auto& id : ids)
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !runner_->IsRunning(id); }, std::chrono::seconds(120)));
  for (const auto& id : ids) {
    auto log = Log(id);  // checks the sequence numbers run 1, 2, 3, ...
    // message, start, header, then per step two chunks, the message, the call and its result; the last step
    // has one chunk and no call; the end.
    ASSERT_EQ(log.size(), 3u + (kSteps - 1) * 5 + 2 + 1);
    EXPECT_EQ(log.back(), R"(turn/end:{"reason":"completed"})");
    EXPECT_EQ(Status(id), "done");
  }
  // The database's own shell agrees: every task's numbers run 1, 2, 3, ... without a gap.
  const std::string table =
      GetParam() == db::Dialect::kPostgres ? schema_ + ".agent_session_events" : "agent_session_events";
  const std::string query =
      "SELECT COUNT(*), SUM(CASE WHEN seq <> n THEN 1 ELSE 0 END) FROM (SELECT seq, ROW_NUMBER() OVER "
      "(PARTITION BY session_id ORDER BY seq) AS n FROM " + table + ") x;";
  testsupport::ProcessResult shell;
  if (GetParam() == db::Dialect::kPostgres) {
    shell = testsupport::RunProcess({"/usr/bin/psql", testsupport::PgServer::Get().URL(), "-X", "-A", "-t", "-F", "|",
                                     "-c", query});
  } else {
    shell = testsupport::RunProcess({"/usr/bin/sqlite3", (dir_ / "test.db").string(), query});
  }
  ASSERT_EQ(shell.status, 0);
  EXPECT_EQ(shell.out, std::to_string(kTasks * (3 + (kSteps - 1) * 5 + 2 + 1)) + "|0");
}

TEST_P(RunnerTest, ChunksWaitForTheTimerOrTheNextEvent) {
  // Chunks of a held step are not written until 250 ms pass on the runner's clock.
  auto hold = std::make_shared<scripted::Latch>();
  std::string id = Task({{.chunks = {"a", "b"}, .hold = hold}});
  ASSERT_FALSE(runner_->SendMessageWithOptions(ctx_, 1, id, "go", {}).second);
  ASSERT_TRUE(hold->WaitReached());
  EXPECT_EQ(Log(id), (std::vector<std::string>{"user/message:go", "turn/start", "request/header"}));
  clock_.Advance(std::chrono::milliseconds(249));
  EXPECT_EQ(Log(id).size(), 3u);
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(Log(id), (std::vector<std::string>{"user/message:go", "turn/start", "request/header", "assistant/chunk:a",
                                               "assistant/chunk:b"}));
  auto rows = store_->ReadBySession(ctx_, id, 3, 0);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Time, (*rows)[1].Time) << "one batch, one time";
  EXPECT_FALSE(runner_->InterruptAsUser(ctx_, 2, id)) << "not the owner";
  EXPECT_TRUE(runner_->InterruptAsUser(ctx_, 1, id));
  ASSERT_TRUE(Ended(id));
}

TEST_P(RunnerTest, OneRunThroughTheFakeAIServer) {
  testsupport::FakeAIServer ai;
  ai.Script("/v1/chat/completions", "gpt-test",
            {testsupport::FakeAIServer::SSE(
                "data: {\"choices\":[{\"delta\":{\"content\":\"Hi \"}}]}\n\n"
                "data: {\"choices\":[{\"delta\":{\"content\":\"there\"},\"finish_reason\":\"stop\"}],"
                "\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":2}}\n\n"
                "data: [DONE]\n\n")});
  aiproviders::registry::Register(aiproviders::registry::CompatProvider("fakeai", "openai", ai.URL() + "/v1"));
  runner_->LoadConnection = [](std::uint64_t id) -> global::Result<agents::RunConnection> {
    return agents::RunConnection{.ID = id, .UserID = 1, .Service = "fakeai", .Config = {{"apiKey", "k"}}};
  };
  Session s{.UserID = 1, .Model = "gpt-test", .ConnectionID = 9};
  ASSERT_FALSE(store_->CreateSession(ctx_, s));
  ASSERT_FALSE(runner_->SendMessageWithOptions(ctx_, 1, s.ID, "hello", {}).second);
  ASSERT_TRUE(Ended(s.ID));
  EXPECT_EQ(Log(s.ID), (std::vector<std::string>{"user/message:hello", "turn/start", "request/header",
                                                 "assistant/chunk:Hi ", "assistant/chunk:there",
                                                 "assistant/message:Hi there", R"(turn/end:{"reason":"completed"})"}));
  auto reqs = ai.RequestsTo("/v1/chat/completions");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("hello"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Dialects, RunnerTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

}  // namespace
