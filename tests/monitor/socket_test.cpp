// Live samples reach the metrics page: an npm "ws" peer in the room
// "metrics" receives "metrics-sample" with the sample and the gauge values.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "accessctl/access.hpp"
#include "accessctl/signed_in.hpp"
#include "monitor/fixture.hpp"
#include "monitor/monitor.hpp"
#include "support/run_process.hpp"
#include "web/app.hpp"
#include "ws/ws.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
constexpr const char* kToken = "token-ok";

class MetricsSocket : public montest::MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    if (HasFatalFailure()) return;
    server_ = std::make_unique<web::App>(web::AppOptions{.io_threads = 1, .worker_threads = 2});
    sessions_ = std::make_unique<accesstest::SignedIn>(*server_);
    server_->Post("/test/sample", [this](web::Ctx& c) {
      if (c.Query("gauge") == "1") monitor::Register("db.main.reads_per_sec", [] { return std::int64_t{42}; });
      clock_.Advance(1s);
      monitor::SampleOnce();
      c.SendString("ok");
    });
    ws::Start(*server_, accessctl::CheckAclAccess, {.verify_token = [](std::string_view token) -> global::Error {
                if (token == kToken) return {};
                return global::Errorf("invalid token");
              }});
    auto port = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(port.ok()) << port.error().Text();
    port_ = *port;
  }

  void TearDown() override {
    if (server_) server_->Shutdown(2s);
    server_.reset();
    sessions_.reset();
    MonitorTest::TearDown();
  }

  std::unique_ptr<web::App> server_;
  std::unique_ptr<accesstest::SignedIn> sessions_;
  int port_ = 0;
};

TEST_F(MetricsSocket, NodeWsPeerInTheMetricsRoomReceivesEachSampleWithItsGauges) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "node is not installed; the npm ws peer test needs it (scripts/install-deps.sh)";
  }
  const std::string modules = TERMINAL_SOURCE_DIR "/deps/node-ws/node_modules";
  ASSERT_TRUE(std::filesystem::exists(modules + "/ws/package.json"))
      << "npm package ws missing under " << modules << "; run scripts/install-deps.sh";
  Start();
  ::setenv("NODE_PATH", modules.c_str(), 1);
  const json cfg = {{"base", "http://127.0.0.1:" + std::to_string(port_)}, {"role", admin_role_}, {"token", kToken}};
  auto run = testsupport::RunProcess({"/usr/bin/timeout", "30", "/usr/bin/env", "node",
                                   TERMINAL_SOURCE_DIR "/tests/monitor/metrics_peer.js", cfg.dump()});
  ASSERT_EQ(run.status, 0) << run.out;
  const json report = json::parse(run.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << run.out;
  EXPECT_EQ(report["joined"], "2;;;;;;");
  const json& pushes = report["pushes"];
  ASSERT_EQ(pushes.size(), 2u) << run.out;
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pushes[i]["event"], "metrics-sample");
    const json& sample = pushes[i]["data"]["sample"];
    EXPECT_EQ(sample["timestamp"], montest::kStartMs + 1000 * static_cast<std::int64_t>(i + 1));
    EXPECT_GT(sample["rss"].get<std::uint64_t>(), 0u);
    EXPECT_GE(sample["numGoroutine"].get<std::uint32_t>(), 1u);
    for (const char* key : {"heapInuse", "heapSys", "heapObjects", "stackInuse", "gcPauseNs", "gcCpuFraction"}) {
      EXPECT_TRUE(sample.contains(key)) << key;
    }
  }
  // No gauge registered yet: null; then the value just taken.
  EXPECT_TRUE(pushes[0]["data"]["gauges"].is_null()) << pushes[0].dump();
  EXPECT_EQ(pushes[1]["data"]["gauges"], json({{"db.main.reads_per_sec", 42}}));
}

}  // namespace
