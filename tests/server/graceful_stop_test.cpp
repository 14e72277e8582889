// Stopping the server with SIGTERM while signed-in requests are in flight:
// the listeners stop accepting, the requests in flight finish and are
// answered, and only then do the Shutdown subscribers run and the session
// store close. Every acknowledged write is in the database afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "session/session.hpp"
#include "support/running_server.hpp"
#include "web/app.hpp"
#include "web/socket_client.hpp"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// A signed-in route that holds its requests until the test lets them go,
// then writes a row and reads the session before it answers.
struct HeldWrites {
  std::atomic<int> entered{0};
  std::atomic<int> answered{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> answered_at_shutdown{-1};

  server::RunHooks Hooks() {
    return {.register_routes = [this](web::App&, web::RouteGroup& api) {
      ASSERT_TRUE(db::MainDB().Exec("CREATE TABLE IF NOT EXISTS stop_writes (n INTEGER NOT NULL)").ok());
      events::Default().Subscribe<events::Shutdown>(
          [this](const events::Shutdown&) { answered_at_shutdown = answered.load(); });
      api.Post("/stop-test/write", [this](web::Ctx& c) {
        ++entered;
        released.wait();
        auto n = db::MainDB().Exec("INSERT INTO stop_writes (n) VALUES (?)", {std::int64_t{1}});
        // The session is still readable: the store has not been closed
        // under the request.
        const std::uint64_t user = session::GetUserID(c);
        if (!n.ok() || user == 0) {
          c.Status(500);
          c.SendString(n.ok() ? "no session user" : n.error().Text());
        } else {
          c.SendString("written");
        }
        ++answered;
      });
    }};
  }
};

bool Accepts(std::uint16_t port) { return web::testing::SocketConn(port).Connected(); }

TEST(GracefulStop, RequestsInFlightFinishBeforeShutdownSubscribersAndStoreClose) {
  HeldWrites held;
  RunningServer server(held.Hooks());
  ASSERT_TRUE(server.WaitReady());
  RawClient client(server.Port());
  client.SignUpAndIn("stop@example.com", "stopper", "Stop-Test-1234");
  if (HasFatalFailure()) return;

  constexpr int kInFlight = 16;
  std::vector<std::future<RawResponse>> answers;
  for (int i = 0; i < kInFlight; ++i) {
    answers.push_back(std::async(std::launch::async, [client]() mutable {
      return client.Send("POST", "/api/stop-test/write", "{}");
    }));
  }
  for (int i = 0; i < 500 && held.entered.load() < kInFlight; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(held.entered.load(), kInFlight);

  auto stopped = std::async(std::launch::async, [&] { return server.StopBySignal(); });
  // The stop has begun once new connections are refused; the held requests
  // are still in flight then.
  bool refusing = false;
  for (int i = 0; i < 500 && !refusing; ++i) {
    refusing = !Accepts(server.Port());
    if (!refusing) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refusing) << "the listener kept accepting after SIGTERM";
  EXPECT_EQ(held.answered.load(), 0);
  held.release.set_value();

  for (auto& a : answers) {
    RawResponse r = a.get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "written");
  }
  auto err = stopped.get();
  ASSERT_TRUE(err.has_value()) << "Run did not return after SIGTERM";
  EXPECT_FALSE(*err) << err->Text();
  // The Shutdown subscribers ran after every request had been answered.
  EXPECT_EQ(held.answered_at_shutdown.load(), kInFlight);

  // Every acknowledged write is on disk.
  auto h = db::LoadDB(db::GetDialect("sqlite", (server.Dir() / "terminal.db").string()));
  ASSERT_TRUE(h.ok()) << h.error().Text();
  auto rows = h->Query("SELECT COUNT(*) FROM stop_writes");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_EQ(rows->rows[0][0].Int(), kInFlight);
  h->Close();
}

}  // namespace
}  // namespace testsupport
