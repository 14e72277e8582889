// The user scripts' host function httpFetch: the fetch tool's answers and
// refusals as script objects, its argument checks, and a fetch that hangs
// ended by the run's deadline or its caller, not by the tool's own limit.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/agents/tools/script_fetch.hpp"
#include "context/context.hpp"
#include "global/format.hpp"
#include "httpclient/address_policy.hpp"
#include "scripting/runtime.hpp"
#include "support/loopback_http_server.hpp"
#include "userscripts/engines/v8/v8engine.hpp"
#include "userscripts/manager.hpp"

namespace {

using namespace std::chrono_literals;
using agents::tools::HTTPFetchTool;
using testsupport::LoopbackHTTPServer;
using testsupport::Reply;
using testsupport::Request;
using userscripts::Value;

struct TestApp : apps::BasicApp {
  std::string ID() const override { return "agents"; }
};

class ScriptHTTPFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scripting::InitPlatform());
    userscripts::RegisterEngine(v8engine::New({.heap_limit_bytes = std::size_t{32} << 20}));
    server_ = std::make_unique<LoopbackHTTPServer>([this](const Request& r) {
      if (r.target == "/hang") server_->WaitForStop();
      if (r.target == "/missing") return Reply{.status = 404, .reason = "Not Found", .body = "no such page"};
      if (r.target == "/big") return Reply{.body = std::string(agents::tools::kFetchBodyCap + 1, 'a')};
      return Reply{.body = "page " + r.target};
    });
    base_ = global::Sprintf("http://localhost:%d", server_->Port());
  }
  void TearDown() override { server_->Stop(); }

  // A manager whose category "tool" gets httpFetch from `fetch`.
  std::shared_ptr<userscripts::AppScriptManager> Manager(std::shared_ptr<const HTTPFetchTool> fetch) {
    return userscripts::NewAppScriptManager(
        app_, {userscripts::WithRuntime(
                  {.AppID = "agents", .Category = "tool", .Language = "Javascript (v8)",
                   .Setup = [fetch](userscripts::ExecutionContext& ctx, std::uint64_t user_id,
                                    const userscripts::Variables&) {
                     return agents::tools::InjectScriptHTTPFetch(ctx, fetch, user_id);
                   }})});
  }

  // The script's answer for `body` as text.
  std::string Run(const userscripts::AppScriptManager& m, const std::string& body,
                  const context::Context& c = context::Background(), std::chrono::nanoseconds limit = 10s) {
    auto v = m.ExecuteBodyWithContext(c, "tool", body, 7, {}, limit);
    if (!v.ok()) return "failed: " + v.error().Text();
    return v->Is<std::string>() ? v->As<std::string>() : userscripts::DebugString(*v);
  }

  global::Installed<userscripts::internal::Registry> registry_ = userscripts::InstallRegistry();
  global::Installed<httpclient::AddressPolicyState> policy_ =
      httpclient::InstallAddressPolicy(std::vector<std::string>{"localhost"});
  TestApp app_;
  std::unique_ptr<LoopbackHTTPServer> server_;
  std::string base_;
};

std::string Fetch(const std::string& url_expr) {
  return "try { const r = httpFetch(" + url_expr + "); JSON.stringify([r.isError, r.text]) } catch (e) { 'threw ' + e }";
}

std::string Answer(bool is_error, const std::string& text) { return json::Value{is_error, text}.dump(); }

TEST_F(ScriptHTTPFetchTest, AnswersRefusalsAndArgumentChecks) {
  const std::string port = std::to_string(server_->Port());
  auto fetch = agents::tools::NewHTTPFetchTool({base_ + "/*", "http://127.0.0.1:" + port + "/*"}, 20s);
  auto m = Manager(fetch);
  const std::string off_list = "http://localhost:1/elsewhere";
  struct Case {
    std::string url_expr;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"'" + base_ + "/page'", Answer(false, "HTTP 200\n\npage /page")},
           {"'" + base_ + "/missing'", Answer(false, "HTTP 404\n\nno such page")},
           // Never approved: a URL off the list is refused, whoever asks.
           {"'" + off_list + "'", Answer(true, "http_fetch: URL " + off_list + " is not on the allowed URLs list")},
           {"", "threw httpFetch(url) requires a url"},
           {"''", "threw httpFetch(url) requires a url"},
           {"'" + base_ + "/' + 'x'.repeat(8200)", "threw httpFetch(url): the URL is longer than 8192 bytes"},
           {"42", Answer(true, "http_fetch: invalid URL, only http and https are allowed")},
       }) {
    SCOPED_TRACE(c.url_expr.substr(0, 80));
    EXPECT_EQ(Run(*m, Fetch(c.url_expr)), c.want);
  }
  // Listed, but the address policy keeps loopback addresses out.
  const std::string refused = Run(*m, Fetch("'http://127.0.0.1:" + port + "/secret'"));
  EXPECT_TRUE(refused.starts_with("[true,\"http_fetch: request failed: ")) << refused;
  EXPECT_NE(refused.find("address not allowed"), std::string::npos) << refused;
  // The tool's body cap holds.
  const std::string big = Run(*m, "const r = httpFetch('" + base_ + "/big'); r.text.length + ' ' + r.text.endsWith('bytes]')");
  const std::size_t want = std::string("HTTP 200\n\n").size() + agents::tools::kFetchBodyCap +
                          std::string("\n\n[response truncated at 1048576 bytes]").size();
  EXPECT_EQ(big, std::to_string(want) + " true");
  for (const auto& r : server_->Requests()) EXPECT_NE(r.target, "/secret");

  // Without the tool the function is not there.
  EXPECT_EQ(Run(*Manager(nullptr), "typeof httpFetch"), "undefined");
}

TEST_F(ScriptHTTPFetchTest, AHangingFetchEndsWithTheRunNotWithTheTool) {
  // The tool alone would wait 20 s.
  auto m = Manager(agents::tools::NewHTTPFetchTool({base_ + "/*"}, 20s));
  const std::string hang = "httpFetch('" + base_ + "/hang'); 'done'";

  auto start = std::chrono::steady_clock::now();
  const std::string past_deadline = Run(*m, hang, context::Background(), 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(past_deadline.starts_with("failed: script exceeded its 1s execution deadline")) << past_deadline;

  auto [c, cancel] = context::WithCancel(context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  start = std::chrono::steady_clock::now();
  const std::string cancelled = Run(*m, hang, c, 10s);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(cancelled, "failed: context canceled");
}

}  // namespace
