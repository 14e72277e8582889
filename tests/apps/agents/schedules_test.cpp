// Cron schedules of tasks on SQLite and PostgreSQL with the scheduler and
// the run engine on one fake clock: firings at the moments Debian's
// croniter lists, a firing during a turn steering it, the routes with their
// refusals, a restart putting schedules back, and the purge with deleted
// tasks.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>

#include "apps/agents/schedules.hpp"
#include "delegation_fixture.hpp"
#include "global/logging.hpp"
#include "scheduler/scheduler.hpp"
#include "support/run_process.hpp"
#include "support/wait_until.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"

namespace {

using namespace std::chrono_literals;
namespace scripted = agents::scripted;

scripted::Step Answer(const std::string& text) { return {.chunks = {text}}; }

// The next `n` moments of `pattern` after `from` (Unix seconds, UTC) as
// croniter computes them.
std::vector<std::int64_t> CroniterMoments(const std::string& pattern, std::int64_t from, int n) {
  const std::string script =
      "import sys, datetime\n"
      "from croniter import croniter\n"
      "start = datetime.datetime.fromtimestamp(int(sys.argv[2]), datetime.timezone.utc)\n"
      "it = croniter(sys.argv[1], start)\n"
      "for _ in range(int(sys.argv[3])): print(int(it.get_next(datetime.datetime).timestamp()))\n";
  auto r = testsupport::RunProcess(
      {"/usr/bin/python3", "-c", script, pattern, std::to_string(from), std::to_string(n)});
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::int64_t> out;
  std::istringstream in(r.out);
  for (std::int64_t t; in >> t;) out.push_back(t);
  return out;
}

class Schedules : public agentstest::DelegationRunner {
 protected:
  void SetUp() override {
    DelegationRunner::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Start();
  }
  void TearDown() override {
    client_.reset();
    api_.reset();
    web_.reset();
    schedules_.reset();
    sched_.reset();
    DelegationRunner::TearDown();
  }
  // A fresh scheduler and schedule service over the same tables, as after a
  // restart of the process.
  void Start() {
    client_.reset();
    api_.reset();
    web_.reset();
    schedules_.reset();
    sched_.reset();
    sched_ = scheduler::NewScheduler(h_, {}, {.clock = &clock_, .workers = 2});
    schedules_ = std::make_shared<agents::Schedules>(agents::Schedules::Deps{
        .store = store_.get(),
        .scheduler = sched_.get(),
        .runner = [this] { return runner_.get(); },
        .user = [](web::Ctx& c) { return static_cast<std::uint64_t>(std::stoull(std::string(c.Header("X-User")))); }});
    web_.emplace();
    api_.emplace(web_->Group("/api/agents"));
    ASSERT_FALSE(agents::Schedules::Mount(*api_, schedules_));
    client_.emplace(*web_);
  }

  void At(std::int64_t unix_seconds) {
    clock_.Set(clk::FromUnix(unix_seconds));
    sched_->WaitIdle();
  }
  std::map<std::string, std::string> SchedulerTasks() {
    std::map<std::string, std::string> out;
    auto list = sched_->ListTasks();
    EXPECT_TRUE(list.ok());
    for (const auto& t : list.ok() ? *list : std::vector<scheduler::Task>{})
      if (t.ID.starts_with("agents:")) out[t.ID] = t.Name + " | " + t.CronPattern;
    return out;
  }
  std::int64_t Rows(const std::string& where = "1 = 1") {
    auto r = h_.Query("SELECT COUNT(*) FROM agent_schedules WHERE " + where);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->rows[0][0].Int() : -1;
  }
  // The reply's body as sent.
  std::string Body(const std::string& method, const std::string& path, const std::string& body = "", int user = 1) {
    web::TestRequest req{.method = method, .target = "/api/agents" + path,
                         .headers = {{"X-User", std::to_string(user)}}, .body = body};
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    auto r = client_->Do(req);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return r.body;
  }
  json::Value Call(const std::string& method, const std::string& path, const std::string& body = "",
                   int user = 1) {
    auto v = json::Parse(Body(method, path, body, user));
    return v.ok() ? *v : json::Value();
  }

  static constexpr std::int64_t kStart = 1780275750;
  std::unique_ptr<scheduler::Scheduler> sched_;
  std::shared_ptr<agents::Schedules> schedules_;
  std::optional<web::App> web_;
  std::optional<web::RouteGroup> api_;
  std::optional<web::TestClient> client_;
};

TEST_P(Schedules, FiresThePromptAtTheMomentsCroniterLists) {
  const std::string task = Task({Answer("one"), Answer("two"), Answer("three")});
  auto row = schedules_->ScheduleRun(ctx_, 1, task, "*/5 * * * *", "check the build");
  ASSERT_TRUE(row.ok()) << row.error().Text();
  EXPECT_EQ(row->TaskID, "agents:" + task);
  EXPECT_EQ(row->ID.size(), 32u);
  EXPECT_EQ(row->CreatedAt, kStart * 1000);
  EXPECT_EQ(SchedulerTasks(), (std::map<std::string, std::string>{{"agents:" + task, "Agents: nightly | */5 * * * *"}}));

  const auto moments = CroniterMoments("*/5 * * * *", kStart, 3);
  ASSERT_EQ(moments.size(), 3u);
  std::vector<std::string> want;
  for (std::int64_t t : moments) {
    At(t - 1);
    ASSERT_TRUE(Ended(task));
    EXPECT_EQ(Messages(task), want) << "nothing before " << t;
    At(t);
    ASSERT_TRUE(Ended(task));
    want.push_back("check the build");
    EXPECT_EQ(Messages(task), want) << "fired at " << t;
  }
}

TEST_P(Schedules, AFiringDuringATurnSteersIt) {
  auto held = std::make_shared<scripted::Latch>();
  const std::string task = Task({{.chunks = {"working"}, .hold = held}, Answer("done")});
  ASSERT_TRUE(schedules_->ScheduleRun(ctx_, 1, task, "*/5 * * * *", "also this").ok());
  ASSERT_FALSE(runner_->SendMessageWithOptions(ctx_, 1, task, "start", {}).second);
  ASSERT_TRUE(held->WaitReached());
  At(CroniterMoments("*/5 * * * *", kStart, 1).at(0));
  EXPECT_TRUE(runner_->IsRunning(task));
  held->Release();
  ASSERT_TRUE(Ended(task));
  EXPECT_EQ(Messages(task), (std::vector<std::string>{"start", "also this+q"}));
}

TEST_P(Schedules, RoutesCreateListAndRemoveWithTheirRefusals) {
  const std::string a = Task({}, "a"), b = Task({}, "b");
  struct Case {
    std::string name, path, body;
    int user;
    std::string reply;  // the whole envelope, or only its result and code when `data` is checked apart
  };
  // Refusals first: none of them leaves a row or a scheduler task.
  const std::vector<Case> refused = {
      {"prompt of spaces", "/sessions/" + a + "/schedule", R"({"cron":"* * * * *","prompt":"   "})", 1,
       R"({"result":false,"data":"cron and prompt are required","code":0})"},
      {"no cron", "/sessions/" + a + "/schedule", R"({"prompt":"go"})", 1,
       R"({"result":false,"data":"cron and prompt are required","code":0})"},
      {"bad pattern", "/sessions/" + a + "/schedule", R"({"cron":"61 * * * *","prompt":"go"})", 1,
       R"({"result":false,"data":"Failed to schedule.","code":1000})"},
      {"another user's task", "/sessions/" + a + "/schedule", R"({"cron":"* * * * *","prompt":"go"})", 2,
       R"({"result":false,"data":"Failed to schedule.","code":1000})"},
      {"unknown task", "/sessions/nope/schedule", R"({"cron":"* * * * *","prompt":"go"})", 1,
       R"({"result":false,"data":"Failed to schedule.","code":1000})"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Body("POST", c.path, c.body, c.user), c.reply);
  }
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(SchedulerTasks().empty());

  const std::string sent = Body("POST", "/sessions/" + a + "/schedule", R"({"cron":" 0 9 * * * ","prompt":" morning "})");
  json::Value first = *json::Parse(sent);
  ASSERT_EQ(first.value("result", false), true) << sent;
  const json::Value& row = first["data"];
  // The field names as keys, in their declared order.
  std::size_t at = 0;
  for (const char* key : {"\"ID\"", "\"SessionID\"", "\"UserID\"", "\"Cron\"", "\"Prompt\"", "\"TaskID\"",
                          "\"CreatedAt\""}) {
    const std::size_t next = sent.find(key, at);
    ASSERT_NE(next, std::string::npos) << key << " after " << at << " in " << sent;
    at = next;
  }
  EXPECT_EQ(row["Cron"], "0 9 * * *");
  EXPECT_EQ(row["Prompt"], "morning");
  EXPECT_EQ(row["UserID"], 1);

  // One schedule per task: the scheduler refuses the second task ID.
  EXPECT_EQ(Body("POST", "/sessions/" + a + "/schedule", R"({"cron":"* * * * *","prompt":"again"})"),
            R"({"result":false,"data":"Failed to schedule.","code":1000})");
  auto second = schedules_->ScheduleRun(ctx_, 1, a, "* * * * *", "again");
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(scheduler::kTaskExists)) << second.error().Text();
  EXPECT_EQ(Rows(), 1);

  clock_.Advance(1s);
  ASSERT_EQ(Call("POST", "/sessions/" + b + "/schedule", R"({"cron":"*/5 * * * *","prompt":"b"})").value("result", false),
            true);
  const std::string listed = Body("GET", "/schedules");
  EXPECT_LT(listed.find("\"ID\""), listed.find("\"SessionID\"")) << listed;
  json::Value list = *json::Parse(listed);
  ASSERT_EQ(list["data"].size(), 2u) << json::Dump(list);
  EXPECT_EQ(list["data"][0]["SessionID"], b) << "newest first";
  EXPECT_EQ(list["data"][1]["SessionID"], a);
  EXPECT_EQ(Body("GET", "/schedules", "", 2), R"({"result":true,"data":[],"code":0})");

  const std::vector<Case> removals = {
      {"another user's", "/sessions/" + a + "/schedule", "", 2,
       R"({"result":false,"data":"Failed to unschedule.","code":1000})"},
      {"the owner's", "/sessions/" + a + "/schedule", "", 1, R"({"result":true,"data":null,"code":0})"},
      {"already gone", "/sessions/" + a + "/schedule", "", 1,
       R"({"result":false,"data":"Failed to unschedule.","code":1000})"},
  };
  for (const Case& c : removals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Body("DELETE", c.path, "", c.user), c.reply);
  }
  EXPECT_EQ(SchedulerTasks(), (std::map<std::string, std::string>{{"agents:" + b, "Agents: b | */5 * * * *"}}));
  EXPECT_EQ(Rows(), 1);
}

TEST_P(Schedules, MalformedBodyIsABare400) {
  const std::string a = Task({}, "a");
  web::TestRequest req{.method = "POST", .target = "/api/agents/sessions/" + a + "/schedule",
                       .headers = {{"X-User", "1"}, {"Content-Type", "application/json"}}, .body = "{cron"};
  auto r = client_->Do(req);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Rows(), 0);
}

// Made again in the same process, a schedule fires its new prompt.
TEST_P(Schedules, ARemovedScheduleMadeAgainFiresItsNewPrompt) {
  const std::string task = Task({Answer("x")});
  ASSERT_TRUE(schedules_->ScheduleRun(ctx_, 1, task, "*/5 * * * *", "old").ok());
  ASSERT_FALSE(schedules_->UnscheduleRun(ctx_, 1, task));
  auto again = schedules_->ScheduleRun(ctx_, 1, task, "*/5 * * * *", "new");
  ASSERT_TRUE(again.ok()) << again.error().Text();
  At(CroniterMoments("*/5 * * * *", kStart, 1).at(0));
  ASSERT_TRUE(Ended(task));
  EXPECT_EQ(Messages(task), (std::vector<std::string>{"new"}));
}

TEST_P(Schedules, RestartPutsSchedulesBack) {
  const std::string kept = Task({Answer("k")}, "kept");
  const std::string lost = Task({Answer("l")}, "lost");
  const std::string gone = Task({}, "gone");
  for (const auto& id : {kept, lost, gone}) ASSERT_TRUE(schedules_->ScheduleRun(ctx_, 1, id, "*/5 * * * *", "tick").ok());
  // Before the restart: one task trashed without the purge, one scheduler
  // task lost, and a rename.
  ASSERT_TRUE(h_.Exec("UPDATE agent_sessions SET deleted_at = ? WHERE id = ?", {global::Time::FromSys(clock_.Now()), gone}).ok());
  ASSERT_FALSE(sched_->DeleteTask("agents:" + lost));
  ASSERT_TRUE(h_.Exec("UPDATE agent_sessions SET title = ? WHERE id = ?", {std::string("renamed"), lost}).ok());

  Start();
  logging::Capture cap;
  schedules_->RecoverSchedules();
  ASSERT_FALSE(sched_->LoadExistingTasks());
  EXPECT_FALSE(cap.Contains(logging::Level::kWarn, "schedule recovery")) << cap.Text();
  EXPECT_EQ(SchedulerTasks(), (std::map<std::string, std::string>{
                                  {"agents:" + kept, "Agents: kept | */5 * * * *"},
                                  {"agents:" + lost, "Agents: renamed | */5 * * * *"},
                              }));
  EXPECT_EQ(Rows(), 2);
  EXPECT_EQ(Rows("session_id = '" + gone + "'"), 0);
  // A second recovery changes nothing.
  schedules_->RecoverSchedules();
  EXPECT_EQ(SchedulerTasks().size(), 2u);
  EXPECT_FALSE(cap.Contains(logging::Level::kWarn, "schedule recovery")) << cap.Text();

  At(CroniterMoments("*/5 * * * *", kStart, 1).at(0));
  ASSERT_TRUE(Ended(kept) && Ended(lost));
  EXPECT_EQ(Messages(kept), (std::vector<std::string>{"tick"}));
  EXPECT_EQ(Messages(lost), (std::vector<std::string>{"tick"}));
  EXPECT_TRUE(Messages(gone).empty());
}

TEST_P(Schedules, PurgeRemovesTheRowsAndTasksOfDeletedTasks) {
  const std::string a = Task({}, "a"), b = Task({}, "b"), c = Task({}, "c");
  for (const auto& id : {a, b, c}) ASSERT_TRUE(schedules_->ScheduleRun(ctx_, 1, id, "0 * * * *", "p").ok());
  schedules_->PurgeSchedulesFor(ctx_, {a, c, "unknown"});
  schedules_->PurgeSchedulesFor(ctx_, {});
  EXPECT_EQ(SchedulerTasks(), (std::map<std::string, std::string>{{"agents:" + b, "Agents: b | 0 * * * *"}}));
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(Rows("session_id = '" + b + "'"), 1);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Schedules, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
