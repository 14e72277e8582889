// The scheduler app on the running server of the test edition, as an
// administrator meets it: the task list, a run started over HTTP seen by an
// npm "ws" peer in the room "admin", the log pages and marks, pause, resume
// and delete with their pushes, and the refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "conf/config.hpp"
#include "db/store.hpp"
#include "scheduler/scheduler.hpp"
#include "support/run_process.hpp"
#include "support/running_server.hpp"
#include "testedition/testedition.hpp"
#include "web/ws_client.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testsupport::RawClient;
using testsupport::RawResponse;

json Body(const RawResponse& r) { return json::parse(r.body, nullptr, false); }

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    std::string_view dir = rest.substr(0, rest.find(':'));
    rest = dir.size() < rest.size() ? rest.substr(dir.size() + 1) : std::string_view();
    std::string candidate = std::string(dir) + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

class ServedScheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.WaitReady());
    admin_.SignUpAndIn("admin@example.com", "admin", "Secret-pass-1");
    member_.SignUpAndIn("member@example.com", "member", "Secret-pass-2");
    ASSERT_EQ(Body(admin_.Send("POST", "/api/apps/enable", R"({"appId":"brimel_schedulerui"})"))["result"], true);
    ASSERT_NE(scheduler::Main(), nullptr);
  }

  json Post(RawClient& who, const std::string& path, const std::string& body = "{}") {
    return Body(who.Send("POST", "/api/scheduler" + path, body));
  }

  // A browser socket of the admin's session in the room "admin".
  std::unique_ptr<web::WsClient> AdminSocket() {
    auto c = web::WsClient::Connect("ws://127.0.0.1:" + std::to_string(server_.Port()) + "/echo",
                                    {.headers = {{"Cookie", admin_.CookieHeader()}}});
    EXPECT_TRUE(c.ok()) << c.error().Text();
    if (!c.ok()) return nullptr;
    auto sock = std::move(*c);
    EXPECT_TRUE(sock->Send("M"));
    auto ack = sock->Receive(5s);
    EXPECT_TRUE(ack.ok() && ack->data.starts_with("A"));
    EXPECT_TRUE(sock->Send("1;default;;_OnNamespaceConnect;0;0;"));
    auto joined = sock->Receive(5s);
    EXPECT_TRUE(joined.ok() && joined->data == "1;;;;;;");
    EXPECT_TRUE(sock->Send("2;default;admin;_OnRoomJoin;0;0;"));
    auto room = sock->Receive(5s);
    EXPECT_TRUE(room.ok() && room->data == "2;;;;;;");
    return sock;
  }

  // The next task push of `task`, skipping others; null when none comes.
  static json NextTaskPush(web::WsClient& sock, const std::string& task) {
    for (int i = 0; i < 50; ++i) {
      auto m = sock.Receive(5s);
      if (!m.ok()) return nullptr;
      auto at = m->data.find('{');
      if (at == std::string::npos) continue;
      json body = json::parse(m->data.substr(at), nullptr, false);
      if (body.is_object() && body.value("event", "") == "scheduler-task-status-changed" &&
          body["data"].value("taskID", "") == task) {
        return body["data"];
      }
    }
    return nullptr;
  }

  static std::uint64_t UserID(const std::string& email) {
    auto rows = db::MainDB().Query("SELECT id FROM users WHERE email = ?", {email});
    return rows.ok() && rows->rows.size() == 1 ? static_cast<std::uint64_t>(rows->rows[0][0].Int()) : 0;
  }

  testsupport::RunningServer server_{{.program = testedition::MakeProgram()}};
  RawClient admin_{server_.Port()};
  RawClient member_{server_.Port()};
};

TEST_F(ServedScheduler, AdminRunsTheLogCleanupAndTheAdminRoomSeesStartedThenCompleted) {
  const std::string node = FindOnPath("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed; the npm ws peer needs it (scripts/install-deps.sh)";
  const char* env_modules = std::getenv("TERMINAL_NODE_MODULES");
  const std::string modules = env_modules != nullptr ? env_modules : TERMINAL_SOURCE_DIR "/deps/node-ws/node_modules";
  ASSERT_TRUE(std::filesystem::exists(modules + "/ws")) << "npm package ws missing under " << modules;
  ::setenv("NODE_PATH", modules.c_str(), 1);

  json tasks = Post(admin_, "/tasks");
  ASSERT_EQ(tasks["result"], true) << tasks;
  json cleanup;
  for (const auto& t : tasks["data"]) {
    if (t["id"] == "scheduler-log-cleanup") cleanup = t;
  }
  ASSERT_TRUE(cleanup.is_object()) << tasks;
  EXPECT_EQ(cleanup["name"], "Clean up old task logs");
  EXPECT_EQ(cleanup["type"], "repeating");
  EXPECT_EQ(cleanup["status"], "active");
  EXPECT_EQ(cleanup["cron_pattern"], "0 * * * *");
  EXPECT_EQ(cleanup["use_locking"], true);
  EXPECT_FALSE(cleanup.contains("scheduled_at"));
  EXPECT_FALSE(cleanup.contains("last_run"));

  const json cfg = {{"base", "http://127.0.0.1:" + std::to_string(server_.Port())},
                    {"cookie", admin_.CookieHeader()},
                    {"taskId", "scheduler-log-cleanup"},
                    {"count", 2}};
  auto run = testsupport::RunProcess(
      {"/usr/bin/timeout", "30", node, TERMINAL_SOURCE_DIR "/tests/scheduler/peer/admin_room_peer.js", cfg.dump()});
  ASSERT_EQ(run.status, 0) << run.out;
  const json seen = json::parse(run.out, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << run.out;
  EXPECT_EQ(seen["run"], R"({"result":true,"data":null,"code":0})");
  ASSERT_EQ(seen["events"].size(), 2u) << run.out;
  const json& started = seen["events"][0];
  const json& completed = seen["events"][1];
  EXPECT_EQ(started["event"], "started");
  EXPECT_EQ(started["data"]["task_id"], "scheduler-log-cleanup");
  EXPECT_EQ(started["data"]["success"], false);
  EXPECT_EQ(completed["event"], "completed");
  EXPECT_EQ(completed["data"]["success"], true);
  EXPECT_EQ(completed["data"]["id"], started["data"]["id"]);

  // The run is the task's one log row, and its last run is set.
  json logs = Post(admin_, "/task/logs",
                   R"({"taskId":"scheduler-log-cleanup","pagination":{"page":1,"limit":10}})");
  ASSERT_EQ(logs["result"], true) << logs;
  EXPECT_EQ(logs["data"]["totalCount"], 1);
  EXPECT_EQ(logs["data"]["logs"][0]["id"], started["data"]["id"]);
  const auto listed = Post(admin_, "/tasks");
  for (const auto& t : listed["data"]) {
    if (t["id"] == "scheduler-log-cleanup") {
      EXPECT_TRUE(t.contains("last_run")) << t;
    }
  }
}

TEST_F(ServedScheduler, LogPagesMarksAndTheirRefusals) {
  std::vector<scheduler::TaskLog> rows(25);
  const global::Time t0 = global::Time::Now();
  for (int i = 0; i < 25; ++i) {
    rows[i].TaskID = "paged";
    rows[i].Retry = i;
    rows[i].StartedAt = rows[i].CreatedAt = t0.Add(std::chrono::seconds(i));
  }
  auto inserted = db::MainDB().InsertMany(rows);
  ASSERT_FALSE(inserted) << inserted.Text();
  scheduler::TaskLog foreign{.TaskID = "other", .StartedAt = t0, .CreatedAt = t0};
  ASSERT_FALSE(db::MainDB().Insert(foreign));

  json third = Post(admin_, "/task/logs", R"({"taskId":"paged","pagination":{"page":3,"limit":10}})");
  ASSERT_EQ(third["result"], true) << third;
  EXPECT_EQ(third["data"]["logs"].size(), 5u);
  EXPECT_EQ(third["data"]["totalPages"], 3);
  EXPECT_EQ(third["data"]["page"], 3);
  EXPECT_EQ(third["data"]["logs"][0]["retry"], 20);

  struct Refused {
    const char* name;
    std::string body;
    std::string field;
  };
  const Refused refused[] = {
      {"no task", R"({"pagination":{"page":1,"limit":10}})", "TaskID"},
      {"limit 0", R"({"taskId":"paged","pagination":{"page":1,"limit":0}})", "Limit"},
      {"limit 501", R"({"taskId":"paged","pagination":{"page":1,"limit":501}})", "Limit"},
      {"page 0", R"({"taskId":"paged","pagination":{"page":0,"limit":5}})", "Page"},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.name);
    json r = Post(admin_, "/task/logs", tc.body);
    EXPECT_EQ(r["result"], false);
    EXPECT_EQ(r["code"], 1009);
    EXPECT_NE(r["data"].dump().find(tc.field), std::string::npos) << r;
  }
  EXPECT_EQ(admin_.Send("POST", "/api/scheduler/task/logs", "{not json").status, 400);

  // A sort column outside the table's columns sorts by creation.
  json sorted = Post(admin_, "/task/logs",
                     R"x({"taskId":"paged","pagination":{"page":1,"limit":3,"sortBy":"(SELECT 1)","sortDir":"sideways"}})x");
  ASSERT_EQ(sorted["result"], true) << sorted;
  EXPECT_EQ(sorted["data"]["logs"][0]["retry"], 0);

  // A record of another task is not marked; the task's own is.
  const std::string mark_foreign =
      R"({"taskId":"paged","recId":)" + std::to_string(foreign.ID) + R"(,"mark":true})";
  EXPECT_EQ(admin_.Send("POST", "/api/scheduler/task/logs/mark", mark_foreign).body,
            R"({"result":true,"data":null,"code":0})");
  EXPECT_FALSE(db::MainDB().First<scheduler::TaskLog>("id = ?", {foreign.ID})->Marked);
  const std::string mark_own = R"({"taskId":"paged","recId":)" + std::to_string(rows[4].ID) + R"(,"mark":true})";
  EXPECT_EQ(Post(admin_, "/task/logs/mark", mark_own)["result"], true);
  EXPECT_TRUE(db::MainDB().First<scheduler::TaskLog>("id = ?", {rows[4].ID})->Marked);

  // Tasks are the server's: a member reaches none of the routes.
  EXPECT_EQ(member_.Send("POST", "/api/scheduler/tasks", "{}").status, 403);
}

TEST_F(ServedScheduler, PauseResumeAndDeleteAnswerTheirSentencesAndDeletionIsPushed) {
  auto created = scheduler::Main()->CreateRepeatingTask("nightly", "Nightly", "0 3 * * *");
  ASSERT_FALSE(created) << created.Text();
  auto sock = AdminSocket();
  ASSERT_TRUE(sock);

  struct Step {
    const char* path;
    std::string body;
    json want;
  };
  const Step steps[] = {
      {"/tasks/pause", R"({"taskId":"nightly"})", {{"result", true}, {"data", "Task paused successfully"}, {"code", 0}}},
      {"/tasks/run", R"({"taskId":"nightly"})", {{"result", true}, {"data", nullptr}, {"code", 0}}},
      {"/tasks/resume", R"({"taskId":"nightly"})", {{"result", true}, {"data", "Task resumed successfully"}, {"code", 0}}},
      {"/tasks/pause", R"({"taskId":"missing"})", {{"result", false}, {"data", "Failed to pause task"}, {"code", 1000}}},
      {"/tasks/resume", R"({"taskId":"missing"})", {{"result", false}, {"data", "Failed to resume task"}, {"code", 1000}}},
      {"/tasks/run", R"({"taskId":"missing"})", {{"result", false}, {"data", "Failed to run task"}, {"code", 1000}}},
      {"/tasks/delete", R"({"taskId":"nightly"})", {{"result", true}, {"data", "Task deleted successfully"}, {"code", 0}}},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(std::string(st.path) + " " + st.body);
    EXPECT_EQ(Post(admin_, st.path, st.body), st.want);
  }
  // The paused task's run did nothing: no log row, no run events.
  json deleted = NextTaskPush(*sock, "nightly");
  ASSERT_TRUE(deleted.is_object());
  EXPECT_EQ(deleted, (json{{"taskID", "nightly"}, {"event", "deleted"}, {"data", nullptr}}));
  EXPECT_FALSE(*scheduler::Main()->HasTask("nightly"));
  json missing = Post(admin_, "/tasks/delete", "{}");
  EXPECT_EQ(missing["code"], 1009);

  // With no tasks at all the list is empty, not null.
  auto all = scheduler::Main()->ListTasks();
  ASSERT_TRUE(all.ok());
  for (const auto& t : *all) ASSERT_FALSE(scheduler::Main()->DeleteTask(t.ID));
  EXPECT_EQ(Post(admin_, "/tasks"), (json{{"result", true}, {"data", json::array()}, {"code", 0}}));
}

// The retention follows the core setting as soon as it is saved.
TEST_F(ServedScheduler, ARetentionSettingChangeReachesTheHourlyCleanup) {
  const global::Time now = global::Time::Now();
  std::vector<scheduler::TaskLog> rows(2);
  rows[0] = {.TaskID = "aged", .StartedAt = now.Add(-2h), .CreatedAt = now.Add(-2h)};
  rows[1] = {.TaskID = "aged", .StartedAt = now.Add(-10min), .CreatedAt = now.Add(-10min)};
  auto inserted = db::MainDB().InsertMany(rows);
  ASSERT_FALSE(inserted) << inserted.Text();

  // Kept for the default week.
  ASSERT_FALSE(scheduler::Main()->RunTaskNow("scheduler-log-cleanup"));
  scheduler::Main()->WaitIdle();
  EXPECT_EQ(*db::MainDB().Count<scheduler::TaskLog>("task_id = ?", {std::string("aged")}), 2);

  ASSERT_FALSE(conf::Instance("app").SetInt(0, "scheduler.logs.retentionPeriod", 1));
  ASSERT_FALSE(scheduler::Main()->RunTaskNow("scheduler-log-cleanup"));
  scheduler::Main()->WaitIdle();
  auto left = db::MainDB().Find<scheduler::TaskLog>("task_id = ?", {std::string("aged")});
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].ID, rows[1].ID);
}

TEST_F(ServedScheduler, SettingsAreDefinedPerUser) {
  conf::Config& cfg = conf::Instance("brimel_schedulerui");
  const std::uint64_t admin = UserID("admin@example.com");
  EXPECT_EQ(cfg.GetString(admin, "dateTimeFormat"), "MM/dd/yyyy hh:mm:ss");
  auto rows = db::MainDB().Query("SELECT value FROM settings WHERE key = ? AND user_id = ?",
                                 {std::string("brimel_schedulerui.tasks.tableConfig"), admin});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_EQ(rows->rows.size(), 1u);
  json columns = json::parse(rows->rows[0][0].Text(), nullptr, false)["columns"];
  ASSERT_EQ(columns.size(), 7u) << rows->rows[0][0].Text();
  EXPECT_EQ(columns[4], (json{{"name", "cron_pattern"}, {"label", "Schedule"}, {"width", "150px"},
                              {"visible", true}, {"sortable", true}}));
}

}  // namespace
