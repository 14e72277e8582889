// The serve command end to end: start-up on SQLite in a temporary
// directory, a request through the full middleware road, and the orderly
// stop on a termination signal.
#include "server/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "auth/keys.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "global/json.hpp"
#include "httpclient/client.hpp"
#include "support/running_server.hpp"

namespace server {
namespace {

namespace fs = std::filesystem;

TEST(Serve, StartsAnswersAndStopsOnSignal) {
  // The server's bus exists once Run has made its services: subscribe from
  // inside start-up, as an app would.
  std::atomic<bool> shutdown_seen{false};
  testsupport::RunningServer serve(RunHooks{.register_routes = [&](web::App&, web::RouteGroup&) {
    events::Default().Subscribe<events::Shutdown>([&](const events::Shutdown&) { shutdown_seen = true; });
  }});
  ASSERT_TRUE(serve.WaitReady()) << "server did not start";

  httpclient::StdHTTPClient client;
  std::string base = "http://127.0.0.1:" + std::to_string(serve.Port());
  auto crumb = client.Send({.method = "GET", .url = base + "/crumb"});
  ASSERT_TRUE(crumb.ok()) << crumb.error().Text();
  EXPECT_EQ(crumb->status_code, 200);
  auto body = json::Parse(crumb->body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["result"], true);
  EXPECT_FALSE((*body)["data"]["crumb"].get<std::string>().empty());
  EXPECT_EQ(crumb->headers.Get("Cross-Origin-Opener-Policy"), "same-origin");

  // A state-changing request without the CSRF token is refused.
  auto refused = client.Send({.method = "POST", .url = base + "/api/roles/create", .body = "{}"});
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status_code, 401);
  EXPECT_NE(refused->body.find(R"("code":1027)"), std::string::npos) << refused->body;

  EXPECT_TRUE(fs::exists(serve.Dir() / "appdata")) << "the data directory comes from the flag";

  // The master secret is loaded before the settings are declared: the
  // token-signing key rests sealed and reads back in the clear.
  std::string jwt = conf::GetString(0, auth::kJWTSecret.name);
  EXPECT_EQ(jwt.size(), 128u);
  auto row = db::MainDB().Query("SELECT \"value\" FROM settings WHERE \"key\" = ?", {"app.auth.jwt.secret"});
  ASSERT_TRUE(row.ok());
  ASSERT_EQ(row->rows.size(), 1u);
  EXPECT_EQ(row->rows[0][0].Text().find(jwt), std::string::npos);

  // Start-up ran the edition's run-once migrations at their step.
  auto ran = db::MainDB().Query("SELECT name FROM migrations WHERE name LIKE ? AND error = ? ORDER BY name",
                                {"migrate_zelk5%", ""});
  ASSERT_TRUE(ran.ok()) << ran.error().Text();
  std::vector<std::string> names;
  for (const auto& r : ran->rows) names.push_back(r[0].Text());
  EXPECT_EQ(names, (std::vector<std::string>{"migrate_zelk5_paths", "migrate_zelk5_yqv2",
                                             "migrate_zelk5_yqv_range_types"}));

  auto stopped = serve.StopBySignal();
  ASSERT_TRUE(stopped.has_value()) << "the server did not stop";
  EXPECT_FALSE(*stopped) << "an orderly shutdown is no error";
  EXPECT_TRUE(shutdown_seen.load());
}

// A run's command line is its own: a later server in the process (or a
// command run after it) does not read the one that ended.
TEST(Serve, TheCommandLineEndsWithItsRun) {
  {
    testsupport::RunningServer serve;
    ASSERT_TRUE(serve.WaitReady()) << "server did not start";
    EXPECT_EQ(fs::path(CommandLine().serve.data_dir), serve.Dir() / "appdata");
  }
  // The run's state ended with it: nothing is left to read.
  EXPECT_DEATH(CommandLine(), "no server::State installed");
}

}  // namespace
}  // namespace server
