// Bodies written from kept pieces: the wire carries the pieces joined with
// their length, the texts stay alive until written, and HEAD, a later
// answer, an error status and middleware that reads or replaces the body
// all see one coherent answer.

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "web/app.hpp"
#include "web/compress.hpp"
#include "web/gathered_body.hpp"
#include "web/socket_client.hpp"
#include "web/test_client.hpp"

namespace web {
namespace {

using testing::SocketConn;
using namespace std::chrono_literals;
namespace http = boost::beast::http;

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out(8 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

// A text of `n` bytes that differs along its length, so a misplaced or
// missing piece shows.
std::string Text(std::size_t n, char salt) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i / 7 + salt) % 26);
  return s;
}

// The body of /joined: a static head, a 200 KB kept text, an empty piece, a
// static tail.
const std::string kBig = Text(200'000, 3);
const std::string kJoined = "{\"a\":\"" + kBig + "\"}";
// /large: 4 MiB in three pieces, more than a socket takes at once.
const std::string kLarge = Text(4 << 20, 5);

void Routes(App& app) {
  app.Get("/joined", [](Ctx& c) {
    // Held by the pieces only: freed (and unmapped) if the answer did not
    // keep it until written.
    auto big = std::make_shared<const std::string>(kBig);
    SendPieces(c, {{"{\"a\":\"", nullptr}, {*big, big}, {"", nullptr}, {"\"}", nullptr}}, "application/json");
  });
  app.Head("/joined", [](Ctx& c) {
    auto big = std::make_shared<const std::string>(kBig);
    SendPieces(c, {{"{\"a\":\"", nullptr}, {*big, big}, {"\"}", nullptr}}, "application/json");
  });
  app.Get("/large", [](Ctx& c) {
    auto text = std::make_shared<const std::string>(kLarge);
    const std::string_view all(*text);
    SendPieces(c, {{all.substr(0, 1000), text}, {all.substr(1000, 3'000'000), text}, {all.substr(3'001'000), text}},
                 "text/plain");
  });
  app.Get("/replaced", [](Ctx& c) {
    SendPieces(c, {{"never", nullptr}}, "text/plain");
    c.SendString("plain");
  });
  app.Get("/refused", [](Ctx& c) {
    SendPieces(c, {{"never", nullptr}}, "text/plain");
    c.StopWithStatus(403);
  });
  app.Get("/none", [](Ctx& c) { SendPieces(c, {}, "text/plain"); });
}

TEST(Pieces, TheWireCarriesThePiecesJoinedWithTheirLength) {
  App app({.io_threads = 1, .worker_threads = 2});
  Routes(app);
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.error().Text();
  struct Case {
    std::string path;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/joined", 200, kJoined}, {"/large", 200, kLarge},   {"/replaced", 200, "plain"},
      {"/refused", 403, "Forbidden"},     {"/none", 200, ""},        {"/joined", 200, kJoined},
  };
  // One keep-alive connection for all: a wrong length would put the next
  // answer out of step.
  SocketConn conn(*port);
  ASSERT_TRUE(conn.Connected());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(conn.WriteRaw("GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto res = conn.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_EQ(res->body().size(), c.body.size());
    EXPECT_TRUE(res->body() == c.body);
    EXPECT_EQ((*res)[http::field::content_length], std::to_string(c.body.size()));
    EXPECT_TRUE(res->keep_alive());
  }
  EXPECT_FALSE(app.Shutdown(2s));
}

TEST(Pieces, MiddlewareHeadAndTheTestClientSeeTheJoinedBody) {
  App app({.io_threads = 1, .worker_threads = 2});
  app.UseRouter(Compress());
  Routes(app);
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.error().Text();
  {
    SocketConn conn(*port);
    ASSERT_TRUE(conn.WriteRaw("GET /joined HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n"));
    auto res = conn.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ((*res)[http::field::content_encoding], "gzip");
    EXPECT_LT(res->body().size(), kJoined.size());
    EXPECT_TRUE(Gunzip(res->body()) == kJoined);
  }
  {
    SocketConn conn(*port);
    ASSERT_TRUE(conn.WriteRaw("HEAD /joined HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto raw = conn.ReadUntilClose();
    ASSERT_TRUE(raw);
    const auto end = raw->find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(raw->size(), end + 4) << "no body after the header";
    EXPECT_NE(raw->find("Content-Length: " + std::to_string(kJoined.size()) + "\r\n"), std::string::npos) << *raw;
  }
  TestClient client(app);
  EXPECT_TRUE(client.Get("/joined").body == kJoined);
  EXPECT_EQ(client.Get("/refused").status, 403);
  EXPECT_EQ(client.Get("/refused").body, "Forbidden") << "the error handler's text, not the pieces";
  EXPECT_FALSE(app.Shutdown(2s));
}

}  // namespace
}  // namespace web
