#include <gtest/gtest.h>

#include "global/logging.hpp"
#include "web/app.hpp"
#include "web/socket_client.hpp"
#include "web/test_client.hpp"

namespace web {
namespace {

// Middleware that records its name in a per-request trace.
Handler Mark(std::string name) {
  return [name](Ctx& c) {
    auto* trace = c.LocalsAs<std::string>("trace");
    c.SetLocals("trace", (trace ? *trace + "," : std::string()) + name);
    c.Next();
  };
}

Handler Trace() {
  return [](Ctx& c) {
    auto* trace = c.LocalsAs<std::string>("trace");
    c.SendString(trace ? *trace : "");
  };
}

TEST(Middleware, GroupsCopyTheChainAtCreation) {
  App app;
  app.Use(Mark("logger"));
  auto ext = app.Group("/extapi");  // made before the session middleware
  app.Use(Mark("session"));
  auto api = app.Group("/api");
  api.Use(Mark("jwt"));
  auto sub = api.Group("/apps");
  api.Use(Mark("late"));  // after sub was made: not in sub
  app.Use(Mark("csrf"));  // after both groups: reaches neither
  ext.Get("/x", Trace());
  api.Get("/x", Trace());
  sub.Get("/x", Trace());
  app.Get("/root", Trace());

  TestClient client(app);
  struct Case {
    std::string target, want;
  } cases[] = {
      {"/extapi/x", "logger"},
      {"/api/x", "logger,session,jwt,late"},
      {"/api/apps/x", "logger,session,jwt"},
      {"/root", "logger,session,csrf"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto res = client.Get(tc.target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, tc.want);
  }
}

TEST(Middleware, RouteTakesGroupChainWhenAdded) {
  App app;
  auto g = app.Group("/g");
  g.Get("/early", Trace());
  g.Use(Mark("later"));
  g.Get("/late", Trace());
  TestClient client(app);
  EXPECT_EQ(client.Get("/g/early").body, "");
  EXPECT_EQ(client.Get("/g/late").body, "later");
}

TEST(Middleware, StopWithStatusEndsChainAndRunsErrorHandler) {
  App app;
  bool reached = false;
  app.UseError([](Ctx& c) {
    c.Set("X-Error-Mw", "1");
    c.Next();
  });
  app.SetErrorHandler([](Ctx& c) { c.SendString("custom " + std::to_string(c.StatusCode())); });
  app.Use([](Ctx& c) {
    if (c.Header("Authorization").empty()) return c.StopWithStatus(401);
    c.Next();
  });
  app.Get("/private", [&](Ctx& c) {
    reached = true;
    c.SendString("ok");
  });
  TestClient client(app);
  auto res = client.Get("/private");
  EXPECT_FALSE(reached);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, "custom 401");
  EXPECT_EQ(res.Header("X-Error-Mw"), "1");
  auto ok = client.Get("/private", {{"Authorization", "x"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok");
}

TEST(Middleware, RouterLevelMiddlewareSeesMisses) {
  App app;
  int seen = 0;
  app.UseRouter([&](Ctx& c) {
    ++seen;
    c.Next();
    c.Set("X-After", std::to_string(c.StatusCode()));
  });
  app.Get("/a", [](Ctx& c) { c.SendString("a"); });
  TestClient client(app);
  EXPECT_EQ(client.Get("/a").Header("X-After"), "200");
  EXPECT_EQ(client.Get("/missing").Header("X-After"), "404");
  EXPECT_EQ(seen, 2);
}

TEST(Middleware, GroupMiddlewareJudgesUnmatchedPathsUnderItsPrefix) {
  App app;
  app.Use(Mark("root"));
  auto api = app.Group("/api");
  api.Use([](Ctx& c) {
    // A guard in the shape of the access check: it judges the path alone.
    if (c.Path().starts_with("/api/admin")) return c.Status(403), c.StopExecution();
    c.Set("X-Guard", "passed");
    c.Next();
  });
  auto v1 = api.Group("/v1");
  v1.Use(Mark("v1"));
  api.Get("/open", Trace());
  api.Post("/form", Trace());
  v1.Get("/open", Trace());
  app.Get("/page", Trace());
  // Groups made later over prefixes that already have one (the browser
  // socket's over the root, with its token check) guard their own routes
  // only: unknown paths keep the first group's answer.
  auto socket = app.Root().Group("");
  socket.Use([](Ctx& c) { c.Status(401), c.StopExecution(); });
  socket.Get("/echo", Trace());
  auto late_api = app.Group("/api");
  late_api.Use(Mark("late"));
  late_api.Get("/late", Trace());
  app.SetErrorHandler([](Ctx& c) {
    auto* trace = c.LocalsAs<std::string>("trace");
    c.SendString(std::to_string(c.StatusCode()) + " " + (trace ? *trace : ""));
  });
  TestClient client(app);
  struct Case {
    std::string method, target;
    int status;
    std::string guard, body;
  } cases[] = {
      // Routed and unrouted paths under /api meet the same guard.
      {"GET", "/api/admin/list", 403, "", ""},
      {"GET", "/api/adminX", 403, "", ""},
      {"GET", "/api//admin/list", 403, "", ""},
      {"GET", "/api/nothing", 404, "passed", "404 root"},
      {"GET", "/api", 404, "passed", "404 root"},
      {"DELETE", "/api/form", 405, "passed", "405 root"},
      {"GET", "/api/open", 200, "passed", "root"},
      // The deepest group holding the path decides.
      {"GET", "/api/v1/nothing", 404, "passed", "404 root,v1"},
      {"GET", "/api/v1/open", 200, "passed", "root,v1"},
      // Outside every group prefix only the root chain runs; "/apix" is not
      // under "/api".
      {"GET", "/apix/admin", 404, "", "404 root"},
      {"GET", "/API/admin", 404, "", "404 root"},
      {"GET", "/page", 200, "", "root"},
      {"GET", "/echo", 401, "", ""},
      {"GET", "/api/late", 200, "", "root,late"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto res = client.Do({.method = tc.method, .target = tc.target});
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.Header("X-Guard"), tc.guard);
    EXPECT_EQ(res.body, tc.body);
  }
}

TEST(Routing, BrokenRegistrationStopsListen) {
  struct Case {
    std::string name;
    std::function<void(App&)> add;
    std::string want;
  } cases[] = {
      {"duplicate",
       [](App& app) {
         app.Get("/api/items/:id", [](Ctx&) {});
         app.Group("/api").Get("/items/:id/", [](Ctx&) {});
       },
       "cannot register route GET /api/items/:id/: GET /api/items/:id is already registered as GET "
       "/api/items/:id"},
      {"same place, other parameter name",
       [](App& app) {
         app.Get("/api/items/:id", [](Ctx&) {});
         app.Get("/api/items/:other", [](Ctx&) {});
       },
       "cannot register route GET /api/items/:other: parameter \"other\" conflicts with \"id\" in "
       "\"/api/items/:other\""},
      {"malformed parameter", [](App& app) { app.Get("/x/:id<float>", [](Ctx&) {}); },
       "cannot register route GET /x/:id<float>: unknown parameter type \"float\" in \"/x/:id<float>\""},
      {"wildcard in the middle", [](App& app) { app.Get("/x/*/y", [](Ctx&) {}); },
       "cannot register route GET /x/*/y: wildcard must end the route \"/x/*/y\""},
      {"unknown method", [](App& app) { app.Root().Handle("BREW", "/pot", {[](Ctx&) {}}); },
       "cannot register route BREW /pot: unsupported method \"BREW\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    App app;
    app.Get("/fine", [](Ctx& c) { c.SendString("ok"); });
    tc.add(app);
    auto port = app.Listen("127.0.0.1:0");
    ASSERT_FALSE(port.ok());
    EXPECT_EQ(port.error().Text(), tc.want);
  }
}

TEST(RoutingDeathTest, LateRouteEndsTheProcess) {
  EXPECT_EXIT(
      {
        App app;
        app.Get("/a", [](Ctx&) {});
        if (!app.Listen("127.0.0.1:0").ok()) std::exit(3);
        app.Get("/late", [](Ctx&) {});
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "route GET /late added after the server started");
}

TEST(Routing, ParamsTypedParamsAndWildcard) {
  App app;
  auto echo = [](Ctx& c) {
    std::string out(c.RoutePath());
    for (auto name : {"id", "name", "*", "file"}) {
      if (!c.Param(name).empty()) out += std::string(" ") + name + "=" + std::string(c.Param(name));
    }
    c.SendString(out);
  };
  app.Get("/users/:id<int>", echo);
  app.Get("/users/:name", echo);
  app.Get("/users/me", echo);
  app.Get("/users/:id<int>/posts/:name", echo);
  app.Get("/assets/*", echo);
  app.Get("/files/*file", echo);
  app.Get("/", echo);
  TestClient client(app);
  struct Case {
    std::string target, want;
  } cases[] = {
      {"/users/42", "/users/:id<int> id=42"},
      {"/users/bob", "/users/:name name=bob"},
      {"/users/me", "/users/me"},
      {"/users/-7", "/users/:id<int> id=-7"},
      {"/users/7/posts/hello%20world", "/users/:id<int>/posts/:name id=7 name=hello world"},
      {"/users/42/", "/users/:id<int> id=42"},
      {"/assets/js/app.js", "/assets/* *=js/app.js"},
      {"/assets/", "/assets/*"},
      {"/files/a/b.txt?x=1", "/files/*file file=a/b.txt"},
      {"/", "/"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto res = client.Get(tc.target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, tc.want);
  }
  EXPECT_EQ(client.Get("/users/7/posts").status, 404);
  EXPECT_EQ(client.Get("/nothing").status, 404);
}

TEST(Routing, NotFoundVersusMethodNotAllowed) {
  App app;
  app.Get("/items", [](Ctx& c) { c.SendString("list"); });
  app.Post("/items", [](Ctx& c) { c.SendString("made"); });
  app.All("/any", [](Ctx& c) { c.SendString(std::string(c.Method())); });
  TestClient client(app);

  auto del = client.Do({.method = "DELETE", .target = "/items"});
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.Header("Allow"), "GET, POST");
  EXPECT_EQ(del.body, "Method Not Allowed");
  EXPECT_EQ(client.Get("/itemz").status, 404);
  EXPECT_EQ(client.Get("/itemz").body, "Not Found");
  EXPECT_EQ(client.Do({.method = "PATCH", .target = "/any"}).body, "PATCH");

  // HEAD falls back to GET without a body but with its length.
  auto head = client.Do({.method = "HEAD", .target = "/items"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("Content-Length"), "4");
}

// The listener looks a request's route up once, from its header (for the
// body cap and where it runs), and the chain serves that look-up. Over a
// socket every answer must be the one the in-process client gets from a
// look-up made while serving: parameters, fallbacks, misses under a
// group's middleware, 405 with its Allow list, targets without one path.
TEST(Routing, ListenerServesTheRouteItLookedUpWithItsParameters) {
  App app({.io_threads = 1, .worker_threads = 2});
  auto echo = [](Ctx& c) {
    std::string out = std::string(c.Method()) + " " + std::string(c.RoutePath()) + " " + std::string(c.Path());
    for (auto name : {"id", "name", "file"}) {
      if (!c.Param(name).empty()) out += std::string(" ") + name + "=" + std::string(c.Param(name));
    }
    c.SendString(out);
  };
  app.Get("/users/:id<int>", kQuick, echo);
  app.Get("/users/:name", echo);
  app.Post("/users/:name", echo);
  app.Get("/files/*file", kQuick, echo);
  auto api = app.Group("/api");
  api.Use([](Ctx& c) {
    if (c.Header("X-Key") != "k") {
      c.StopWithStatus(403);
      return;
    }
    c.Next();
  });
  api.Get("/items/:id<int>", echo);
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.error().Text();
  TestClient in_process(app);

  struct Case {
    std::string method, target, key, want;
  } cases[] = {
      {"GET", "/users/42", "", "200 GET /users/:id<int> /users/42 id=42"},
      {"GET", "/users/bob", "", "200 GET /users/:name /users/bob name=bob"},
      {"POST", "/users/7", "", "200 POST /users/:name /users/7 name=7"},
      {"GET", "/users/a%20b/../c%2Dd", "", "200 GET /users/:name /users/c-d name=c-d"},
      {"GET", "//files//a/./b.txt?x=1", "", "200 GET /files/*file /files/a/b.txt file=a/b.txt"},
      {"DELETE", "/users/7", "", "405 Method Not Allowed"},
      {"GET", "/nothing", "", "404 Not Found"},
      {"GET", "/api/nothing", "", "403 Forbidden"},
      {"GET", "/api/nothing", "k", "404 Not Found"},
      {"GET", "/api/items/9", "k", "200 GET /api/items/:id<int> /api/items/9 id=9"},
      {"GET", "/api/items/9", "", "403 Forbidden"},
      {"GET", "/users/a%2Fb", "", "400 Bad Request"},
  };
  testing::SocketConn conn(*port);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    std::string head = tc.method + " " + tc.target + " HTTP/1.1\r\nHost: x\r\n";
    if (!tc.key.empty()) head += "X-Key: " + tc.key + "\r\n";
    ASSERT_TRUE(conn.WriteRaw(head + "\r\n"));
    auto res = conn.Read(std::chrono::seconds(5));
    ASSERT_TRUE(res);
    const std::string got = std::to_string(res->result_int()) + " " + res->body();
    EXPECT_EQ(got, tc.want);
    TestRequest req{.method = tc.method, .target = tc.target};
    if (!tc.key.empty()) req.headers.emplace_back("X-Key", tc.key);
    auto want = in_process.Do(req);
    EXPECT_EQ(got, std::to_string(want.status) + " " + want.body);
    if (res->result_int() == 405) {
      EXPECT_EQ(res->at("Allow"), "GET");  // the first node the path reached: /users/:id<int>
      EXPECT_EQ(res->at("Allow"), want.Header("Allow"));
    }
  }
  EXPECT_FALSE(app.Shutdown(std::chrono::seconds(2)));
}

TEST(Routing, RoutesListedInRegistrationOrder) {
  App app;
  auto api = app.Group("/api");
  api.Post("/b", [](Ctx&) {});
  app.Get("/a", [](Ctx&) {});
  api.Group("/v1").Delete("/c/:id", [](Ctx&) {});
  app.WebSocket("/echo", {});
  auto routes = app.Routes();
  std::vector<std::string> got;
  for (const auto& r : routes) got.push_back(r.method + " " + r.path);
  EXPECT_EQ(got, (std::vector<std::string>{"POST /api/b", "GET /a", "DELETE /api/v1/c/:id", "GET /echo"}));
}

TEST(Routing, HandlerExceptionBecomes500) {
  App app;
  app.Get("/boom", [](Ctx&) { throw std::runtime_error("boom"); });
  TestClient client(app);
  logging::Capture log;
  EXPECT_EQ(client.Get("/boom").status, 500);
  EXPECT_TRUE(log.Contains(logging::Level::kError, "[web] handler for GET /boom failed: boom"));
}

TEST(Routing, WebSocketRouteRefusesPlainGet) {
  App app;
  app.WebSocket("/ws", {});
  TestClient client(app);
  EXPECT_EQ(client.Get("/ws").status, 426);
}

}  // namespace
}  // namespace web
