// HTTP requests from raw bytes: Beast's request parser with the server's
// limits, then the App's whole chain through web::TestClient: path
// normalisation, routing with parameters, group middleware, query strings,
// cookies, multipart bodies, JSON bodies, and static files with Range and
// conditional headers.
//
// Invariants: every answer has a valid status; a target whose path cannot
// be normalised answers 400 before any middleware; every handler and
// middleware sees the normalised path, and the /api middleware only paths
// under /api; the static route never serves the file beside its root.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "global/json.hpp"
#include "support/check.hpp"
#include "support/temp_dir.hpp"
#include "web/app.hpp"
#include "web/path.hpp"
#include "web/static_files.hpp"
#include "web/test_client.hpp"

namespace {

namespace http = boost::beast::http;

constexpr std::string_view kSecret = "OUTSIDE-THE-ROOT-7f3a";

// The path part of a request target: origin form "/p?q" as it stands,
// absolute form "http://host/p?q" from the slash after the host, and an
// empty path as "/".
std::string_view RawPath(std::string_view target) {
  std::string_view p = target.substr(0, target.find('?'));
  if (!p.empty() && p.front() != '/') {
    if (auto scheme = p.find("://"); scheme != std::string_view::npos) {
      auto slash = p.find('/', scheme + 3);
      p = slash == std::string_view::npos ? std::string_view("/") : p.substr(slash);
    }
  }
  return p.empty() ? std::string_view("/") : p;
}

struct Fixture {
  testsupport::TempDir dir;
  web::App app{{.io_threads = 1, .worker_threads = 1}};
  web::TestClient client{app};
  bool middleware_ran = false;

  static void WriteFile(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  // Every handler's view of the path is the normalised one.
  static void CheckPath(web::Ctx& c) {
    auto want = web::NormalizePath(RawPath(c.OriginalURL()));
    FUZZ_CHECK(want.ok(), std::string(c.OriginalURL()));
    FUZZ_CHECK(*want == c.Path(), std::string(c.OriginalURL()) + " -> " + std::string(c.Path()));
  }

  Fixture() {
    WriteFile(std::filesystem::path(dir.Path()) / "root" / "index.html", "<p>index</p>");
    WriteFile(std::filesystem::path(dir.Path()) / "root" / "a" / "data.json", "{\"k\":[1,2,3]}");
    WriteFile(std::filesystem::path(dir.Path()) / "root" / "big.txt", std::string(3000, 'x'));
    WriteFile(std::filesystem::path(dir.Path()) / "secret.txt", kSecret);

    app.Use([this](web::Ctx& c) {
      middleware_ran = true;
      CheckPath(c);
      c.Next();
    });
    app.Get("/", [](web::Ctx& c) { c.SendString("home"); });
    app.Get("/users/:id<int>", [](web::Ctx& c) {
      FUZZ_CHECK(c.ParamInt("id").has_value(), std::string(c.Param("id")));
      c.SendString(std::string(c.Param("id")));
    });
    app.Post("/echo", [](web::Ctx& c) {
      std::string out;
      for (const auto& [k, v] : c.QueryParams()) out += k + "=" + v + "\n";
      out += std::string(c.Cookies("sid")) + "\n";
      if (c.Header("Content-Type").starts_with("multipart/")) {
        auto form = c.Multipart();
        if (form.ok()) out += std::to_string((*form)->fields.size() + (*form)->files.size());
      } else if (auto doc = json::Parse(c.Body()); doc.ok()) {
        out += json::Dump(*doc);
      }
      c.SendString(std::move(out));
    });
    app.Get("/files/*", web::Static((std::filesystem::path(dir.Path()) / "root").string()));
    auto api = app.Group("/api");
    api.Use([](web::Ctx& c) {
      FUZZ_CHECK(c.Path() == "/api" || c.Path().starts_with("/api/"), std::string(c.Path()));
      c.Next();
    });
    api.Get("/items/:name", [](web::Ctx& c) { c.SendString(std::string(c.Param("name"))); });
    api.All("/any/*", [](web::Ctx& c) { c.SendString(std::string(c.Param("*"))); });
  }
};

Fixture& F() {
  static Fixture* f = new Fixture;
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  F();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = F();
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(64 * 1024);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_header_done()) return 0;
  const auto& msg = parser.get();

  web::TestRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& field : msg.base()) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  req.body = msg.body();

  f.middleware_ran = false;
  f.client.ClearCookies();
  const std::string target = req.target;
  const web::TestResponse res = f.client.Do(std::move(req));
  FUZZ_CHECK(res.status >= 100 && res.status <= 599, target);
  // The echo route may repeat the secret from the request; the file route
  // must never read it.
  if (auto path = web::NormalizePath(RawPath(target)); path.ok() && path->starts_with("/files")) {
    FUZZ_CHECK(res.body.find(kSecret) == std::string::npos, target);
  }
  if (!web::NormalizePath(RawPath(target)).ok()) {
    FUZZ_CHECK(res.status == 400, target + " answered " + std::to_string(res.status));
    FUZZ_CHECK(!f.middleware_ran, target);
  }
  return 0;
}
