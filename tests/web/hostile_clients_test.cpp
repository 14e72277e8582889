// The listener against clients that misuse it: bodies framed two ways,
// requests that never finish, connections that never speak, more
// connections than it can hold, bodies larger than a route takes or than
// the server holds at once.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "global/logging.hpp"
#include "web/app.hpp"
#include "web/out_of_descriptors.hpp"
#include "web/socket_client.hpp"

namespace web {
namespace {

using testing::OutOfDescriptors;
using testing::RawSocket;
using testing::SocketConn;
using namespace std::chrono_literals;

// True when a request on `conn` gets its answer: the connection was admitted.
bool Served(SocketConn& conn) {
  if (!conn.Connected() || !conn.WriteRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
  auto res = conn.Read(5s);
  return res && res->result_int() == 200;
}

// A fresh connection from `from` is served, once the server has seen a
// closed one go (bounded retries).
bool EventuallyServed(std::uint16_t port, const std::string& from = {}) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    SocketConn conn(port, from);
    if (Served(conn)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int LinesContaining(const logging::Capture& log, std::string_view text) {
  int n = 0;
  for (const auto& line : log.Lines()) n += line.message.find(text) != std::string::npos;
  return n;
}

// Counts the requests that reached each route.
struct Hits {
  std::atomic<int> first{0};
  std::atomic<int> second{0};
};

void CountingRoutes(App& app, Hits& hits) {
  app.Post("/first", [&hits](Ctx& c) {
    ++hits.first;
    c.SendString("first " + std::string(c.Body()));
  });
  app.Get("/second", [&hits](Ctx& c) {
    ++hits.second;
    c.SendString("second");
  });
}

TEST(Framing, BodyFramedTwoWaysIsRefusedAndTheConnectionEnds) {
  App app({.io_threads = 1, .worker_threads = 2});
  Hits hits;
  CountingRoutes(app, hits);
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.error().Text();

  // Each request carries a chunked body and then a second request; a server
  // that reads the first body the wrong way serves the second one unchecked.
  const std::string body = "5\r\nhello\r\n0\r\n\r\n";
  const std::string smuggled = "GET /second HTTP/1.1\r\nHost: x\r\n\r\n";
  auto request = [&](const std::string& framing, const std::string& version = "HTTP/1.1") {
    return "POST /first " + version + "\r\nHost: x\r\n" + framing + "\r\n" + body + smuggled;
  };
  struct Case {
    std::string name, request;
    unsigned status;
  } cases[] = {
      {"identity", request("Transfer-Encoding: identity\r\n"), 400},
      {"gzip", request("Transfer-Encoding: gzip\r\n"), 400},
      {"xchunked", request("Transfer-Encoding: xchunked\r\n"), 400},
      {"chunked then identity", request("Transfer-Encoding: chunked, identity\r\n"), 400},
      {"chunked twice", request("Transfer-Encoding: chunked, chunked\r\n"), 400},
      {"chunked with a parameter", request("Transfer-Encoding: chunked;x=1\r\n"), 400},
      {"two fields ending in identity", request("Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n"), 400},
      {"two fields, neither chunked", request("Transfer-Encoding: gzip\r\nTransfer-Encoding: xchunked\r\n"), 400},
      {"two fields, a field between", request("Transfer-Encoding: gzip\r\nX-Pad: 1\r\nTransfer-Encoding: identity\r\n"),
       400},
      {"chunked and a length", request("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"), 400},
      {"a length and chunked", request("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), 400},
      {"identity and a length", request("Transfer-Encoding: identity\r\nContent-Length: 5\r\n"), 400},
      {"chunked in HTTP/1.0", request("Transfer-Encoding: chunked\r\n", "HTTP/1.0"), 400},
      // Chunked last but behind a coding this server does not decode.
      {"gzip then chunked", request("Transfer-Encoding: gzip, chunked\r\n"), 501},
      {"two fields ending in chunked", request("Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n"), 501},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SocketConn conn(*port);
    ASSERT_TRUE(conn.Connected());
    ASSERT_TRUE(conn.WriteRaw(tc.request));
    auto res = conn.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), tc.status);
    EXPECT_FALSE(res->keep_alive());
    // Nothing else comes: the connection ends without a second answer.
    EXPECT_TRUE(conn.ClosedByPeer());
  }
  EXPECT_EQ(hits.first.load(), 0);
  EXPECT_EQ(hits.second.load(), 0);

  // The one framing that is accepted: chunked alone (any case), and the
  // request behind it is served in its turn.
  SocketConn conn(*port);
  ASSERT_TRUE(conn.WriteRaw(request("Transfer-Encoding: Chunked\r\n")));
  auto first = conn.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->result_int(), 200u);
  EXPECT_EQ(first->body(), "first hello");
  auto second = conn.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body(), "second");
  EXPECT_EQ(hits.first.load(), 1);
  EXPECT_EQ(hits.second.load(), 1);
}

// A header that never ends is cut at the read timeout, not the idle one,
// and one that trickles in once it falls behind the minimum rate, long
// before the read timeout; a header sent at once, even in pieces, is served.
TEST(Timeouts, UnfinishedHeaderIsCutAtTheReadTimeoutOrOnceItFallsBehindTheMinimumRate) {
  struct Case {
    const char* name;
    AppOptions options;
  } cases[] = {
      {"the read timeout",
       {.io_threads = 1, .worker_threads = 1, .read_timeout = 200ms, .idle_timeout = 60s, .first_byte_timeout = 60s}},
      {"the minimum rate",
       {.io_threads = 1, .worker_threads = 1, .read_timeout = 60s, .min_header_rate = 1000, .header_rate_grace = 200ms,
        .idle_timeout = 60s, .first_byte_timeout = 60s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app(c.options);
    app.Get("/", [](Ctx& ctx) { ctx.SendString("x"); });
    auto port = app.Listen("127.0.0.1:0");
    ASSERT_TRUE(port.ok());
    for (bool kept_alive : {false, true}) {
      SCOPED_TRACE(kept_alive ? "after one request" : "first request");
      SocketConn conn(*port);
      if (kept_alive) {
        ASSERT_TRUE(conn.WriteRaw("GET / HTTP/1.1\r\nHost: x\r\n"));  // in two pieces
        ASSERT_TRUE(conn.WriteRaw("\r\n"));
        auto res = conn.Read(5s);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body(), "x");
      }
      ASSERT_TRUE(conn.WriteRaw("GET / HTTP/1.1\r\nHost: x\r\n"));  // the header never ends
      EXPECT_TRUE(conn.ClosedByPeer(10s));
    }
  }
}

TEST(Timeouts, SilentNewConnectionIsClosedAtTheFirstByteTimeout) {
  App app({.io_threads = 1, .worker_threads = 1, .read_timeout = 60s, .idle_timeout = 60s,
           .first_byte_timeout = 200ms});
  app.Get("/", [](Ctx& c) { c.SendString("x"); });
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  SocketConn silent(*port);
  ASSERT_TRUE(silent.Connected());
  EXPECT_TRUE(silent.ClosedByPeer(5s));

  // A connection that has asked once waits for its next request with the
  // idle timeout instead.
  SocketConn kept(*port);
  ASSERT_TRUE(kept.WriteRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(kept.Read());
  std::this_thread::sleep_for(600ms);  // three first-byte timeouts
  ASSERT_TRUE(kept.WriteRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto again = kept.Read(5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body(), "x");
}

TEST(Connections, PerAddressCapRefusesTheNextWhileAnotherAddressConnects) {
  App app({.io_threads = 1, .worker_threads = 2, .max_connections_per_address = 2});
  app.Get("/", [](Ctx& c) { c.SendString("x"); });
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  {
    SocketConn probe(*port, "127.0.0.2");
    if (!probe.Connected()) GTEST_SKIP() << "127.0.0.2 is not a usable source address here";
  }
  logging::Capture log;
  auto first = std::make_unique<SocketConn>(*port);
  SocketConn second(*port);
  ASSERT_TRUE(Served(*first));
  ASSERT_TRUE(Served(second));
  // The third from the same address is closed at once, without an answer.
  SocketConn third(*port);
  EXPECT_TRUE(third.ClosedByPeer(5s));
  EXPECT_TRUE(log.Contains(logging::Level::kWarn,
                           "[web] refused a connection from 127.0.0.1: 2 connections from that address are open"));
  // Another address still gets in.
  SocketConn other(*port, "127.0.0.2");
  EXPECT_TRUE(Served(other));
  // A closed connection gives its place back.
  first.reset();
  EXPECT_TRUE(EventuallyServed(*port));
}

TEST(Connections, TotalCapRefusesEveryAddressOnceFull) {
  App app({.io_threads = 2, .worker_threads = 2, .max_connections = 2, .max_connections_per_address = 0});
  app.Get("/", [](Ctx& c) { c.SendString("x"); });
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  logging::Capture log;
  auto first = std::make_unique<SocketConn>(*port);
  SocketConn second(*port);
  ASSERT_TRUE(Served(*first));
  ASSERT_TRUE(Served(second));
  SocketConn third(*port);
  EXPECT_TRUE(third.ClosedByPeer(5s));
  EXPECT_TRUE(log.Contains(logging::Level::kWarn, "[web] refused a connection from 127.0.0.1: 2 connections are open"));
  first.reset();
  EXPECT_TRUE(EventuallyServed(*port));
}

// Silent connections from many addresses fill the total cap: the oldest
// one that never sent a byte makes room for the next, so real clients get
// in before the first-byte timeout. Connections that spoke are kept.
TEST(Connections, AtTheTotalCapTheOldestSilentConnectionMakesRoom) {
  App app({.io_threads = 1, .worker_threads = 2, .max_connections = 3, .max_connections_per_address = 0});
  app.Get("/", [](Ctx& c) { c.SendString("x"); });
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  logging::Capture log;
  SocketConn talker(*port);
  ASSERT_TRUE(Served(talker));
  SocketConn oldest(*port);
  std::this_thread::sleep_for(50ms);  // accepted in this order
  SocketConn younger(*port);
  std::this_thread::sleep_for(50ms);
  SocketConn newcomer(*port);
  EXPECT_TRUE(Served(newcomer));
  EXPECT_TRUE(oldest.ClosedByPeer(5s));
  EXPECT_TRUE(Served(talker));
  EXPECT_TRUE(log.Contains(logging::Level::kWarn,
                           "[web] 3 connections are open: closed a stalled connection from 127.0.0.1 to admit 127.0.0.1"));
  // The younger one is still open; once it has spoken, no silent
  // connection is left to close and the cap refuses.
  EXPECT_TRUE(Served(younger));
  SocketConn refused(*port);
  EXPECT_TRUE(refused.ClosedByPeer(5s));
  EXPECT_TRUE(Served(talker));
}

// Connections from four other addresses fill the cap, each served once and
// then trickling its next header: none of them is silent. Honest clients
// from 127.0.0.1, under their share of the cap, still get in, each in the
// place of a trickling header of an address holding more than its share.
TEST(Connections, TricklingHeadersFromManyAddressesCannotKeepAnHonestClientOut) {
  App app({.io_threads = 2, .worker_threads = 2, .max_connections = 12, .max_connections_per_address = 3,
           .eviction_grace = 0ms});
  app.Get("/crumb", kQuick, [](Ctx& c) { c.SendString("crumb"); });
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  {
    SocketConn probe(*port, "127.0.0.2");
    if (!probe.Connected()) GTEST_SKIP() << "127.0.0.2 is not a usable source address here";
  }
  auto crumb = [](SocketConn& conn) {
    if (!conn.Connected() || !conn.WriteRaw("GET /crumb HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
    auto res = conn.Read(5s);
    return res && res->result_int() == 200 && res->body() == "crumb";
  };
  std::vector<std::unique_ptr<SocketConn>> slow;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < 3; ++i) {
      auto conn = std::make_unique<SocketConn>(*port, from);
      ASSERT_TRUE(crumb(*conn)) << from;  // admitted, and it has spoken
      ASSERT_TRUE(conn->WriteRaw("GET /crumb HTTP/1.1\r\nX-Slow: a"));
      slow.push_back(std::move(conn));
    }
  }
  logging::Capture log;
  constexpr int kHonest = 8;
  int served = 0;
  for (int i = 0; i < kHonest; ++i) {
    SocketConn honest(*port);
    served += crumb(honest);
  }
  EXPECT_EQ(served, kHonest);
  EXPECT_GE(LinesContaining(log, "[web] 12 connections are open: closed a stalled connection from 127.0.0."), 1)
      << log.Text();
}

TEST(Connections, SilentConnectionGivesItsPlaceBackAtTheFirstByteTimeout) {
  App app({.io_threads = 1, .worker_threads = 1, .first_byte_timeout = 200ms, .max_connections_per_address = 1});
  app.Get("/", [](Ctx& c) { c.SendString("x"); });
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  SocketConn silent(*port);
  ASSERT_TRUE(silent.Connected());
  EXPECT_TRUE(silent.ClosedByPeer(5s));
  EXPECT_TRUE(EventuallyServed(*port));
}

// The process runs out of descriptors while clients keep coming: each
// waiting connection is closed at once instead of hanging, the accept
// failure is written at most once a second, and serving resumes once
// descriptors are free again.
TEST(Connections, OutOfDescriptorsWaitingConnectionsAreClosedAndTheWarningIsThrottled) {
  App app({.io_threads = 1, .worker_threads = 1});
  app.Get("/", [](Ctx& c) { c.SendString("x"); });
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  SocketConn warm(*port);  // the loop has started and accepts
  ASSERT_TRUE(Served(warm));

  constexpr int kClients = 30;
  std::vector<RawSocket> clients(kClients);
  logging::Capture log;
  const auto start = std::chrono::steady_clock::now();
  int closed = 0;
  {
    OutOfDescriptors out;
    ASSERT_TRUE(out.Exhausted());
    for (auto& c : clients) {
      ASSERT_TRUE(c.Connect(*port));
      std::this_thread::sleep_for(50ms);  // clients keep coming for 1.5 s
    }
    for (auto& c : clients) closed += c.ClosedByPeer(5s);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(closed, kClients);
  const int warnings = LinesContaining(log, "[web] accept failed: Too many open files; closed ");
  EXPECT_GE(warnings, 1);
  EXPECT_LE(warnings, seconds.count() + 1) << log.Text();
  EXPECT_TRUE(EventuallyServed(*port));
}

std::string Chunked(const std::string& target, std::size_t total) {
  std::string body;
  for (std::size_t sent = 0; sent < total; sent += 100) body += "64\r\n" + std::string(100, 'x') + "\r\n";
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body + "0\r\n\r\n";
}

std::string Declared(const std::string& target, std::size_t length, const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra +
         "\r\n";
}

TEST(Bodies, EachRouteHasItsCapAndALengthOverItIsRefusedBeforeTheBody) {
  App app({.io_threads = 1, .worker_threads = 2, .max_body_bytes = 1000});
  auto size = [](Ctx& c) { c.SendString(std::to_string(c.Body().size())); };
  app.Post("/small", size);
  app.Post("/upload", {.max_body = 4000}, size);
  app.Group("/api").Put("/files", {.max_body = 4000}, size);
  // A JSON route that answers an unreadable body with 400 has its oversized
  // bodies refused the same way.
  app.Post("/json", {.max_body = 4000, .too_large_status = 400}, size);
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  struct Case {
    std::string name, head;  // a declared length: the body is sent only after an answer under 400
    std::size_t length;
    unsigned status;
  } declared[] = {
      {"default cap", Declared("/small", 2000), 2000, 413},
      {"default cap, client waits for 100", Declared("/small", 2000, "Expect: 100-continue\r\n"), 2000, 413},
      {"unrouted path has the default cap", Declared("/nothing", 2000), 2000, 413},
      {"within the default cap", Declared("/small", 1000), 1000, 200},
      {"upload route takes more", Declared("/upload", 3000), 3000, 200},
      {"a group's route takes more", "PUT /api/files HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\n\r\n", 3000, 200},
      {"same path spelled otherwise", Declared("/x/../upload", 3000), 3000, 200},
      {"upload route over its own cap", Declared("/upload", 5000), 5000, 413},
      {"route with its own refusal, over its cap", Declared("/json", 5000), 5000, 400},
      {"route with its own refusal, within its cap", Declared("/json", 4000), 4000, 200},
  };
  for (const auto& tc : declared) {
    SCOPED_TRACE(tc.name);
    SocketConn conn(*port);
    ASSERT_TRUE(conn.WriteRaw(tc.head));
    if (tc.status >= 400) {
      auto res = conn.Read(5s);  // no byte of the body has been sent
      ASSERT_TRUE(res);
      EXPECT_EQ(res->result_int(), tc.status);
      EXPECT_FALSE(res->keep_alive());
      continue;
    }
    ASSERT_TRUE(conn.WriteRaw(std::string(tc.length, 'x')));
    auto res = conn.Read(5s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), tc.status);
    EXPECT_EQ(res->body(), std::to_string(tc.length));
  }
  struct Chunks {
    std::string name, target;
    std::size_t total;
    unsigned status;
  } chunked[] = {
      {"default cap", "/small", 1500, 413},
      {"within the default cap", "/small", 1000, 200},
      {"upload route takes more", "/upload", 3000, 200},
      {"upload route over its own cap", "/upload", 5000, 413},
      {"route with its own refusal, over its cap", "/json", 5000, 400},
      {"route with its own refusal, within its cap", "/json", 4000, 200},
  };
  for (const auto& tc : chunked) {
    SCOPED_TRACE("chunked: " + tc.name);
    SocketConn conn(*port);
    ASSERT_TRUE(conn.WriteRaw(Chunked(tc.target, tc.total)));
    auto res = conn.Read(5s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), tc.status);
    if (tc.status == 200) EXPECT_EQ(res->body(), std::to_string(tc.total));
  }
}

// A large body stays on the wire until the chain reads it: middleware that
// refuses the request answers before a byte of the body is sent, and the
// connection then ends; a chain that reads it gets all of it, and the
// connection goes on.
TEST(Bodies, LargeBodiesAreReadOnlyWhenTheChainAsksForThem) {
  App app({.io_threads = 1, .worker_threads = 2});
  std::atomic<int> checked_without_body{0};
  auto guard = [&](Ctx& c) {
    if (c.Header("X-Token") != "yes") {
      c.StopWithStatus(403);
      return;
    }
    ++checked_without_body;
    c.Next();
  };
  auto size = [](Ctx& c) { c.SendString(std::to_string(c.Body().size())); };
  app.Post("/upload", {.max_body = 4 << 20}, guard, size);
  app.Post("/upload-quick", {.max_body = 4 << 20, .quick = true}, guard, size);
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  const std::size_t kLength = 2 << 20;
  for (std::string target : {"/upload", "/upload-quick", "/nothing-here"}) {
    SCOPED_TRACE(target);
    // A missing route has the default cap of 1 MiB.
    const std::size_t length = target == "/nothing-here" ? 512 << 10 : kLength;
    for (std::string extra : {"", "Expect: 100-continue\r\n"}) {
      SCOPED_TRACE(extra);
      SocketConn conn(*port);
      ASSERT_TRUE(conn.WriteRaw(Declared(target, length, extra)));  // no byte of the body
      auto res = conn.Read(5s);
      ASSERT_TRUE(res) << "the server waited for the body";
      EXPECT_EQ(res->result_int(), target == "/nothing-here" ? 404u : 403u);
      EXPECT_FALSE(res->keep_alive());
      EXPECT_TRUE(conn.ClosedByPeer());
    }
  }
  // Allowed: the body is read when the handler asks, sent after the
  // request's middleware has run; the connection then serves the next one.
  for (std::string target : {"/upload", "/upload-quick"}) {
    SCOPED_TRACE(target);
    SocketConn conn(*port);
    const int before = checked_without_body.load();
    ASSERT_TRUE(conn.WriteRaw(Declared(target, kLength, "X-Token: yes\r\n")));
    for (int i = 0; i < 200 && checked_without_body.load() == before; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(checked_without_body.load(), before + 1) << "the middleware waited for the body";
    ASSERT_TRUE(conn.WriteRaw(std::string(kLength, 'x')));
    auto res = conn.Read(5s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200u);
    EXPECT_EQ(res->body(), std::to_string(kLength));
    EXPECT_TRUE(res->keep_alive());
    ASSERT_TRUE(conn.WriteRaw(Declared(target, 3, "X-Token: yes\r\n") + "abc"));
    res = conn.Read(5s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "3");
  }
  // A body of unknown length over the cap is refused when it is read.
  SocketConn conn(*port);
  ASSERT_TRUE(conn.WriteRaw("POST /upload HTTP/1.1\r\nHost: x\r\nX-Token: yes\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::string chunk = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";
  for (int i = 0; i < 5; ++i) {
    if (!conn.WriteRaw(chunk)) break;
  }
  auto res = conn.Read(5s);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 413u);
  EXPECT_FALSE(app.Shutdown(2s));
}

TEST(Bodies, BodiesInMemoryAtOnceHaveACapAcrossTheApp) {
  App app({.io_threads = 2, .worker_threads = 2, .max_body_bytes = 1000, .max_body_bytes_in_flight = 1500});
  app.Post("/echo", [](Ctx& c) { c.SendString(std::to_string(c.Body().size())); });
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  logging::Capture log;

  // A body of 1000 bytes is on its way: the server has said to send it.
  SocketConn slow(*port);
  ASSERT_TRUE(slow.WriteRaw(Declared("/echo", 1000, "Expect: 100-continue\r\n")));
  auto go_on = slow.Read(5s);
  ASSERT_TRUE(go_on);
  ASSERT_EQ(go_on->result_int(), 100u);

  struct Case {
    std::string name, request;
    unsigned status;
  } cases[] = {
      {"declared length past the cap", Declared("/echo", 800) + std::string(800, 'x'), 503},
      {"chunked body past the cap", Chunked("/echo", 800), 503},
      {"declared length that fits", Declared("/echo", 400) + std::string(400, 'x'), 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SocketConn conn(*port);
    ASSERT_TRUE(conn.WriteRaw(tc.request));
    auto res = conn.Read(5s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), tc.status);
    if (tc.status == 503) EXPECT_TRUE(conn.ClosedByPeer());
  }
  EXPECT_TRUE(log.Contains(logging::Level::kWarn,
                           "[web] refused a request body from 127.0.0.1: request bodies would hold more than 1500 "
                           "bytes at once"));

  // The slow body arrives and is served; its answer gives its share back.
  ASSERT_TRUE(slow.WriteRaw(std::string(1000, 'x')));
  auto done = slow.Read(5s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body(), "1000");
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    SocketConn conn(*port);
    ASSERT_TRUE(conn.WriteRaw(Declared("/echo", 800) + std::string(800, 'x')));
    auto res = conn.Read(5s);
    served = res && res->result_int() == 200;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace web
