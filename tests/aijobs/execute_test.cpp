// One run of an AI job: the pieces it is made of (the changed flag, the
// completion report, the tool instruction, the notification cut, the
// prompt template), then whole runs against the fake AI service on SQLite
// and PostgreSQL: the pushed chunks, the stored run, history, pruning and
// the ways a run fails before its stream.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "aichat/registry.hpp"
#include "aijobs/aijobs.hpp"
#include "aiproviders/providers/providers.hpp"
#include "aiproviders/registry/registry.hpp"
#include "datasrc/datasrc.hpp"
#include "db/db_fixture.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "httpclient/address_policy.hpp"
#include "notifications/registry.hpp"
#include "support/fake_ai_server.hpp"
#include "support/wait_until.hpp"

namespace aijobs {
namespace {

using nlohmann::json;
using testsupport::FakeAIServer;

TEST(AIJobPieces, ChangedFieldReadsBooleansNullAndTexts) {
  struct Case {
    std::string raw;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", true},        {"  ", true},       {"true", true},     {"false", false},     {"null", false},
      {"\"False\"", false}, {"\"FALSE\"", false}, {" \"false\" ", false}, {"0", true}, {"\"no\"", true},
      {"\"true\"", true}, {"1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseChangedField(c.raw), c.want) << "raw: " << c.raw;
}

TEST(AIJobPieces, CompletionInputDefaultsToChangedWithoutAReport) {
  struct Case {
    std::optional<std::string> raw;
    bool changed;
    std::string reason, notification;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, "", ""},
      {R"({"changed":"False","changeReason":"same","notification":"n"})", false, "same", "n"},
      {R"({"changed":0})", true, "", ""},
      {R"({"changed":null,"changeReason":"gone"})", false, "gone", ""},
      {R"({"changeReason":"new"})", true, "new", ""},
      {R"({"changed":false,"changeReason":5})", true, "", ""},  // does not decode
      {R"(["changed",false])", true, "", ""},
      {"not json", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<none>"));
    CompletionInput in = ReadCompletionInput(c.raw);
    EXPECT_EQ(in.Changed, c.changed);
    EXPECT_EQ(in.ChangeReason, c.reason);
    EXPECT_EQ(in.Notification, c.notification);
  }
}

TEST(AIJobPieces, ToolInstructionNamesTheFieldsTheRunAsksFor) {
  const std::string plain = ToolInstruction(0, "");
  EXPECT_TRUE(plain.starts_with("\n\nYou are running as an automated AI agent."));
  EXPECT_TRUE(plain.ends_with("Write your response normally, then call the tool."));
  EXPECT_EQ(plain.find("\"changed\""), std::string::npos);
  EXPECT_EQ(plain.find("\"notification\""), std::string::npos);

  const std::string history = ToolInstruction(2, "");
  EXPECT_NE(history.find("- \"changed\": true if your response"), std::string::npos);
  EXPECT_NE(history.find("- \"changeReason\": briefly explain what changed, or \"no change\".\n"), std::string::npos);

  const std::string notify = ToolInstruction(0, "Name the price.");
  EXPECT_EQ(notify.find("\"changed\""), std::string::npos);
  EXPECT_NE(notify.find("Do NOT put JSON or your full response here. Name the price.\n"), std::string::npos);
}

TEST(AIJobPieces, NotificationTextIsCutOnACharacterBoundary) {
  const std::string ellipsis = "\u2026";
  EXPECT_EQ(NotificationText(std::string(500, 'a')), std::string(500, 'a'));
  EXPECT_EQ(NotificationText(std::string(600, 'a')), std::string(500, 'a') + ellipsis);
  // A two-byte letter across the 500th byte is left out whole.
  EXPECT_EQ(NotificationText(std::string(499, 'a') + "\u00e9" + "tail"), std::string(499, 'a') + ellipsis);
  // Three-byte letters: 166 of them fill 498 bytes.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\u20ac";
  const std::string cut = NotificationText(wide);
  EXPECT_EQ(cut.size(), 498 + ellipsis.size());
  EXPECT_EQ(cut, wide.substr(0, 498) + ellipsis);
}

TEST(AIJobPieces, PromptTemplateGetsTheLocalDateAndTime) {
  auto at = global::Parse(global::kRFC3339, "2026-03-01T09:05:00Z");
  ASSERT_TRUE(at.ok());
  auto out = RenderPrompt("On {{.date}} at {{.time}} ({{.datetime}})", *at);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, "On 2026-03-01 at 09:05 (2026-03-01 09:05)");
  auto empty = RenderPrompt("", *at);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");

  auto unclosed = RenderPrompt("price {{.date", *at);
  ASSERT_FALSE(unclosed.ok());
  EXPECT_TRUE(unclosed.error().Text().starts_with("failed to parse prompt template: template: prompt:"))
      << unclosed.error().Text();
  auto failing = RenderPrompt("{{index .date 99}}", *at);
  ASSERT_FALSE(failing.ok());
  EXPECT_TRUE(failing.error().Text().starts_with("failed to execute prompt template: ")) << failing.error().Text();
}

// A text answer in the OpenAI event-stream form.
std::string TextStream(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& p : pieces) {
    out += "data: " + json{{"model", "m"}, {"choices", {{{"index", 0}, {"delta", {{"content", p}}}}}}}.dump() + "\n\n";
  }
  out += R"(data: {"model":"m","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
         "\n\n"
         R"(data: {"model":"m","choices":[],"usage":{"prompt_tokens":11,"completion_tokens":7,"total_tokens":18}})"
         "\n\ndata: [DONE]\n\n";
  return out;
}

// A model turn that writes `text` (when not empty), then calls `tool`
// with `input`.
std::string ToolCall(const std::string& input, const std::string& tool = "aijob_complete",
                     const std::string& text = "") {
  json call = {{"index", 0}, {"id", "call_1"}, {"type", "function"}, {"function", {{"name", tool}, {"arguments", input}}}};
  std::string out;
  if (!text.empty()) {
    out += "data: " + json{{"model", "m"}, {"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}.dump() + "\n\n";
  }
  return out + "data: " +
         json{{"model", "m"}, {"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}}.dump() +
         "\n\n" R"(data: {"model":"m","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
         "\n\ndata: [DONE]\n\n";
}

// A notification channel that keeps what it is given.
class KeptChannel : public notifications::Service {
 public:
  explicit KeptChannel(std::uint64_t user) : user_(user) {}
  struct Sent {
    std::string title, message, rcpt;
  };
  std::uint64_t GetID() const override { return 5; }
  std::string GetType() const override { return "webhook"; }
  std::uint64_t GetUserID() const override { return user_; }
  bool IsEnabled() const override { return true; }
  std::string Label() const override { return "kept"; }
  global::Error Send(const std::string& title, const std::string& message, const std::string& rcpt) override {
    std::lock_guard lk(mu_);
    sent_.push_back({title, message, rcpt});
    return {};
  }
  global::Error Shutdown() override { return {}; }
  std::vector<Sent> Taken() {
    std::lock_guard lk(mu_);
    return std::exchange(sent_, {});
  }

 private:
  std::uint64_t user_;
  std::mutex mu_;
  std::vector<Sent> sent_;
};

struct Pushed {
  std::uint64_t user;
  std::string event;
  json data;
};

class RunTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (GetParam() == db::Dialect::kPostgres) {
      ASSERT_FALSE(db::LoadMainDB(db::ExtendedDialector("postgres", dsn_)));
    } else {
      ASSERT_FALSE(db::LoadMainDB(db::ExtendedDialector("sqlite", (dir_ / "main.db").string())));
    }
    main_ = db::MainDB();
    ASSERT_FALSE(db::Migrate(main_, rec::Info<datasrc::core::Connection>()));
    db::EnsureTable<Job>(&main_);
    db::EnsureTable<aijobs::Run>(&main_);
    aiproviders::providers::all::RegisterAll();
    RegisterScope();
    cache_dir_ = dir_.empty() ? std::filesystem::temp_directory_path() / ("aijobs-" + schema_) : dir_ / "cache";
    std::filesystem::create_directories(cache_dir_);
    auto m = datasrc::DataSourceManager::New({.data_dir = cache_dir_.string()});
    ASSERT_TRUE(m.ok()) << m.error().Text();
    datasrc::SetManager(*m);
    manager_ = std::make_unique<Manager>(ManagerOptions{
        .database = main_, .push = [this](std::uint64_t user, std::string_view event, std::string data) {
          std::lock_guard lk(mu_);
          pushed_.push_back({user, std::string(event), json::parse(data)});
        }});
  }
  void TearDown() override {
    manager_.reset();
    datasrc::SetManager(nullptr);
    if (main_) main_.Close();
    main_db_.Reset();
    if (!cache_dir_.empty()) std::filesystem::remove_all(cache_dir_);
    dbtest::DialectTest::TearDown();
  }

  std::uint64_t Connect(std::uint64_t user) {
    datasrc::core::Connection c{.Label = "ai", .UserID = user, .Type = "builtin", .Service = "ollama",
                                .Category = "ai", .Configuration = {{"baseURL", ai_.URL()}}};
    EXPECT_FALSE(main_.Insert(c));
    return c.ID;
  }
  Job Make(Job job) {
    auto made = manager_->CreateJob(std::move(job));
    EXPECT_TRUE(made.ok()) << made.error().Text();
    return made.ok() ? *made : Job{};
  }
  // Triggers a run and waits for its end.
  aijobs::Run RunOnce(const Job& job) {
    auto id = manager_->TriggerRun(job.ID, job.UserID);
    EXPECT_TRUE(id.ok());
    aijobs::Run run;
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      auto r = main_.First<aijobs::Run>("id = ?", {id.ok() ? *id : 0});
      if (!r.ok() || r->Status == kRunRunning) return false;
      run = *r;
      return Completions(run.ID) == 1;
    }));
    return run;
  }
  std::vector<Pushed> PushedFor(std::uint64_t run_id) {
    std::lock_guard lk(mu_);
    std::vector<Pushed> out;
    for (const Pushed& p : pushed_) {
      if (p.data.value("runId", p.data.value("id", std::uint64_t{0})) == run_id) out.push_back(p);
    }
    return out;
  }
  int Completions(std::uint64_t run_id) {
    int n = 0;
    for (const Pushed& p : PushedFor(run_id)) n += p.event == kCompletedEvent;
    return n;
  }

  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<aichat::State> tools_ = aichat::InstallState();
  global::Installed<notifications::ServiceRegistry> channels_ = notifications::InstallRegistry();
  global::Installed<aiproviders::registry::State> providers_ = aiproviders::registry::InstallState();
  // The fake listens on loopback, which outbound requests reach only when listed.
  global::Installed<httpclient::AddressPolicyState> policy_ =
      httpclient::InstallAddressPolicy(std::vector<std::string>{"127.0.0.1"});
  FakeAIServer ai_;
  db::DB main_;
  std::filesystem::path cache_dir_;
  std::unique_ptr<Manager> manager_;
  std::mutex mu_;
  std::vector<Pushed> pushed_;
};

TEST_P(RunTest, ARunStreamsStoresTheReportAndCarriesHistory) {
  Connect(7);
  ai_.Script("/v1/chat/completions", "m",
             {FakeAIServer::SSE(ToolCall(R"({"changed":"False","changeReason":"same as before"})")),
              FakeAIServer::SSE(TextStream({"BTC ", "is up"}))});
  Job job = Make({.UserID = 7, .Name = "btc", .Prompt = "Report for {{.date}}", .EnabledTools = std::vector<std::string>{},
                  .Model = "m", .InjectHistory = 2, .KeepRuns = 3});

  aijobs::Run first = RunOnce(job);
  EXPECT_EQ(first.Status, kRunCompleted) << first.Error;
  EXPECT_EQ(first.Output, "BTC is up");
  ASSERT_TRUE(first.Changed.has_value());
  EXPECT_FALSE(*first.Changed);
  EXPECT_EQ(first.ChangeReason, "same as before");
  EXPECT_EQ(json::parse(first.Usage), json({{"promptTokens", 11}, {"responseTokens", 7}, {"totalTokens", 18}}));
  EXPECT_TRUE(first.Input.starts_with("Report for 20")) << first.Input;

  // In order: the tool's reports, the answer's pieces,
  // one "done" with the usage, then the stored run once.
  std::vector<Pushed> events = PushedFor(first.ID);
  std::vector<std::string> types;
  std::string deltas;
  for (const Pushed& p : events) {
    EXPECT_EQ(p.user, 7u);
    if (p.event == kStreamEvent) {
      EXPECT_EQ(p.data["jobId"], job.ID);
      types.push_back(p.data["type"]);
      if (p.data["type"] == "delta") deltas += p.data.value("delta", "");
      if (p.data["type"] == "tool-use") {
        EXPECT_EQ(p.data["toolUse"]["name"], "aijob_complete");
      }
      if (p.data["type"] == "done") {
        EXPECT_EQ(p.data["usage"]["totalTokens"], 18);
      }
    }
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, kCompletedEvent);
  EXPECT_EQ(events.back().data["status"], "completed");
  EXPECT_EQ(deltas, "BTC is up");
  EXPECT_EQ(std::count(types.begin(), types.end(), "done"), 1);
  EXPECT_EQ(types.back(), "done");
  EXPECT_GE(std::count(types.begin(), types.end(), "tool-use"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "delta"), 2);

  // The request: the model, the tool instruction in the system prompt, the
  // completion tool offered although no tool is enabled.
  auto reqs = ai_.RequestsTo("/v1/chat/completions");
  ASSERT_GE(reqs.size(), 1u);
  json body = json::parse(reqs[0].body);
  EXPECT_EQ(body["model"], "m");
  EXPECT_NE(body.dump().find("call the `aijob_complete` tool"), std::string::npos);
  EXPECT_NE(body.dump().find("changeReason"), std::string::npos);
  ASSERT_TRUE(body.contains("tools"));
  EXPECT_EQ(body["tools"].size(), 1u);

  // The next run's prompt carries the earlier answer; KeepRuns 3 after five runs.
  aijobs::Run second = RunOnce(job);
  EXPECT_EQ(second.Status, kRunCompleted) << second.Error;
  EXPECT_NE(second.Input.find("\n\nPrevious results for comparison (most recent first):\n---\nRun 1 ("),
            std::string::npos)
      << second.Input;
  EXPECT_TRUE(second.Input.ends_with("):\nBTC is up\n---")) << second.Input;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(RunOnce(job).Status, kRunCompleted);
  auto kept = main_.Find<aijobs::Run>("job_id = ?", {job.ID}, {.order = "id ASC"});
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept->size(), 3u);
  EXPECT_GT(kept->front().ID, second.ID);
}

TEST_P(RunTest, RunsThatCannotStartFailWithTheirReason) {
  const std::uint64_t foreign = Connect(8);
  Connect(7);
  ai_.Script("/v1/chat/completions", "", {FakeAIServer::SSE(TextStream({"never"}))});
  struct Case {
    std::string name;
    Job job;
    std::string want;  // the stored error starts with it
  };
  std::vector<Case> cases = {
      {"another user's connection",
       {.UserID = 7, .Name = "a", .Prompt = "p", .ConnectionID = foreign, .Model = "m"},
       "connection " + std::to_string(foreign) + " not found"},
      {"a connection nobody has",
       {.UserID = 7, .Name = "a2", .Prompt = "p", .ConnectionID = 999, .Model = "m"}, "connection 999 not found"},
      {"no AI connection", {.UserID = 9, .Name = "b", .Prompt = "p", .Model = "m"},
       "no AI datasource found. Add an AI connection in Terminal \u2192 Settings \u2192 AI"},
      {"unclosed template", {.UserID = 7, .Name = "c", .Prompt = "price {{.date", .Model = "m"},
       "template error: failed to parse prompt template: template: prompt:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aijobs::Run run = RunOnce(Make(c.job));
    EXPECT_EQ(run.Status, kRunFailed);
    EXPECT_TRUE(run.Error.starts_with(c.want)) << run.Error;
    EXPECT_EQ(run.Error.find("user 8"), std::string::npos) << run.Error;
    EXPECT_EQ(run.Output, "");
    ASSERT_TRUE(run.CompletedAt.has_value());
    // No chunk at all, one stored run pushed.
    std::vector<Pushed> events = PushedFor(run.ID);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, kCompletedEvent);
    EXPECT_EQ(events[0].data["error"], run.Error);
  }
  EXPECT_TRUE(ai_.RequestsTo("/v1/chat/completions").empty());
}

TEST_P(RunTest, AStreamErrorFailsTheRunWithoutItsAnswer) {
  Connect(7);
  ai_.Script("/v1/chat/completions", "m", {FakeAIServer::JSON(500, R"({"error":{"message":"model overloaded"}})")});
  aijobs::Run run = RunOnce(Make({.UserID = 7, .Name = "e", .Prompt = "p", .Model = "m"}));
  EXPECT_EQ(run.Status, kRunFailed);
  EXPECT_FALSE(run.Error.empty());
  EXPECT_EQ(run.Output, "");
  std::vector<Pushed> events = PushedFor(run.ID);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, kCompletedEvent);
  // Any chunk pushed before the end is the stream's error.
  std::string last_type;
  for (const Pushed& p : events) {
    if (p.event == kStreamEvent) last_type = p.data["type"];
  }
  if (!last_type.empty()) {
    EXPECT_EQ(last_type, "error");
  }
  EXPECT_EQ(Completions(run.ID), 1);
}

// A tool that holds the stream until its context ends; `entered` is set
// when the model called it.
void RegisterHoldTool(std::atomic<bool>* entered) {
  aichat::RegisterTool({.Name = "hold",
                        .Label = "Hold",
                        .Description = "waits",
                        .InputSchema = R"({"type":"object","properties":{}})",
                        .Execute = [entered](const context::Context& c, std::uint64_t, std::uint64_t,
                                             std::string_view) -> global::Result<std::string> {
                          *entered = true;
                          testsupport::WaitUntil([&] { return c.IsDone(); });
                          return std::string("held");
                        },
                        .Scopes = {"aijobs"}});
}

TEST_P(RunTest, CancellingMidStreamKeepsThePartialAnswer) {
  Connect(7);
  std::atomic<bool> entered{false};
  RegisterHoldTool(&entered);
  ai_.Script("/v1/chat/completions", "m",
             {FakeAIServer::SSE(ToolCall("{}", "hold", "partial answer")), FakeAIServer::SSE(TextStream({"late"}))});
  Job job = Make({.UserID = 7, .Name = "h", .Prompt = "p", .EnabledTools = std::vector<std::string>{"hold"},
                  .Model = "m"});
  auto id = manager_->TriggerRun(job.ID, 7);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return entered.load(); }));
  ASSERT_FALSE(manager_->CancelRun(job.ID, 7));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Completions(*id) == 1; }));
  auto run = main_.First<aijobs::Run>("id = ?", {*id});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->Status, kRunCancelled);
  EXPECT_EQ(run->Output, "partial answer");
  EXPECT_EQ(run->Error, "");
  // Cancelling again finds nothing running.
  EXPECT_TRUE(manager_->CancelRun(job.ID, 7));
}

TEST_P(RunTest, TheSchedulersTimeLimitEndsAHungRunFailed) {
  Connect(7);
  std::atomic<bool> entered{false};
  RegisterHoldTool(&entered);
  ai_.Script("/v1/chat/completions", "m",
             {FakeAIServer::SSE(ToolCall("{}", "hold", "begun")), FakeAIServer::SSE(TextStream({"late"}))});
  Job job = Make({.UserID = 7, .Name = "t", .Prompt = "p", .EnabledTools = std::vector<std::string>{"hold"},
                  .Model = "m"});
  clk::Fake clock{clk::FromUnix(1'800'000'000)};
  auto [limited, release] = context::WithTimeout(context::Background(), std::chrono::seconds(300), clock);
  global::Error err;
  std::thread worker([&, c = limited] { err = manager_->RunByID(c, job.ID); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return entered.load(); }));
  clock.Advance(std::chrono::seconds(299));
  EXPECT_EQ(main_.First<aijobs::Run>("job_id = ?", {job.ID})->Status, kRunRunning);
  clock.Advance(std::chrono::seconds(1));
  worker.join();
  release();
  EXPECT_TRUE(err.Is(global::errs::kDeadline)) << err.Text();
  auto run = main_.First<aijobs::Run>("job_id = ?", {job.ID});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->Status, kRunFailed);
  EXPECT_EQ(run->Error, global::errs::kDeadline.Text());
  EXPECT_EQ(run->Output, "");
  EXPECT_EQ(Completions(run->ID), 1);
}

TEST_P(RunTest, ANotificationGoesOutOnlyWhenTheAnswerChanged) {
  Connect(7);
  auto mine = std::make_shared<KeptChannel>(7);
  notifications::DefaultRegistry().Set(5, mine);
  auto theirs = std::make_shared<KeptChannel>(8);
  notifications::DefaultRegistry().Set(6, theirs);
  const notifications::NotificationConfig to_mine{
      .ID = 5, .Name = "kept", .Type = "webhook", .Config = {.Title = "BTC news", .Message = "{{.summary}}!", .Rcpt = "me"}};
  const std::string long_answer(600, 'x');

  // No completion report: changed, and the 600-byte answer goes out as 500 bytes and the ellipsis.
  ai_.Script("/v1/chat/completions", "m", {FakeAIServer::SSE(TextStream({long_answer}))});
  Job job = Make({.UserID = 7, .Name = "n", .Prompt = "p", .Model = "m", .NotifyConfig = to_mine});
  EXPECT_EQ(RunOnce(job).Status, kRunCompleted);
  auto sent = mine->Taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].title, "BTC news");
  EXPECT_EQ(sent[0].message, std::string(500, 'x') + "\u2026!");
  EXPECT_EQ(sent[0].rcpt, "me");

  // The report's own notification text is sent in place of the answer.
  ai_.Script("/v1/chat/completions", "m",
             {FakeAIServer::SSE(ToolCall(R"({"changed":true,"notification":"BTC broke 100k"})")),
              FakeAIServer::SSE(TextStream({"long story"}))});
  job = *manager_->Update(job.ID, 7, [&] {
    Job v = job;
    v.NotificationPrompt = "One line.";
    return v;
  }());
  aijobs::Run noted = RunOnce(job);
  EXPECT_EQ(noted.Notification, "BTC broke 100k");
  sent = mine->Taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message, "BTC broke 100k!");

  // Unchanged: nobody is notified.
  ai_.Script("/v1/chat/completions", "m",
             {FakeAIServer::SSE(ToolCall(R"({"changed":"False"})")), FakeAIServer::SSE(TextStream({"same"}))});
  aijobs::Run same = RunOnce(job);
  EXPECT_EQ(same.Status, kRunCompleted);
  ASSERT_TRUE(same.Changed.has_value());
  EXPECT_FALSE(*same.Changed);
  EXPECT_TRUE(mine->Taken().empty());

  // Another user's channel is never used.
  ai_.Script("/v1/chat/completions", "m", {FakeAIServer::SSE(TextStream({"news"}))});
  notifications::NotificationConfig to_theirs = to_mine;
  to_theirs.ID = 6;
  Job other = Make({.UserID = 7, .Name = "o", .Prompt = "p", .Model = "m", .NotifyConfig = to_theirs});
  EXPECT_EQ(RunOnce(other).Status, kRunCompleted);
  EXPECT_TRUE(theirs->Taken().empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, RunTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
}  // namespace aijobs
