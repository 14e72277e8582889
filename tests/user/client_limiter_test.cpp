// The per-client limiter of the account routes on a fake clock.

#include <gtest/gtest.h>

#include "clk/clock.hpp"
#include "global/logging.hpp"
#include "concurrency/executor.hpp"
#include "user/client_limiter.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(ClientLimiter, BurstThenOneTokenPerIntervalPerClient) {
  clk::Fake clock;
  user::ClientLimiter lim({.per_second = 1.0 / 60, .burst = 5, .idle = minutes(10)}, clock);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(lim.Allow("10.0.0.1")) << i;
  EXPECT_FALSE(lim.Allow("10.0.0.1"));
  EXPECT_TRUE(lim.Allow("10.0.0.2"));  // its own bucket
  clock.Advance(seconds(59));
  EXPECT_FALSE(lim.Allow("10.0.0.1"));
  clock.Advance(seconds(1));
  EXPECT_TRUE(lim.Allow("10.0.0.1"));
  EXPECT_FALSE(lim.Allow("10.0.0.1"));
}

TEST(ClientLimiter, PurgeDropsOnlyIdleClientsWhoThenStartFull) {
  clk::Fake clock;
  concurrency::Executor executor(clock);
  user::ClientLimiter lim({.per_second = 1.0 / 3600, .burst = 2, .idle = minutes(5)}, clock);
  lim.StartPurge(executor);
  EXPECT_TRUE(lim.Allow("a"));
  EXPECT_TRUE(lim.Allow("a"));
  EXPECT_FALSE(lim.Allow("a"));
  clock.Advance(minutes(4));
  EXPECT_TRUE(lim.Allow("b"));
  EXPECT_EQ(lim.Clients(), 2u);
  // The purge runs every minute; at 5 min 1 s "a" has been idle for longer
  // than five minutes, "b" has not.
  clock.Advance(minutes(1) + seconds(1));
  executor.WaitIdle();
  clock.Advance(seconds(59));
  executor.WaitIdle();
  EXPECT_EQ(lim.Clients(), 1u);
  EXPECT_TRUE(lim.Allow("a"));  // forgotten: a full bucket again
  EXPECT_TRUE(lim.Allow("a"));
}

TEST(ClientLimiter, MiddlewareAnswersABare429ByClientAddress) {
  clk::Fake clock;
  user::ClientLimiter lim({.per_second = 0, .burst = 1, .idle = minutes(10)}, clock);
  web::App app;
  app.Post("/x", lim.Middleware(), [](web::Ctx& c) { c.SendString("ran"); });
  web::TestClient client(app);
  EXPECT_EQ(client.Do({.method = "POST", .target = "/x", .remote_addr = "192.0.2.1"}).body, "ran");
  auto refused = client.Do({.method = "POST", .target = "/x", .remote_addr = "192.0.2.1"});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "");
  EXPECT_EQ(client.Do({.method = "POST", .target = "/x", .remote_addr = "192.0.2.2"}).status, 200);
}

TEST(ClientLimiter, NamedMiddlewareLogsTheFirstRefusalOfARunWithTheAddress) {
  clk::Fake clock;
  user::ClientLimiter lim({.per_second = 1.0 / 60, .burst = 1, .idle = minutes(10)}, clock);
  web::App app;
  app.Post("/x", lim.Middleware("sign-in"), [](web::Ctx& c) { c.SendString("ran"); });
  web::TestClient client(app);
  struct Case {
    const char* name;
    const char* addr;
    int advance_s;  // before the request
    int want_status;
    int want_lines;  // warnings naming 192.0.2.1 so far
  };
  const Case cases[] = {
      {"first request", "192.0.2.1", 0, 200, 0},
      {"first refusal is logged", "192.0.2.1", 0, 429, 1},
      {"further refusals are not", "192.0.2.1", 0, 429, 1},
      {"another address has its own bucket", "192.0.2.2", 0, 200, 1},
      {"recovered", "192.0.2.1", 60, 200, 1},
      {"a new run is logged again", "192.0.2.1", 0, 429, 2},
  };
  logging::Capture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.Advance(seconds(c.advance_s));
    EXPECT_EQ(client.Do({.method = "POST", .target = "/x", .remote_addr = c.addr}).status, c.want_status);
    int lines = 0;
    for (const auto& l : logs.Lines()) {
      if (l.level == logging::Level::kWarn && l.message.find("too many sign-in attempts from 192.0.2.1") !=
                                                   std::string::npos) {
        ++lines;
      }
    }
    EXPECT_EQ(lines, c.want_lines) << logs.Text();
  }
}

}  // namespace
