// An external WebSocket endpoint against a peer of another implementation:
// node with the npm package "ws" (ws_peer.js), over a real listener. The
// peer signs its upgrades with node's own HMAC and sends the credentials in
// the query string.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "extapi_fixture.hpp"
#include "support/wait_until.hpp"

namespace extapitest {
namespace {

using externalapi::APIKey;
using externalapi::WSConnection;

constexpr const char* kPeerScript = EXTAPI_WS_PEER_SCRIPT;
constexpr const char* kNodeModules = NODE_WS_MODULES;

struct ShellRun {
  int status = -1;
  std::string output;
};

ShellRun RunShell(const std::string& cmd) {
  ShellRun run;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return run;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) run.output.append(buf, n);
  run.status = ::pclose(p);
  return run;
}

class NodePeerTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (std::system("command -v node >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "node is not installed: the WebSocket peer test runs the npm package ws under node";
    }
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(kNodeModules) / "ws" / "package.json"))
        << "the npm package ws is missing under " << kNodeModules << ": run scripts/install-deps.sh";
    auto cfg = externalapi::WSConfig{
        .MaxConnectionsPerKey = 2,
        .MaxSubscriptionsPerConn = 3,
        .MessageRateLimit = std::make_shared<externalapi::RateLimitConfig>(externalapi::RateLimitConfig{10, 20, ""})};
    ASSERT_FALSE(externalapi::Register()
                     .AppWithIDs("feed_app", "feed")
                     .WS("/stream")
                     .Scope("feed.read")
                     .Version("v1")
                     .RateLimit(50, 50, "api_key")
                     .WSConfig(cfg)
                     .WSConnectHandler([this](WSConnection&) -> global::Error {
                       connects_.fetch_add(1);
                       return {};
                     })
                     .WSMessageHandler([](WSConnection& c, std::string_view msg) -> global::Error {
                       std::lock_guard lock(c.WriteMu);
                       c.RawConn->Send("echo:" + std::string(msg));
                       return {};
                     })
                     .WSDisconnectHandler([this](WSConnection&) { disconnects_.fetch_add(1); })
                     .Build());
    Mount();
    auto port = app_.Listen("127.0.0.1:0");
    ASSERT_TRUE(port.ok()) << port.error().Text();
    base_ = "ws://127.0.0.1:" + std::to_string(*port);
  }
  void TearDown() override {
    (void)app_.Shutdown(std::chrono::seconds(2));
    GatewayTest::TearDown();
  }

  std::atomic<int> connects_{0};
  std::atomic<int> disconnects_{0};
  std::string base_;
};

// The server pings a connection after 30 seconds without traffic, so this
// test takes a little over half a minute of real time.
TEST_P(NodePeerTest, QuerySignedPeerIsPingedAndHeldToTheConnectionLimit) {
  APIKey k = NewKey({"feed.read"});
  // Key identifiers and secrets are hexadecimal and alphanumeric: no quoting
  // problem on the command line below.
  auto plain = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char ch) { return std::isalnum(ch) || ch == '_'; });
  };
  ASSERT_TRUE(plain(k.Key) && plain(k.Secret)) << k.Key;

  const std::string cmd = "PEER_BASE='" + base_ + "' PEER_PATH='/extapi/feed/v1/stream' PEER_KEY='" + k.Key +
                          "' PEER_SECRET='" + k.Secret + "' PEER_TIMESTAMP='" + std::to_string(Now()) +
                          "' PEER_PING_WAIT_MS=45000 PEER_DEADLINE_MS=60000 NODE_PATH='" + kNodeModules +
                          "' timeout -k 5 75 node '" + kPeerScript + "' 2>&1";
  ShellRun run = RunShell(cmd);
  auto at = run.output.rfind("REPORT ");
  ASSERT_NE(at, std::string::npos) << run.output;
  auto report = json::Parse(run.output.substr(at + 7, run.output.find('\n', at) - at - 7));
  ASSERT_TRUE(report.ok()) << run.output;
  const json::Value& r = *report;
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(r.contains("error")) << run.output;

  EXPECT_EQ(r.value("opened", 0), 2) << run.output;
  // The third connection of the key: refused before the upgrade.
  EXPECT_EQ(r["overLimit"].value("status", 0), 429) << run.output;
  EXPECT_EQ(r["overLimit"].value("retryAfter", std::string()), "60") << run.output;
  auto refusal = json::Parse(r["overLimit"].value("body", std::string()));
  ASSERT_TRUE(refusal.ok()) << run.output;
  EXPECT_EQ(*refusal, (json::Value{{"error", "maximum connections (2) exceeded"}}));
  // A signature in uppercase hexadecimal is a mismatch, answered by the
  // signed-request check with the refusal envelope and an empty message.
  EXPECT_EQ(r["badSignature"].value("status", 0), 200) << run.output;
  auto mismatch = json::Parse(r["badSignature"].value("body", std::string()));
  ASSERT_TRUE(mismatch.ok()) << run.output;
  EXPECT_EQ(*mismatch, (json::Value{{"result", false}, {"data", ""}, {"code", 1009}}));

  // The keep-alive ping came after 30 idle seconds, empty; the library's
  // pong kept the connection usable.
  ASSERT_TRUE(r.contains("ping") && r["ping"].is_object()) << run.output;
  EXPECT_GE(r["ping"].value("afterMs", 0), 29000) << run.output;
  EXPECT_LE(r["ping"].value("afterMs", 0), 40000) << run.output;
  EXPECT_EQ(r["ping"].value("payloadBytes", -1), 0) << run.output;
  EXPECT_EQ(r.value("echo", std::string()), "echo:hi") << run.output;
  EXPECT_EQ(r["closeCodes"], (json::Value{1000, 1000})) << run.output;

  // Server side: two connections came and went; the refused upgrade counts.
  EXPECT_EQ(connects_.load(), 2);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return disconnects_.load() == 2; }));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return m_->Sockets().GetConnectionCount("feed:WS:/stream", k.ID) == 0; }));
  auto stats = m_->Limits().InboundStats();
  auto row = std::find_if(stats.begin(), stats.end(), [](const auto& s) { return s.Name == "/extapi/feed/v1/stream"; });
  ASSERT_NE(row, stats.end());
  EXPECT_EQ(row->Rejected, 1);
}

// The behaviour under test does not depend on the database engine.
INSTANTIATE_TEST_SUITE_P(Engines, NodePeerTest, ::testing::Values(db::Dialect::kSQLite), dbtest::DialectLabel);

}  // namespace
}  // namespace extapitest
