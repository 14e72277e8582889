// Where requests are served: quick routes on the I/O thread that read them,
// others on the worker pool, every request as a task whose waits park it
// instead of holding a thread. Waits use a fake clock, so the test knows
// when they are parked (its pending timers) and every wake is deliberate.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clk/clock.hpp"
#include "concurrency/channel.hpp"
#include "concurrency/task.hpp"
#include "support/wait_until.hpp"
#include "web/app.hpp"
#include "web/blocking.hpp"
#include "web/socket_client.hpp"

namespace web {
namespace {

using testing::SocketConn;
using namespace std::chrono_literals;

std::string Get(SocketConn& conn, const std::string& path) {
  if (!conn.WriteRaw("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) return "write failed";
  auto res = conn.Read(5s);
  if (!res) return "no answer";
  return std::to_string(res->result_int()) + " " + res->body();
}

TEST(Execution, QuickRoutesStayOnTheirIoThreadAndOthersGoToThePool) {
  std::mutex mu;
  std::set<std::thread::id> quick_threads, pool_threads;
  App app({.io_threads = 1, .worker_threads = 3});
  app.Get("/quick", kQuick, [&](Ctx& c) {
    EXPECT_TRUE(concurrency::InTask());
    std::lock_guard lk(mu);
    quick_threads.insert(std::this_thread::get_id());
    c.SendString("q");
  });
  app.Get("/pool", [&](Ctx& c) {
    EXPECT_TRUE(concurrency::InTask());
    std::lock_guard lk(mu);
    pool_threads.insert(std::this_thread::get_id());
    c.SendString("p");
  });
  app.Get("/boom", kQuick, [](Ctx&) { throw std::runtime_error("boom"); });
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.error().Text();
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      SocketConn conn(*port);
      for (int j = 0; j < 50; ++j) {
        EXPECT_EQ(Get(conn, "/quick"), "200 q");
        EXPECT_EQ(Get(conn, "/pool"), "200 p");
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(quick_threads.size(), 1u) << "one I/O thread serves every quick request";
  EXPECT_GE(pool_threads.size(), 1u);
  for (const auto& id : pool_threads) EXPECT_EQ(quick_threads.count(id), 0u);
  // A quick handler that throws costs its request, not the I/O thread.
  SocketConn conn(*port);
  EXPECT_EQ(Get(conn, "/boom").substr(0, 3), "500");
  EXPECT_EQ(Get(conn, "/quick"), "200 q");
  EXPECT_FALSE(app.Shutdown(2s));
}

TEST(Execution, ParkedWaitsHoldNoThreadAndEndWithTheirClients) {
  clk::Fake clock(clk::FromUnix(1700000000));
  const auto until = clock.Now() + 1h;
  // Two workers and one I/O thread serve 60 waiting requests and still
  // answer others at once.
  App app({.io_threads = 1, .worker_threads = 2});
  auto wait = [&](Ctx& c) {
    bool reached = concurrency::WaitUntil(c.Context(), until, clock);
    c.SendString(reached ? "reached" : "ended");
  };
  app.Get("/wait", wait);
  app.Get("/wait-quick", kQuick, wait);
  app.Get("/hello", [](Ctx& c) { c.SendString("hello"); });
  app.Get("/crumb", kQuick, [](Ctx& c) { c.SendString("crumb"); });
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.error().Text();

  constexpr int kEach = 30;
  std::vector<std::unique_ptr<SocketConn>> waiting;
  for (int i = 0; i < 2 * kEach; ++i) {
    waiting.push_back(std::make_unique<SocketConn>(*port));
    ASSERT_TRUE(waiting.back()->WriteRaw(std::string("GET ") + (i % 2 ? "/wait" : "/wait-quick") +
                                         " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return clock.PendingTimers() == 2 * kEach; })) << clock.PendingTimers();
  EXPECT_GE(concurrency::LiveTasks(), static_cast<std::size_t>(2 * kEach));

  SocketConn other(*port);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Get(other, "/hello"), "200 hello");
  EXPECT_EQ(Get(other, "/crumb"), "200 crumb");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

  // Clients that hang up end their waits at once: their timers go.
  for (int i = 0; i < kEach; ++i) waiting[i].reset();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return clock.PendingTimers() == kEach; })) << clock.PendingTimers();

  clock.Advance(1h);
  for (int i = kEach; i < 2 * kEach; ++i) {
    auto res = waiting[i]->Read(5s);
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->body(), "reached");
  }
  EXPECT_FALSE(app.Shutdown(2s));
  EXPECT_TRUE(testsupport::WaitUntil([] { return concurrency::LiveTasks() == 0; }));
}

// Requests to quick routes one after another on one kept-alive connection,
// each answered at once, parked on a wait or parked while its work runs on
// the pool: every answer waits for its own request's task, never taking the
// end of the task before for its own.
TEST(Execution, QuickRequestsOnOneConnectionEachWaitForTheirOwnTask) {
  enum class Step { kNow, kWait, kPool };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"at once, then parked", {Step::kNow, Step::kWait, Step::kNow, Step::kPool}},
      {"parked, then at once", {Step::kWait, Step::kNow, Step::kPool, Step::kNow}},
      {"parked one after another", {Step::kWait, Step::kPool, Step::kPool, Step::kWait}},
  };
  clk::Fake clock;
  App app({.io_threads = 1, .worker_threads = 1});
  app.Get("/now/:id", kQuick, [](Ctx& c) { c.SendString("now " + std::string(c.Param("id"))); });
  app.Get("/wait/:id", kQuick, [&](Ctx& c) {
    const bool reached = concurrency::WaitUntil(c.Context(), clock.Now() + 1s, clock);
    c.SendString((reached ? "waited " : "ended ") + std::string(c.Param("id")));
  });
  app.Get("/pool/:id", kQuick, [](Ctx& c) {
    std::string where = "refused";
    const auto io = std::this_thread::get_id();
    if (RunBlocking(c, [&] { where = std::this_thread::get_id() == io ? "io" : "pool"; })) {
      c.SendString(where + " " + std::string(c.Param("id")));
    }
  });
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.error().Text();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SocketConn conn(*port);
    ASSERT_TRUE(conn.Connected());
    for (std::size_t i = 0; i < tc.steps.size(); ++i) {
      const std::string id = std::to_string(i);
      switch (tc.steps[i]) {
        case Step::kNow:
          EXPECT_EQ(Get(conn, "/now/" + id), "200 now " + id);
          break;
        case Step::kPool:
          EXPECT_EQ(Get(conn, "/pool/" + id), "200 pool " + id);
          break;
        case Step::kWait: {
          ASSERT_TRUE(conn.WriteRaw("GET /wait/" + id + " HTTP/1.1\r\nHost: x\r\n\r\n"));
          ASSERT_TRUE(testsupport::WaitUntil([&] { return clock.PendingTimers() == 1; }));
          clock.Advance(1s);
          auto res = conn.Read(5s);
          ASSERT_TRUE(res);
          EXPECT_EQ(std::to_string(res->result_int()) + " " + res->body(), "200 waited " + id);
          break;
        }
      }
    }
  }
  EXPECT_FALSE(app.Shutdown(2s));
}

// Requests that send into a full channel park, on the pool and on the I/O
// thread alike: other requests are still answered, a client that hangs up
// takes its item back, and every other item arrives exactly once.
TEST(Execution, SendsIntoAFullChannelParkTheirRequests) {
  App app({.io_threads = 1, .worker_threads = 2});
  concurrency::Channel<std::int64_t> ch(1);
  ASSERT_TRUE(ch.TrySend(-1));
  auto send = [&](Ctx& c) {
    global::Error err = ch.SendFromTask(*c.ParamInt("n"), c.Context());
    c.SendString(err ? err.Text() : "sent");
  };
  app.Get("/send/:n<int>", send);
  app.Get("/send-quick/:n<int>", kQuick, send);
  app.Get("/hello", [](Ctx& c) { c.SendString("hello"); });
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.error().Text();

  constexpr int kSenders = 40;
  const std::size_t tasks_before = concurrency::LiveTasks();
  std::vector<std::unique_ptr<SocketConn>> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(std::make_unique<SocketConn>(*port));
    ASSERT_TRUE(senders.back()->WriteRaw(std::string(i % 2 ? "GET /send/" : "GET /send-quick/") + std::to_string(i) +
                                         " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return concurrency::LiveTasks() >= tasks_before + kSenders; }))
      << concurrency::LiveTasks();
  SocketConn other(*port);
  EXPECT_EQ(Get(other, "/hello"), "200 hello") << "the parked sends hold the threads";
  EXPECT_EQ(ch.Size(), 1u);

  // The first sender hangs up: its send ends and its item stays out.
  senders[0].reset();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return concurrency::LiveTasks() == tasks_before + kSenders - 1; }))
      << concurrency::LiveTasks();

  std::vector<std::int64_t> got;
  for (int i = 0; i < kSenders; ++i) {
    auto r = ch.Receive(context::Background());
    ASSERT_TRUE(r.ok()) << r.error().Text();
    got.push_back(*r);
  }
  EXPECT_FALSE(ch.TryReceive().has_value());
  for (int i = 1; i < kSenders; ++i) {
    auto res = senders[i]->Read(5s);
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->body(), "sent") << i;
  }
  std::vector<std::int64_t> want{-1};
  for (int i = 1; i < kSenders; ++i) want.push_back(i);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_FALSE(app.Shutdown(2s));
}

TEST(Execution, AQuickRouteThatHoldsItsThreadIsReportedWithItsPattern) {
  std::mutex mu;
  std::vector<std::string> reports;
  clk::Fake clock;
  App app({.io_threads = 1,
           .worker_threads = 1,
           .io_hold_limit = 5ms,
           .on_io_hold = [&](std::string_view method, std::string_view route, std::chrono::microseconds held) {
             std::lock_guard lk(mu);
             reports.push_back(std::string(method) + " " + std::string(route));
             EXPECT_GE(held, 20ms);
           }});
  app.Get("/slow/:id", kQuick, [](Ctx& c) {
    std::this_thread::sleep_for(25ms);  // stands for a blocking call
    c.SendString("slow");
  });
  // Parked in a wait is not holding the thread.
  app.Get("/parks", kQuick, [&](Ctx& c) {
    concurrency::WaitUntil(c.Context(), clock.Now() + 1s, clock);
    c.SendString("parked");
  });
  app.Get("/blocking", [](Ctx& c) {
    std::this_thread::sleep_for(25ms);  // allowed: on the pool
    c.SendString("pool");
  });
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.error().Text();
  SocketConn conn(*port);
  EXPECT_EQ(Get(conn, "/slow/7"), "200 slow");
  EXPECT_EQ(Get(conn, "/blocking"), "200 pool");
  ASSERT_TRUE(conn.WriteRaw("GET /parks HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return clock.PendingTimers() == 1; }));
  std::this_thread::sleep_for(30ms);
  clock.Advance(1s);
  auto res = conn.Read(5s);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "parked");
  std::lock_guard lk(mu);
  EXPECT_EQ(reports, std::vector<std::string>{"GET /slow/:id"});
  EXPECT_FALSE(app.Shutdown(2s));
}

// A quick route hands only its blocking part to the pool: the I/O thread
// serves others meanwhile, the chain goes on where it started, a full pool
// refuses the work instead of running it on the I/O thread, and an
// exception in the work reaches the handler.
TEST(Execution, AQuickRouteRunsItsBlockingWorkOnThePoolWhileItParks) {
  std::mutex mu;
  std::vector<std::string> holds;
  // A loaded machine may hold any thread for a few milliseconds; blocking
  // work run on the I/O thread would hold it for as long as the test waits.
  App app({.io_threads = 1,
           .worker_threads = 1,
           .worker_queue = 1,
           .io_hold_limit = 250ms,
           .on_io_hold = [&](std::string_view method, std::string_view route, std::chrono::microseconds) {
             std::lock_guard lk(mu);
             holds.push_back(std::string(method) + " " + std::string(route));
           }});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0}, refused{0};
  app.Get("/hop", kQuick, [&](Ctx& c) {
    const auto io = std::this_thread::get_id();
    std::thread::id worker, nested;
    const bool ran = RunBlocking(c, [&] {
      worker = std::this_thread::get_id();
      ++started;
      released.wait();  // stands for a database call
      // Already on the pool: runs at once, on the same worker.
      RunBlocking(c, [&] { nested = std::this_thread::get_id(); });
    });
    if (!ran) {
      ++refused;
      c.Status(503).SendString("refused");
      return;
    }
    const bool home = std::this_thread::get_id() == io;
    c.SendString(std::string(worker != io ? "pool" : "io") + (nested == worker ? " nested-inline" : " nested-moved") +
                 (home ? " home" : " away"));
  });
  app.Get("/throws", kQuick, [](Ctx& c) {
    try {
      RunBlocking(c, [] { throw std::runtime_error("db gone"); });
      c.SendString("no exception");
    } catch (const std::runtime_error& e) {
      c.SendString(e.what());
    }
  });
  app.Get("/crumb", kQuick, [](Ctx& c) { c.SendString("crumb"); });
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.error().Text();

  // The one worker runs the first request's work; of the next two, one
  // takes the queue's one place and the other finds no room.
  SocketConn first(*port), second(*port), third(*port), other(*port);
  ASSERT_TRUE(first.WriteRaw("GET /hop HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return started.load() == 1; }));
  EXPECT_EQ(Get(other, "/crumb"), "200 crumb") << "the I/O thread is free while the work blocks";
  ASSERT_TRUE(second.WriteRaw("GET /hop HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(third.WriteRaw("GET /hop HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return refused.load() == 1; }));
  EXPECT_EQ(started.load(), 1);

  release.set_value();
  std::multiset<std::string> answers;
  for (SocketConn* conn : {&first, &second, &third}) {
    auto res = conn->Read(5s);
    ASSERT_TRUE(res);
    answers.insert(std::to_string(res->result_int()) + " " + res->body());
  }
  EXPECT_EQ(answers, (std::multiset<std::string>{"200 pool nested-inline home", "200 pool nested-inline home",
                                                 "503 refused"}));
  EXPECT_EQ(Get(other, "/throws"), "200 db gone");
  EXPECT_FALSE(app.Shutdown(2s));
  std::lock_guard lk(mu);
  EXPECT_TRUE(holds.empty()) << holds.front();
}

}  // namespace
}  // namespace web
