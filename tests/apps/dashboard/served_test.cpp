// The dashboard in the running test edition, on SQLite and PostgreSQL: the
// grid and widget routes as two users call them, what the main database
// holds afterwards, the AI job widget's routes, the grid width setting's
// bounds and the icon proxy's path check.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "aijobs/aijobs.hpp"
#include "datasrc/core/connection.hpp"
#include "db/store.hpp"
#include "scheduler/scheduler.hpp"
#include "support/served_edition.hpp"
#include "support/wait_until.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;

class DashboardServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    StartEdition("dashboard");
    if (IsSkipped() || HasFatalFailure()) return;
    ann_ = &SignUp("ann@example.com", "annsmith");
    bob_ = &SignUp("bob@example.com", "bobjones");
    // Ann signed up first and is the administrator; she grants Bob's role
    // the app.
    ASSERT_NO_FATAL_FAILURE(GrantApps(*ann_, "bob@example.com", {"brimel_dashboard"}));
    for (RawClient* who : {ann_, bob_}) ASSERT_NO_FATAL_FAILURE(EnableApp(*who, "brimel_dashboard"));
    ann_id_ = UserID("ann@example.com");
    bob_id_ = UserID("bob@example.com");
    ASSERT_NE(ann_id_, 0u);
    ASSERT_NE(bob_id_, 0u);
  }

  json Post(RawClient& who, const std::string& path, const json& body) {
    return Call(who, "POST", "/api/dashboard" + path, body);
  }
  json Get(RawClient& who, const std::string& path) { return Call(who, "GET", "/api/dashboard" + path); }

  // One stored widget row as the table holds it.
  static json StoredWidget(std::uint64_t id) {
    auto rows = db::MainDB().Query(
        "SELECT user_id, type, x, y, width, height, config FROM dashboard_widget_settings WHERE id = ?", {id});
    EXPECT_TRUE(rows.ok()) << rows.error().Text();
    if (!rows.ok() || rows->size() != 1) return nullptr;
    const auto& r = rows->rows[0];
    return {{"user", r[0].Int()}, {"type", r[1].Text()},   {"x", r[2].Int()},
            {"y", r[3].Int()},    {"w", r[4].Int()},       {"h", r[5].Int()},
            {"config", json::parse(r[6].Text(), nullptr, false)}};
  }

  RawClient* ann_ = nullptr;
  RawClient* bob_ = nullptr;
  std::uint64_t ann_id_ = 0, bob_id_ = 0;
};

TEST_P(DashboardServed, GridSettingsKeepOneRowPerUser) {
  EXPECT_EQ(Get(*ann_, "/grid/load"), json({{"result", true}, {"data", json::object()}, {"code", 0}}));
  const json first = {{"cols", 12}, {"compact", true}};
  const json second = {{"cols", 24}, {"theme", {{"gap", 4}}}};
  EXPECT_EQ(Post(*ann_, "/grid/save", {{"settings", first}}),
            json({{"result", true}, {"data", nullptr}, {"code", 0}}));
  EXPECT_EQ(Post(*ann_, "/grid/save", {{"settings", second}})["result"], true);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dashboard_grid_settings WHERE user_id = ?", {ann_id_}), 1);
  EXPECT_EQ(Get(*ann_, "/grid/load")["data"], second);
  // Another user's grid is apart from Ann's.
  EXPECT_EQ(Get(*bob_, "/grid/load")["data"], json::object());
  ASSERT_EQ(Post(*bob_, "/grid/save", {{"settings", first}})["result"], true);
  EXPECT_EQ(Get(*ann_, "/grid/load")["data"], second);
  EXPECT_EQ(Get(*bob_, "/grid/load")["data"], first);
  // A save without settings stores null, and null is what a load gives.
  ASSERT_EQ(Post(*ann_, "/grid/save", json::object())["result"], true);
  EXPECT_EQ(Get(*ann_, "/grid/load"), json({{"result", true}, {"data", nullptr}, {"code", 0}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dashboard_grid_settings", {}), 2);
  // A body that is no JSON gets the bare 400.
  auto bad = ann_->Send("POST", "/api/dashboard/grid/save", "{not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "");
}

TEST_P(DashboardServed, WidgetsAreSavedListedAndLoadedForTheirOwnerOnly) {
  EXPECT_EQ(Get(*ann_, "/widgets"), json({{"result", true}, {"data", json::array()}, {"code", 0}}));
  // The owner comes from the session, whatever the body says.
  const json body = {{"id", 0}, {"userId", bob_id_}, {"type", "notes"}, {"x", 1}, {"y", 2},
                     {"w", 3},  {"h", 4},            {"config", {{"text", "hello"}}}};
  json saved = Post(*ann_, "/widget/save", body);
  ASSERT_EQ(saved["result"], true) << saved;
  const std::uint64_t id = saved["data"]["id"];
  ASSERT_NE(id, 0u);
  json want = body;
  want["id"] = id;
  want["userId"] = ann_id_;
  EXPECT_EQ(saved["data"], want);
  EXPECT_EQ(StoredWidget(id), json({{"user", ann_id_}, {"type", "notes"}, {"x", 1}, {"y", 2}, {"w", 3}, {"h", 4},
                                    {"config", {{"text", "hello"}}}}));
  EXPECT_EQ(Get(*ann_, "/widgets")["data"], json::array({want}));
  EXPECT_EQ(Get(*bob_, "/widgets")["data"], json::array());
  EXPECT_EQ(Get(*ann_, "/widget/" + std::to_string(id))["data"], want);

  // A save with the ID updates that row rather than adding one.
  json moved = want;
  moved["x"] = 7;
  moved["config"] = {{"text", "moved"}};
  EXPECT_EQ(Post(*ann_, "/widget/save", moved)["data"], moved);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dashboard_widget_settings WHERE user_id = ?", {ann_id_}), 1);
  EXPECT_EQ(StoredWidget(id)["x"], 7);

  // Bob can neither take the row over nor read it; the row stays Ann's.
  const json before = StoredWidget(id);
  json takeover = moved;
  takeover["type"] = "stolen";
  takeover["config"] = {{"text", "bob was here"}};
  EXPECT_EQ(Post(*bob_, "/widget/save", takeover),
            json({{"result", false}, {"data", "Failed to save widget"}, {"code", 1000}}));
  EXPECT_EQ(StoredWidget(id), before);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dashboard_widget_settings WHERE user_id = ?", {bob_id_}), 0);
  // So is an ID that nobody holds.
  json ghost = moved;
  ghost["id"] = id + 1000;
  EXPECT_EQ(Post(*ann_, "/widget/save", ghost)["data"], "Failed to save widget");

  struct LoadCase {
    const char* name;
    RawClient* who;
    std::string path;
    json want;
  };
  const LoadCase loads[] = {
      {"another user's widget", &*bob_, "/widget/" + std::to_string(id),
       {{"result", false}, {"data", "Couln't find the requested widget"}, {"code", 1000}}},
      {"missing widget", &*ann_, "/widget/" + std::to_string(id + 1000),
       {{"result", false}, {"data", "Couln't find the requested widget"}, {"code", 1000}}},
      {"not a number", &*ann_, "/widget/abc", {{"result", false}, {"data", "Invalid widget ID"}, {"code", 1009}}},
      {"negative", &*ann_, "/widget/-1", {{"result", false}, {"data", "Invalid widget ID"}, {"code", 1009}}},
      {"beyond 64 bits", &*ann_, "/widget/18446744073709551616",
       {{"result", false}, {"data", "Invalid widget ID"}, {"code", 1009}}},
  };
  for (const LoadCase& c : loads) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Get(*c.who, c.path), c.want);
  }
}

TEST_P(DashboardServed, DeletingAWidgetTakesOnlyTheOwnersRow) {
  auto save = [&](RawClient& who, const std::string& type, const json& config) -> std::uint64_t {
    json r = Post(who, "/widget/save", {{"type", type}, {"x", 0}, {"y", 0}, {"w", 2}, {"h", 2}, {"config", config}});
    EXPECT_EQ(r["result"], true) << r;
    return r["data"].value("id", std::uint64_t{0});
  };
  const std::uint64_t notes = save(*ann_, "notes", {{"text", "a"}});
  const std::uint64_t job_none = save(*ann_, "aiJob", {{"title", "no job yet"}});
  const std::uint64_t job_zero = save(*ann_, "aiJob", {{"jobId", 0}});
  const std::uint64_t bobs = save(*bob_, "notes", {{"text", "b"}});

  const json not_found = {{"result", false}, {"data", "Widget not found"}, {"code", 1018}};
  EXPECT_EQ(Post(*ann_, "/widget/delete", {{"widgetId", bobs}}), not_found);
  EXPECT_NE(StoredWidget(bobs), nullptr);
  EXPECT_EQ(Post(*ann_, "/widget/delete", {{"widgetId", bobs + 1000}}), not_found);

  const json ok = {{"result", true}, {"data", nullptr}, {"code", 0}};
  for (std::uint64_t id : {notes, job_none, job_zero}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Post(*ann_, "/widget/delete", {{"widgetId", id}}), ok);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM dashboard_widget_settings WHERE id = ?", {id}), 0);
    EXPECT_EQ(Post(*ann_, "/widget/delete", {{"widgetId", id}}), not_found) << "a second delete finds nothing";
  }
  EXPECT_EQ(Get(*ann_, "/widgets")["data"], json::array());
  EXPECT_EQ(Get(*bob_, "/widgets")["data"].size(), 1u);
}

TEST_P(DashboardServed, DeletingAnAIJobWidgetDeletesItsJob) {
  aijobs::Manager* jobs = aijobs::Main();
  ASSERT_NE(jobs, nullptr) << "start-up made the AI job manager";
  auto job = jobs->CreateJob(
      {.UserID = ann_id_, .Name = "BTC", .Prompt = "How is BTC?", .ScheduleType = "cron", .Cron = "0 */5 * * * *"});
  ASSERT_TRUE(job.ok()) << job.error().Text();
  aijobs::Run run{.JobID = job->ID, .UserID = ann_id_, .Status = "completed"};
  ASSERT_FALSE(db::MainDB().Insert(run));
  auto has = scheduler::Main()->HasTask(aijobs::TaskID(job->ID));
  ASSERT_TRUE(has.ok() && *has);
  // The job ID travels as the client writes it: here a float.
  json w = Post(*ann_, "/widget/save",
                {{"type", "aiJob"}, {"x", 0}, {"y", 0}, {"w", 4}, {"h", 3}, {"config", {{"jobId", double(job->ID)}}}});
  ASSERT_EQ(w["result"], true) << w;
  // Bob cannot reach Ann's widget, so neither her job.
  EXPECT_EQ(Post(*bob_, "/widget/delete", {{"widgetId", w["data"]["id"]}})["code"], 1018);
  EXPECT_TRUE(jobs->Get(job->ID, ann_id_).ok());
  EXPECT_EQ(Post(*ann_, "/widget/delete", {{"widgetId", w["data"]["id"]}})["result"], true);
  EXPECT_TRUE(jobs->Get(job->ID, ann_id_).error().Is(global::errs::kNotFound));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ai_job_runs WHERE job_id = ?", {job->ID}), 0);
  has = scheduler::Main()->HasTask(aijobs::TaskID(job->ID));
  ASSERT_TRUE(has.ok());
  EXPECT_FALSE(*has);
}

TEST_P(DashboardServed, AIJobWidgetSavesRunsAndPagesItsJob) {
  auto widget = [&](RawClient& who) -> std::uint64_t {
    json r = Post(who, "/widget/save", {{"type", "aiJob"}, {"x", 0}, {"y", 0}, {"w", 4}, {"h", 3}, {"config", json::object()}});
    EXPECT_EQ(r["result"], true) << r;
    return r["data"].value("id", std::uint64_t{0});
  };
  const std::uint64_t w = widget(*ann_);
  const std::string base = "/ai-job/" + std::to_string(w);
  const json null_ok = {{"result", true}, {"data", nullptr}, {"code", 0}};
  const json no_job = {{"result", false}, {"data", "No AI job configured"}, {"code", 1009}};
  const json not_found = {{"result", false}, {"data", "Widget not found"}, {"code", 1018}};

  // Not linked yet.
  EXPECT_EQ(Get(*ann_, base), null_ok);
  EXPECT_EQ(Get(*ann_, base + "/runs/latest"), null_ok);
  EXPECT_EQ(Get(*ann_, base + "/runs")["data"], json::array());
  EXPECT_EQ(Post(*ann_, base + "/run", nullptr), no_job);
  EXPECT_EQ(Post(*ann_, base + "/cancel", nullptr), no_job);

  // A prompt is required; a new job needs its name.
  json empty_prompt = Post(*ann_, "/ai-job/save", {{"widgetId", w}, {"name", "BTC"}, {"prompt", ""}});
  EXPECT_EQ(empty_prompt["code"], 1009) << empty_prompt;
  EXPECT_EQ(Post(*ann_, "/ai-job/save", {{"widgetId", w}, {"prompt", "p"}}),
            json({{"result", false}, {"data", "Failed to create AI job"}, {"code", 1000}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ai_jobs WHERE user_id = ?", {ann_id_}), 0);

  // The first save creates the job and links the widget to it: "once" has
  // no run time, so no task; history 5 keeps 5 runs; a target with ID 0 is none.
  json created = Post(*ann_, "/ai-job/save",
                      {{"widgetId", w}, {"name", "BTC"}, {"prompt", "How is BTC on {{.date}}?"},
                       {"scheduleType", "once"}, {"injectHistory", 5}, {"enabledTools", json::array()},
                       {"notifyConfig", {{"id", 0}, {"name", "x"}, {"type", "ntfy"}, {"config", {{"title", "t"}}}}}});
  ASSERT_EQ(created["result"], true) << created;
  const std::uint64_t job = created["data"]["id"];
  EXPECT_EQ(created["data"]["keepRuns"], 5);
  EXPECT_EQ(created["data"]["scheduleType"], "once");
  EXPECT_EQ(created["data"]["scopeKey"], "aijobs");
  EXPECT_EQ(created["data"]["enabledTools"], json::array());
  EXPECT_FALSE(created["data"].contains("notifyConfig"));
  EXPECT_EQ(StoredWidget(w)["config"], json({{"jobId", job}}));
  auto has = scheduler::Main()->HasTask(aijobs::TaskID(job));
  ASSERT_TRUE(has.ok());
  EXPECT_FALSE(*has);
  EXPECT_EQ(Get(*ann_, base)["data"]["id"], job);

  // Saving again replaces the same job: manual, history 0 keeps every run.
  json updated = Post(*ann_, "/ai-job/save",
                      {{"widgetId", w}, {"prompt", "Again"}, {"injectHistory", 0},
                       {"notifyConfig", {{"id", 4}, {"name", "phone"}, {"type", "ntfy"},
                                         {"config", {{"title", "T"}, {"message", "{{.summary}}"}, {"rcpt", "r"}}}}}});
  ASSERT_EQ(updated["result"], true) << updated;
  EXPECT_EQ(updated["data"]["id"], job);
  EXPECT_EQ(updated["data"]["keepRuns"], 0);
  EXPECT_EQ(updated["data"]["scheduleType"], "manual");
  EXPECT_EQ(updated["data"]["notifyConfig"]["config"]["message"], "{{.summary}}");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ai_jobs WHERE user_id = ?", {ann_id_}), 1);

  // Bob reaches neither Ann's widget nor, through it, her job.
  const std::string bobs_view = "/ai-job/" + std::to_string(w);
  EXPECT_EQ(Get(*bob_, bobs_view), not_found);
  EXPECT_EQ(Post(*bob_, bobs_view + "/run", nullptr), not_found);
  EXPECT_EQ(Get(*bob_, bobs_view + "/runs"), not_found);
  EXPECT_EQ(Post(*bob_, "/ai-job/save", {{"widgetId", w}, {"name", "mine"}, {"prompt", "p"}}), not_found);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ai_jobs", {}), 1);
  EXPECT_EQ(Get(*ann_, "/ai-job/abc"), json({{"result", false}, {"data", "Invalid widget ID"}, {"code", 1009}}));

  // Nothing runs: cancel fails; a run starts at once and, without an AI
  // connection, ends failed with the reason.
  EXPECT_EQ(Post(*ann_, base + "/cancel", nullptr),
            json({{"result", false}, {"data", "Failed to cancel AI job run"}, {"code", 1000}}));
  json started = Post(*ann_, base + "/run", nullptr);
  ASSERT_EQ(started["result"], true) << started;
  const std::uint64_t run = started["data"]["runId"];
  json latest;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    latest = Get(*ann_, base + "/runs/latest")["data"];
    return latest.is_object() && latest["status"] != "running";
  }));
  EXPECT_EQ(latest["id"], run);
  EXPECT_EQ(latest["status"], "failed");
  EXPECT_EQ(latest["error"], "no AI datasource found. Add an AI connection in Terminal \u2192 Settings \u2192 AI");

  // Paging: a limit that is no number and a negative offset give the newest 20.
  for (int i = 0; i < 24; ++i) {
    aijobs::Run r{.JobID = job, .UserID = ann_id_, .Output = std::to_string(i), .Status = "completed"};
    ASSERT_FALSE(db::MainDB().Insert(r));
  }
  json page = Get(*ann_, base + "/runs?limit=abc&offset=-3")["data"];
  ASSERT_EQ(page["runs"].size(), 20u);
  EXPECT_EQ(page["total"], 25);
  EXPECT_EQ(page["runs"][0]["output"], "23");
  json tail = Get(*ann_, base + "/runs?limit=10&offset=20")["data"];
  ASSERT_EQ(tail["runs"].size(), 5u);
  EXPECT_EQ(tail["runs"][4]["id"], run);
}

TEST_P(DashboardServed, AIJobWidgetListsOnlyTheUsersConnections) {
  auto connect = [](std::uint64_t user, const std::string& label, const std::string& service,
                    const std::string& category) {
    datasrc::core::Connection c{.Label = label, .UserID = user, .Type = "builtin", .Service = service,
                                .Category = category};
    EXPECT_FALSE(db::MainDB().Insert(c));
    return c.ID;
  };
  const std::uint64_t unlabelled = connect(ann_id_, "", "ollama", "ai");
  const std::uint64_t mine = connect(ann_id_, "Work", "openai", "ai");
  connect(ann_id_, "Exchange", "fake_exchange", "cex");
  const std::uint64_t bobs = connect(bob_id_, "Bob's", "openai", "ai");

  EXPECT_EQ(Get(*ann_, "/ai-job/connections")["data"],
            json::parse(R"([{"id":)" + std::to_string(unlabelled) + R"(,"label":"ollama","service":"ollama"},{"id":)" +
                        std::to_string(mine) + R"(,"label":"Work","service":"openai"}])"));
  EXPECT_EQ(Get(*bob_, "/ai-job/connections")["data"].size(), 1u);

  // Another user's connection is one that does not exist: no model request reaches it.
  json foreign = Get(*ann_, "/ai-job/connections/" + std::to_string(bobs) + "/models");
  EXPECT_EQ(foreign["result"], false);
  EXPECT_EQ(foreign["code"], 1000);
  EXPECT_EQ(foreign["data"], "connection " + std::to_string(bobs) + " not found");
  EXPECT_EQ(Get(*ann_, "/ai-job/connections/x1/models"),
            json({{"result", false}, {"data", "Invalid connection ID"}, {"code", 1009}}));

  // The tools of the hidden scope, with the always-on completion tool.
  json tools = Get(*ann_, "/ai-job/tools")["data"];
  ASSERT_TRUE(tools.is_array());
  bool complete = false;
  for (const json& t : tools) {
    if (t["name"] == "aijob_complete") complete = t.value("alwaysOn", false);
  }
  EXPECT_TRUE(complete) << tools;
}

TEST_P(DashboardServed, GridWidthSettingKeepsItsBounds) {
  struct Case {
    int value;
    json want_error;  // null: accepted
  };
  const Case cases[] = {
      {319, "The minimum is 320px."}, {320, nullptr}, {9000, nullptr}, {9001, "The maximum 9000px."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const json entry = {{"key", "grid.maxWidth"}, {"value", c.value}, {"type", "int"},
                        {"appId", "brimel_dashboard"}, {"scope", "user"}};
    json r = Call(*ann_, "POST", "/api/settings", json::array({entry}));
    if (c.want_error.is_null()) {
      EXPECT_EQ(r["result"], true) << r;
      auto rows = db::MainDB().Query("SELECT \"value\" FROM settings WHERE \"key\" = ? AND user_id = ?",
                                     {"brimel_dashboard.grid.maxWidth", ann_id_});
      ASSERT_TRUE(rows.ok() && rows->size() == 1) << (rows.ok() ? "no row" : rows.error().Text());
      EXPECT_EQ(json::parse(rows->rows[0][0].Text(), nullptr, false), c.value);
    } else {
      EXPECT_EQ(r["result"], false) << r;
      EXPECT_EQ(r["code"], 1009);
      EXPECT_EQ(r["data"], "invalid setting value for \"brimel_dashboard.grid.maxWidth\": " +
                               c.want_error.get<std::string>());
    }
  }
}

TEST_P(DashboardServed, IconProxyChecksThePathBeforeFetching) {
  // A path segment the proxy refuses is answered without any outside call.
  auto r = ann_->Send("GET", "/api/dashboard/assets/external/crypto-icons/svg/bad%24name.svg");
  EXPECT_EQ(r.status, 400) << r.body;
  // Signed out, the app's group is closed.
  RawClient stranger(server_->Port());
  EXPECT_EQ(stranger.Send("GET", "/api/dashboard/widgets").status, 401);
}

INSTANTIATE_TEST_SUITE_P(Engines, DashboardServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "PostgreSQL" : "SQLite"; });

}  // namespace
