#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bgjobs/bgjobs.hpp"
#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "pluginmgr/hostfuncs.hpp"
#include "pluginmgr/logging/logging.hpp"
#include "conf/config.hpp"
#include "scheduler/scheduler.hpp"
#include "scripting/runtime.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using pluginmgr::logging::LogStorage;
using pluginmgr::logging::PluginLogRecord;

std::string PluginPath(const std::string& name) { return std::string(TEST_PLUGIN_DIR) + "/" + name + ".wasm"; }

// The main database on each dialect with the plugin log table and the job
// manager, and a test group with the log routes.
class PluginLogsTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const bool pg = GetParam() == db::Dialect::kPostgres;
    ASSERT_FALSE(db::LoadMainDB(pg ? db::ExtendedDialector("postgres", dsn_)
                                   : db::ExtendedDialector("sqlite", (dir_ / "test.db").string())));
    pluginmgr::logging::EnsureTable();
    bgjobs::Init({.executor = &executor_, .clock = &clock_});
    app_ = std::make_unique<web::App>(web::AppOptions{.io_threads = 1, .worker_threads = 2});
    web::RouteGroup g = app_->Group("/api/datasrc");
    pluginmgr::logging::RegisterLogRoutes(g, "datasrc", LogStorage(), {.max_unpaged = 3});
    client_ = std::make_unique<web::TestClient>(*app_);
  }

  void TearDown() override {
    client_.reset();
    app_.reset();
    jobs_.Reset();
    executor_.Stop();
    if (auto h = db::MainDB()) h.Close();
    main_db_.Reset();
    DialectTest::TearDown();
  }

  void Add(const std::string& plugin, const std::string& type, const std::string& msg, global::Time t,
           bool marked = false) {
    PluginLogRecord r{.PluginID = plugin, .EventType = type, .Timestamp = t, .Message = msg, .Marked = marked};
    ASSERT_FALSE(LogStorage().StoreLog(r));
  }

  json Logs(const json& body) {
    auto res = client_->Post("/api/datasrc/plugins/logs", body.dump());
    EXPECT_EQ(res.status, 200);
    return json::parse(res.body, nullptr, false);
  }

  std::vector<std::string> Messages(const json& reply) {
    std::vector<std::string> out;
    for (const auto& r : reply["data"]["data"]) out.push_back(r["message"]);
    return out;
  }

  std::unique_ptr<wasm::plugin::Plugin> Hostcall(const std::string& plugin_id) {
    EXPECT_FALSE(scripting::InitPlatform());
    std::vector<pluginmgr::HostFunction> fns = {
        pluginmgr::NewLoggingHostFunction(plugin_id),       pluginmgr::NewBgJobCreateHostFunction(plugin_id),
        pluginmgr::NewBgJobUpdateHostFunction(plugin_id),   pluginmgr::NewBgJobCompleteHostFunction(plugin_id),
        pluginmgr::NewBgJobFailHostFunction(plugin_id)};
    for (auto& d : pluginmgr::DummyHostFunctionsFor({"http_request", "time_now", "sleep_ms"})) fns.push_back(d);
    auto compiled = wasm::plugin::CompiledPlugin::Compile({.wasm_path = PluginPath("hostcall")}, {.functions = fns});
    EXPECT_TRUE(compiled.ok()) << compiled.error().Text();
    auto p = (*compiled)->Instantiate(context::Background());
    EXPECT_TRUE(p.ok());
    return p.ok() ? std::move(*p) : nullptr;
  }

  json Job(wasm::plugin::Plugin& p, const std::string& fn, const json& doc) {
    auto r = p.Call(context::Background(), "call_" + fn, doc.dump());
    EXPECT_FALSE(r.error) << r.error.Text();
    return json::parse(r.output, nullptr, false);
  }

  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<bgjobs::State> jobs_ = bgjobs::InstallState();
  clk::Fake clock_;
  concurrency::Executor executor_{clock_};
  std::unique_ptr<web::App> app_;
  std::unique_ptr<web::TestClient> client_;
  const global::Time t0_ = global::Time::FromSys(clk::TimePoint(std::chrono::seconds(1'780'000'000))).UTC();
};

TEST_P(PluginLogsTest, LogRecordStoresUnderTheCallingPluginAndIgnoresWhatIsNotARecord) {
  auto p = Hostcall("p1");
  auto r = p->Call(context::Background(), "call_log_record",
                   json({{"pluginId", "intruder"}, {"eventType", "sync"}, {"message", "m1"},
                         {"timestamp", "2026-03-01T12:00:00Z"}, {"data", {{"n", 1}}}})
                       .dump());
  EXPECT_EQ(r.output, "#1") << "the argument comes back";
  EXPECT_EQ(p->Call(context::Background(), "call_log_record", "[1,2]").output, "#1");
  EXPECT_EQ(p->Call(context::Background(), "call_log_record", "not json").output, "#1");
  auto rows = db::MainDB().Find<PluginLogRecord>("", {});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].PluginID, "p1");
  EXPECT_EQ((*rows)[0].EventType, "sync");
  EXPECT_EQ((*rows)[0].Data, json({{"n", 1}}));
}

TEST_P(PluginLogsTest, TheLogRouteFiltersOrdersAndPagesOnePluginsRecords) {
  Add("p1", "sync", "alpha", t0_);
  Add("p1", "error", "beta", t0_.Add(1s), true);
  Add("p1", "sync", "gamma", t0_.Add(2s));
  Add("p2", "sync", "other plugin", t0_.Add(3s));

  json all = Logs({{"pluginId", "p1"}, {"query", {{"orderBy", "timestamp"}, {"orderDir", "desc"}}}});
  EXPECT_EQ(Messages(all), (std::vector<std::string>{"gamma", "beta", "alpha"}));
  EXPECT_EQ(all["data"]["totalCount"], 3);

  json ored = Logs({{"pluginId", "p1"},
                    {"query", {{"filterGroup", {{"logic", "OR"}, {"filters", {{{"field", "eventType"}, {"operator", "="}, {"value", "sync"}},
                                                                              {{"field", "marked"}, {"operator", "="}, {"value", true}}}}}},
                               {"orderBy", "id"}}}});
  EXPECT_EQ(Messages(ored), (std::vector<std::string>{"alpha", "beta", "gamma"})) << "never another plugin's";

  json paged = Logs({{"pluginId", "p1"}, {"query", {{"page", 2}, {"pageSize", 2}, {"orderBy", "id"}}}});
  EXPECT_EQ(Messages(paged), (std::vector<std::string>{"gamma"}));
  EXPECT_EQ(paged["data"]["totalPages"], 2);

  // Without paging every record comes, up to the bound of one reply.
  Add("p1", "sync", "delta", t0_.Add(4s));
  json unpaged = Logs({{"pluginId", "p1"}, {"query", {{"orderBy", "id"}}}});
  EXPECT_EQ(Messages(unpaged), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(unpaged["data"]["totalCount"], 4);
  EXPECT_EQ(unpaged["data"]["totalPages"], 2);

  json like = Logs({{"pluginId", "p1"}, {"query", {{"filterGroup", {{"filters", {{{"field", "message"}, {"operator", "LIKE"}, {"value", "*et*"}}}}}}}}});
  EXPECT_EQ(Messages(like), (std::vector<std::string>{"beta"}));

  struct Refused {
    json body;
    int code;
    std::string message;
  };
  const json nested_plugin = {{"groups", {{{"filters", {{{"field", "pluginId"}, {"operator", "="}, {"value", "p2"}}}}}}}};
  const std::vector<Refused> refused = {
      {{{"query", json::object()}}, 1009, "Plugin ID is required."},
      {{{"pluginId", "p1"}, {"query", {{"filterGroup", nested_plugin}}}}, 1009, "Filtering by plugin ID is not allowed."},
      {{{"pluginId", "p1"}, {"query", {{"filterGroup", {{"filters", {{{"field", "eventType"}, {"operator", "LIKE"}, {"value", "s"}}}}}}}}},
       1000, "Failed to fetch plugin logs."},
      {{{"pluginId", "p1"}, {"query", {{"filterGroup", {{"filters", {{{"field", "message"}, {"operator", "="}, {"value", "x"}}}}}}}}},
       1000, "Failed to fetch plugin logs."},
      {{{"pluginId", "p1"}, {"query", {{"filterGroup", {{"filters", {{{"field", "plugin_id; DROP TABLE x"}, {"operator", "="}, {"value", "x"}}}}}}}}},
       1000, "Failed to fetch plugin logs."},
      {{{"pluginId", "p1"}, {"query", {{"orderBy", "data"}}}}, 1000, "Failed to fetch plugin logs."},
  };
  for (const auto& c : refused) {
    json r = Logs(c.body);
    EXPECT_EQ(r["result"], false) << c.body.dump();
    EXPECT_EQ(r["code"], c.code) << c.body.dump();
    EXPECT_EQ(r["data"], c.message) << c.body.dump();
  }
}

TEST_P(PluginLogsTest, MarkingTouchesOnlyThePluginsOwnRecord) {
  Add("p1", "sync", "mine", t0_);
  Add("p2", "sync", "theirs", t0_);
  auto rows = db::MainDB().Find<PluginLogRecord>("", {}, {.order = "id"});
  ASSERT_TRUE(rows.ok());
  const auto theirs = (*rows)[1].ID;
  for (const json& body : {json{{"pluginId", "p1"}, {"recId", (*rows)[0].ID}, {"mark", true}},
                           json{{"pluginId", "p1"}, {"recId", theirs}, {"mark", true}},
                           json{{"pluginId", "p1"}, {"recId", 99999}, {"mark", true}}}) {
    auto res = client_->Post("/api/datasrc/plugins/logs/mark", body.dump());
    EXPECT_EQ(json::parse(res.body), json({{"result", true}, {"data", nullptr}, {"code", 0}}));
  }
  rows = db::MainDB().Find<PluginLogRecord>("", {}, {.order = "id"});
  EXPECT_TRUE((*rows)[0].Marked);
  EXPECT_FALSE((*rows)[1].Marked);
}

TEST_P(PluginLogsTest, CleanupKeepsNewerRecordsAndTheNewestExpiredOnes) {
  clk::Fake clock;
  clock.Set(t0_.ToSys());
  const LogStorage store({}, &clock);
  auto reset = [&] {
    ASSERT_TRUE(db::MainDB().Exec("DELETE FROM plugin_log_records").ok());
    for (int i = 0; i < 30; ++i) Add(i % 2 ? "a" : "b", "e", "old" + std::to_string(i), t0_.Add(-13h - std::chrono::minutes(30 - i)));
    for (int i = 0; i < 5; ++i) Add("a", "e", "new" + std::to_string(i), t0_.Add(-std::chrono::hours(i)));
    Add("a", "e", "at-cutoff", t0_.Add(-12h));
  };
  auto messages = [] {
    std::set<std::string> out;
    auto rows = db::MainDB().Find<PluginLogRecord>("", {});
    for (const auto& r : *rows) out.insert(r.Message);
    return out;
  };
  reset();
  ASSERT_FALSE(store.CleanupOldLogs(12h, 25));
  std::set<std::string> want = {"at-cutoff"};
  for (int i = 0; i < 5; ++i) want.insert("new" + std::to_string(i));
  for (int i = 5; i < 30; ++i) want.insert("old" + std::to_string(i));
  EXPECT_EQ(messages(), want);

  reset();
  ASSERT_FALSE(store.CleanupOldLogs(12h, 0));
  want = {"at-cutoff"};
  for (int i = 0; i < 5; ++i) want.insert("new" + std::to_string(i));
  EXPECT_EQ(messages(), want);
}

TEST_P(PluginLogsTest, TheHourlyTasksEventsRunTheCleanupWithTheDefaultSettings) {
  auto conf_state = conf::InstallState();
  clk::Fake clock;
  clock.Set(t0_.ToSys());
  {
    auto s = scheduler::NewScheduler(db::MainDB(), {}, {.clock = &clock, .workers = 2});
    pluginmgr::logging::RegisterLogCleanup(*s, LogStorage({}, &clock));
    pluginmgr::logging::RegisterLogCleanup(*s, LogStorage({}, &clock));  // a later start: the task exists
    auto has = s->HasTask("clear-old-plugin-logs");
    ASSERT_TRUE(has.ok() && *has);
    auto tasks = s->ListTasks();
    ASSERT_TRUE(tasks.ok());
    for (const auto& t : *tasks) {
      if (t.ID == "clear-old-plugin-logs") EXPECT_EQ(t.CronPattern, "0 * * * *");
    }
    for (int i = 0; i < 30; ++i) Add("a", "e", "old", t0_.Add(-13h - std::chrono::minutes(i)));
    Add("a", "e", "fresh", t0_.Add(-11h));
    ASSERT_FALSE(s->RunTaskNow("clear-old-plugin-logs"));
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::int64_t left = 0;
    while (std::chrono::steady_clock::now() < until) {
      auto n = db::MainDB().Count<PluginLogRecord>();
      left = n.ok() ? *n : -1;
      if (left == 26) break;
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(left, 26) << "the fresh record and the 25 newest expired ones";
  }
}

TEST_P(PluginLogsTest, JobFunctionsWorkUnderThePluginsOwnPrefix) {
  auto p = Hostcall("p1");
  json made = Job(*p, "bgjob_create", {{"id", "import-1"}, {"title", "Import"},
                                       {"actions", {{{"label", "Open"}, {"action", "open"}}}}});
  EXPECT_EQ(made, json({{"result", true}, {"id", "plugin:p1:import-1"}}));
  auto job = bgjobs::GetManager()->Get("plugin:p1:import-1");
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->Title, "Import");
  EXPECT_EQ(job->Status, "running");
  EXPECT_EQ(job->Progress, 0);
  ASSERT_EQ(job->Actions.size(), 1u);

  json again = Job(*p, "bgjob_create", {{"id", "import-1"}, {"title", "Import"}});
  EXPECT_EQ(again["result"], false);
  EXPECT_EQ(again["error"].get<std::string>().rfind("failed to create job", 0), 0u) << again.dump();
  EXPECT_EQ(Job(*p, "bgjob_create", {{"id", "x"}}), json({{"result", false}, {"error", "job title is required"}}));
  EXPECT_EQ(Job(*p, "bgjob_create", {{"id", 5}, {"title", "T"}})["result"], false);

  json missing = Job(*p, "bgjob_update", {{"id", "never"}});
  EXPECT_EQ(missing["result"], false);
  EXPECT_EQ(missing["error"].get<std::string>().rfind("job ", 0), 0u);
  EXPECT_NE(missing["error"].get<std::string>().find("not found"), std::string::npos);

  EXPECT_EQ(Job(*p, "bgjob_update", {{"id", "import-1"}, {"progress", 40}, {"description", "d"}})["result"], true);
  EXPECT_EQ(Job(*p, "bgjob_update", {{"id", "import-1"}, {"progress", 0}})["result"], true);
  job = bgjobs::GetManager()->Get("plugin:p1:import-1");
  EXPECT_EQ(job->Progress, 0);
  EXPECT_EQ(job->Description, "d");

  // Another plugin with the same job name meets nothing of p1's.
  auto p2 = Hostcall("p2");
  EXPECT_EQ(Job(*p2, "bgjob_complete", {{"id", "import-1"}})["result"], false);

  EXPECT_EQ(Job(*p, "bgjob_complete", {{"id", "import-1"}}), json({{"result", true}, {"id", "plugin:p1:import-1"}}));
  job = bgjobs::GetManager()->Get("plugin:p1:import-1");
  EXPECT_EQ(job->Status, "completed");
  EXPECT_EQ(job->Description, "");
  EXPECT_TRUE(job->Actions.empty());

  ASSERT_EQ(Job(*p, "bgjob_create", {{"id", "bad"}, {"title", "B"}})["result"], true);
  EXPECT_EQ(Job(*p, "bgjob_fail", {{"id", "bad"}, {"description", "boom"}})["result"], true);
  EXPECT_EQ(bgjobs::GetManager()->Get("plugin:p1:bad")->Status, "failed");
}

INSTANTIATE_TEST_SUITE_P(Dialects, PluginLogsTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
