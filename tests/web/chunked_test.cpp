// Bodies written piece by piece: chunked framing on the wire, a cut answer
// when the source fails, and the middleware and test client around them.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "web/app.hpp"
#include "web/compress.hpp"
#include "web/socket_client.hpp"
#include "web/test_client.hpp"

namespace web {
namespace {

using testing::SocketConn;
using namespace std::chrono_literals;

// A source that yields `pieces` in order (the last call returns false) and
// throws at index `throw_at` when that is inside the list.
ChunkSource Pieces(std::vector<std::string> pieces, std::size_t throw_at = SIZE_MAX) {
  auto next = std::make_shared<std::size_t>(0);
  return [pieces = std::move(pieces), next, throw_at](std::string& out) {
    if (*next == throw_at) throw std::runtime_error("source failed");
    out += pieces[*next];
    ++*next;
    return *next < pieces.size();
  };
}

void Routes(App& app) {
  app.Get("/rows", [](Ctx& c) { c.SendChunked("application/json", Pieces({"[", "", "1,2", ",3]"})); });
  app.Get("/broken", [](Ctx& c) { c.SendChunked("application/json", Pieces({"[1,", "2", "3]"}, 1)); });
  // A later plain answer replaces the chunked one.
  app.Get("/replaced", [](Ctx& c) {
    c.SendChunked("application/json", Pieces({"never"}));
    c.SendString("plain");
  });
}

TEST(Chunked, PiecesGoOutChunkedAndTheConnectionStaysOpen) {
  App app({.io_threads = 1, .worker_threads = 2});
  app.UseRouter(Compress());
  Routes(app);
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.error().Text();
  SocketConn conn(*port);
  ASSERT_TRUE(conn.Connected());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // A client that accepts compression still gets the pieces as they are.
    ASSERT_TRUE(conn.WriteRaw("GET /rows HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, br\r\n\r\n"));
    auto res = conn.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200u);
    EXPECT_TRUE(res->chunked());
    EXPECT_EQ(res->count(boost::beast::http::field::content_length), 0u);
    EXPECT_EQ(res->count(boost::beast::http::field::content_encoding), 0u);
    EXPECT_EQ((*res)[boost::beast::http::field::content_type], "application/json");
    EXPECT_EQ(res->body(), "[1,2,3]");
    EXPECT_TRUE(res->keep_alive());
  }
  ASSERT_TRUE(conn.WriteRaw("GET /replaced HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto res = conn.Read();
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->chunked());
  EXPECT_EQ(res->body(), "plain");
  EXPECT_FALSE(app.Shutdown(2s));
}

TEST(Chunked, ASourceThatThrowsCutsTheAnswerAndEndsTheConnection) {
  App app({.io_threads = 1, .worker_threads = 2});
  Routes(app);
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.error().Text();
  SocketConn conn(*port);
  ASSERT_TRUE(conn.WriteRaw("GET /broken HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Without the closing chunk the client never holds a complete answer.
  EXPECT_FALSE(conn.Read(5s));
  // The server stays up for the next client.
  SocketConn next(*port);
  ASSERT_TRUE(next.WriteRaw("GET /rows HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto res = next.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "[1,2,3]");
  EXPECT_FALSE(app.Shutdown(2s));
}

TEST(Chunked, HeadAnswersWithoutABody) {
  App app({.io_threads = 1, .worker_threads = 2});
  Routes(app);
  app.Head("/rows", [](Ctx& c) { c.SendChunked("application/json", Pieces({"[1]"})); });
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.error().Text();
  SocketConn conn(*port);
  ASSERT_TRUE(conn.WriteRaw("HEAD /rows HTTP/1.1\r\nHost: x\r\n\r\nGET /rows HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = conn.Read();
  ASSERT_TRUE(head);
  EXPECT_FALSE(head->chunked());
  EXPECT_EQ((*head)[boost::beast::http::field::content_length], "0");
  auto get = conn.Read();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body(), "[1,2,3]");
  EXPECT_FALSE(app.Shutdown(2s));
}

TEST(Chunked, TheTestClientDrainsTheSourceAndMarksACut) {
  App app({.io_threads = 1, .worker_threads = 2});
  Routes(app);
  TestClient client(app);
  auto whole = client.Get("/rows");
  EXPECT_EQ(whole.body, "[1,2,3]");
  EXPECT_FALSE(whole.cut);
  auto broken = client.Get("/broken");
  EXPECT_EQ(broken.body, "[1,");
  EXPECT_TRUE(broken.cut);
}

}  // namespace
}  // namespace web
