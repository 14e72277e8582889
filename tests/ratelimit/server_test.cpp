#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ratelimit/registry.hpp"
#include "server/server.hpp"
#include "support/running_server.hpp"
#include "testedition/testedition.hpp"

namespace ratelimittest {
namespace {

const ratelimit::InboundStat* Find(const std::vector<ratelimit::InboundStat>& rows, const std::string& name) {
  for (const auto& r : rows) {
    if (r.Source == "extapi" && r.Name == name) return &r;
  }
  return nullptr;
}

TEST(InboundInTheRunningServer, TheGatewaysLimitedEndpointsAreListedUnderExtapi) {
  testsupport::RunningServer server({.program = testedition::MakeProgram()});
  ASSERT_TRUE(server.WaitReady());
  auto rows = ratelimit::InboundSnapshot();
  ASSERT_FALSE(rows.empty());
  // Sockets are limited by the connections each key holds open, every other
  // endpoint by requests: the market proxy's candle stream, the chat relay
  // between instances, the strategy app's live push and the agents' live feed
  // are the sockets.
  const std::string stream_path = "/extapi/market_proxy/v1/ohlcv/stream";
  const std::set<std::string> sockets = {stream_path, "/extapi/chat/v1/relay", "/extapi/zelk5_yqv/v1/ws",
                                         "/extapi/agents/v1/ws"};
  for (const auto& r : rows) {
    if (r.Source == "extapi") {
      EXPECT_EQ(r.Kind, sockets.contains(r.Name) ? "ws-conns" : "requests") << r.Name;
    }
  }
  const auto* stream = Find(rows, stream_path);
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(stream->Limit.ends_with(" per key")) << stream->Limit;
  // The test edition's app declares 50 per second in bursts of 100.
  const auto* hello = Find(rows, "/extapi/probe/v1/hello");
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(hello->Limit, "50/s, burst 100");
  const auto* ping = Find(rows, "/extapi/meta/v1/ping");
  ASSERT_NE(ping, nullptr);
  const std::int64_t allowed = ping->Allowed, rejected = ping->Rejected;

  // Calls the gateway admits through its limit show up in the counts.
  testsupport::RawClient client(server.Port());
  for (int i = 0; i < 5; ++i) client.Send("GET", "/extapi/meta/v1/ping");
  rows = ratelimit::InboundSnapshot();
  ping = Find(rows, "/extapi/meta/v1/ping");
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ(ping->Allowed - allowed, 5);
  EXPECT_EQ(ping->Rejected - rejected, 0);
  EXPECT_TRUE(server.Stop().has_value());
}

}  // namespace
}  // namespace ratelimittest
