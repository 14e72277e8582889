// Bodies written from kept pieces: the wire carries the pieces joined with
// their length, the texts stay alive until written, and HEAD, a later
// answer, an error status and middleware that reads or replaces the body
// all see one coherent answer.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/decompress.hpp"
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

using testsupport::Gunzip;
using testsupport::Unbrotli;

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

// Kept pieces with kept encoded forms: each encoding is made once, later
// answers carry the kept form as it is, and a body set after the pieces,
// a body too small to compress and a form not worth sending are answered
// as without forms.
TEST(Pieces, EncodedFormsAreMadeOncePerEncodingAndDroppedWithTheBody) {
  App app({.io_threads = 1, .worker_threads = 2});
  app.UseRouter(Compress());
  const auto big = std::make_shared<const std::string>(kBig);
  auto pieces = [big]() -> std::vector<BodyPiece> { return {{"{\"a\":\"", nullptr}, {*big, big}, {"\"}", nullptr}}; };
  // Forms with something already kept: what the middleware finds there is
  // what goes out.
  auto with = [](std::string_view encoding, std::string text) {
    auto forms = std::make_shared<EncodedForms>();
    forms->Get(encoding, [&] { return text; });
    return forms;
  };
  const std::string kept_text = GzipCompress("the kept form");
  const std::string other = Text(5000, 9);
  auto fresh = std::make_shared<EncodedForms>();
  auto kept = with("gzip", kept_text);
  auto worthless = with("gzip", "");
  app.Get("/fresh", [&](Ctx& c) { SendPieces(c, pieces(), "application/json", fresh); });
  app.Get("/kept", [&](Ctx& c) { SendPieces(c, pieces(), "application/json", kept); });
  app.Get("/worthless", [&](Ctx& c) { SendPieces(c, pieces(), "application/json", worthless); });
  app.Get("/replaced", [&](Ctx& c) {
    SendPieces(c, pieces(), "text/plain", kept);
    c.SendString(other);
  });
  auto small = std::make_shared<EncodedForms>();
  app.Get("/small", [&](Ctx& c) { SendPieces(c, {{"tiny", nullptr}}, "text/plain", small); });

  struct Case {
    std::string name, path, accept;
    std::string want_encoding;  // "" for none
    std::string want;           // the body decoded
  };
  const std::vector<Case> cases = {
      {"first gzip answer encodes", "/fresh", "gzip", "gzip", kJoined},
      {"first brotli answer encodes its own form", "/fresh", "gzip, br", "br", kJoined},
      {"the kept gzip form again", "/fresh", "gzip", "gzip", kJoined},
      {"no encoding accepted", "/fresh", "", "", kJoined},
      {"a kept form goes out as kept", "/kept", "gzip", "gzip", "the kept form"},
      {"a form not worth sending", "/worthless", "gzip", "", kJoined},
      {"a body set after the pieces", "/replaced", "gzip", "gzip", other},
      {"too small to encode", "/small", "gzip", "", "tiny"},
  };
  TestClient client(app);
  std::string wire_gzip, wire_br;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.Get(c.path, c.accept.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                                   : std::vector<std::pair<std::string, std::string>>{
                                                         {"Accept-Encoding", c.accept}});
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.Header("Content-Encoding"), c.want_encoding);
    EXPECT_EQ(res.Header("Content-Length"), std::to_string(res.body.size()));
    const std::string decoded = c.want_encoding == "gzip" ? Gunzip(res.body)
                                : c.want_encoding == "br" ? Unbrotli(res.body)
                                                          : res.body;
    EXPECT_TRUE(decoded == c.want) << decoded.substr(0, 80);
    if (c.path == "/fresh" && c.want_encoding == "gzip") {
      if (!wire_gzip.empty()) {
        EXPECT_TRUE(res.body == wire_gzip) << "the same bytes as the first answer";
      }
      wire_gzip = res.body;
    }
    if (c.path == "/fresh" && c.want_encoding == "br") wire_br = res.body;
  }
  // What went out is what the forms keep; nothing is encoded again.
  bool encoded = false;
  auto never = [&] {
    encoded = true;
    return std::string();
  };
  EXPECT_TRUE(*fresh->Get("gzip", never) == wire_gzip);
  EXPECT_TRUE(*fresh->Get("br", never) == wire_br);
  EXPECT_FALSE(encoded);
  EXPECT_TRUE(*kept->Get("gzip", never) == kept_text) << "the replaced body left the forms alone";
  EXPECT_FALSE(encoded);
  small->Get("gzip", never);
  EXPECT_TRUE(encoded) << "a body under the minimum is not encoded, so nothing is kept for it";
  EXPECT_FALSE(app.Shutdown(2s));
}

}  // namespace
}  // namespace web
