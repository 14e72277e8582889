#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devtools/browser.hpp"
#include "devtools/page.hpp"
#include "support/loopback_http_server.hpp"

namespace devtools {
namespace {

using testing::HasSubstr;
using testsupport::Reply;
using testsupport::Request;

Deadline In(int seconds) { return std::chrono::steady_clock::now() + std::chrono::seconds(seconds); }

Reply Serve(const Request& r) {
  if (r.target == "/js") {
    return {.headers = {{"Content-Type", "text/html"}},
            .body = "<html><body><div id=app></div><script>"
                    "document.getElementById('app').innerHTML = '<h1>Built</h1><a href=\"/x\">x</a>';"
                    "</script></body></html>"};
  }
  if (r.target == "/late") {
    // The element appears after 300 ms.
    return {.headers = {{"Content-Type", "text/html"}},
            .body = "<body><script>setTimeout(() => { const p = document.createElement('p');"
                    "p.className = 'late'; p.textContent = 'here'; document.body.append(p); }, 300);</script></body>"};
  }
  if (r.target == "/setcookie") return {.headers = {{"Set-Cookie", "sid=1"}}, .body = "set"};
  if (r.target == "/cookie") {
    return {.headers = {{"Content-Type", "text/html"}},
            .body = "<body><script>document.title = document.cookie || 'none';</script></body>"};
  }
  if (r.target == "/redirect") return {.status = 302, .reason = "Found", .headers = {{"Location", "/blocked"}}};
  return {.status = 404, .reason = "Not Found", .body = "nothing"};
}

class DevToolsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Debian's /usr/bin/chromium is not installed";
    auto b = Browser::Launch({});
    ASSERT_TRUE(b.ok()) << b.error().Text();
    browser_ = std::move(*b);
  }

  testsupport::LoopbackHTTPServer server_{Serve};
  std::unique_ptr<Browser> browser_;
};

TEST_F(DevToolsTest, RendersScriptBuiltContent) {
  auto page = Page::Open(*browser_, {}, In(10));
  ASSERT_TRUE(page.ok()) << page.error().Text();
  ASSERT_FALSE((*page)->Navigate(server_.URL() + "/js", WaitUntil::kLoad, In(10)));
  auto html = (*page)->Evaluate("document.getElementById('app').innerHTML", false, In(10));
  ASSERT_TRUE(html.ok()) << html.error().Text();
  EXPECT_EQ(*html, "<h1>Built</h1><a href=\"/x\">x</a>");
}

// Content set on a page that holds every request: the text is there, each
// sub-resource is asked about and refused, and none reaches its server or
// the local files; the page prints to a PDF.
TEST_F(DevToolsTest, SetContentWithEveryRequestRefusedPrintsToPDF) {
  std::mutex mu;
  std::vector<std::string> asked;
  auto page = Page::Open(*browser_,
                         {.check_request =
                              [&](std::string_view url) {
                                std::lock_guard lk(mu);
                                asked.emplace_back(url);
                                return global::Error::New("refused");
                              },
                          .every_request = true},
                         In(10));
  ASSERT_TRUE(page.ok()) << page.error().Text();
  const std::string html = "<html><body><h1>Report 2024</h1><img src=\"" + server_.URL() +
                           "/img.png\"><link rel=stylesheet href=\"" + server_.URL() +
                           "/s.css\"><iframe src=\"file:///etc/hostname\"></iframe></body></html>";
  ASSERT_FALSE((*page)->SetContent(html, In(10)));
  auto text = (*page)->Evaluate("document.querySelector('h1').textContent", false, In(10));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "Report 2024");
  auto origin = (*page)->Evaluate("location.href", false, In(10));
  ASSERT_TRUE(origin.ok());
  EXPECT_EQ(*origin, "about:blank");
  auto pdf = (*page)->PrintToPDF(In(20));
  ASSERT_TRUE(pdf.ok()) << pdf.error().Text();
  EXPECT_EQ(pdf->rfind("%PDF-", 0), 0u);
  EXPECT_EQ(server_.Accepted(), 0) << "no request reached the server";
  std::lock_guard lk(mu);
  EXPECT_THAT(asked, testing::IsSupersetOf({server_.URL() + "/img.png", server_.URL() + "/s.css"}));
}

TEST_F(DevToolsTest, WaitsForSelectorOrTimesOut) {
  auto page = Page::Open(*browser_, {}, In(10));
  ASSERT_TRUE(page.ok()) << page.error().Text();
  ASSERT_FALSE((*page)->Navigate(server_.URL() + "/late", WaitUntil::kDOMContentLoaded, In(10)));
  EXPECT_FALSE((*page)->WaitForSelector("p.late", In(5)));
  global::Error missing =
      (*page)->WaitForSelector("p.never", std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  ASSERT_TRUE(missing);
  EXPECT_THAT(missing.Text(), testing::MatchesRegex("timed out after [0-9]+ms"));
  global::Error invalid = (*page)->WaitForSelector("p[", In(5));
  ASSERT_TRUE(invalid);
  EXPECT_THAT(invalid.Text(), HasSubstr("not a valid selector"));
}

TEST_F(DevToolsTest, RefusedRedirectHopFailsTheNavigation) {
  PageOptions opts{.check_request = [](std::string_view url) -> global::Error {
    if (url.ends_with("/blocked")) return global::Error::New("hop refused");
    return {};
  }};
  auto page = Page::Open(*browser_, opts, In(10));
  ASSERT_TRUE(page.ok()) << page.error().Text();
  global::Error err = (*page)->Navigate(server_.URL() + "/redirect", WaitUntil::kLoad, In(10));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "hop refused");
  // The refused hop never reached the server.
  for (const auto& r : server_.Requests()) EXPECT_NE(r.target, "/blocked");
}

TEST_F(DevToolsTest, PagesDoNotShareCookies) {
  auto first = Page::Open(*browser_, {}, In(10));
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ASSERT_FALSE((*first)->Navigate(server_.URL() + "/setcookie", WaitUntil::kLoad, In(10)));
  ASSERT_FALSE((*first)->Navigate(server_.URL() + "/cookie", WaitUntil::kLoad, In(10)));
  EXPECT_EQ(*(*first)->Evaluate("document.title", false, In(5)), "sid=1");
  auto second = Page::Open(*browser_, {}, In(10));
  ASSERT_TRUE(second.ok()) << second.error().Text();
  ASSERT_FALSE((*second)->Navigate(server_.URL() + "/cookie", WaitUntil::kLoad, In(10)));
  EXPECT_EQ(*(*second)->Evaluate("document.title", false, In(5)), "none");
}

// A command the browser does not answer in time is the shared timeout by
// identity, its text naming the command; WaitForSelector words its own.
TEST_F(DevToolsTest, AnUnansweredCommandIsATimeout) {
  auto page = Page::Open(*browser_, {}, In(10));
  ASSERT_TRUE(page.ok()) << page.error().Text();
  auto never = (*page)->Evaluate("new Promise(() => {})", true,
                                 std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error().Text(), "timed out waiting for Runtime.evaluate");
  EXPECT_TRUE(never.error().Is(global::errs::kTimeout));
  auto fails = (*page)->Evaluate("throw new Error('timed out waiting for nothing')", false, In(10));
  ASSERT_FALSE(fails.ok());
  EXPECT_FALSE(fails.error().Is(global::errs::kTimeout)) << "the page's own error is not the wait's";
}

TEST_F(DevToolsTest, CloseEndsTheProcessAndRemovesTheProfile) {
  const pid_t pid = browser_->Pid();
  const std::string profile = browser_->ProfileDir();
  ASSERT_TRUE(std::filesystem::exists(profile));
  EXPECT_TRUE(browser_->Connected());
  browser_->Close();
  EXPECT_FALSE(browser_->Connected());
  EXPECT_NE(kill(pid, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(profile));
  auto after = browser_->Call("Browser.getVersion", json::Value::object(), "", In(1));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Text(), "browser connection closed");
}

TEST_F(DevToolsTest, KilledBrowserIsNoLongerConnected) {
  ASSERT_EQ(kill(-browser_->Pid(), SIGKILL), 0);
  auto call = browser_->Call("Browser.getVersion", json::Value::object(), "", In(5));
  ASSERT_FALSE(call.ok());
  EXPECT_EQ(call.error().Text(), "browser connection closed");
  EXPECT_FALSE(browser_->Connected());
}

TEST(DevToolsLaunch, MissingProgramFails) {
  auto b = Browser::Launch({.program = "/nonexistent/chromium"});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Text(), "failed to start /nonexistent/chromium: No such file or directory");
}

}  // namespace
}  // namespace devtools
