// The request context on the real listener: live while the handler runs,
// cancelled when the client goes away or the shutdown deadline passes, and
// carrying a route's deadline. Handlers wait on the context with a fake
// clock, so a test knows when a handler is parked (Sleepers) and every wake
// comes from the context, never from time passing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "clk/clock.hpp"
#include "web/app.hpp"
#include "web/blocking.hpp"
#include "web/socket_client.hpp"

namespace web {
namespace {

using testing::SocketConn;
using namespace std::chrono_literals;

AppOptions SmallOptions() { return {.io_threads = 2, .worker_threads = 4}; }

// What a handler saw when its wait on the request context ended.
struct Outcome {
  bool done = false;
  std::string err;
};

// Records outcomes across threads; Next blocks (in real time) until one is
// there.
class Outcomes {
 public:
  void Add(Outcome o) {
    std::lock_guard lk(mu_);
    list_.push_back(std::move(o));
    cv_.notify_all();
  }
  std::optional<Outcome> Next(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return taken_ < list_.size(); })) return std::nullopt;
    return list_[taken_++];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Outcome> list_;
  std::size_t taken_ = 0;
};

class RequestContextTest : public ::testing::Test {
 protected:
  // GET /wait parks on the request context for an hour of fake time and
  // answers what it saw.
  void SetUp() override {
    app_.Get("/wait", [this](Ctx& c) {
      Outcome o;
      o.done = c.Context().IsDone();
      if (!o.done) o.done = c.Context().Wait(1h);
      if (auto err = c.Context().Err()) o.err = err.Text();
      outcomes_.Add(o);
      c.SendString(o.done ? "done" : "live");
    });
    app_.Get("/deadline", Timeout(30s), [this](Ctx& c) {
      deadline_seen_ = c.Context().Deadline();
      Outcome o;
      o.done = c.Context().Wait(1h);
      if (auto err = c.Context().Err()) o.err = err.Text();
      outcomes_.Add(o);
      c.SendString(o.done ? "done" : "live");
    });
    // A quick route that parks while its wait runs on the pool; it asks
    // for its context before the hand-over ("first") or only in the
    // pool's work ("inside").
    app_.Get("/quick-wait/:where", kQuick, [this](Ctx& c) {
      if (c.Param("where") == "first") quick_first_seen_ = c.Context().IsDone();
      Outcome o;
      RunBlocking(c, [&] {
        o.done = c.Context().Wait(1h);
        if (auto err = c.Context().Err()) o.err = err.Text();
      });
      outcomes_.Add(o);
      c.SendString(o.done ? "done" : "live");
    });
    auto port = app_.Listen("127.0.0.1:0");
    ASSERT_TRUE(port.ok()) << port.error().Text();
    port_ = *port;
  }

  clk::Fake clock_{clk::FromUnix(1700000000)};
  clk::ScopedDefault use_clock_{clock_};
  App app_{SmallOptions()};
  std::uint16_t port_ = 0;
  Outcomes outcomes_;
  std::optional<clk::TimePoint> deadline_seen_;
  std::optional<bool> quick_first_seen_;
};

TEST_F(RequestContextTest, StaysLiveWhileTheHandlerRunsEvenWithAPipelinedRequestBehind) {
  SocketConn conn(port_);
  ASSERT_TRUE(conn.Connected());
  ASSERT_TRUE(conn.WriteRaw("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // The second request arrives while the first is served: the read side
  // has data, not an end of stream.
  ASSERT_TRUE(conn.WriteRaw("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(50ms);  // room for a wrong cancellation to land
  EXPECT_EQ(clock_.Sleepers(), 1u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(1h);
    auto o = outcomes_.Next();
    ASSERT_TRUE(o);
    EXPECT_FALSE(o->done);
    EXPECT_EQ(o->err, "");
    auto res = conn.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200u);
    EXPECT_EQ(res->body(), "live");
  }
  EXPECT_FALSE(app_.Shutdown(2s));
}

// A route on the pool, and a quick route whose wait runs on the pool while
// it parks, asking for its context before the hand-over or only inside it.
TEST_F(RequestContextTest, ClientThatGoesAwayCancelsItsRequestAtOnce) {
  for (const char* path : {"/wait", "/quick-wait/first", "/quick-wait/inside"}) {
    SCOPED_TRACE(path);
    const std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    {
      SocketConn conn(port_);
      ASSERT_TRUE(conn.WriteRaw(request));
      ASSERT_TRUE(clock_.WaitForSleepers(1));
    }  // closes the connection while the handler waits
    auto o = outcomes_.Next();
    ASSERT_TRUE(o) << "the handler was not woken";
    EXPECT_TRUE(o->done);
    EXPECT_EQ(o->err, "context canceled");
    EXPECT_EQ(clock_.Sleepers(), 0u);

    // The server goes on serving; a new request has a fresh context.
    SocketConn next(port_);
    ASSERT_TRUE(next.WriteRaw(request));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(1h);
    auto res = next.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "live");
    ASSERT_TRUE(outcomes_.Next());
  }
  EXPECT_EQ(quick_first_seen_, std::optional<bool>(false));
}

TEST_F(RequestContextTest, ShutdownCancelsInFlightRequestsWhenItsDeadlinePasses) {
  SocketConn conn(port_);
  ASSERT_TRUE(conn.WriteRaw("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  const auto started = std::chrono::steady_clock::now();
  auto shutdown = std::async(std::launch::async, [&] { return app_.Shutdown(300ms); });
  // Within the graceful period the request keeps its context.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(clock_.Sleepers(), 1u);
  auto o = outcomes_.Next();
  ASSERT_TRUE(o) << "the shutdown did not wake the handler";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_TRUE(o->done);
  EXPECT_EQ(o->err, "context canceled");
  ASSERT_EQ(shutdown.wait_for(5s), std::future_status::ready);
  auto err = shutdown.get();
  EXPECT_TRUE(err);  // the connection was still open at the deadline
}

TEST_F(RequestContextTest, RouteTimeoutGivesTheChainADeadline) {
  const auto sent_at = clock_.Now();
  SocketConn conn(port_);
  ASSERT_TRUE(conn.WriteRaw("GET /deadline HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(29s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clock_.Sleepers(), 1u) << "woken before the deadline";
  clock_.Advance(1s);
  auto o = outcomes_.Next();
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->done);
  EXPECT_EQ(o->err, "context deadline exceeded");
  ASSERT_TRUE(deadline_seen_);
  EXPECT_EQ(*deadline_seen_, sent_at + 30s);
  auto res = conn.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "done");
}

}  // namespace
}  // namespace web
