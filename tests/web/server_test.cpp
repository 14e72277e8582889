#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <sstream>
#include <mutex>
#include <thread>

#include "web/app.hpp"
#include "web/socket_client.hpp"
#include "web/ws_client.hpp"
#include "support/wait_until.hpp"

namespace web {
namespace {

using testing::SocketConn;
using namespace std::chrono_literals;

// A one-shot signal with a bounded wait.
class Latch {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

AppOptions SmallOptions() { return {.io_threads = 2, .worker_threads = 4, .max_body_bytes = 1024}; }

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  App app(SmallOptions());
  std::atomic<int> handled{0};
  app.Get("/hello", [&](Ctx& c) {
    ++handled;
    c.SendString("hello");
  });
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.error().Text();
  SocketConn conn(*port);
  ASSERT_TRUE(conn.Connected());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn.WriteRaw("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto res = conn.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200u);
    EXPECT_EQ(res->body(), "hello");
    EXPECT_TRUE(res->keep_alive());
  }
  EXPECT_EQ(handled.load(), 3);
  ASSERT_TRUE(conn.WriteRaw("GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto res = conn.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 404u);
  EXPECT_TRUE(conn.ClosedByPeer());
  EXPECT_FALSE(app.Shutdown(2s));
}

// The bytes of an answer are what Beast's serializer writes for the same
// message: status line, fields in their order (repeated ones too), the
// blank line, the body; to HTTP/1.1 and 1.0 requests, small and large bodies.
TEST(Server, AnswersAreWrittenAsBeastWritesThem) {
  App app(SmallOptions());
  app.Get("/made", [](Ctx& c) {
    c.Status(201);
    c.Set("X-One", "1");
    c.Append("Set-Cookie", "a=1; Path=/");
    c.Append("Set-Cookie", "b=2; HttpOnly");
    c.Append("Vary", "Cookie");
    // Beyond the fields' first buffer and block, and kept as set.
    c.Set("X-Big", std::string(3000, 'b'));
    c.Set("X-Bigger", std::string(5000, 'c'));
    // A second Set of a name, in any case, replaces the first.
    c.Set("x-one", "2");
    // A length a handler sets is the message's, replaced by the true one.
    c.Set("Content-Length", "999");
    c.SendString("made");
  });
  // Larger than a socket's send buffer: the answer goes out in parts.
  app.Get("/large", [](Ctx& c) { c.SendString(std::string(6 << 20, 'x') + "end"); });
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.error().Text();
  struct Case {
    const char* request;
    const char* status_line;
    std::size_t body_size;
  };
  const Case cases[] = {
      {"GET /made HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 201 Created\r\n", 4},
      // The server answers in HTTP/1.1 whatever the request's version.
      {"GET /made HTTP/1.0\r\n\r\n", "HTTP/1.1 201 Created\r\n", 4},
      {"GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", 0},
      {"GET /large HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n", (6 << 20) + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    SocketConn conn(*port);
    ASSERT_TRUE(conn.Connected());
    ASSERT_TRUE(conn.WriteRaw(c.request));
    auto raw = conn.ReadUntilClose();
    ASSERT_TRUE(raw);
    EXPECT_TRUE(raw->starts_with(c.status_line)) << raw->substr(0, 200);
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(8 << 20);
    parser.eager(true);
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(*raw), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(parser.is_done());
    EXPECT_EQ(used, raw->size());  // nothing after the answer
    auto res = parser.release();
    if (c.body_size != 0 && c.body_size != 4) EXPECT_TRUE(res.body().ends_with("end"));
    if (c.body_size != 0) EXPECT_EQ(res.body().size(), c.body_size);
    std::ostringstream beast_bytes;
    beast_bytes << res;
    EXPECT_EQ(*raw, beast_bytes.str());
    if (c.body_size == 4) {
      EXPECT_EQ(res.body(), "made");
      EXPECT_NE(raw->find("\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie: b=2; HttpOnly\r\n"), std::string::npos);
      EXPECT_EQ(res.count("X-One"), 1U);
      EXPECT_EQ(res["X-One"], "2");
      EXPECT_EQ(res["X-Big"], std::string(3000, 'b'));
      EXPECT_EQ(res["X-Bigger"], std::string(5000, 'c'));
      EXPECT_EQ(res.count(boost::beast::http::field::content_length), 1U);
      EXPECT_EQ(res[boost::beast::http::field::content_length], "4");
    }
  }
  EXPECT_FALSE(app.Shutdown(2s));
}

TEST(Server, BodyOverTheCapGets413WithOrWithoutLength) {
  App app(SmallOptions());
  app.Post("/echo", [](Ctx& c) { c.SendString(std::to_string(c.Body().size())); });
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok());

  auto chunked = [](std::size_t total) {
    std::string body;
    for (std::size_t sent = 0; sent < total; sent += 100) body += "64\r\n" + std::string(100, 'x') + "\r\n";
    return "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body + "0\r\n\r\n";
  };
  struct Case {
    std::string name, request;
    unsigned status;
    std::string body;
  } cases[] = {
      {"declared length over the cap",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'), 413, ""},
      {"chunked over the cap", chunked(2000), 413, ""},
      {"chunked within the cap", chunked(1000), 200, "1000"},
      {"length within the cap", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 200, "3"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SocketConn conn(*port);
    ASSERT_TRUE(conn.WriteRaw(tc.request));
    auto res = conn.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), tc.status);
    if (tc.status == 200) EXPECT_EQ(res->body(), tc.body);
    if (tc.status == 413) EXPECT_FALSE(res->keep_alive());
  }
}

TEST(Server, OversizedHeaderGets431AndGarbageGets400) {
  App app(SmallOptions());
  app.Get("/", [](Ctx& c) { c.SendString("x"); });
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  {
    SocketConn conn(*port);
    conn.WriteRaw("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n");
    auto res = conn.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 431u);
  }
  {
    SocketConn conn(*port);
    conn.WriteRaw("NOT HTTP\x01\x02\r\n\r\n");
    auto res = conn.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 400u);
  }
}

TEST(Server, GracefulShutdownFinishesInFlightRequest) {
  App app(SmallOptions());
  Latch entered, release;
  app.Get("/slow", [&](Ctx& c) {
    entered.Open();
    release.WaitFor(10s);
    c.SendString("finished");
  });
  app.Get("/fast", [](Ctx& c) { c.SendString("fast"); });
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok());

  SocketConn idle(*port);  // keep-alive connection without a request
  ASSERT_TRUE(idle.WriteRaw("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.Read());

  SocketConn busy(*port);
  ASSERT_TRUE(busy.WriteRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.WaitFor(5s));

  auto shutdown = std::async(std::launch::async, [&] { return app.Shutdown(10s); });
  EXPECT_TRUE(idle.ClosedByPeer());  // idle connections go at once
  EXPECT_EQ(shutdown.wait_for(0ms), std::future_status::timeout);
  release.Open();
  auto res = busy.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "finished");
  EXPECT_FALSE(res->keep_alive());
  EXPECT_FALSE(shutdown.get());
  SocketConn after(*port);
  EXPECT_FALSE(after.Connected() && after.WriteRaw("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n") && after.Read());
}

TEST(Server, ExpectContinueGetsInterimAnswerBeforeTheBody) {
  App app(SmallOptions());
  app.Post("/echo", [](Ctx& c) { c.SendString(std::string(c.Body())); });
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  SocketConn conn(*port);
  ASSERT_TRUE(conn.WriteRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = conn.Read();  // the client sends its body only after this
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->result_int(), 100u);
  ASSERT_TRUE(conn.WriteRaw("ping"));
  auto res = conn.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
  EXPECT_EQ(res->body(), "ping");
}

TEST(Server, StalledRequestIsCutAtTheReadDeadline) {
  App app({.io_threads = 1, .worker_threads = 1, .read_timeout = std::chrono::milliseconds(200),
           .idle_timeout = std::chrono::milliseconds(200)});
  app.Get("/", [](Ctx& c) { c.SendString("x"); });
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  SocketConn conn(*port);
  ASSERT_TRUE(conn.WriteRaw("GET / HTTP/1.1\r\nHost: x\r\n"));  // header never ends
  EXPECT_TRUE(conn.ClosedByPeer(5s));
}

TEST(Server, FullWorkerQueueAnswers503) {
  App app({.io_threads = 1, .worker_threads = 1, .worker_queue = 1});
  Latch entered, release;
  app.Get("/block", [&](Ctx& c) {
    entered.Open();
    release.WaitFor(10s);
    c.SendString("done");
  });
  app.Get("/fast", [](Ctx& c) { c.SendString("fast"); });
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  SocketConn busy(*port), queued(*port);
  ASSERT_TRUE(busy.WriteRaw("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.WaitFor(5s));  // the only worker is taken
  ASSERT_TRUE(queued.WriteRaw("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The queue holds one task; wait until the queued request has reached it,
  // observed as the next request being refused.
  std::optional<boost::beast::http::response<boost::beast::http::string_body>> res;
  for (int attempt = 0; attempt < 50; ++attempt) {
    SocketConn probe(*port);
    ASSERT_TRUE(probe.WriteRaw("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
    res = probe.Read(5s);
    if (res && res->result_int() == 503) break;
  }
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 503u);
  EXPECT_FALSE(res->keep_alive());
  release.Open();
  auto done = busy.Read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body(), "done");
  auto fast = queued.Read();
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body(), "fast");
}

TEST(Server, ListenFailsOnBadAddress) {
  App app(SmallOptions());
  EXPECT_FALSE(app.Listen("127.0.0.1").ok());  // "port" 127.0.0.1
  EXPECT_FALSE(app.Listen("256.1.1.1:80").ok());
}

constexpr LocalKey<std::shared_ptr<const std::string>> kRoomLocal{"test.room"};

TEST(WebSocket, EchoWithLocalsBinaryAndServerClose) {
  App app(SmallOptions());
  app.Use([](Ctx& c) {
    c.SetLocals("user", std::string(c.Query("user")));
    c.Set(kRoomLocal, std::make_shared<const std::string>(c.Query("room")));
    c.SetCookie({.name = "seen", .value = "1"});
    c.Next();
  });
  std::promise<int> closed;
  std::mutex mu;
  std::shared_ptr<WsConn> last;
  app.WebSocket("/ws/echo", {
      .on_open = [&](WsConn& c) {
        std::lock_guard lk(mu);
        last = c.Shared();
        auto room = c.Get(kRoomLocal);
        c.Send("hi " + std::any_cast<std::string>(c.Locals("user")) + " in " + (room ? **room : "?"));
      },
      .on_message = [](WsConn& c, WsMessage m) {
        if (m.data == "bye") return c.Close(kWsCloseNormal, "done");
        c.Send(std::string(m.data), m.type);
      },
      .on_close = [&](WsConn&, int code, std::string_view) { closed.set_value(code); },
  });
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok());

  auto client = WsClient::Connect("ws://127.0.0.1:" + std::to_string(*port) + "/ws/echo?user=ann&room=lobby");
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto& c = **client;
  auto greet = c.Receive(5s);
  ASSERT_TRUE(greet.ok());
  EXPECT_EQ(greet->data, "hi ann in lobby");

  ASSERT_TRUE(c.Send("text"));
  ASSERT_TRUE(c.Send(std::string("\x00\x01\x02", 3), WsType::kBinary));
  auto m1 = c.Receive(5s);
  auto m2 = c.Receive(5s);
  ASSERT_TRUE(m1.ok() && m2.ok());
  EXPECT_EQ(m1->data, "text");
  EXPECT_EQ(m1->type, WsType::kText);
  EXPECT_EQ(m2->data, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(m2->type, WsType::kBinary);

  // Send from a thread that is not a handler.
  std::thread([&] {
    std::lock_guard lk(mu);
    last->Send("pushed");
  }).join();
  auto pushed = c.Receive(5s);
  ASSERT_TRUE(pushed.ok());
  EXPECT_EQ(pushed->data, "pushed");

  c.Send("bye");
  auto end = c.Receive(5s);
  EXPECT_TRUE(end.error().Is(global::errs::kClosed));
  EXPECT_EQ(c.CloseCode(), kWsCloseNormal);
  auto server_code = closed.get_future();
  ASSERT_EQ(server_code.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(server_code.get(), kWsCloseNormal);
}

TEST(WebSocket, ClientReportsARefusedHandshakesStatusAndAsksBeforeEachAddress) {
  App app(SmallOptions());
  app.Use([](Ctx& c) {
    if (c.Query("deny") == "1") {
      c.Status(401);
      return c.SendString("no");
    }
    c.Next();
  });
  app.WebSocket("/ws", {.on_open = [](WsConn& c) { c.Send("in"); }});
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  const std::string base = "ws://127.0.0.1:" + std::to_string(*port) + "/ws";

  auto refused = WsClient::Connect(base + "?deny=1");
  ASSERT_FALSE(refused.ok());
  const auto* status = refused.error().As<web::WsHandshakeRefused>();
  ASSERT_NE(status, nullptr) << refused.error().Text();
  EXPECT_EQ(status->status, 401);

  int asked = 0;
  auto blocked = WsClient::Connect(base, {.check_address = [&](std::string_view host, const void*) {
                                            ++asked;
                                            EXPECT_EQ(host, "127.0.0.1");
                                            return global::Error::New("address not allowed: 127.0.0.1");
                                          }});
  ASSERT_FALSE(blocked.ok());
  EXPECT_NE(blocked.error().Text().find("address not allowed"), std::string::npos) << blocked.error().Text();
  EXPECT_EQ(blocked.error().As<web::WsHandshakeRefused>(), nullptr);
  EXPECT_GE(asked, 1);

  auto allowed = WsClient::Connect(base, {.check_address = [](std::string_view, const void*) { return global::Error{}; }});
  ASSERT_TRUE(allowed.ok()) << allowed.error().Text();
  auto first = (*allowed)->Receive(5s);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->data, "in");
  // A write that is done in time succeeds; one to a closed client fails.
  EXPECT_FALSE((*allowed)->WriteWithin("x", std::chrono::steady_clock::now() + 5s));
  (*allowed)->Cut();
  EXPECT_TRUE((*allowed)->WriteWithin("x", std::chrono::steady_clock::now() + 5s));
}

TEST(WebSocket, ClientCallbacksReceiveMessagesAndTheClose) {
  App app(SmallOptions());
  app.WebSocket("/ws", {.on_open = [](WsConn& c) {
                  c.Send("one");
                  c.Send("two");
                  c.Close(kWsCloseGoingAway, "bye");
                }});
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  std::mutex mu;
  std::vector<std::string> got;
  std::promise<std::string> closed;
  auto client = WsClient::Connect("ws://127.0.0.1:" + std::to_string(*port) + "/ws",
                                  {.on_message = [&](WsMessage m) {
                                     std::lock_guard lk(mu);
                                     got.emplace_back(m.data);
                                   },
                                   .on_close = [&](int code, std::string_view reason) {
                                     closed.set_value(std::to_string(code) + " " + std::string(reason));
                                   }});
  ASSERT_TRUE(client.ok());
  auto end = closed.get_future();
  ASSERT_EQ(end.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(end.get(), "1001 bye");
  std::lock_guard lk(mu);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
}

TEST(WebSocket, ShutdownClosesConnectionsWithGoingAway) {
  App app(SmallOptions());
  app.WebSocket("/ws", {.on_message = [](WsConn& c, WsMessage m) { c.Send(std::string(m.data)); }});
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  auto client = WsClient::Connect("ws://127.0.0.1:" + std::to_string(*port) + "/ws");
  ASSERT_TRUE(client.ok());
  (*client)->Send("x");
  ASSERT_TRUE((*client)->Receive(5s).ok());
  EXPECT_FALSE(app.Shutdown(5s));
  EXPECT_TRUE((*client)->Receive(5s).error().Is(global::errs::kClosed));
  EXPECT_EQ((*client)->CloseCode(), kWsCloseGoingAway);
}

// A write deadline ends a connection whose reader takes nothing in, long
// before its queue is full or it has been idle long; a reader that keeps
// up is never cut by it, however many frames it is sent.
TEST(WebSocket, AFrameNotWrittenInTimeEndsTheConnectionOfAStalledReaderOnly) {
  struct Case {
    const char* name;
    bool reads;
  };
  constexpr int kFrames = 512;
  const std::string frame(64 * 1024, 'x');  // 32 MiB in all: more than loopback buffers take in, well under the queue cap
  for (const Case tc : {Case{"stalled", false}, Case{"reading", true}}) {
    SCOPED_TRACE(tc.name);
    App app(SmallOptions());
    std::promise<void> ended;
    std::atomic<bool> sent_all{false};
    app.WebSocket("/ws",
                  {.on_open =
                       [&](WsConn& c) {
                         bool ok = true;
                         for (int i = 0; i < kFrames && ok; ++i) ok = c.Send(frame);
                         sent_all = ok;
                       },
                   .on_close = [&](WsConn&, int, std::string_view) { ended.set_value(); }},
                  {.max_send_queue_bytes = std::size_t{128} << 20, .write_timeout = 3s, .idle_timeout = std::chrono::hours(1)});
    auto port = app.Listen("127.0.0.1:0");
    ASSERT_TRUE(port.ok());
    std::atomic<int> got{0};
    WsClientOptions o;
    o.idle_timeout = std::chrono::hours(1);
    if (tc.reads) {
      o.on_message = [&](WsMessage) { ++got; };
    } else {
      // Takes one frame off the socket, then reads no more.
      o.max_queued_messages = 1;
      o.pause_when_full = true;
    }
    auto client = WsClient::Connect("ws://127.0.0.1:" + std::to_string(*port) + "/ws", std::move(o));
    ASSERT_TRUE(client.ok());
    auto end = ended.get_future();
    if (tc.reads) {
      EXPECT_TRUE(testsupport::WaitUntil([&] { return got.load() == kFrames; }, 60s)) << got.load();
      // Every frame came through, each within the deadline, and the
      // connection is still up.
      EXPECT_NE(end.wait_for(0s), std::future_status::ready);
    } else {
      // Nothing else ends it: the queue has room and the idle limit is an hour.
      EXPECT_EQ(end.wait_for(60s), std::future_status::ready);
    }
    EXPECT_TRUE(sent_all.load());
    (*client)->Close();
    EXPECT_FALSE(app.Shutdown(5s));
  }
}

TEST(WebSocket, ClientReportsRefusedConnections) {
  App app(SmallOptions());
  app.Get("/plain", [](Ctx& c) { c.SendString("x"); });
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  EXPECT_FALSE(WsClient::Connect("ws://127.0.0.1:" + std::to_string(*port) + "/plain").ok());
  EXPECT_FALSE(WsClient::Connect("http://127.0.0.1/x").ok());
}

}  // namespace
}  // namespace web
