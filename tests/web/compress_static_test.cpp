#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/decompress.hpp"
#include "support/temp_dir.hpp"
#include "web/app.hpp"
#include "web/compress.hpp"
#include "web/static_files.hpp"
#include "web/test_client.hpp"

namespace web {
namespace {

namespace fs = std::filesystem;

using testsupport::Gunzip;
using testsupport::Unbrotli;

using testsupport::TempDir;

std::string Json(std::size_t n) {
  std::string s = "[";
  while (s.size() < n) s += "{\"name\":\"value\",\"n\":12345},";
  s.back() = ']';
  return s;
}

TEST(Compress, ChoosesEncodingAndSkipsWhereItMust) {
  TempDir dir;
  const std::string big = Json(8000);
  dir.Write("app.js", big);
  dir.Write("pic.png", std::string(8000, 'x'));
  App app;
  app.UseRouter(Compress({.skip = [](Ctx& c) { return c.Path().starts_with("/media/"); }}));
  app.Get("/json", [&](Ctx& c) { c.SendJSON(big); });
  app.Get("/small", [](Ctx& c) { c.SendJSON("{\"a\":1}"); });
  app.Get("/media/x", [&](Ctx& c) { c.SendJSON(big); });
  app.Get("/files/*", Static(dir.Path()));
  TestClient client(app);

  struct Case {
    std::string name, target, accept, range, want_encoding;
    int status = 200;
  } cases[] = {
      {"gzip only", "/json", "gzip", "", "gzip"},
      {"brotli preferred", "/json", "gzip, deflate, br", "", "br"},
      {"brotli refused by q=0", "/json", "br;q=0, gzip;q=0.5", "", "gzip"},
      {"nothing accepted", "/json", "", "", ""},
      {"identity only", "/json", "identity", "", ""},
      {"small body", "/small", "gzip, br", "", ""},
      {"skip predicate", "/media/x", "gzip, br", "", ""},
      {"file body", "/files/app.js", "gzip", "", "gzip"},
      {"range request", "/files/app.js", "gzip, br", "bytes=0-99", "", 206},
      {"already compressed type", "/files/pic.png", "gzip, br", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!tc.accept.empty()) headers.emplace_back("Accept-Encoding", tc.accept);
    if (!tc.range.empty()) headers.emplace_back("Range", tc.range);
    auto res = client.Get(tc.target, headers);
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.Header("Content-Encoding"), tc.want_encoding);
    std::string body = res.body;
    if (tc.want_encoding == "gzip") body = Gunzip(body);
    if (tc.want_encoding == "br") body = Unbrotli(body);
    if (tc.want_encoding != "") {
      EXPECT_LT(res.body.size(), body.size());
      EXPECT_EQ(res.Header("Vary"), "Accept-Encoding");
    }
    if (tc.target == "/json" || tc.target == "/files/app.js") {
      EXPECT_EQ(body, tc.status == 206 ? big.substr(0, 100) : big);
    }
  }
}

// Which answers are worth packing, by their Content-Type: the media type
// alone, whatever the case of its letters and whatever parameters follow.
TEST(Compress, TellsCompressibleTypesByTheMediaTypeInAnyCase) {
  struct Case {
    std::string_view type;
    bool want;
  };
  const Case cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"text/html", true},
      {"TEXT/CSS;charset=utf-8", true},
      {"application/vnd.api+json", true},
      {"application/VND.thing+XML", true},
      {"image/svg+xml", true},
      {"application/x-ndjson", true},
      {"application/json5", false},
      {"application/jsonx", false},
      {"application/octet-stream", false},
      {"image/png", false},
      {"text", false},
      {"+json", true},
      {"json", false},
      {"xml", false},
      {"", false},
      {"; charset=utf-8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CompressibleType(c.type), c.want) << c.type;
}

TEST(Compress, CompressedFileKeepsRevalidationWorking) {
  TempDir dir;
  dir.Write("app.js", Json(5000));
  App app;
  app.UseRouter(Compress());
  app.Get("/files/*", Static(dir.Path()));
  TestClient client(app);
  auto first = client.Get("/files/app.js", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(first.Header("Content-Encoding"), "gzip");
  std::string etag(first.Header("ETag"));
  ASSERT_TRUE(etag.starts_with("W/\""));
  auto again = client.Get("/files/app.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", etag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
}

TEST(Static, ServesFilesIndexAndCacheHeadersButNothingOutsideRoot) {
  TempDir dir;
  dir.Write("root/index.html", "<h1>home</h1>");
  dir.Write("root/css/site.css", "body{}");
  dir.Write("secret.txt", "do not serve");
  fs::create_symlink(fs::path(dir / "secret.txt"), fs::path(dir / "root/link.txt"));
  App app;
  app.Get("/static/*", Static(dir / "root", {.max_age = std::chrono::hours(1)}));
  TestClient client(app);

  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/static/css/site.css", 200, "body{}"},
      {"/static/", 200, "<h1>home</h1>"},
      {"/static/missing.css", 404, "Not Found"},
      {"/static/../secret.txt", 404, "Not Found"},
      {"/static/css/..%2F..%2Fsecret.txt", 400, "Bad Request"},
      {"/static/%2e%2e/secret.txt", 404, "Not Found"},
      {"/static/link.txt", 404, "Not Found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto res = client.Get(tc.target);
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.body);
  }
  auto css = client.Get("/static/css/site.css");
  EXPECT_EQ(css.Header("Cache-Control"), "public, max-age=3600");
  EXPECT_EQ(css.Header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_FALSE(css.Header("Last-Modified").empty());
  EXPECT_EQ(client.Get("/static/css/site.css", {{"If-None-Match", std::string(css.Header("ETag"))}}).status, 304);
}

}  // namespace
}  // namespace web
