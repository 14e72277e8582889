// The job list of a served program across a restart: jobs left running by
// the previous process come back errored with a Dismiss button, persistent
// ones stay running, and only administrators reach the routes.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "bgjobs/bgjobs.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "global/json.hpp"
#include "global/time.hpp"
#include "server/server.hpp"
#include "support/loopback.hpp"
#include "support/running_server.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::RawClient;

// `serve` in this process on SQLite in `dir`, which outlives the run.
testsupport::RunningServer Serve(const fs::path& dir) { return testsupport::RunningServer({.dir = dir}); }

class ServedJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("bgjobs-serve-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Rows as a process that stopped in the middle of its work left them.
  void LeaveJobsBehind() {
    auto h = db::Open({.dialect = db::Dialect::kSQLite, .dsn = (dir_ / "terminal.db").string()});
    ASSERT_TRUE(h.ok()) << h.error().Text();
    const global::Time then = global::Time::FromUnix(1'700'000'000);
    struct Row {
      std::string id, status;
      bool persistent;
    } rows[] = {{"import:1", "running", false}, {"plugin:p:1", "running", true}, {"export:1", "completed", false}};
    for (const auto& r : rows) {
      bgjobs::Job job{.ID = r.id, .Title = "Left behind", .Persistent = r.persistent, .Status = r.status,
                      .StartedAt = then, .UpdatedAt = then};
      ASSERT_FALSE(h->Insert(job)) << r.id;
    }
    h->Close();
  }

  fs::path dir_;
};

TEST_F(ServedJobs, ARestartErrorsTheJobsThatWereRunningAndOnlyAdministratorsListThem) {
  {
    auto first = Serve(dir_);
    ASSERT_TRUE(first.WaitReady()) << "the server did not start";
    RawClient admin(first.Port());
    admin.SignUpAndIn("root@example.org", "rootuser", "Secret-123");
    RawClient member(first.Port());
    member.SignUpAndIn("ann@example.org", "annsmith", "Secret-456");
    auto empty = admin.Send("GET", "/api/bgjobs/list");
    EXPECT_EQ(empty.body, R"({"result":true,"data":[],"code":0})");
  }
  LeaveJobsBehind();

  auto second = Serve(dir_);
  ASSERT_TRUE(second.WaitReady()) << "the server did not start again";
  RawClient admin(second.Port());
  admin.RefreshCrumb();
  auto in = admin.Send("POST", "/signin/email", R"({"email":"root@example.org","password":"Secret-123"})");
  ASSERT_NE(in.body.find(R"("result":true)"), std::string::npos) << in.body;
  admin.RefreshCrumb();

  auto listed = admin.Send("GET", "/api/bgjobs/list");
  ASSERT_EQ(listed.status, 200);
  auto doc = json::Parse(listed.body);
  ASSERT_TRUE(doc.ok()) << listed.body;
  const json::Value& jobs = (*doc)["data"];
  ASSERT_EQ(jobs.size(), 2u) << listed.body;
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.dump());
    if (job["id"] == "import:1") {
      EXPECT_EQ(job["status"], "error");
      EXPECT_EQ(job["description"], "App was restarted - job could not be resumed");
      EXPECT_EQ(job["actions"], json::Value::parse(R"([{"label":"Dismiss","action":"dismiss","data":"","variant":""}])"));
    } else {
      EXPECT_EQ(job["id"], "plugin:p:1");
      EXPECT_EQ(job["status"], "running");
    }
  }
  // The finished job stays as it was: in neither list.
  EXPECT_EQ(admin.Send("GET", "/api/bgjobs/past").body, R"({"result":true,"data":[],"code":0})");

  auto dismissed = admin.Send("POST", "/api/bgjobs/action", R"({"id":"import:1","action":"dismiss"})");
  EXPECT_EQ(dismissed.body, R"({"result":true,"data":null,"code":0})");
  auto after = json::Parse(admin.Send("GET", "/api/bgjobs/list").body);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ((*after)["data"].size(), 1u);

  RawClient member(second.Port());
  member.RefreshCrumb();
  auto member_in = member.Send("POST", "/signin/email", R"({"email":"ann@example.org","password":"Secret-456"})");
  ASSERT_NE(member_in.body.find(R"("result":true)"), std::string::npos) << member_in.body;
  member.RefreshCrumb();
  for (const char* target : {"/api/bgjobs/list", "/api/bgjobs/past"}) {
    SCOPED_TRACE(target);
    auto res = member.Send("GET", target);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, "");
  }
  auto refused = member.Send("POST", "/api/bgjobs/action", R"({"id":"plugin:p:1","action":"dismiss"})");
  EXPECT_EQ(refused.status, 403);
  auto kept = json::Parse(admin.Send("GET", "/api/bgjobs/list").body);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ((*kept)["data"].size(), 1u);
}

}  // namespace
