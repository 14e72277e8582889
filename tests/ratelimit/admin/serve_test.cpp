// The rate-limit routes and the history store in the served program: the
// history runs on the process monitor, the administrator reads the list and
// pauses a host, a member gets 403 on every route.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ratelimit/history/history.hpp"
#include "ratelimit/registry.hpp"
#include "support/running_server.hpp"
#include "testedition/testedition.hpp"

namespace {

TEST(RateLimitRoutesServed, AdministratorsSteerTheLimiterMembersAreRefused) {
  testsupport::RunningServer server({.program = testedition::MakeProgram()});
  ASSERT_TRUE(server.WaitReady());
  // The store started on the monitor and is the limiter's history.
  ASSERT_NE(ratelimit::history::Current(), nullptr);
  EXPECT_EQ(ratelimit::History(), ratelimit::history::Current());

  testsupport::RawClient admin(server.Port());
  admin.SignUpAndIn("root@example.org", "rootuser", "Secret-123");
  testsupport::RawClient member(server.Port());
  member.SignUpAndIn("ann@example.org", "annsmith", "Secret-456");

  auto paused = admin.Send("POST", "/api/system/ratelimits/pause", R"({"host":"quotes.example","seconds":60})");
  ASSERT_EQ(paused.status, 200) << paused.body;
  auto list = admin.Send("GET", "/api/system/ratelimits?window=1h");
  ASSERT_EQ(list.status, 200) << list.body;
  auto body = nlohmann::json::parse(list.body);
  ASSERT_EQ(body["result"], true) << list.body;
  bool found = false;
  for (const auto& r : body["data"]["upstreams"]) {
    if (r["host"] == "quotes.example") {
      found = true;
      EXPECT_EQ(r["status"], "paused");
    }
  }
  EXPECT_TRUE(found) << list.body;
  auto incidents = admin.Send("GET", "/api/system/ratelimits/incidents");
  EXPECT_EQ(incidents.status, 200);
  EXPECT_NE(incidents.body.find(R"("result":true)"), std::string::npos) << incidents.body;

  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/system/ratelimits"},
      {"GET", "/api/system/ratelimits/upstream?host=quotes.example"},
      {"GET", "/api/system/ratelimits/inbound"},
      {"GET", "/api/system/ratelimits/incidents"},
      {"POST", "/api/system/ratelimits/override"},
      {"POST", "/api/system/ratelimits/override/clear"},
      {"POST", "/api/system/ratelimits/pause"},
      {"POST", "/api/system/ratelimits/resume"},
  };
  for (const auto& [method, target] : routes) {
    EXPECT_EQ(member.Send(method, target, R"({"host":"quotes.example","seconds":5})").status, 403) << target;
  }
  EXPECT_TRUE(server.Stop().has_value());
}

}  // namespace
