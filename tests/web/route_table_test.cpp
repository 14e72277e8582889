#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <utility>
#include <string>

#include "web/app.hpp"
#include "web/routes.hpp"
#include "web/socket_client.hpp"

namespace web {
namespace {

using namespace std::chrono_literals;
using testing::SocketConn;

// Lets a request through only with "X-Role: admin".
void AdminOnly(Ctx& c) {
  if (c.Header("X-Role") != "admin") {
    c.Status(403).SendString("refused");
    return;
  }
  c.Next();
}

// Marks that it ran, so the handler can show the order of the chain.
void Stamp(Ctx& c) {
  c.SetLocals("stamp", std::string("stamped"));
  c.Next();
}

struct Notes {
  std::string prefix = "note ";
  void Get(Ctx& c) { c.SendString(prefix + std::string(c.Param("id"))); }
  void Nested(Ctx& c) { c.SendString(std::string(c.Param("book")) + "/" + std::string(c.Param("page"))); }
  void Size(Ctx& c) { c.SendString(std::to_string(c.Body().size())); }
  void Purge(Ctx& c) {
    auto* stamp = c.LocalsAs<std::string>("stamp");
    c.SendString("purged " + (stamp ? *stamp : std::string("unstamped")));
  }
  void Numbered(Ctx& c) { c.SendString("number " + std::string(c.Param("n"))); }
};

void Ping(Ctx& c) { c.SendString("pong"); }

constexpr Guard kAdmin[] = {Stamp, AdminOnly};

constexpr Route<Notes> kNoteRoutes[] = {
    {"GET", "/notes/{id}", &Notes::Get},
    {"GET", "/books/{book}/pages/{page:uint64}", &Notes::Nested},
    {"GET", "/numbers/{n:int}", &Notes::Numbered},
    {"POST", "/notes/upload", &Notes::Size, {.max_body = 4000}},
    {"POST", "/notes/small", &Notes::Size},
    {"POST", "/notes/purge", &Notes::Purge, {}, kAdmin},
    {"POST", "/notes/later", nullptr},
};

constexpr Route<> kFreeRoutes[] = {
    {"GET", "/ping", &Ping, {.quick = true}},
};

struct Served {
  App app{{.io_threads = 1, .worker_threads = 2, .max_body_bytes = 1000}};
  Notes notes;
  std::uint16_t port = 0;

  Served() {
    RouteGroup api = app.Group("/api");
    EXPECT_FALSE(Mount(api, notes, kNoteRoutes));
    EXPECT_FALSE(Mount(api, kFreeRoutes));
    auto p = app.Listen("127.0.0.1:0");
    EXPECT_TRUE(p.ok());
    if (p.ok()) port = *p;
  }
};

std::string Request(std::string_view method, std::string_view target, std::string_view extra_headers = {},
                    std::size_t body_bytes = 0) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n";
  out += extra_headers;
  if (body_bytes > 0 || method == "POST") out += "Content-Length: " + std::to_string(body_bytes) + "\r\n";
  out += "\r\n";
  return out + std::string(body_bytes, 'x');
}

TEST(RouteTable, ServesRowsAsTheRouterDoes) {
  Served s;
  ASSERT_NE(s.port, 0);
  struct Case {
    std::string name, method, target, headers;
    std::size_t body;
    unsigned status;
    std::string body_want;  // empty: not checked
    std::string allow;      // the Allow header of a 405
  } cases[] = {
      {"brace parameter", "GET", "/api/notes/42", "", 0, 200, "note 42", ""},
      {"parameter reaches a member of its owner", "GET", "/api/notes/abc", "", 0, 200, "note abc", ""},
      {"two parameters, typed one left to the handler", "GET", "/api/books/7/pages/x1", "", 0, 200, "7/x1", ""},
      {"int parameter", "GET", "/api/numbers/12", "", 0, 200, "number 12", ""},
      {"int parameter refuses text", "GET", "/api/numbers/twelve", "", 0, 404, "", ""},
      {"free function row", "GET", "/api/ping", "", 0, 200, "pong", ""},
      {"method mismatch", "POST", "/api/notes/42", "", 0, 405, "", "GET"},
      {"PUT on a POST row", "PUT", "/api/notes/purge", "", 0, 405, "", "POST"},
      {"unknown path", "GET", "/api/nothing", "", 0, 404, "", ""},
      {"row without a handler is not mounted", "POST", "/api/later", "", 0, 404, "", ""},
      {"row without a handler leaves its path to the others", "POST", "/api/notes/later", "", 0, 405, "", "GET"},
      {"route's own cap takes more", "POST", "/api/notes/upload", "", 3000, 200, "3000", ""},
      {"route's own cap", "POST", "/api/notes/upload", "", 5000, 413, "", ""},
      {"the App's cap without one", "POST", "/api/notes/small", "", 2000, 413, "", ""},
      {"within the App's cap", "POST", "/api/notes/small", "", 900, 200, "900", ""},
      {"guard refuses", "POST", "/api/notes/purge", "", 0, 403, "refused", ""},
      {"guards pass in order", "POST", "/api/notes/purge", "X-Role: admin\r\n", 0, 200, "purged stamped", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SocketConn conn(s.port);
    ASSERT_TRUE(conn.Connected());
    // A body over its cap is refused on its declared length, before it is sent.
    const std::string req = Request(tc.method, tc.target, tc.headers, tc.body);
    ASSERT_TRUE(conn.WriteRaw(tc.status == 413 ? req.substr(0, req.size() - tc.body) : req));
    auto res = conn.Read(10s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), tc.status);
    if (!tc.body_want.empty()) EXPECT_EQ(res->body(), tc.body_want);
    if (!tc.allow.empty()) EXPECT_EQ(std::string((*res)[boost::beast::http::field::allow]), tc.allow);
  }
}

TEST(RouteTable, ListsRowsWithTheRouterPatterns) {
  App app;
  Notes notes;
  RouteGroup api = app.Group("/api");
  ASSERT_FALSE(Mount(api, notes, kNoteRoutes));
  std::vector<std::string> got;
  for (const RouteInfo& r : app.Routes()) got.push_back(r.method + " " + r.path);
  const std::vector<std::string> want = {
      "GET /api/notes/:id",          "GET /api/books/:book/pages/:page", "GET /api/numbers/:n<int>",
      "POST /api/notes/upload",      "POST /api/notes/small",            "POST /api/notes/purge",
  };
  EXPECT_EQ(got, want);
}

TEST(RoutePattern, TranslatesBracesAndRefusesMalformedPaths) {
  struct Case {
    std::string path, want;  // want empty: refused
  } cases[] = {
      {"/plain/path", "/plain/path"},
      {"/a/{id}", "/a/:id"},
      {"/a/{id}/b/{n:int}", "/a/:id/b/:n<int>"},
      {"/a/{id:uint64}/b", "/a/:id/b"},
      {"{id}", ":id"},
      {"/a/{id", ""},
      {"/a/id}", ""},
      {"/a/{}", ""},
      {"/a/{:int}", ""},
      {"/a/x{id}", ""},
      {"/a/{id}x", ""},
      {"/a/{{id}}", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto got = RoutePattern(tc.path);
    if (tc.want.empty()) {
      EXPECT_FALSE(got.ok()) << *got;
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, tc.want);
    }
  }
}

// Counts its calls in a counter that outlives it.
struct Counted {
  std::shared_ptr<int> calls;
  void Hit(Ctx& c) {
    ++*calls;
    c.SendString("hit");
  }
};

constexpr Route<Counted> kCountedRoutes[] = {
    {"GET", "/hit", &Counted::Hit},
    {"POST", "/hit/guarded", &Counted::Hit, {}, kAdmin},
};

TEST(RouteTable, WeakOwnerThatEndedAnswersAsAnEmptyHandler) {
  App app{{.io_threads = 1, .worker_threads = 2}};
  auto calls = std::make_shared<int>(0);
  auto owner = std::make_shared<Counted>(Counted{calls});
  RouteGroup api = app.Group("/api");
  ASSERT_FALSE(Mount(api, std::weak_ptr<Counted>(owner), kCountedRoutes));
  // What a handler that checks its owner by hand answers once it has ended.
  api.Get("/empty", [](Ctx&) {});
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok());

  auto get = [&](std::string_view method, std::string_view target, std::string_view headers = {}) {
    SocketConn conn(*port);
    EXPECT_TRUE(conn.Connected());
    EXPECT_TRUE(conn.WriteRaw(Request(method, target, headers)));
    auto res = conn.Read(10s);
    EXPECT_TRUE(res);
    return res ? std::pair{res->result_int(), res->body()} : std::pair{0u, std::string("no reply")};
  };

  EXPECT_EQ(get("GET", "/api/hit"), std::pair(200u, std::string("hit")));
  EXPECT_EQ(*calls, 1);
  owner.reset();
  const auto empty = get("GET", "/api/empty");
  EXPECT_EQ(empty, std::pair(200u, std::string()));
  EXPECT_EQ(get("GET", "/api/hit"), empty);
  // The guards still run before the handler finds its owner gone.
  EXPECT_EQ(get("POST", "/api/hit/guarded"), std::pair(403u, std::string("refused")));
  EXPECT_EQ(get("POST", "/api/hit/guarded", "X-Role: admin\r\n"), empty);
  EXPECT_EQ(*calls, 1);
}

TEST(RouteTable, MountRefusesAMalformedRow) {
  static constexpr Route<> kBad[] = {{"GET", "/ok", &Ping}, {"GET", "/broken/{id", &Ping}};
  App app;
  RouteGroup root = app.Group("");
  auto err = Mount(root, kBad);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("/broken/{id"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace web
