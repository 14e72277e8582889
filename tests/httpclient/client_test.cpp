#include "httpclient/client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "global/json.hpp"
#include "support/loopback.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"
#include "httpclient/address_policy.hpp"

namespace httpclient {

using global::Error;

namespace errs = global::errs;

namespace {

using testing::HasSubstr;
using testing::Not;
using testsupport::LoopbackHTTPServer;
using testsupport::Reply;
using testsupport::Request;
using json = nlohmann::json;

Reply JSONReply(std::string body) {
  return Reply{.headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// Collects dump blocks.
struct DumpSink {
  std::mutex mu;
  std::string text;
  DumpWriter Writer() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu);
      text.append(s);
    };
  }
};

TEST(HTTPClientTest, GetDecodesJSONAndSendsTheJSONContentType) {
  LoopbackHTTPServer server([](const Request&) { return JSONReply(R"({"models":["a","b"],"n":2})"); });
  HTTPClient client = NewHTTPClient();
  json result;
  HTTPResponse response;
  ASSERT_FALSE(client.Get(server.URL() + "/v1/models?x=1", result, &response));
  EXPECT_EQ(result, json({{"models", {"a", "b"}}, {"n", 2}}));
  EXPECT_EQ(response.status, "200 OK");
  EXPECT_EQ(response.headers.Get("content-type"), "application/json");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v1/models?x=1");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json; charset=utf-8");
}

TEST(HTTPClientTest, StatusOtherThan200FailsWithTheStatusTextAndLeavesResult) {
  struct Case {
    int status;
    const char* reason;
    const char* want;
  } cases[] = {
      {500, "Internal Server Error", "expected status 200 OK, got 500 Internal Server Error"},
      {404, "Nope", "expected status 200 OK, got 404 Nope"},
      {201, "Created", "expected status 200 OK, got 201 Created"},
      {503, "", "expected status 200 OK, got 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    LoopbackHTTPServer server([&](const Request&) {
      return Reply{.status = c.status, .reason = c.reason, .body = R"({"error":"x"})"};
    });
    HTTPClient client = NewHTTPClient();
    json result = "untouched";
    HTTPResponse response;
    EXPECT_EQ(client.Get(server.URL(), result, &response).Text(), c.want);
    EXPECT_EQ(result, "untouched");
    EXPECT_EQ(response.status_code, c.status);
    EXPECT_EQ(response.body, R"({"error":"x"})");
  }
}

TEST(HTTPClientTest, PostSendsJSONAndReportsEmptyReplyAsDecodeError) {
  LoopbackHTTPServer server([](const Request& req) {
    if (req.target == "/echo") return JSONReply(req.body);
    return Reply{};
  });
  HTTPClient client = NewHTTPClient();
  json result = "untouched";
  EXPECT_EQ(client.Post(server.URL() + "/empty", json{{"x", "y"}}, result).Text(), "unexpected end of JSON input");
  ASSERT_FALSE(client.Post(server.URL() + "/echo", json{{"q", "<&>"}, {"n", 1.5}}, result));
  EXPECT_EQ(result, json({{"q", "<&>"}, {"n", 1.5}}));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"x":"y"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json; charset=utf-8");
}

TEST(HTTPClientTest, MalformedJSONIsAnError) {
  LoopbackHTTPServer server([](const Request&) { return JSONReply("{\"a\": nope}"); });
  json result;
  Error err = NewHTTPClient().Get(server.URL(), result);
  EXPECT_TRUE(err.Text().starts_with("invalid JSON at offset")) << err.Text();
}

TEST(HTTPClientTest, RepliesNestedBeyondTheCapAreRefused) {
  LoopbackHTTPServer server([](const Request& req) {
    const std::size_t depth = req.target == "/deep" ? 513 : 512;
    return JSONReply(std::string(depth, '[') + std::string(depth, ']'));
  });
  HTTPClient client = NewHTTPClient();
  json result = "untouched";
  EXPECT_EQ(client.Get(server.URL() + "/deep", result).Text(), "JSON nesting deeper than 512 levels");
  EXPECT_TRUE(result.is_null()) << "nothing of the refused reply is handed out";
  ASSERT_FALSE(client.Get(server.URL() + "/cap", result));
  EXPECT_EQ(::json::Depth(result), 512u);
}

TEST(HTTPClientTest, HookSeesEveryRequestAndCanStopIt) {
  LoopbackHTTPServer server([](const Request&) { return JSONReply("{}"); });
  std::atomic<int> calls{0};
  HTTPClient client = NewHTTPClient({WithBeforeRequestHook([&](HTTPRequest& req) -> Error {
    ++calls;
    if (req.url.ends_with("/refuse")) return Error::New("no credentials");
    req.headers.Set("Authorization", "Bearer abc");
    return {};
  })});
  json result;
  ASSERT_FALSE(client.Get(server.URL() + "/ok", result));
  EXPECT_EQ(client.Post(server.URL() + "/refuse", json::object(), result).Text(), "no credentials");
  EXPECT_EQ(calls.load(), 2);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer abc");
}

TEST(HTTPClientTest, DumpMasksSecretHeadersAndQueryValues) {
  LoopbackHTTPServer server([](const Request&) {
    return Reply{.headers = {{"Set-Cookie", "sid=s3cr3t"}, {"X-Request-Id", "r-1"}}, .body = R"({"ok":true})"};
  });
  DumpSink dump;
  HTTPClient client = NewHTTPClient({WithDumpWriter(dump.Writer()), WithBeforeRequestHook([](HTTPRequest& req) -> Error {
                                       req.headers.Set("X-API-Key", "key-123");
                                       req.headers.Set("x-bapi-SIGNATURE", "sig-456");
                                       req.headers.Set("Cookie", "c=cookie-789");
                                       req.headers.Set("X-Trace", "visible");
                                       return {};
                                     })});
  json result;
  ASSERT_FALSE(client.Post(server.URL() + "/orders?symbol=BTC&token=tok-1&api_key=ak-2", json{{"qty", 1}}, result));
  const std::string& d = dump.text;
  EXPECT_TRUE(d.starts_with("\n" + std::string(80, '=') + "\nTime: ")) << d;
  EXPECT_THAT(d, HasSubstr("REQUEST:\nPOST " + server.URL() + "/orders?symbol=BTC&token=********&api_key=********\n"));
  EXPECT_THAT(d, HasSubstr("X-API-Key: ********\n"));
  EXPECT_THAT(d, HasSubstr("x-bapi-SIGNATURE: ********\n"));
  EXPECT_THAT(d, HasSubstr("Cookie: ********\n"));
  EXPECT_THAT(d, HasSubstr("X-Trace: visible\n"));
  EXPECT_THAT(d, HasSubstr("Content-Type: application/json; charset=utf-8\n"));
  EXPECT_THAT(d, HasSubstr("\n\n{\"qty\":1}\n\nRESPONSE:\nStatus: 200 OK\n"));
  EXPECT_THAT(d, HasSubstr("Set-Cookie: ********\n"));
  EXPECT_THAT(d, HasSubstr("X-Request-Id: r-1\n"));
  EXPECT_THAT(d, HasSubstr("\n\n{\"ok\":true}\n\n"));
  for (const char* secret : {"key-123", "sig-456", "cookie-789", "s3cr3t", "tok-1", "ak-2"}) {
    EXPECT_THAT(d, Not(HasSubstr(secret)));
  }
}

TEST(HTTPClientTest, ConcurrentExchangesDumpWholeBlocks) {
  LoopbackHTTPServer server([](const Request& req) { return JSONReply(R"({"path":")" + req.target + R"("})"); });
  DumpSink dump;
  HTTPClient client = NewHTTPClient({WithDumpWriter(dump.Writer())});
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      json result;
      EXPECT_FALSE(client.Get(server.URL() + "/r" + std::to_string(i), result));
    });
  }
  for (auto& t : threads) t.join();
  // Each block names one request and then its own reply before the next
  // block starts.
  const std::string rule = "\n" + std::string(80, '=') + "\nTime: ";
  std::vector<std::string> blocks;
  for (std::size_t pos = dump.text.find(rule); pos != std::string::npos;) {
    std::size_t next = dump.text.find(rule, pos + 1);
    blocks.push_back(dump.text.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    pos = next;
  }
  ASSERT_EQ(blocks.size(), static_cast<std::size_t>(kThreads));
  for (const std::string& b : blocks) {
    std::size_t at = b.find("GET " + server.URL() + "/r");
    ASSERT_NE(at, std::string::npos) << b;
    std::string id = b.substr(at + 4 + server.URL().size(), 3);
    id = id.substr(0, id.find('\n'));
    EXPECT_THAT(b, HasSubstr(R"({"path":")" + id + R"("})"));
  }
}

TEST(HTTPClientTest, FailedConnectionDumpsTheRequestOnly) {
  DumpSink dump;
  HTTPClient client = NewHTTPClient({WithDumpWriter(dump.Writer())});
  const testsupport::RefusingLoopbackPort refusing;
  const std::string url = "http://127.0.0.1:" + std::to_string(refusing.Port()) + "/x";
  json result;
  Error err = client.Get(url, result);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("Get \"" + url + "\": ")) << err.Text();
  EXPECT_THAT(dump.text, HasSubstr("REQUEST:\nGET " + url + "\n"));
  EXPECT_THAT(dump.text, Not(HasSubstr("RESPONSE:")));
}

TEST(HTTPClientTest, ReplacingTheBaseClientKeepsHookAndDump) {
  LoopbackHTTPServer server([](const Request&) { return JSONReply("{}"); });
  DumpSink dump;
  bool hooked = false;
  HTTPClient client = NewHTTPClient({WithDumpWriter(dump.Writer()),
                                     WithBeforeRequestHook([&](HTTPRequest&) -> Error {
                                       hooked = true;
                                       return {};
                                     }),
                                     WithBaseClient(NewStdHTTPClient(std::chrono::seconds(5)))});
  json result;
  ASSERT_FALSE(client.Get(server.URL(), result));
  EXPECT_TRUE(hooked);
  EXPECT_THAT(dump.text, HasSubstr("RESPONSE:"));
}

TEST(HTTPClientTest, BaseURLServesRelativeRequests) {
  LoopbackHTTPServer server([](const Request&) { return JSONReply("{}"); });
  HTTPClient client = NewHTTPClient({WithBaseURL(server.URL() + "/api/")});
  json result;
  ASSERT_FALSE(client.Get("/v1/ping", result));
  ASSERT_FALSE(client.Get("v1/pong", result));
  ASSERT_FALSE(client.Get(server.URL() + "/direct", result));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/api/v1/ping");
  EXPECT_EQ(reqs[1].target, "/api/v1/pong");
  EXPECT_EQ(reqs[2].target, "/direct");
}

// ---- redirects ----

TEST(HTTPClientRedirectTest, PolicySeesEveryHopAndMethodsFollowTheStatus) {
  LoopbackHTTPServer server([](const Request& req) {
    if (req.target == "/a") return Reply{.status = 302, .reason = "Found", .headers = {{"Location", "/b"}}, .body = "REDIRECT-BODY"};
    if (req.target == "/b") return Reply{.status = 307, .reason = "Temporary Redirect", .headers = {{"Location", "/c"}}};
    if (req.target == "/p303") return Reply{.status = 303, .reason = "See Other", .headers = {{"Location", "/c"}}};
    if (req.target == "/p308") return Reply{.status = 308, .reason = "Permanent Redirect", .headers = {{"Location", "/c"}}};
    return JSONReply(R"({"method":")" + req.method + R"(","body":")" + (req.body.empty() ? "" : "yes") + R"("})");
  });
  std::vector<RedirectHop> hops;
  HTTPClient client = NewHTTPClient({WithBaseClient(StdHTTPClient({.redirect_policy = [&](const RedirectHop& hop) {
    hops.push_back(hop);
    return Error();
  }}))});

  // The final body reaches the sink; the redirect's body does not.
  HTTPRequest req{.url = server.URL() + "/a"};
  std::string streamed;
  req.body_sink = [&](std::string_view chunk) {
    streamed.append(chunk);
    return Error();
  };
  auto res = client.Do(std::move(req));
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->status_code, 200);
  EXPECT_EQ(res->url, server.URL() + "/c");
  EXPECT_EQ(streamed, R"({"method":"GET","body":""})");
  ASSERT_EQ(hops.size(), 2u);
  EXPECT_EQ(hops[0].from_url, server.URL() + "/a");
  EXPECT_EQ(hops[0].to_url, server.URL() + "/b");
  EXPECT_EQ(hops[0].status_code, 302);
  EXPECT_EQ(hops[0].number, 1);
  EXPECT_EQ(hops[1].number, 2);

  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/p303", R"({"method":"GET","body":""})"},
      {"/p308", R"({"method":"POST","body":"yes"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    json result;
    ASSERT_FALSE(client.Post(server.URL() + c.path, json{{"a", 1}}, result));
    EXPECT_EQ(result, json::parse(c.want));
  }
}

TEST(HTTPClientRedirectTest, PolicyRefusalStopsBeforeTheNextHost) {
  LoopbackHTTPServer other([](const Request&) { return JSONReply("{}"); });
  LoopbackHTTPServer server([&](const Request&) {
    return Reply{.status = 302, .reason = "Found", .headers = {{"Location", other.URL() + "/steal"}}};
  });
  const Error not_allowed = Error::New("host not in allow list");
  const std::string allowed = "127.0.0.1:" + std::to_string(server.Port());
  HTTPClient client = NewHTTPClient({WithBaseClient(StdHTTPClient({.redirect_policy = [&](const RedirectHop& hop) {
    return hop.to_url.find(allowed) == std::string::npos ? not_allowed : Error();
  }}))});
  json result;
  Error err = client.Get(server.URL() + "/start?token=t0k", result);
  EXPECT_TRUE(err.Is(not_allowed));
  EXPECT_EQ(err.Text(), "Get \"" + server.URL() + "/start?token=********\": host not in allow list");
  EXPECT_TRUE(other.Requests().empty());
}

TEST(HTTPClientRedirectTest, CredentialsDoNotFollowToAnotherHost) {
  LoopbackHTTPServer other([](const Request&) { return JSONReply("{}"); });
  LoopbackHTTPServer server([&](const Request&) {
    return Reply{.status = 302, .reason = "Found", .headers = {{"Location", other.URL() + "/next"}}};
  });
  HTTPClient client = NewHTTPClient({WithBeforeRequestHook([](HTTPRequest& req) -> Error {
    req.headers.Set("Authorization", "Bearer abc");
    req.headers.Set("X-API-Key", "k");
    req.headers.Set("X-Trace", "t");
    return {};
  })});
  json result;
  ASSERT_FALSE(client.Get(server.URL(), result));
  auto first = server.Requests();
  auto second = other.Requests();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].Header("Authorization"), "Bearer abc");
  EXPECT_EQ(second[0].Header("Authorization"), "");
  EXPECT_EQ(second[0].Header("X-API-Key"), "");
  EXPECT_EQ(second[0].Header("X-Trace"), "t");
}

TEST(HTTPClientRedirectTest, HopHooksSeeEveryHopAndCanStopOne) {
  LoopbackHTTPServer other([](const Request&) {
    return Reply{.headers = {{"X-Hop", "last"}}, .body = "done"};
  });
  LoopbackHTTPServer server([&](const Request&) {
    return Reply{.status = 302, .reason = "Found", .headers = {{"Location", other.URL() + "/next"}}};
  });
  const Error refused = Error::New("hop refused");
  struct Case {
    std::string name;
    int refuse_hop;  // -1: none
    std::vector<std::string> want_starts, want_ends;
    int want_other_requests;
  } cases[] = {
      {"every hop passes", -1, {"0 GET " + server.URL() + "/a", "1 GET " + other.URL() + "/next"},
       {"0 302", "1 200 last"}, 1},
      {"the redirect is refused", 1, {"0 GET " + server.URL() + "/a", "1 GET " + other.URL() + "/next"}, {"0 302"}, 0},
      {"the first hop is refused", 0, {"0 GET " + server.URL() + "/a"}, {}, 0},
  };
  int other_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> starts, ends;
    std::vector<std::chrono::nanoseconds> latencies;
    HTTPRequest req{.url = server.URL() + "/a"};
    req.before_hop = [&](const HopStart& h) -> Error {
      starts.push_back(std::to_string(h.number) + " " + std::string(h.method) + " " + std::string(h.url));
      return h.number == c.refuse_hop ? refused : Error();
    };
    req.after_hop = [&](const HopEnd& h) {
      std::string line = std::to_string(h.number) + " " + std::to_string(h.status_code);
      if (h.headers != nullptr && h.headers->Has("X-Hop")) line += " " + h.headers->Get("X-Hop");
      EXPECT_FALSE(h.err);
      latencies.push_back(h.latency);
      ends.push_back(line);
    };
    const auto sent = std::chrono::steady_clock::now();
    auto res = StdHTTPClient().Send(std::move(req));
    const auto took = std::chrono::steady_clock::now() - sent;
    // Each hop's latency is measured (a loopback answer still takes time) and
    // lies within the whole call.
    for (auto l : latencies) {
      EXPECT_GT(l.count(), 0);
      EXPECT_LE(l, took);
    }
    EXPECT_EQ(res.ok(), c.refuse_hop < 0);
    if (!res.ok()) {
      EXPECT_TRUE(res.error().Is(refused));
    }
    EXPECT_EQ(starts, c.want_starts);
    EXPECT_EQ(ends, c.want_ends);
    const int other_now = static_cast<int>(other.Requests().size());
    EXPECT_EQ(other_now - other_before, c.want_other_requests) << "a refused hop sends nothing";
    other_before = other_now;
  }
}

TEST(HTTPClientRedirectTest, AFailedHopIsReportedWithItsError) {
  const testsupport::RefusingLoopbackPort refusing;
  const std::string url = "http://127.0.0.1:" + std::to_string(refusing.Port()) + "/x";
  std::vector<HopEnd> ends;
  std::vector<Error> errors;
  HTTPRequest req{.url = url};
  req.before_hop = [](const HopStart&) { return Error(); };
  req.after_hop = [&](const HopEnd& h) {
    ends.push_back(h);
    errors.push_back(h.err);
  };
  auto res = StdHTTPClient().Send(std::move(req));
  ASSERT_FALSE(res.ok());
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].status_code, 0);
  EXPECT_EQ(ends[0].headers, nullptr);
  EXPECT_TRUE(errors[0]);
}

TEST(HTTPClientRedirectTest, ASinkThatStopsTheBodyStillReportsTheAnswer) {
  LoopbackHTTPServer server([](const Request&) {
    return Reply{.status = 404, .reason = "Not Found", .body = std::string(200000, 'b')};
  });
  static const Error kEnough = Error::New("enough");
  std::vector<HopEnd> ends;
  std::size_t got = 0;
  HTTPRequest req{.url = server.URL() + "/x"};
  req.after_hop = [&](const HopEnd& h) { ends.push_back(h); };
  req.body_sink = [&](std::string_view chunk) {
    got += chunk.size();
    return got >= 10 ? kEnough : Error();
  };
  auto res = StdHTTPClient().Send(std::move(req));
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(kEnough)) << res.error().Text();
  EXPECT_LT(got, 200000u);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].status_code, 404);
  ASSERT_NE(ends[0].headers, nullptr);
  EXPECT_TRUE(ends[0].err.Is(kEnough));
}

TEST(HTTPClientRedirectTest, StatusCallbackSeesOnlyTheFinalAnswerBeforeItsBody) {
  LoopbackHTTPServer server([](const Request& req) {
    if (req.target == "/x") return Reply{.status = 302, .reason = "Found", .headers = {{"Location", "/y"}}, .body = "moved"};
    return Reply{.status = 404, .reason = "Not Found", .headers = {{"Content-Type", "text/x-gone"}}, .body = "gone"};
  });
  std::vector<std::string> events;
  HTTPRequest req{.url = server.URL() + "/x"};
  req.on_status = [&](int status) { events.push_back("status " + std::to_string(status)); };
  req.on_head = [&](int status, const HTTPHeader& headers) {
    events.push_back("head " + std::to_string(status) + " " + headers.Get("content-type"));
  };
  req.body_sink = [&](std::string_view chunk) {
    events.push_back("body " + std::string(chunk));
    return Error();
  };
  auto res = StdHTTPClient().Send(std::move(req));
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->status_code, 404);
  EXPECT_EQ(events, (std::vector<std::string>{"status 404", "head 404 text/x-gone", "body gone"}));
}

TEST(HTTPClientTest, AUnixSocketPathTakesEveryConnection) {
  testsupport::TempDir dir;
  const std::string path = dir / "api.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  std::string head;
  std::thread peer([&] {
    int c = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
    ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  // The host names nothing that resolves: only the socket can answer.
  StdHTTPClient client({.unix_socket_path = path});
  auto res = client.Send({.url = "http://engine.invalid/v1/_ping"});
  peer.join();
  ::close(fd);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->body, "OK");
  EXPECT_TRUE(head.starts_with("GET /v1/_ping HTTP/1.1\r\n")) << head;
  EXPECT_THAT(head, HasSubstr("Host: engine.invalid\r\n"));
  // A client kept to public addresses never dials a local socket.
  global::Installed<AddressPolicyState> policy = InstallAddressPolicy();
  StdHTTPClient policed({.public_addresses_only = true, .unix_socket_path = path});
  auto refused = policed.Send({.url = "http://engine.invalid/v1/_ping"});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(kErrAddressNotAllowed)) << refused.error().Text();
}

TEST(HTTPClientRedirectTest, EndlessRedirectsStop) {
  LoopbackHTTPServer server([](const Request&) {
    return Reply{.status = 302, .reason = "Found", .headers = {{"Location", "/again"}}};
  });
  json result;
  Error err = NewHTTPClient().Get(server.URL(), result);
  EXPECT_THAT(err.Text(), testing::EndsWith(": stopped after 10 redirects"));
  EXPECT_EQ(server.Requests().size(), 11u);
}

TEST(HTTPClientRedirectTest, NotFollowingReturnsTheRedirect) {
  LoopbackHTTPServer server([](const Request&) {
    return Reply{.status = 301, .reason = "Moved Permanently", .headers = {{"Location", "/b"}}};
  });
  StdHTTPClient plain({.follow_redirects = false});
  auto res = plain.Send({.url = server.URL()});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, "301 Moved Permanently");
  EXPECT_EQ(res->headers.Get("Location"), "/b");
}

// ---- limits ----

TEST(HTTPClientLimitTest, OversizedBodiesAreRefused) {
  const std::string big(1000, 'x');
  LoopbackHTTPServer server([&](const Request& req) {
    if (req.target == "/chunked") {
      // No length announced: the cap has to count bytes as they come.
      return Reply{.headers = {{"Transfer-Encoding", "chunked"}}, .body = "3e8\r\n" + big + "\r\n0\r\n\r\n"};
    }
    return Reply{.body = big};
  });
  StdHTTPClient plain({.max_response_bytes = 100});
  for (const char* path : {"/sized", "/chunked"}) {
    SCOPED_TRACE(path);
    auto res = plain.Send({.url = server.URL() + path});
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(res.error().Is(kErrResponseTooLarge)) << res.error().Text();
    auto allowed = plain.Send({.url = server.URL() + path, .max_response_bytes = 1000});
    ASSERT_TRUE(allowed.ok()) << allowed.error().Text();
    EXPECT_EQ(allowed->body, big);
  }
}

TEST(HTTPClientLimitTest, SilentPeerTimesOut) {
  LoopbackHTTPServer server([&](const Request&) {
    server.WaitForStop();
    return Reply{};
  });
  StdHTTPClient plain;
  auto res = plain.Send({.url = server.URL(), .timeout = std::chrono::milliseconds(150)});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(errs::kTimeout)) << res.error().Text();
}

TEST(HTTPClientLimitTest, AbortHookCancelsATransferInFlight) {
  LoopbackHTTPServer server([&](const Request&) {
    server.WaitForStop();
    return Reply{};
  });
  StdHTTPClient plain;
  // Abort once the peer holds the request: no clock involved.
  auto res = plain.Send({.url = server.URL(), .should_abort = [&] { return !server.Requests().empty(); }});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(errs::kCanceled)) << res.error().Text();
  EXPECT_EQ(res.error().Text(), "Get \"" + server.URL() + "\": context canceled");
}

// ---- masking helpers ----

TEST(RedactTest, URLs) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://x.io/a?token=abc&b=1", "https://x.io/a?token=********&b=1"},
      {"https://x.io/a?KEY=1&apikey=2&api_key=3&secret=4&password=5&signature=6&access_token=7",
       "https://x.io/a?KEY=********&apikey=********&api_key=********&secret=********&password=********&"
       "signature=********&access_token=********"},
      {"https://user:pw@x.io/p?q=1#frag", "https://user:********@x.io/p?q=1#frag"},
      {"https://x.io/p?flag&symbol=BTC", "https://x.io/p?flag&symbol=BTC"},
      {"/relative?token=a", "/relative?token=********"},
      {"https://x.io/token=notquery", "https://x.io/token=notquery"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactURL(c.in), c.want);
  }
}

TEST(RedactTest, HeadersByNameInAnyCase) {
  HTTPHeader h;
  h.Add("X-API-Key", "a");
  h.Add("X-MBX-APIKEY", "b");
  h.Add("ok-access-sign", "c0");
  h.Add("OK-ACCESS-PASSPHRASE", "c");
  h.Add("X-Bapi-Signature", "d");
  h.Add("Content-Type", "application/json");
  h.Add("Accept", "*/*");
  HTTPHeader r = RedactSensitiveHeaders(h);
  ASSERT_EQ(r.Entries().size(), h.Entries().size());
  EXPECT_EQ(r.Get("x-api-key"), "********");
  EXPECT_EQ(r.Get("X-MBX-APIKEY"), "********");
  EXPECT_EQ(r.Get("OK-ACCESS-PASSPHRASE"), "********");
  EXPECT_EQ(r.Get("ok-access-sign"), "********");
  EXPECT_EQ(r.Get("X-Bapi-Signature"), "********");
  EXPECT_EQ(r.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.Get("Accept"), "*/*");
  EXPECT_EQ(h.Get("X-API-Key"), "a");  // the original stays as it was
}

}  // namespace
}  // namespace httpclient
