#include "scriptproxy/scriptproxy.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "files/files.hpp"
#include "global/logging.hpp"
#include "support/loopback_http_server.hpp"
#include "support/running_server.hpp"
#include "support/temp_dir.hpp"
#include "web/test_client.hpp"

namespace {

using namespace std::chrono_literals;

// The outside source: answers with whatever the test set last, and counts
// what reached it.
class Source {
 public:
  Source()
      : server_([this](const testsupport::Request&) {
          std::lock_guard lock(mu_);
          return reply_;
        }) {}

  void Answer(int status, std::string body, std::string content_type) {
    std::lock_guard lock(mu_);
    reply_ = {.status = status, .reason = status == 200 ? "OK" : "Not Found", .headers = {}, .body = std::move(body)};
    if (!content_type.empty()) reply_.headers.emplace_back("Content-Type", std::move(content_type));
  }
  std::string URL() const { return server_.URL(); }
  std::vector<testsupport::Request> Requests() const { return server_.Requests(); }

 private:
  std::mutex mu_;
  testsupport::Reply reply_;
  testsupport::LoopbackHTTPServer server_;
};

class ScriptProxyTest : public ::testing::Test {
 protected:
  ScriptProxyTest() { OpenProxy(); }

  void OpenProxy() {
    proxy_.reset();
    auto cache = kvcache::Cache::New(dir_ / "cache.db", 5min, clock_);
    ASSERT_TRUE(cache.ok()) << cache.error().Text();
    proxy_ = std::make_unique<scriptproxy::ScriptProxy>(std::move(cache).value(), clock_);
  }

  // A fresh app with the editor's endpoint as the server registers it, its
  // source on the loopback fixture.
  web::App& EditorApp() {
    app_ = std::make_unique<web::App>();
    auto api = app_->Group("/api");
    proxy_->RegisterProxyHandler(api, "/assets/external/monaco/*p",
                                 source_.URL() + "/ajax/libs/monaco-editor/0.52.2/min/{p}",
                                 {scriptproxy::WithCacheTTL(24h * 30), scriptproxy::WithEssential()});
    return *app_;
  }

  testsupport::TempDir dir_;
  clk::Fake clock_{clk::FromUnix(1'800'000'000)};
  Source source_;
  std::unique_ptr<scriptproxy::ScriptProxy> proxy_;
  std::unique_ptr<web::App> app_;
};

TEST_F(ScriptProxyTest, ServesTheSourceFileWithItsTypeAndKeepsAFreshCopy) {
  source_.Answer(200, "define('vs/loader')", "text/javascript; charset=utf-8");
  web::TestClient client(EditorApp());

  auto res = client.Get("/api/assets/external/monaco/vs/loader.js");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "define('vs/loader')");
  EXPECT_EQ(res.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(res.Header("Cache-Control"), "public, max-age=2592000");
  ASSERT_EQ(source_.Requests().size(), 1u);
  EXPECT_EQ(source_.Requests()[0].target, "/ajax/libs/monaco-editor/0.52.2/min/vs/loader.js");

  // Within the freshness period the copy answers; the source is not asked.
  source_.Answer(200, "changed", "text/javascript");
  clock_.Advance(24h * 29);
  res = client.Get("/api/assets/external/monaco/vs/loader.js");
  EXPECT_EQ(res.body, "define('vs/loader')");
  EXPECT_EQ(source_.Requests().size(), 1u);

  // Past it, the source's new answer replaces the copy.
  clock_.Advance(24h * 2);
  res = client.Get("/api/assets/external/monaco/vs/loader.js");
  EXPECT_EQ(res.body, "changed");
  EXPECT_EQ(source_.Requests().size(), 2u);
}

TEST_F(ScriptProxyTest, RefusesBadParameterValuesWithoutAskingTheSource) {
  source_.Answer(200, "x", "text/plain");
  web::TestClient client(EditorApp());
  struct Case {
    std::string target;
    int status;
    std::string logged;  // "" when nothing is logged
  };
  const std::vector<Case> cases = {
      {"/api/assets/external/monaco/vs/a..b.js", 400,
       "Script proxy security violation for /assets/external/monaco/*p: path traversal detected: vs/a..b.js"},
      {"/api/assets/external/monaco/vs/x%2e%2ey.js", 400, "path traversal detected: vs/x..y.js"},
      {"/api/assets/external/monaco/vs/a%20b.js", 400, "invalid characters in path segment: vs/a b.js"},
      {"/api/assets/external/monaco/vs/a:b.js", 400, "invalid characters in path segment: vs/a:b.js"},
      {"/api/assets/external/monaco/vs/%C3%A9.js", 400, "invalid characters in path segment: vs/\xC3\xA9.js"},
      // Whole ".." segments are resolved before routing: they never reach
      // the endpoint at all.
      {"/api/assets/external/monaco/%2e%2e/%2e%2e/%2e%2e/etc/passwd", 404, ""},
  };
  for (const auto& tc : cases) {
    logging::Capture cap;
    auto res = client.Get(tc.target);
    EXPECT_EQ(res.status, tc.status) << tc.target;
    if (tc.status == 400) EXPECT_EQ(res.body, "") << tc.target;
    if (!tc.logged.empty()) EXPECT_TRUE(cap.Contains(logging::Level::kError, tc.logged)) << tc.target << cap.Text();
  }
  EXPECT_TRUE(source_.Requests().empty());
}

TEST_F(ScriptProxyTest, StaleCopyOutlivesAFailingSourceButNoCopyIsAnError) {
  web::TestClient client(EditorApp());
  // No copy, and the source answers 404: 500, the cause logged.
  source_.Answer(404, "gone", "text/plain");
  {
    logging::Capture cap;
    auto res = client.Get("/api/assets/external/monaco/vs/editor.js");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "");
    EXPECT_TRUE(cap.Contains(logging::Level::kError,
                             "Script proxy error for /assets/external/monaco/*p: unexpected status code 404 from " +
                                 source_.URL() + "/ajax/libs/monaco-editor/0.52.2/min/vs/editor.js"))
        << cap.Text();
  }

  // A copy fetched, then 80 hours (past the default 72) with the source
  // down: the old copy, status 200.
  auto app = std::make_unique<web::App>();
  auto group = app->Group("");
  proxy_->RegisterProxyHandler(group, "/lib.js", source_.URL() + "/lib.js");
  web::TestClient plain(*app);
  source_.Answer(200, "v1", "application/javascript");
  ASSERT_EQ(plain.Get("/lib.js").body, "v1");
  source_.Answer(404, "gone", "text/plain");
  clock_.Advance(80h);
  logging::Capture cap;
  auto res = plain.Get("/lib.js");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "v1");
  EXPECT_EQ(res.Header("Cache-Control"), "public, max-age=259200");
  EXPECT_TRUE(cap.Contains(logging::Level::kWarn, "Script source " + source_.URL() +
                                                      "/lib.js unavailable, serving stale cache: unexpected status code 404"))
      << cap.Text();

  // Past the default persistence of 7 days a non-essential copy is gone.
  clock_.Advance(24h * 5);
  EXPECT_EQ(plain.Get("/lib.js").status, 500);
}

TEST_F(ScriptProxyTest, PersistenceEndsACopyThatWouldStillBeFresh) {
  auto app = std::make_unique<web::App>();
  auto group = app->Group("");
  proxy_->RegisterProxyHandler(group, "/icons/*p", source_.URL() + "/set/{p}",
                               {scriptproxy::WithCacheTTL(24h * 182), scriptproxy::WithPersistence(24h)});
  web::TestClient client(*app);
  source_.Answer(200, "<svg/>", "image/svg+xml");
  ASSERT_EQ(client.Get("/icons/btc.svg").status, 200);
  source_.Answer(200, "<svg>2</svg>", "image/svg+xml");
  clock_.Advance(23h);
  EXPECT_EQ(client.Get("/icons/btc.svg").body, "<svg/>");
  clock_.Advance(2h);
  EXPECT_EQ(client.Get("/icons/btc.svg").body, "<svg>2</svg>");
  source_.Answer(503, "", "");
  clock_.Advance(25h);
  EXPECT_EQ(client.Get("/icons/btc.svg").status, 500);
}

TEST_F(ScriptProxyTest, MissingContentTypeOversizeBodyAndRestarts) {
  auto app = std::make_unique<web::App>();
  auto group = app->Group("");
  proxy_->RegisterProxyHandler(group, "/blob/:name", source_.URL() + "/files/{name}.bin");
  web::TestClient client(*app);

  source_.Answer(200, std::string("\x00\x01\x02", 3), "");
  auto res = client.Get("/blob/a");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(res.body, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(source_.Requests().back().target, "/files/a.bin");

  // A body over the cap is a failed fetch, never stored.
  source_.Answer(200, std::string(scriptproxy::kMaxSourceBytes + 1, 'x'), "text/plain");
  {
    logging::Capture cap;
    EXPECT_EQ(client.Get("/blob/big").status, 500);
    EXPECT_TRUE(cap.Contains(logging::Level::kError, "failed to read body from " + source_.URL() + "/files/big.bin"))
        << cap.Text();
  }

  // Copies survive a restart: a new proxy on the same file serves "a" with
  // the source down.
  OpenProxy();
  app = std::make_unique<web::App>();
  group = app->Group("");
  proxy_->RegisterProxyHandler(group, "/blob/:name", source_.URL() + "/files/{name}.bin");
  web::TestClient again(*app);
  source_.Answer(500, "", "");
  std::size_t asked = source_.Requests().size();
  res = again.Get("/blob/a");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(source_.Requests().size(), asked);
}

TEST_F(ScriptProxyTest, RegistrationChecksPlaceholdersAndWarnsOnEssentialPersistence) {
  auto app = std::make_unique<web::App>();
  auto group = app->Group("");
  {
    logging::Capture cap;
    proxy_->RegisterProxyHandler(group, "/a/:name/*rest", source_.URL() + "/x/{name}");
    EXPECT_TRUE(cap.Contains(logging::Level::kError, "Script proxy /a/:name/*rest: sourceURL " + source_.URL() +
                                                         "/x/{name} does not contain placeholder {rest}"))
        << cap.Text();
  }
  {
    logging::Capture cap;
    proxy_->RegisterProxyHandler(group, "/b.js", source_.URL() + "/b.js",
                                 {scriptproxy::WithEssential(), scriptproxy::WithPersistence(1h)});
    EXPECT_TRUE(cap.Contains(logging::Level::kWarn,
                             "Script proxy /b.js: WithEssential overrides WithPersistence — item will never be purged"))
        << cap.Text();
    EXPECT_TRUE(cap.Contains(logging::Level::kInfo, "Script proxy endpoint registered: /b.js → " + source_.URL()))
        << cap.Text();
  }
  web::TestClient client(*app);
  source_.Answer(200, "b", "text/javascript");
  EXPECT_EQ(client.Get("/a/n/r").status, 404);  // skipped registration
  EXPECT_EQ(client.Get("/b.js").status, 200);
  // Essential: no expiry at all, even far past the persistence given.
  source_.Answer(404, "", "");
  clock_.Advance(24h * 400);
  EXPECT_EQ(client.Get("/b.js").body, "b");
}

TEST(ScriptProxyConfig, Defaults) {
  auto c = scriptproxy::ResolveConfig({});
  EXPECT_EQ(c.cache_ttl, 72h);
  EXPECT_EQ(c.persistence, 24h * 7);
  EXPECT_FALSE(c.essential);
  c = scriptproxy::ResolveConfig({scriptproxy::WithPersistence(1h), scriptproxy::WithCacheTTL(2h)});
  EXPECT_EQ(c.cache_ttl, 2h);
  EXPECT_EQ(c.persistence, 1h);
}

TEST(ScriptProxyProcess, OneProxyUnderConcurrentFirstCalls) {
  testsupport::TempDir dir;
  files::SetAppDataBaseDir(dir.Path());
  auto state = scriptproxy::InstallState();
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<scriptproxy::ScriptProxy*> seen;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto* p = &scriptproxy::GetScriptProxy();
      std::lock_guard lock(mu);
      seen.insert(p);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir / "script_proxy/cache.db"));
}

// The running server mounts the editor's files on the signed-in /api group.
TEST(ScriptProxyServer, EditorFilesThroughTheServer) {
  // The server stops on SIGTERM: no thread of the fixture may take it.
  testsupport::BlockStopSignals();
  Source source;
  source.Answer(200, "loader", "text/javascript");
  ::setenv(scriptproxy::kCDNBaseURLVariable, source.URL().c_str(), 1);
  testsupport::RunningServer server;
  ASSERT_TRUE(server.WaitReady());
  testsupport::RawClient client(server.Port());
  EXPECT_EQ(client.Send("GET", "/api/assets/external/monaco/vs/loader.js").status, 401);
  client.SignUpAndIn("proxy@example.com", "proxyuser", "Sup3r-Secret-Pass!");
  auto res = client.Send("GET", "/api/assets/external/monaco/vs/loader.js");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "loader");
  EXPECT_EQ(res.headers["cache-control"], "public, max-age=2592000");
  EXPECT_EQ(client.Send("GET", "/api/assets/external/monaco/vs/a%20b.js").status, 400);
  ::unsetenv(scriptproxy::kCDNBaseURLVariable);
  EXPECT_TRUE(std::filesystem::exists(server.Dir() / "appdata/script_proxy/cache.db"));
  ASSERT_EQ(source.Requests().size(), 1u);
  EXPECT_EQ(source.Requests()[0].target, "/ajax/libs/monaco-editor/0.52.2/min/vs/loader.js");
}

}  // namespace
