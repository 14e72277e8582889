// The monitor in a served program: samples with the main database's gauges
// reach the routes, each start adds a restart, and only administrators get
// any of the four routes.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "global/json.hpp"
#include "server/server.hpp"
#include "support/loopback.hpp"
#include "support/running_server.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::RawClient;

// `serve` in this process on SQLite in `dir`, which outlives the run.
testsupport::RunningServer Serve(const fs::path& dir) { return testsupport::RunningServer({.dir = dir}); }

json::Value Data(const testsupport::RawResponse& res) {
  auto doc = json::Parse(res.body);
  EXPECT_TRUE(doc.ok()) << res.body;
  if (!doc.ok()) return {};
  EXPECT_EQ((*doc)["result"], true) << res.body;
  return (*doc)["data"];
}

void SignIn(RawClient& c, const std::string& email, const std::string& password) {
  c.RefreshCrumb();
  auto in = c.Send("POST", "/signin/email", R"({"email":")" + email + R"(","password":")" + password + R"("})");
  ASSERT_NE(in.body.find(R"("result":true)"), std::string::npos) << in.body;
  c.RefreshCrumb();
}

class ServedMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("monitor-serve-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ServedMonitor, SamplesCarryTheMainDbGaugesEachStartAddsARestartAndOnlyAdministratorsSeeThem) {
  std::int64_t first_start = 0;
  {
    auto first = Serve(dir_);
    ASSERT_TRUE(first.WaitReady()) << "the server did not start";
    RawClient admin(first.Port());
    admin.SignUpAndIn("root@example.org", "rootuser", "Secret-123");
    RawClient member(first.Port());
    member.SignUpAndIn("ann@example.org", "annsmith", "Secret-456");

    json::Value status = Data(admin.Send("GET", "/api/system/metrics/status"));
    ASSERT_EQ(status["restarts"].size(), 1u) << status.dump();
    first_start = status["startedAt"].get<std::int64_t>();
    EXPECT_EQ(status["restarts"][0]["timestamp"], first_start);

    // The loop samples once a second on the real clock.
    json::Value samples;
    for (int i = 0; i < 100 && samples.size() < 2; ++i) {
      samples = Data(admin.Send("GET", "/api/system/metrics"));
      if (samples.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GE(samples.size(), 2u) << samples.dump();
    EXPECT_LT(samples[0]["timestamp"].get<std::int64_t>(), samples[1]["timestamp"].get<std::int64_t>());
    EXPECT_GT(samples[0]["rss"].get<std::uint64_t>(), 0u);
    EXPECT_GE(samples[0]["numGoroutine"].get<std::uint32_t>(), 2u);

    json::Value gauges = Data(admin.Send("GET", "/api/system/metrics/gauges"));
    ASSERT_TRUE(gauges.contains("db.main.reads_per_sec")) << gauges.dump();
    ASSERT_TRUE(gauges.contains("db.main.writes_per_sec")) << gauges.dump();
    EXPECT_EQ(gauges["db.main.reads_per_sec"][0]["name"], "db.main.reads_per_sec");
    json::Value meta = Data(admin.Send("GET", "/api/system/metrics/gauge-meta"));
    EXPECT_EQ(meta["db.main.reads_per_sec"]["label"], "Main DB Reads/s");
    EXPECT_EQ(meta["db.main.writes_per_sec"]["category"], "Database");

    for (const char* target : {"/api/system/metrics", "/api/system/metrics/gauges", "/api/system/metrics/gauge-meta",
                               "/api/system/metrics/status", "/api/system/metrics?since=1&until=2"}) {
      SCOPED_TRACE(target);
      auto res = member.Send("GET", target);
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.body, "");
    }
  }

  auto second = Serve(dir_);
  ASSERT_TRUE(second.WaitReady()) << "the server did not start again";
  RawClient admin(second.Port());
  SignIn(admin, "root@example.org", "Secret-123");
  json::Value status = Data(admin.Send("GET", "/api/system/metrics/status"));
  ASSERT_EQ(status["restarts"].size(), 2u) << status.dump();
  EXPECT_EQ(status["restarts"][0]["timestamp"], first_start);
  EXPECT_GT(status["startedAt"].get<std::int64_t>(), first_start);
  EXPECT_EQ(status["restarts"][1]["timestamp"], status["startedAt"]);
}

}  // namespace
