#include "aichat/scrape_url.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aichat/allowlist.hpp"
#include "aichat/confirm.hpp"
#include "clk/clock.hpp"
#include "httpclient/address_policy.hpp"
#include "support/loopback_http_server.hpp"
#include "support/wait_until.hpp"

namespace aichat {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testsupport::Reply;
using testsupport::Request;

bool ChromiumInstalled() { return access("/usr/bin/chromium", X_OK) == 0; }

Reply Html(std::string body) { return {.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = std::move(body)}; }

// Renders Markdown to HTML with the cmark-gfm program.
std::string RenderWithCmark(const std::string& markdown) {
  char path[] = "/tmp/scrape-md-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << markdown;
  std::string html;
  if (FILE* p = popen(("/usr/bin/cmark-gfm " + std::string(path)).c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) html.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
  }
  unlink(path);
  return html;
}

// A site whose /gate/N pages answer only when the test lets them.
class Site {
 public:
  Reply Serve(const Request& r) {
    const std::string& t = r.target;
    if (t == "/js") {
      return Html(
          "<!DOCTYPE html><html><head><title>T</title><style>h1{}</style></head><body><div id=app></div><script>"
          "const app = document.getElementById('app');"
          "app.innerHTML = '<h1>Market quotes</h1><p>See <a href=\"/q/AAPL\">Apple</a> and "
          "<a href=\"https://example.com/x\">more</a>.</p><ul><li>first item</li><li>second item</li></ul>';"
          "</script></body></html>");
    }
    if (t == "/slow") {
      return Html(
          "<body><h1>Loading</h1><ul id=list></ul><script>"
          "fetch('/data').then(r => r.text()).then(t => {"
          "  document.getElementById('list').innerHTML = '<li>' + t + '</li>'; });"
          "</script></body>");
    }
    if (t == "/data") {
      std::this_thread::sleep_for(1s);
      return {.body = "late item"};
    }
    if (t == "/static") {
      return Html("<body><p>Hello <b>world</b></p><div id=part><h2>Part</h2><p>in part</p></div></body>");
    }
    if (t == "/remember") {
      // Shows what an earlier visit left behind, then leaves something.
      return Html(
          "<body><p id=out></p><script>"
          "document.getElementById('out').textContent = 'cookie=' + document.cookie + ' stored=' + "
          "(localStorage.getItem('k') || '');"
          "document.cookie = 'seen=1; max-age=3600'; localStorage.setItem('k', 'v');"
          "</script></body>");
    }
    if (t == "/empty") return Html("<html><body>  \n </body></html>");
    if (t == "/big") return Html("<p>" + std::string(70000, 'a') + "</p>");
    if (t == "/bigutf8") {
      std::string s = "a";
      for (int i = 0; i < 35000; ++i) s += "\xc3\xa9";
      return Html("<p>" + s + "</p>");
    }
    if (t == "/away") {
      // Same server under another host name: off the list.
      return {.status = 302, .reason = "Found", .headers = {{"Location", other_host + "/static"}}};
    }
    if (t.starts_with("/gate/")) {
      std::unique_lock lk(mu);
      ++gate_arrivals;
      cv.notify_all();
      cv.wait(lk, [&] { return released > 0; });
      --released;
      return Html("<p>" + t + "</p>");
    }
    return {.status = 404, .reason = "Not Found"};
  }

  void Release(int n) {
    std::lock_guard lk(mu);
    released += n;
    cv.notify_all();
  }
  int Arrivals() {
    std::lock_guard lk(mu);
    return gate_arrivals;
  }

  std::string other_host;
  std::mutex mu;
  std::condition_variable cv;
  int gate_arrivals = 0;
  int released = 0;
};

// A confirmation binding that answers with `approve` and keeps what it was asked.
struct ScriptedConfirm {
  bool approve = true;
  std::mutex mu;
  std::vector<std::vector<ConfirmField>> asked;
  std::vector<std::string> titles;

  context::Context Bind(const context::Context& c) {
    return WithSessionConfirm(c, 7, "session-1",
                              [this](const context::Context&, std::uint64_t, std::string_view, std::string_view title,
                                     const std::vector<ConfirmField>& fields) -> global::Result<bool> {
                                std::lock_guard lk(mu);
                                asked.push_back(fields);
                                titles.emplace_back(title);
                                return approve;
                              });
  }
};

class ScrapeTest : public testing::Test {
 protected:
  void SetUp() override {
    site_.other_host = "http://localhost:" + std::to_string(server_.Port());
  }
  void RequireBrowser() {
    if (!ChromiumInstalled()) GTEST_SKIP() << "Debian's /usr/bin/chromium is not installed; nothing can be scraped";
  }
  context::Context Allowed() const { return WithAllowedURLs(context::Background(), {server_.URL() + "/*"}); }
  global::Result<std::string> Run(ScrapeInput in, const context::Context& c, std::uint64_t conv = 0) {
    return Scrape(c, 7, conv, std::move(in));
  }
  global::Result<std::string> Run(ScrapeInput in) { return Run(std::move(in), Allowed()); }

  clk::Fake fake_;
  // The site listens on loopback, which the outbound policy (and so the
  // browser's proxy) opens only where the administrator lists it.
  // The list changes in place: the browser's proxy reads it from its own
  // threads, so the installed holder is never swapped under them.
  std::mutex listed_mu_;
  std::vector<std::string> listed_{"127.0.0.1"};
  global::Installed<httpclient::AddressPolicyState> policy_ = httpclient::InstallAddressPolicy([this] {
    std::lock_guard lock(listed_mu_);
    return listed_;
  });
  void List(std::vector<std::string> entries) {
    std::lock_guard lock(listed_mu_);
    listed_ = std::move(entries);
  }
  global::Installed<Scraper> scraper_ = InstallScraper({.clock = &fake_});
  Site site_;
  testsupport::LoopbackHTTPServer server_{[this](const Request& r) { return site_.Serve(r); }};
};

TEST_F(ScrapeTest, ScriptBuiltPageComesBackAsMarkdown) {
  RequireBrowser();
  auto md = Run({.URL = server_.URL() + "/js"});
  ASSERT_TRUE(md.ok()) << md.error().Text();
  EXPECT_THAT(*md, Not(HasSubstr("innerHTML")));  // the script itself is dropped
  EXPECT_THAT(*md, Not(HasSubstr("h1{}")));
  const std::string html = RenderWithCmark(*md);
  EXPECT_THAT(html, HasSubstr("<h1>Market quotes</h1>"));
  EXPECT_THAT(html, HasSubstr("<a href=\"/q/AAPL\">Apple</a>"));
  EXPECT_THAT(html, HasSubstr("<a href=\"https://example.com/x\">more</a>"));
  EXPECT_THAT(html, HasSubstr("<li>first item</li>"));
  EXPECT_THAT(html, HasSubstr("<li>second item</li>"));
}

// The page's own requests (an image, a script's fetch) pass the policy too,
// not only the document the user allowed.
TEST_F(ScrapeTest, ThePageReachesNoInternalAddressTheAdministratorDidNotList) {
  RequireBrowser();
  testsupport::LoopbackHTTPServer internal([](const Request&) { return Reply{.body = "internal"}; });
  const std::string inner = "http://127.0.0.1:" + std::to_string(internal.Port());
  testsupport::LoopbackHTTPServer page([&](const Request&) {
    return Reply{.headers = {{"Content-Type", "text/html"}},
                 .body = "<body><p>outer</p><img src=\"" + inner + "/pixel\"><script>fetch('" + inner +
                         "/data', {mode: 'no-cors'}).catch(() => {});</script></body>"};
  });
  const std::string start = "http://localhost:" + std::to_string(page.Port()) + "/";
  const auto c = WithAllowedURLs(context::Background(), {start + "*", inner + "/*"});

  List({"localhost"});
  auto md = Run({.URL = start, .WaitUntil = "networkidle"}, c);
  ASSERT_TRUE(md.ok()) << md.error().Text();
  EXPECT_THAT(*md, HasSubstr("outer"));
  EXPECT_EQ(internal.Accepted(), 0);
  // The document itself is held to the policy as well: the page read is
  // the proxy's refusal.
  auto direct = Run({.URL = inner + "/pixel"}, c);
  EXPECT_THAT(direct.ok() ? *direct : direct.error().Text(), HasSubstr("address not allowed: 127.0.0.1"));
  EXPECT_EQ(internal.Accepted(), 0);

  List({"localhost", "127.0.0.1"});
  md = Run({.URL = start, .WaitUntil = "networkidle"}, c);
  ASSERT_TRUE(md.ok()) << md.error().Text();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return internal.Requests().size() >= 2; })) << internal.Requests().size();
}

TEST_F(ScrapeTest, NetworkIdleWaitsForLateData) {
  RequireBrowser();
  auto idle = Run({.URL = server_.URL() + "/slow", .WaitUntil = "networkidle"});
  ASSERT_TRUE(idle.ok()) << idle.error().Text();
  EXPECT_EQ(*idle, "# Loading\n\n- late item");
  // Without waiting for the network the data is not there yet.
  auto early = Run({.URL = server_.URL() + "/slow"});
  ASSERT_TRUE(early.ok()) << early.error().Text();
  EXPECT_EQ(*early, "# Loading");
}

TEST_F(ScrapeTest, FormatsAndSelectors) {
  RequireBrowser();
  struct Case {
    const char* format;
    const char* selector;
    const char* wait;
    std::string want;  // exact, or the start when `prefix`
    bool prefix = false;
  } cases[] = {
      {"", "", "", "Hello **world**\n\n## Part\n\nin part"},
      {"markdown", "", "load", "Hello **world**\n\n## Part\n\nin part"},
      {"markdown", "", "whenever", "Hello **world**\n\n## Part\n\nin part"},  // unknown rule: DOM content loaded
      {"text", "", "", "Hello world\n\nPart\n\nin part"},
      {"html", "", "", "<html><head></head><body><p>Hello <b>world</b></p>", true},
      {"", "#part", "", "## Part\n\nin part"},
      {"html", "#part", "", "<h2>Part</h2><p>in part</p>"},
      {"text", "#part", "", "Part\n\nin part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.selector + " " + c.wait);
    auto got = Run({.URL = server_.URL() + "/static", .Format = c.format, .WaitUntil = c.wait, .Selector = c.selector});
    ASSERT_TRUE(got.ok()) << got.error().Text();
    if (c.prefix) {
      EXPECT_THAT(*got, testing::StartsWith(c.want));
    } else {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(ScrapeTest, PageFailures) {
  RequireBrowser();
  // Long enough for the page itself to open on a loaded machine; the
  // selector never appears.
  auto missing = Run({.URL = server_.URL() + "/static", .Selector = "#nope", .TimeoutMs = 3000});
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Text(), testing::MatchesRegex("selector '#nope' not found: timed out after [0-9]+ms"));

  auto empty = Run({.URL = server_.URL() + "/empty"});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "page returned empty content");

  // A redirect hop to a host off the list is refused before it is requested.
  auto away = Run({.URL = server_.URL() + "/away"});
  ASSERT_FALSE(away.ok());
  EXPECT_EQ(away.error().Text(),
            "navigation failed: request to " + site_.other_host + "/static refused: not in the allowed URLs list");
  for (const auto& r : server_.Requests()) {
    if (r.target == "/static") EXPECT_THAT(r.Header("Host"), Not(HasSubstr("localhost")));
  }
}

TEST_F(ScrapeTest, OutputIsCutAt64KiBOnACharacterBoundary) {
  RequireBrowser();
  auto ascii = Run({.URL = server_.URL() + "/big"});
  ASSERT_TRUE(ascii.ok()) << ascii.error().Text();
  EXPECT_EQ(*ascii, std::string(65536, 'a'));
  // "a" then two-byte characters: byte 65,536 would split one.
  auto utf8 = Run({.URL = server_.URL() + "/bigutf8"});
  ASSERT_TRUE(utf8.ok()) << utf8.error().Text();
  EXPECT_EQ(utf8->size(), 65535u);
  EXPECT_TRUE(utf8->ends_with("\xc3\xa9"));
}

TEST_F(ScrapeTest, RefusalsBeforeAnyBrowser) {
  ScriptedConfirm confirm;
  const context::Context asking = confirm.Bind(context::Background());
  struct Case {
    std::string url;
    std::uint64_t conv;
    std::string error;
  } cases[] = {
      {"ftp://127.0.0.1/file", 9, "invalid URL: only http and https schemes are allowed"},
      {"file:///etc/passwd", 9, "invalid URL: only http and https schemes are allowed"},
      {"javascript:alert(1)", 9, "invalid URL: only http and https schemes are allowed"},
      {"http://203.0.113.9/x", 0, "URL http://203.0.113.9/x is not in the allowed URLs list for this job"},
  };
  for (const auto& c : cases) {
    auto res = Run({.URL = c.url}, asking, c.conv);
    ASSERT_FALSE(res.ok()) << c.url;
    EXPECT_EQ(res.error().Text(), c.error);
  }
  EXPECT_TRUE(confirm.asked.empty());
  EXPECT_EQ(GetScraperStatus().browser_pid, 0);
}

TEST_F(ScrapeTest, OffTheListTheUserIsAsked) {
  ScriptedConfirm confirm;
  confirm.approve = false;
  const context::Context asking = confirm.Bind(context::Background());
  const std::string url = server_.URL() + "/static";
  auto denied = Run({.URL = url}, asking, 9);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().Text(), "user denied the request");
  auto with_selector = Run({.URL = url, .Format = "text", .WaitUntil = "load", .Selector = "#part", .TimeoutMs = 5},
                           asking, 9);
  ASSERT_FALSE(with_selector.ok());
  ASSERT_EQ(confirm.asked.size(), 2u);
  EXPECT_EQ(confirm.titles[0], "Scrape URL — allow?");
  EXPECT_EQ(confirm.asked[0], (std::vector<ConfirmField>{{.Label = "url", .Value = url},
                                                         {.Label = "format", .Value = "markdown"},
                                                         {.Label = "waitUntil", .Value = "domcontentloaded"},
                                                         {.Label = "timeoutMs", .Value = "30000"}}));
  EXPECT_EQ(confirm.asked[1], (std::vector<ConfirmField>{{.Label = "url", .Value = url},
                                                         {.Label = "format", .Value = "text"},
                                                         {.Label = "waitUntil", .Value = "load"},
                                                         {.Label = "timeoutMs", .Value = "5"},
                                                         {.Label = "selector", .Value = "#part"}}));
  EXPECT_EQ(GetScraperStatus().browser_pid, 0);

  RequireBrowser();
  confirm.approve = true;
  auto approved = Run({.URL = url, .Selector = "#part"}, asking, 9);
  ASSERT_TRUE(approved.ok()) << approved.error().Text();
  EXPECT_EQ(*approved, "## Part\n\nin part");
}

TEST_F(ScrapeTest, FifthScrapeWaitsForAFreeSlot) {
  RequireBrowser();
  std::vector<std::thread> threads;
  std::vector<global::Result<std::string>> results(5, global::Error::New("not run"));
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] { results[i] = Run({.URL = server_.URL() + "/gate/" + std::to_string(i)}); });
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return site_.Arrivals() == 4 && GetScraperStatus().waiting == 1; }));
  EXPECT_EQ(GetScraperStatus().in_gate, 4);
  std::this_thread::sleep_for(300ms);  // the fifth stays out while four hold the slots
  EXPECT_EQ(site_.Arrivals(), 4);
  site_.Release(1);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return site_.Arrivals() == 5; }));
  site_.Release(4);
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(GetScraperStatus().in_gate, 0);
}

TEST_F(ScrapeTest, GateWaitEndsWithTheContext) {
  RequireBrowser();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { (void)Run({.URL = server_.URL() + "/gate/" + std::to_string(i)}); });
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return GetScraperStatus().in_gate == 4; }));
  auto [c, cancel] = context::WithCancel(Allowed());
  global::Result<std::string> fifth = global::Error::New("not run");
  std::thread waiter([&, c = c] { fifth = Run({.URL = server_.URL() + "/gate/5"}, c); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return GetScraperStatus().waiting == 1; }));
  cancel();
  waiter.join();
  ASSERT_FALSE(fifth.ok());
  EXPECT_EQ(fifth.error().Text(), "context canceled");
  site_.Release(4);
  for (auto& t : threads) t.join();
}

TEST_F(ScrapeTest, PageOpenedAheadIsFreshForEachScrape) {
  RequireBrowser();
  const ScrapeInput in{.URL = server_.URL() + "/remember", .Format = "text", .Selector = "#out"};
  auto first = Run(in);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(*first, "cookie= stored=");
  for (int i = 0; i < 2; ++i) {
    // The next scrape finds its page ready, in a context nothing has used.
    ASSERT_TRUE(testsupport::WaitUntil([] { return GetScraperStatus().spare_page; }));
    auto again = Run(in);
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_EQ(*again, "cookie= stored=");
  }
  // The prepared page loads only what its scrape's rule lets through.
  ASSERT_TRUE(testsupport::WaitUntil([] { return GetScraperStatus().spare_page; }));
  auto away = Run({.URL = server_.URL() + "/away"});
  ASSERT_FALSE(away.ok());
  EXPECT_THAT(away.error().Text(), testing::HasSubstr("not in the allowed URLs list"));
}

TEST_F(ScrapeTest, IdleBrowserIsClosedAfterTenMinutes) {
  RequireBrowser();
  ASSERT_TRUE(Run({.URL = server_.URL() + "/static"}).ok());
  const pid_t first = GetScraperStatus().browser_pid;
  ASSERT_GT(first, 0);
  EXPECT_TRUE(GetScraperStatus().idle_timer);
  fake_.Advance(9min);
  ASSERT_TRUE(Run({.URL = server_.URL() + "/static"}).ok());  // used again: the ten minutes start over
  EXPECT_EQ(GetScraperStatus().browser_pid, first);
  fake_.Advance(9min);
  EXPECT_EQ(GetScraperStatus().browser_pid, first);
  EXPECT_EQ(kill(first, 0), 0);
  fake_.Advance(1min);
  EXPECT_EQ(GetScraperStatus().browser_pid, 0);
  EXPECT_FALSE(GetScraperStatus().spare_page);
  EXPECT_NE(kill(first, 0), 0);
  ASSERT_TRUE(Run({.URL = server_.URL() + "/static"}).ok());
  const pid_t second = GetScraperStatus().browser_pid;
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
}

TEST_F(ScrapeTest, LostBrowserIsReplaced) {
  RequireBrowser();
  ASSERT_TRUE(Run({.URL = server_.URL() + "/static"}).ok());
  const pid_t first = GetScraperStatus().browser_pid;
  ASSERT_EQ(kill(-first, SIGKILL), 0);
  auto again = Run({.URL = server_.URL() + "/static"});
  ASSERT_TRUE(again.ok()) << "error: [" << again.error().Text() << "]";
  EXPECT_NE(GetScraperStatus().browser_pid, first);
}

TEST(ScrapeStart, FailedStartIsKeptAndWrapped) {
  auto owner = InstallScraper({.chromium = "/nonexistent/chromium"});
  const context::Context c = WithAllowedURLs(context::Background(), {"http://127.0.0.1:9/*"});
  for (int i = 0; i < 2; ++i) {
    auto res = Scrape(c, 7, 0, {.URL = "http://127.0.0.1:9/x"});
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Text(),
              "browser automation failed to start: /nonexistent/chromium: No such file or directory");
  }
  EXPECT_EQ(GetScraperStatus().in_gate, 0);
}

TEST(ScrapeTool, ExecuteDecodesItsInput) {
  ScopeTool tool = ScrapeURLTool();
  auto bad = tool.Execute(context::Background(), 7, 0, R"({"url": 5})");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Text(), testing::StartsWith("invalid parameters: "));
  auto ftp = tool.Execute(context::Background(), 7, 3, R"({"url": "ftp://x/y", "timeoutMs": 10})");
  ASSERT_FALSE(ftp.ok());
  EXPECT_EQ(ftp.error().Text(), "invalid URL: only http and https schemes are allowed");
}

TEST(ScrapeTool, ConversionErrorIsWrapped) {
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "<div>";
  auto md = HTMLToMarkdown(deep);
  ASSERT_FALSE(md.ok());
  EXPECT_EQ(md.error().Text(), "failed to convert html to markdown: elements nested deeper than 512");
}

}  // namespace
}  // namespace aichat
