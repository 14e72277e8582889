// The serve command end to end: start-up on SQLite in a temporary
// directory, a request through the full middleware road, and the orderly
// stop on a termination signal.
#include "server/server.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "conf/config.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "global/json.hpp"
#include "httpclient/client.hpp"
#include "support/loopback.hpp"

namespace server {
namespace {

namespace fs = std::filesystem;

TEST(Serve, StartsAnswersAndStopsOnSignal) {
  // The signal must reach the server's listener thread only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  fs::path dir = fs::temp_directory_path() / ("serve-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ::setenv("KVT_CREDENTIAL_DIR", (dir / "cred").c_str(), 1);
  ::setenv("KVT_TERMINAL_MARKETS_BASE_URL", "http://127.0.0.1:9", 0);  // no test reaches the exchange

  int port = testsupport::FreeLoopbackPort();
  cmd::Context ctx;
  ctx.command = "serve";
  ctx.serve.address = "127.0.0.1:" + std::to_string(port);
  ctx.serve.db_path = (dir / "terminal.db").string();
  ctx.serve.session_db_path = (dir / "session.db").string();
  ctx.serve.data_dir = (dir / "appdata").string();

  // The server's bus exists once Run has made its services: subscribe from
  // inside start-up, as an app would.
  std::promise<void> shutdown_seen;
  server::RunHooks hooks{.register_routes = [&](web::App&, web::RouteGroup&) {
    events::Default().Subscribe<events::Shutdown>([&](const events::Shutdown&) { shutdown_seen.set_value(); });
  }};

  auto run = std::async(std::launch::async, [&] { return server::Run(ctx, hooks); });

  httpclient::StdHTTPClient client;
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  global::Result<httpclient::HTTPResponse> crumb = global::Error::New("not tried");
  for (int i = 0; i < 200 && !crumb.ok(); ++i) {
    crumb = client.Send({.method = "GET", .url = base + "/crumb"});
    if (!crumb.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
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

  EXPECT_TRUE(fs::exists(dir / "appdata")) << "the data directory comes from the flag";

  // The master secret is loaded before the settings are declared: the
  // token-signing key rests sealed and reads back in the clear.
  std::string jwt = conf::GetString(0, "auth.jwt.secret");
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

  ::kill(::getpid(), SIGTERM);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(run.get()) << "an orderly shutdown is no error";
  EXPECT_EQ(shutdown_seen.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace server
