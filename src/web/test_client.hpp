#pragma once
// Runs requests through an App's full chain (router middleware, routing,
// group middleware, handler, error handler) on the calling thread, without
// sockets. Keeps a cookie jar across requests.
//
//   web::TestClient client(app);
//   auto res = client.Get("/api/users/7");
//   EXPECT_EQ(res.status, 200);

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/app.hpp"

namespace web {

struct TestRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote_addr = "127.0.0.1";
  bool tls = false;
};

struct TestResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// A chunked body whose source threw: `body` holds what came before.
  bool cut = false;

  /// The first value of header `name` (case-insensitive), or "".
  std::string_view Header(std::string_view name) const;
  /// Every value of header `name`.
  std::vector<std::string> Headers(std::string_view name) const;
};

/// Not thread-safe; one client per test thread. The App must outlive it.
class TestClient {
 public:
  explicit TestClient(App& app) : app_(app) {}

  /// Sends `req`; cookies from the jar are added, Set-Cookie answers update
  /// the jar. File answers are read into the body.
  TestResponse Do(TestRequest req);

  TestResponse Get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {});
  TestResponse Post(std::string target, std::string body, std::string content_type = "application/json");

  /// The jar's value of cookie `name`, or "".
  std::string Cookie(std::string_view name) const;
  void SetCookie(std::string name, std::string value);
  void ClearCookies() { jar_.clear(); }

 private:
  App& app_;
  std::vector<std::pair<std::string, std::string>> jar_;
};

}  // namespace web
