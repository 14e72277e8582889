#include "aichat/http_request.hpp"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aichat/allowlist.hpp"
#include "aichat/confirm.hpp"
#include "global/json.hpp"
#include "httpclient/address_policy.hpp"
#include "support/loopback_http_server.hpp"

namespace aichat {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testsupport::LoopbackHTTPServer;
using testsupport::Reply;
using testsupport::Request;

// A peer with the paths the cases need:
//   /hop/N      redirects to /hop/N-1, /hop/0 answers "end"
//   /status/N   answers status N with body "status N"
//   /big/N      answers N bytes of "a"
//   /echo       answers the request's method and body
//   /to?u=URL   redirects to URL
//   /short      declares 100 bytes and sends 10
Reply Serve(const Request& r) {
  const std::string& t = r.target;
  if (t.starts_with("/hop/")) {
    int n = std::stoi(t.substr(5));
    if (n == 0) return {.body = "end"};
    return {.status = 302, .reason = "Found", .headers = {{"Location", "/hop/" + std::to_string(n - 1)}}};
  }
  if (t.starts_with("/status/")) {
    int n = std::stoi(t.substr(8));
    return {.status = n, .reason = "X", .body = "status " + std::to_string(n)};
  }
  if (t.starts_with("/big/")) return {.body = std::string(std::stoul(t.substr(5)), 'a')};
  if (t.starts_with("/utf8")) {
    // "é" (two bytes) straddles the cut at 65,536.
    return {.body = std::string(65535, 'a') + "\xc3\xa9" + std::string(100, 'b')};
  }
  if (t == "/echo") return {.body = r.method + " " + r.body};
  if (t.starts_with("/to?u=")) return {.status = 302, .reason = "Found", .headers = {{"Location", t.substr(6)}}};
  if (t == "/short") return {.headers = {{"Content-Length", "100"}}, .body = "0123456789"};
  return {.status = 404, .reason = "Not Found"};
}

class HTTPRequestTest : public testing::Test {
 protected:
  // A context whose allow list admits every path of the peer.
  context::Context Allowed() const { return WithAllowedURLs(context::Background(), {server_.URL() + "/*"}); }

  global::Result<HTTPCallResult> Get(const context::Context& c, const std::string& path, std::uint64_t conv = 0) {
    return ExecuteHTTPRequest(c, 7, conv, {.method = "GET", .url = server_.URL() + path});
  }

  // The peer listens on loopback, which the outbound policy opens only
  // where the administrator lists it.
  global::Installed<httpclient::AddressPolicyState> policy_ =
      httpclient::InstallAddressPolicy(std::vector<std::string>{"127.0.0.1"});
  void List(std::vector<std::string> entries) { policy_ = httpclient::InstallAddressPolicy(std::move(entries)); }

  LoopbackHTTPServer server_{Serve};
};

// A session binding that answers every confirmation with `approve` and keeps
// what it was asked.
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

TEST_F(HTTPRequestTest, FollowsFourRedirectsAndRefusesTheFifth) {
  auto four = Get(Allowed(), "/hop/4");
  ASSERT_TRUE(four.ok()) << four.error().Text();
  EXPECT_EQ(four->status_code, 200);
  EXPECT_EQ(four->body, "end");

  auto five = Get(Allowed(), "/hop/5");
  ASSERT_FALSE(five.ok());
  EXPECT_THAT(five.error().Text(), StartsWith("request failed: "));
  EXPECT_THAT(five.error().Text(), HasSubstr("stopped after 5 redirects"));
  // The fifth redirect was not followed: /hop/5 ... /hop/1 only, so /hop/0
  // was reached once, by the four-hop chain.
  int hops = 0, ends = 0;
  for (const Request& r : server_.Requests()) {
    if (r.target.starts_with("/hop/")) ++hops;
    if (r.target == "/hop/0") ++ends;
  }
  EXPECT_EQ(hops, 5 + 5);
  EXPECT_EQ(ends, 1);
}

TEST_F(HTTPRequestTest, AnyStatusIsAResult) {
  for (int status : {404, 500, 201}) {
    SCOPED_TRACE(status);
    auto res = Get(Allowed(), "/status/" + std::to_string(status));
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->status_code, status);
    EXPECT_EQ(res->body, "status " + std::to_string(status));
  }
}

TEST_F(HTTPRequestTest, KeepsTheFirst65536BytesOfTheBody) {
  auto big = Get(Allowed(), "/big/70000");
  ASSERT_TRUE(big.ok()) << big.error().Text();
  EXPECT_EQ(big->body.size(), 65536u);
  EXPECT_EQ(big->body.find_first_not_of('a'), std::string::npos);

  // Past the client's own 64 MiB cap the call still answers: the cut is the
  // tool's, never the client's size error.
  auto huge = Get(Allowed(), "/big/67200000");
  ASSERT_TRUE(huge.ok()) << huge.error().Text();
  EXPECT_EQ(huge->body.size(), 65536u);

  auto exact = Get(Allowed(), "/big/65536");
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->body.size(), 65536u);

  // A cut inside a character ends before it.
  auto utf8 = Get(Allowed(), "/utf8");
  ASSERT_TRUE(utf8.ok());
  EXPECT_EQ(utf8->body.size(), 65535u);
  EXPECT_EQ(utf8->body.find_first_not_of('a'), std::string::npos);
}

TEST_F(HTTPRequestTest, AGetSendsItsBody) {
  auto res = ExecuteHTTPRequest(Allowed(), 7, 0, {.method = "GET", .url = server_.URL() + "/echo", .body = "{\"q\":1}"});
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->body, "GET {\"q\":1}");
}

TEST_F(HTTPRequestTest, HeadersGoOutCanonicalAndCannotReframeOrReroute) {
  auto res = ExecuteHTTPRequest(Allowed(), 7, 0,
                                {.method = "POST",
                                 .url = server_.URL() + "/echo",
                                 .headers = {{"x-api-KEY", "k1"},
                                             {"content-type", "text/plain"},
                                             {"host", "internal.example"},
                                             {"Content-Length", "1"},
                                             {"transfer-encoding", "chunked"},
                                             {"CONNECTION", "keep-alive, Upgrade"}},
                                 .body = "hello"});
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->body, "POST hello");
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::map<std::string, std::string> sent(reqs[0].headers.begin(), reqs[0].headers.end());
  EXPECT_EQ(sent["X-Api-Key"], "k1");
  EXPECT_EQ(sent["Content-Type"], "text/plain");
  EXPECT_EQ(sent["Host"], "127.0.0.1:" + std::to_string(server_.Port()));
  EXPECT_EQ(sent["Content-Length"], "5");
  EXPECT_EQ(sent.count("Transfer-Encoding"), 0u);
  EXPECT_EQ(sent.count("host"), 0u);
  EXPECT_THAT(sent["Connection"], testing::Not(HasSubstr("Upgrade")));
}

TEST(CanonicalHeaderNameTest, UpperCasesWordStarts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x-api-key", "X-Api-Key"}, {"CONTENT-TYPE", "Content-Type"}, {"accept", "Accept"},
      {"x--y", "X--Y"},           {"-x", "-X"},                     {"x-1abc", "X-1abc"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderName(in), want) << in;
}

TEST_F(HTTPRequestTest, RefusesWhatCannotBeSent) {
  struct Case {
    const char* name;
    HTTPCall call;
    const char* want_prefix;
  };
  const std::string base = server_.URL();
  const std::vector<Case> cases = {
      {"ftp scheme", {.url = "ftp://127.0.0.1/x"}, "invalid URL: only http and https schemes are allowed"},
      {"no scheme", {.url = "127.0.0.1/x"}, "invalid URL: only http and https schemes are allowed"},
      {"empty", {.url = ""}, "invalid URL: only http and https schemes are allowed"},
      {"space", {.url = base + "/a b"}, "invalid URL: only http and https schemes are allowed"},
      {"method with a space", {.method = "GE T", .url = base + "/echo"}, "failed to build request: "},
      {"header value with a line break",
       {.method = "GET", .url = base + "/echo", .headers = {{"X-A", "1\r\nX-Injected: 2"}}},
       "failed to build request: "},
      {"header name with a colon",
       {.method = "GET", .url = base + "/echo", .headers = {{"X:A", "1"}}},
       "failed to build request: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = ExecuteHTTPRequest(Allowed(), 7, 0, tc.call);
    ASSERT_FALSE(res.ok());
    EXPECT_THAT(res.error().Text(), StartsWith(tc.want_prefix));
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HTTPRequestTest, OffTheListWithoutAConversationIsRefusedUnasked) {
  ScriptedConfirm confirm;
  auto c = confirm.Bind(WithAllowedURLs(context::Background(), {"https://other.example/*"}));
  const std::string url = server_.URL() + "/echo";
  auto res = ExecuteHTTPRequest(c, 7, 0, {.method = "GET", .url = url});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Text(), "URL " + url + " is not in the allowed URLs list for this job");
  EXPECT_TRUE(confirm.asked.empty());
  EXPECT_EQ(server_.Accepted(), 0);
}

TEST_F(HTTPRequestTest, OffTheListAsksWithTheRequestsLines) {
  ScriptedConfirm confirm;
  confirm.approve = false;
  const std::string url = server_.URL() + "/echo";
  auto res = ExecuteHTTPRequest(confirm.Bind(context::Background()), 7, 42,
                                {.method = "post", .url = url, .headers = {{"X-B", "2"}, {"Host", "x"}}, .body = "{}"});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Text(), "user denied the request");
  EXPECT_EQ(server_.Accepted(), 0);
  ASSERT_EQ(confirm.asked.size(), 1u);
  EXPECT_EQ(confirm.titles[0], "HTTP request — allow?");
  std::vector<ConfirmField> want = {{.Label = "method", .Value = "post"},
                                    {.Label = "url", .Value = url},
                                    {.Label = "X-B", .Value = "2"},
                                    {.Label = "body", .Value = "{}", .Code = true}};
  EXPECT_EQ(confirm.asked[0], want);

  confirm.approve = true;
  auto ok = ExecuteHTTPRequest(confirm.Bind(context::Background()), 7, 42, {.method = "POST", .url = url, .body = "x"});
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->body, "POST x");
}

TEST_F(HTTPRequestTest, EveryRedirectHopIsChecked) {
  // Allowed start, target off the list: refused before it is requested.
  auto c = WithAllowedURLs(context::Background(), {server_.URL() + "/to"});
  auto off = ExecuteHTTPRequest(c, 7, 0, {.method = "GET", .url = server_.URL() + "/to?u=/status/200"});
  ASSERT_FALSE(off.ok());
  EXPECT_THAT(off.error().Text(), StartsWith("request failed: "));
  EXPECT_THAT(off.error().Text(), HasSubstr("not in the allowed URLs list"));
  for (const Request& r : server_.Requests()) EXPECT_NE(r.target, "/status/200") << "refused hop was requested";

  // Allowed start, allowed target: followed.
  auto c2 = WithAllowedURLs(context::Background(), {server_.URL() + "/to", server_.URL() + "/status/*"});
  auto on = ExecuteHTTPRequest(c2, 7, 0, {.method = "GET", .url = server_.URL() + "/to?u=/status/200"});
  ASSERT_TRUE(on.ok()) << on.error().Text();
  EXPECT_EQ(on->body, "status 200");

  // After an approval: the approved scheme and host only. "localhost" is the
  // same peer under another host name.
  ScriptedConfirm confirm;
  auto approved = confirm.Bind(context::Background());
  auto same_host = ExecuteHTTPRequest(approved, 7, 42, {.method = "GET", .url = server_.URL() + "/to?u=/status/201"});
  ASSERT_TRUE(same_host.ok()) << same_host.error().Text();
  EXPECT_EQ(same_host->status_code, 201);
  const std::string elsewhere = "http://localhost:" + std::to_string(server_.Port()) + "/status/202";
  auto other_host = ExecuteHTTPRequest(approved, 7, 42, {.method = "GET", .url = server_.URL() + "/to?u=" + elsewhere});
  ASSERT_FALSE(other_host.ok());
  EXPECT_THAT(other_host.error().Text(), HasSubstr("not in the allowed URLs list"));
  for (const Request& r : server_.Requests()) EXPECT_NE(r.target, "/status/202") << "refused hop was requested";
  EXPECT_EQ(confirm.asked.size(), 2u);  // one question per call, none per hop
}

// On the allow list and even approved, a URL naming this machine or an
// internal network is refused at connect time, redirects included, until
// the administrator lists the address.
TEST_F(HTTPRequestTest, InternalAddressesAreRefusedUntilTheAdministratorListsThem) {
  const std::string port = std::to_string(server_.Port());
  struct Case {
    std::string url;
    std::string refused;  // "" when more than one address may be tried
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "/status/200", "127.0.0.1"},
      {"http://0.0.0.0:" + port + "/status/200", "0.0.0.0"},
      {"http://2130706433:" + port + "/status/200", "127.0.0.1"},
      {"http://0x7f000001:" + port + "/status/200", "127.0.0.1"},
      {"http://[::1]:" + port + "/status/200", "::1"},
      {"http://[::ffff:127.0.0.1]:" + port + "/status/200", "::ffff:127.0.0.1"},
      {"http://localhost:" + port + "/status/200", ""},
      {"http://169.254.169.254/latest/meta-data/", "169.254.169.254"},
      {"http://10.0.0.1/", "10.0.0.1"},
  };
  List({});
  ScriptedConfirm confirm;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto listed = ExecuteHTTPRequest(WithAllowedURLs(context::Background(), {c.url}), 7, 0,
                                     {.method = "GET", .url = c.url});
    ASSERT_FALSE(listed.ok());
    EXPECT_THAT(listed.error().Text(), StartsWith("request failed: "));
    EXPECT_THAT(listed.error().Text(), HasSubstr("address not allowed: " + c.refused));
    auto approved = ExecuteHTTPRequest(confirm.Bind(context::Background()), 7, 42, {.method = "GET", .url = c.url});
    ASSERT_FALSE(approved.ok());
    EXPECT_THAT(approved.error().Text(), HasSubstr("address not allowed: " + c.refused));
  }
  EXPECT_TRUE(server_.Requests().empty());

  // The start is opened by its name alone, so the redirect's address is
  // judged on its own.
  List({"localhost"});
  const std::string start = "http://localhost:" + port;
  auto all = WithAllowedURLs(context::Background(), {start + "/*", "http://127.0.0.1:" + port + "/*"});
  auto hop = ExecuteHTTPRequest(all, 7, 0, {.method = "GET", .url = start + "/to?u=http://127.0.0.1:" + port + "/status/203"});
  ASSERT_FALSE(hop.ok());
  EXPECT_THAT(hop.error().Text(), HasSubstr("address not allowed: 127.0.0.1"));
  for (const Request& r : server_.Requests()) EXPECT_NE(r.target, "/status/203") << "refused hop was requested";

  List({"localhost", "127.0.0.0/8"});
  auto through = ExecuteHTTPRequest(all, 7, 0, {.method = "GET", .url = start + "/to?u=http://127.0.0.1:" + port + "/status/203"});
  ASSERT_TRUE(through.ok()) << through.error().Text();
  EXPECT_EQ(through->body, "status 203");
}

TEST_F(HTTPRequestTest, ATruncatedBodyIsABodyFailure) {
  auto res = Get(Allowed(), "/short");
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().Text(), StartsWith("failed to read response body: "));
}

TEST_F(HTTPRequestTest, AnEndedTurnAbortsTheRequest) {
  LoopbackHTTPServer hanging([](const Request&) { return Reply{.body = "late"}; });
  auto [c, cancel] = context::WithCancel(WithAllowedURLs(context::Background(), {hanging.URL() + "/*"}));
  cancel();
  auto res = ExecuteHTTPRequest(c, 7, 0, {.method = "GET", .url = hanging.URL() + "/x"});
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().Text(), StartsWith("request failed: "));
  EXPECT_TRUE(res.error().Is(global::errs::kCanceled)) << res.error().Text();
}

TEST_F(HTTPRequestTest, ToolDecodesItsInputAndFormatsTheAnswer) {
  ScopeTool tool = HTTPRequestTool();
  EXPECT_EQ(tool.Name, "http_request");
  EXPECT_EQ(tool.Label, "HTTP Request");
  EXPECT_EQ(tool.Scopes, std::vector<std::string>{"ai"});
  EXPECT_TRUE(tool.RequiresNetwork);
  EXPECT_FALSE(tool.AlwaysOn);
  EXPECT_TRUE(tool.AppID.empty());

  auto schema = json::Parse(tool.InputSchema);
  ASSERT_TRUE(schema.ok());
  EXPECT_EQ((*schema)["required"], json::Parse(R"(["method","url"])").value());
  EXPECT_EQ((*schema)["properties"]["method"]["enum"],
            json::Parse(R"(["GET","POST","PUT","PATCH","DELETE","HEAD"])").value());
  EXPECT_EQ((*schema)["properties"]["headers"]["description"], "Optional HTTP headers as key/value pairs");

  auto ok = tool.Execute(Allowed(), 7, 0,
                         R"({"method":"PUT","url":")" + server_.URL() + R"(/echo","body":"b","extra":[1]})");
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(*ok, "HTTP 200\n\nPUT b");

  auto missing = tool.Execute(Allowed(), 7, 0, R"({"method":"GET","url":")" + server_.URL() + R"(/status/404"})");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, "HTTP 404\n\nstatus 404");

  for (const char* bad : {"{", R"({"url":5})", R"({"headers":{"a":1}})"}) {
    SCOPED_TRACE(bad);
    auto res = tool.Execute(Allowed(), 7, 0, bad);
    ASSERT_FALSE(res.ok());
    EXPECT_THAT(res.error().Text(), StartsWith("invalid parameters: "));
  }
}

}  // namespace
}  // namespace aichat
