// The http_fetch tool: allow-list patterns and per-call policy, the
// redirect decision, and whole calls against a loopback peer reached by the
// name "localhost" (the only opening of the address policy here), so that
// redirects to loopback or private addresses show the policy on every hop.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/agents/tools/fetch.hpp"
#include "global/format.hpp"
#include "httpclient/address_policy.hpp"
#include "support/loopback_http_server.hpp"

namespace {

using namespace agents::tools;
using testsupport::LoopbackHTTPServer;
using testsupport::Reply;
using testsupport::Request;

std::string Args(const std::string& url, const std::string& method = "", const std::string& body = "") {
  std::string out = "{\"url\":\"" + url + "\"";
  if (!method.empty()) out += ",\"method\":\"" + method + "\"";
  if (!body.empty()) out += ",\"body\":\"" + body + "\"";
  return out + "}";
}

ToolResult Call(const HTTPFetchTool& tool, const std::string& args, bool approved,
               context::Context signal = context::Background()) {
  ToolRequest req;
  req.Args = args;
  req.Approved = approved;
  req.Signal = std::move(signal);
  auto r = tool.Execute(context::Background(), req);
  EXPECT_TRUE(r.ok()) << "Execute never returns an error";
  return r.ok() ? *r : ToolResult{};
}

TEST(HTTPFetchPatterns, PolicyFollowsTheAllowList) {
  struct Case {
    std::vector<std::string> patterns;
    std::string url;
    std::string want;
  };
  const std::vector<std::string> docs = {"  https://Host/Docs/*  "};
  for (const Case& c : std::vector<Case>{
           {{}, "https://host/", "ask"},
           {docs, "https://host/docs/guide?x=1", "auto"},
           {docs, "https://host/docs", "auto"},
           {docs, "https://host/docs/", "auto"},
           {docs, "https://HOST/docs/a/b#frag", "auto"},
           {docs, "https://host/docs/a/../../admin", "ask"},
           {docs, "https://host/documents", "ask"},
           {docs, "https://host/docsx", "ask"},
           {docs, "http://host/docs/a", "ask"},
           {docs, "https://host:443/docs/a", "ask"},
           {docs, "https://other/docs/a", "ask"},
           {docs, "not a url", "ask"},
           {{"https://host"}, "https://host/", "auto"},
           {{"https://host"}, "https://host", "auto"},
           {{"https://host"}, "https://host/a", "ask"},
           {{"https://host/*"}, "https://host/any/path", "auto"},
           {{"https://host:8443/x"}, "https://host:8443/x", "auto"},
           {{"https://host:8443/x"}, "https://host/x", "ask"},
           {{"host/docs/*"}, "https://host/docs/a", "ask"},
           {{"", "::bad", "https://a/*"}, "https://a/b", "auto"},
       }) {
    SCOPED_TRACE(c.url);
    auto tool = NewHTTPFetchTool(c.patterns, {});
    EXPECT_EQ(tool->PolicyFor(Args(c.url)), c.want);
  }
  auto tool = NewHTTPFetchTool({"https://a/*"}, {});
  EXPECT_EQ(tool->PolicyFor("{not json"), "ask");
  EXPECT_EQ(tool->DefaultPolicy(), "ask");
  EXPECT_EQ(SplitAllowedURLs(" https://a/* ,, https://b ,"), (std::vector<std::string>{"https://a/*", "https://b"}));
}

TEST(HTTPFetchPatterns, RedirectDecision) {
  const auto allowed = ParseAllowedURLs({"https://host/docs/*", "https://cdn/*"});
  struct Case {
    std::string origin;
    bool listed;
    std::string target;
    int number;
    std::string refusal;  // empty: followed
  };
  for (const Case& c : std::vector<Case>{
           {"http://host/a", false, "https://host/b", 1, ""},
           {"https://host/a", false, "http://host/b", 1, "redirect target http://host/b is not on the allowed URLs list"},
           {"https://host/a", false, "https://evil/b", 1, "redirect target https://evil/b is not on the allowed URLs list"},
           {"https://host/a", false, "https://host:8443/b", 1, "redirect target https://host:8443/b is not on the allowed URLs list"},
           {"https://host/docs/a", true, "https://host/private", 1,
            "redirect target https://host/private is not on the allowed URLs list"},
           {"https://host/docs/a", false, "https://host/private", 1, ""},
           {"https://host/docs/a", true, "https://cdn/file", 2, ""},
           {"https://host/docs/a", true, "https://cdn/file", 4, ""},
           {"https://host/docs/a", true, "https://cdn/file", 5, "stopped after 5 redirects"},
       }) {
    SCOPED_TRACE(c.origin + " -> " + c.target);
    global::Error err = CheckFetchRedirect(allowed, c.origin, c.listed, c.target, c.number);
    EXPECT_EQ(err ? err.Text() : std::string(), c.refusal);
  }
}

class HTTPFetchLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<LoopbackHTTPServer>([this](const Request& r) { return Serve(r); });
    base_ = global::Sprintf("http://localhost:%d", server_->Port());
  }

  Reply Serve(const Request& r) {
    if (r.target == "/exact") return Reply{.body = std::string(kFetchBodyCap, 'a')};
    if (r.target == "/over") return Reply{.body = std::string(kFetchBodyCap + 1, 'a') + "tail"};
    if (r.target == "/missing") return Reply{.status = 404, .reason = "Not Found", .body = "no such page"};
    if (r.target == "/echo") return Reply{.body = r.method + ":" + r.body};
    if (r.target.starts_with("/hop/")) {
      // "/hop/<k>/<n>": redirects until k reaches n.
      const std::string rest = r.target.substr(5);
      const int k = std::stoi(rest.substr(0, rest.find('/')));
      const int n = std::stoi(rest.substr(rest.find('/') + 1));
      if (k >= n) return Reply{.body = global::Sprintf("done %d", k)};
      return Reply{.status = 302,
                   .reason = "Found",
                   .headers = {{"Location", global::Sprintf("/hop/%d/%d", k + 1, n)}}};
    }
    if (r.target.starts_with("/to?")) {
      return Reply{.status = 302, .reason = "Found", .headers = {{"Location", r.target.substr(4)}}};
    }
    return Reply{.body = "page " + r.target};
  }

  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_->Requests()) out.push_back(r.target);
    return out;
  }

  global::Installed<httpclient::AddressPolicyState> policy_ =
      httpclient::InstallAddressPolicy(std::vector<std::string>{"localhost"});
  std::unique_ptr<LoopbackHTTPServer> server_;
  std::string base_;
};

TEST_F(HTTPFetchLoopbackTest, AnswersAndRefusals) {
  auto listed = NewHTTPFetchTool({base_ + "/*"}, {});
  auto empty = NewHTTPFetchTool({}, {});
  const std::string cap_text = global::Sprintf("%d", kFetchBodyCap);
  struct Case {
    const HTTPFetchTool* tool;
    std::string args;
    bool approved;
    std::string want;
    bool is_error;
  };
  const std::string page_url = base_ + "/page";
  for (const Case& c : std::vector<Case>{
           {empty.get(), Args(page_url), false, "http_fetch: URL " + page_url + " is not on the allowed URLs list",
            true},
           {empty.get(), Args(page_url), true, "HTTP 200\n\npage /page", false},
           {listed.get(), Args(page_url), false, "HTTP 200\n\npage /page", false},
           {listed.get(), Args(base_ + "/missing"), false, "HTTP 404\n\nno such page", false},
           {listed.get(), Args(base_ + "/page", "HEAD"), false, "HTTP 200\n\n", false},
           {listed.get(), Args(base_ + "/echo", " post ", "payload"), false, "HTTP 200\n\nPOST:payload", false},
           {listed.get(), Args(base_ + "/echo", "TRACE"), false, "http_fetch: unsupported method \"TRACE\"", true},
           {listed.get(), Args("ftp://localhost/x", "TRACE"), false,
            "http_fetch: invalid URL, only http and https are allowed", true},
           {listed.get(), Args("http://local host/x"), true, "http_fetch: invalid URL, only http and https are allowed",
            true},
           {listed.get(), "[1,", true, "", true},
       }) {
    SCOPED_TRACE(c.args);
    ToolResult r = Call(*c.tool, c.args, c.approved);
    if (!c.want.empty()) EXPECT_EQ(r.Text, c.want);
    if (c.want.empty()) EXPECT_TRUE(r.Text.starts_with("invalid arguments: ")) << r.Text;
    EXPECT_EQ(r.IsError, c.is_error);
  }
  // Exactly the cap comes back whole; one byte more is cut at the cap.
  ToolResult exact = Call(*listed, Args(base_ + "/exact"), false);
  EXPECT_EQ(exact.Text, "HTTP 200\n\n" + std::string(kFetchBodyCap, 'a'));
  ToolResult over = Call(*listed, Args(base_ + "/over"), false);
  EXPECT_EQ(over.Text,
            "HTTP 200\n\n" + std::string(kFetchBodyCap, 'a') + "\n\n[response truncated at " + cap_text + " bytes]");
  EXPECT_FALSE(over.IsError);

  auto [signal, cancel] = context::WithCancel(context::Background());
  cancel();
  const std::size_t before = server_->Requests().size();
  ToolResult cancelled = Call(*listed, Args(page_url), false, signal);
  EXPECT_TRUE(cancelled.Text.starts_with("cancelled: ")) << cancelled.Text;
  EXPECT_TRUE(cancelled.IsError);
  EXPECT_EQ(server_->Requests().size(), before) << "a cancelled call sends nothing";
}

TEST_F(HTTPFetchLoopbackTest, RedirectChains) {
  auto listed = NewHTTPFetchTool({base_ + "/hop/*", base_ + "/to"}, {});
  auto empty = NewHTTPFetchTool({}, {});
  EXPECT_EQ(Call(*listed, Args(base_ + "/hop/0/4"), false).Text, "HTTP 200\n\ndone 4");
  ToolResult five = Call(*listed, Args(base_ + "/hop/0/5"), false);
  EXPECT_TRUE(five.IsError);
  EXPECT_TRUE(five.Text.starts_with("http_fetch: request failed: ")) << five.Text;
  EXPECT_NE(five.Text.find("stopped after 5 redirects"), std::string::npos) << five.Text;
  EXPECT_EQ(Targets().back(), "/hop/4/5") << "the fifth redirect is never sent";

  // Off the list within the host: refused for a listed call, followed for
  // an approved one.
  ToolResult listed_off = Call(*listed, Args(base_ + "/to?/private"), false);
  EXPECT_TRUE(listed_off.IsError);
  EXPECT_NE(listed_off.Text.find("redirect target " + base_ + "/private is not on the allowed URLs list"),
            std::string::npos)
      << listed_off.Text;
  EXPECT_EQ(Call(*empty, Args(base_ + "/to?/private"), true).Text, "HTTP 200\n\npage /private");

  // http to https on the same host is followed: the TLS hello reaches the
  // (plain) peer and fails there, not at the redirect check.
  const int accepted = server_->Accepted();
  auto quick = NewHTTPFetchTool({}, std::chrono::seconds(2));
  ToolResult upgrade = Call(*quick, Args(base_ + "/to?https://localhost:" + std::to_string(server_->Port()) + "/b"),
                           true);
  EXPECT_TRUE(upgrade.IsError);
  EXPECT_EQ(upgrade.Text.find("not on the allowed URLs list"), std::string::npos) << upgrade.Text;
  EXPECT_EQ(server_->Accepted(), accepted + 2) << upgrade.Text;
}

TEST_F(HTTPFetchLoopbackTest, EveryHopPassesTheAddressPolicy) {
  const std::string port = std::to_string(server_->Port());
  // The tool's own list names every target, so only the address policy can
  // stop them.
  const std::vector<std::string> hostile = {"http://127.0.0.1:" + port, "http://10.0.0.1:" + port,
                                            "http://[::1]:" + port, "http://169.254.169.254:" + port};
  std::vector<std::string> patterns = {base_ + "/*"};
  for (const std::string& h : hostile) patterns.push_back(h + "/*");
  auto tool = NewHTTPFetchTool(patterns, std::chrono::seconds(5));
  for (const std::string& h : hostile) {
    SCOPED_TRACE(h);
    ToolResult direct = Call(*tool, Args(h + "/secret"), true);
    EXPECT_TRUE(direct.IsError);
    EXPECT_NE(direct.Text.find("address not allowed"), std::string::npos) << direct.Text;
    ToolResult hop = Call(*tool, Args(base_ + "/to?" + h + "/secret"), false);
    EXPECT_TRUE(hop.IsError);
    EXPECT_TRUE(hop.Text.starts_with("http_fetch: request failed: ")) << hop.Text;
    EXPECT_NE(hop.Text.find("address not allowed"), std::string::npos) << hop.Text;
  }
  for (const std::string& t : Targets()) EXPECT_NE(t, "/secret");
}

}  // namespace
