#include "auth/csrf.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/base64.hpp"
#include "global/logging.hpp"
#include "web/test_client.hpp"

namespace {

constexpr const char* kCookie = "brimel-local-t_csrf";

class CSRFTest : public ::testing::Test {
 protected:
  void Build(bool secure = false) {
    app_.Use(auth::NewCSRF({.key = "0123456789abcdefABCDEFGHIJKLMNOP",
                            .cookie_name = kCookie,
                            .secure = secure,
                            .trusted_origins = {"10.1.2.3:9443"}}));
    app_.Get("/crumb", [](web::Ctx& c) { c.SendString(auth::CSRFToken(c)); });
    app_.Post("/do", [this](web::Ctx& c) {
      ++handled_;
      c.SendString("done");
    });
  }

  web::TestResponse Post(std::string token, std::vector<std::pair<std::string, std::string>> headers = {},
                         bool tls = false) {
    if (!token.empty()) headers.emplace_back("X-CSRF-Token", token);
    return client_.Do({.method = "POST", .target = "/do", .headers = std::move(headers), .tls = tls});
  }

  static void ExpectRefused(const web::TestResponse& res, std::string_view reason) {
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, "{\"result\":false,\"data\":\"" + std::string(reason) + "\",\"code\":1027}");
  }

  web::App app_{{.io_threads = 1, .worker_threads = 1}};
  web::TestClient client_{app_};
  int handled_ = 0;
};

TEST_F(CSRFTest, FirstRequestSetsSignedBrowserSessionCookie) {
  Build();
  auto res = client_.Get("/crumb");
  EXPECT_EQ(res.status, 200);
  auto cookies = res.Headers("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  const std::string& sc = cookies[0];
  EXPECT_EQ(sc.rfind(std::string(kCookie) + "=", 0), 0u) << sc;
  for (const char* want : {"Path=/", "HttpOnly", "SameSite=Lax"}) EXPECT_NE(sc.find(want), std::string::npos) << sc;
  for (const char* absent : {"Max-Age", "Expires", "Secure", "Domain"})
    EXPECT_EQ(sc.find(absent), std::string::npos) << sc;
  EXPECT_NE(res.Header("Vary"), "");
  // The cookie is kept; later requests do not replace it.
  EXPECT_TRUE(client_.Get("/crumb").Headers("Set-Cookie").empty());
}

TEST_F(CSRFTest, CookieIsSecureWhenTlsIsEnabledEvenOnPlainRequests) {
  Build(/*secure=*/true);
  auto sc = client_.Get("/crumb").Header("Set-Cookie");
  EXPECT_NE(sc.find("Secure"), std::string_view::npos) << sc;
}

TEST_F(CSRFTest, MaskedTokenChangesPerRequestAndEveryCopyIsAccepted) {
  Build();
  std::string a = client_.Get("/crumb").body;
  std::string b = client_.Get("/crumb").body;
  EXPECT_NE(a, b);
  auto raw = codec::Base64Decode(a, codec::kStdEncoding);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->size(), 64u);
  for (const auto& t : {a, b}) {
    auto res = Post(t);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "done");
    EXPECT_EQ(res.Header("Vary"), "Cookie");
  }
  EXPECT_EQ(handled_, 2);
}

// The secret the browser's cookie carries: base64url of the JSON string of
// its standard Base64, a dot, the MAC.
std::string CookieSecret(const std::string& cookie) {
  auto payload = codec::Base64Decode(cookie.substr(0, cookie.find('.')), codec::kRawURLEncoding);
  if (!payload.ok() || payload->size() < 2) return "<bad cookie>";
  auto secret = codec::Base64Decode(payload->substr(1, payload->size() - 2), codec::kStdEncoding);
  return secret.ok() ? *secret : "<bad cookie>";
}

// The pad of a token, the first half of its bytes.
std::string PadOf(const std::string& token) {
  auto raw = codec::Base64Decode(token, codec::kStdEncoding);
  return raw.ok() && raw->size() == 64 ? raw->substr(0, 32) : "<bad token " + token + ">";
}

// Each token is a pad of its own followed by the pad XOR the cookie's
// secret: a pad that repeats, or keeps some bytes from token to token,
// would let the secret be read off a few tokens. Enough tokens that pads
// are drawn afresh several times.
TEST_F(CSRFTest, EveryTokenHasItsOwnPadOverTheCookiesSecret) {
  Build();
  constexpr int kTokens = 400;
  std::vector<std::string> pads;
  std::string secret;
  for (int i = 0; i < kTokens; ++i) {
    std::string token = client_.Get("/crumb").body;
    ASSERT_EQ(token.size(), 88u) << token;
    auto raw = codec::Base64Decode(token, codec::kStdEncoding);
    ASSERT_TRUE(raw.ok()) << token;
    ASSERT_EQ(raw->size(), 64u);
    std::string unmasked(32, '\0');
    for (std::size_t j = 0; j < 32; ++j) unmasked[j] = static_cast<char>((*raw)[j] ^ (*raw)[j + 32]);
    if (i == 0) secret = unmasked;
    ASSERT_EQ(unmasked, secret) << "token " << i << " carries another secret";
    pads.push_back(raw->substr(0, 32));
  }
  EXPECT_EQ(secret, CookieSecret(client_.Cookie(kCookie)));
  std::vector<std::string> sorted = pads;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a pad came twice";
  // Across many random pads a byte position keeps one value with odds of
  // 256^-399: a position that does was not drawn.
  for (std::size_t j = 0; j < 32; ++j) {
    SCOPED_TRACE(j);
    bool varies = false;
    for (const auto& p : pads) varies = varies || p[j] != pads[0][j];
    EXPECT_TRUE(varies);
  }
}

// A forked child that mints a token must not use the pad its parent mints
// next: the two would then send the same pad.
TEST_F(CSRFTest, ForkedChildMasksWithOtherPadsThanItsParent) {
  Build();
  const std::string warm = client_.Get("/crumb").body;
  ASSERT_EQ(warm.size(), 88u);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string token = client_.Get("/crumb").body;
    const ssize_t w = ::write(fds[1], token.data(), token.size());
    ::_exit(w == static_cast<ssize_t>(token.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  const std::string parent = client_.Get("/crumb").body;
  std::string child;
  char buf[128];
  for (ssize_t r; (r = ::read(fds[0], buf, sizeof buf)) > 0;) child.append(buf, static_cast<std::size_t>(r));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(child.size(), 88u);
  EXPECT_NE(PadOf(parent), PadOf(child));
  EXPECT_EQ(Post(child).body, "done") << "the child's token carries the same secret";
}

TEST_F(CSRFTest, CrumbAnswersTheMaskedTokenAsJSON) {
  Build();
  app_.Get("/api/crumb", auth::CrumbHandler());
  web::App bare{{.io_threads = 1, .worker_threads = 1}};
  bare.Get("/api/crumb", auth::CrumbHandler());
  web::TestClient bare_client(bare);

  constexpr std::string_view kHead = "{\"result\":true,\"data\":{\"crumb\":\"";
  constexpr std::string_view kTail = "\"},\"code\":0}";
  auto res = client_.Get("/api/crumb");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  ASSERT_GT(res.body.size(), kHead.size() + kTail.size());
  ASSERT_EQ(res.body.substr(0, kHead.size()), kHead) << res.body;
  ASSERT_EQ(res.body.substr(res.body.size() - kTail.size()), kTail) << res.body;
  std::string token = res.body.substr(kHead.size(), res.body.size() - kHead.size() - kTail.size());
  EXPECT_EQ(token.size(), 88u);
  EXPECT_EQ(Post(token).body, "done");
  // Without the middleware there is no secret to mask.
  EXPECT_EQ(bare_client.Get("/api/crumb").body, std::string(kHead) + std::string(kTail));
}

TEST_F(CSRFTest, StateChangingRequestWithoutValidTokenIsRefused) {
  Build();
  std::string token = client_.Get("/crumb").body;
  auto raw = *codec::Base64Decode(token, codec::kStdEncoding);
  std::string flipped = raw;
  flipped[40] = static_cast<char>(flipped[40] ^ 1);

  web::TestClient other(app_);
  std::string foreign = other.Get("/crumb").body;

  struct Case {
    const char* name;
    std::string token;
  };
  const Case cases[] = {
      {"missing", ""},
      {"not base64", "%%%"},
      {"unmasked secret only", codec::Base64Encode(raw.substr(32), codec::kStdEncoding)},
      {"one bit changed", codec::Base64Encode(flipped, codec::kStdEncoding)},
      {"pad twice", codec::Base64Encode(raw.substr(0, 32) + raw.substr(0, 32), codec::kStdEncoding)},
      {"one byte short", codec::Base64Encode(raw.substr(0, 63), codec::kStdEncoding)},
      {"padding cut", token.substr(0, token.size() - 2)},
      {"another browser's token", foreign},
  };
  logging::Capture cap;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefused(Post(c.token), "CSRF token invalid");
  }
  EXPECT_EQ(handled_, 0);
  EXPECT_TRUE(cap.Contains(logging::Level::kError, "CSRF token invalid while requested resource '/do': CSRF token invalid"));
}

TEST_F(CSRFTest, StateChangingGetRouteNeedsTheTokenLikeAPost) {
  Build();
  int changed = 0;
  app_.Get("/renew", auth::RequireCSRFToken(), [&](web::Ctx& c) {
    ++changed;
    c.SendString("renewed");
  });
  // A route without the guard, and a bare app without the middleware.
  web::App bare{{.io_threads = 1, .worker_threads = 1}};
  bare.Get("/renew", auth::RequireCSRFToken(), [&](web::Ctx& c) {
    ++changed;
    c.SendString("renewed");
  });
  web::TestClient bare_client(bare);

  std::string token = client_.Get("/crumb").body;
  web::TestClient other(app_);
  std::string foreign = other.Get("/crumb").body;
  struct Case {
    const char* name;
    std::string token;
    bool accepted;
  };
  const Case cases[] = {
      {"no token (a cross-site link)", "", false},
      {"another browser's token", foreign, false},
      {"own token", token, true},
  };
  logging::Capture cap;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.token.empty()) headers.emplace_back("X-CSRF-Token", c.token);
    auto res = client_.Do({.method = "GET", .target = "/renew", .headers = headers});
    if (c.accepted) {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, "renewed");
    } else {
      ExpectRefused(res, "CSRF token invalid");
    }
  }
  EXPECT_EQ(changed, 1);
  ExpectRefused(bare_client.Do({.method = "GET", .target = "/renew", .headers = {{"X-CSRF-Token", token}}}),
                "CSRF token invalid");
  EXPECT_EQ(changed, 1);
}

TEST_F(CSRFTest, TamperedCookieIsReplacedAndOldTokensStopWorking) {
  Build();
  std::string token = client_.Get("/crumb").body;
  std::string cookie = client_.Cookie(kCookie);
  std::string tampered = cookie;
  tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
  client_.SetCookie(kCookie, tampered);
  logging::Capture cap;
  auto res = Post(token);
  ExpectRefused(res, "CSRF token invalid");
  EXPECT_EQ(res.Headers("Set-Cookie").size(), 1u);
  EXPECT_NE(client_.Cookie(kCookie), cookie);

  // A cookie signed under another key is refused the same way.
  web::App other_app({.io_threads = 1, .worker_threads = 1});
  other_app.Use(auth::NewCSRF({.key = "another key", .cookie_name = kCookie}));
  other_app.Get("/crumb", [](web::Ctx& c) { c.SendString(auth::CSRFToken(c)); });
  web::TestClient other(other_app);
  std::string other_token = other.Get("/crumb").body;
  client_.SetCookie(kCookie, other.Cookie(kCookie));
  ExpectRefused(Post(other_token), "CSRF token invalid");
  EXPECT_EQ(handled_, 0);
}

// Checkers keep the cookies they verified per thread; two checkers with
// their own keys on one thread still judge each cookie under their own.
TEST(CSRFVerifiedCookies, ACookieVerifiedByOneCheckerIsNotTakenByAnother) {
  web::App app({.io_threads = 1, .worker_threads = 1});
  int handled = 0;
  auto a = app.Group("/a");
  a.Use(auth::NewCSRF({.key = "first key of sixteen+", .cookie_name = kCookie}));
  a.Get("/crumb", [](web::Ctx& c) { c.SendString(auth::CSRFToken(c)); });
  a.Post("/do", [&](web::Ctx& c) { ++handled; c.SendString("a"); });
  auto b = app.Group("/b");
  b.Use(auth::NewCSRF({.key = "second key, another", .cookie_name = kCookie}));
  b.Get("/crumb", [](web::Ctx& c) { c.SendString(auth::CSRFToken(c)); });
  b.Post("/do", [&](web::Ctx& c) { ++handled; c.SendString("b"); });
  web::TestClient client(app);

  const std::string token = client.Get("/a/crumb").body;
  const std::string cookie = client.Cookie(kCookie);
  auto post = [&](const std::string& target, const std::string& t) {
    return client.Do({.method = "POST", .target = target, .headers = {{"X-CSRF-Token", t}}});
  };
  // Seen twice by the first checker: its second look is the kept one.
  EXPECT_EQ(post("/a/do", token).body, "a");
  EXPECT_EQ(post("/a/do", token).body, "a");
  EXPECT_EQ(handled, 2);

  logging::Capture cap;
  auto refused = post("/b/do", token);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(handled, 2);
  EXPECT_NE(client.Cookie(kCookie), cookie) << "the second checker replaces a cookie it did not sign";

  // Back at the first checker with its own cookie: still taken.
  client.SetCookie(kCookie, cookie);
  EXPECT_EQ(post("/a/do", token).body, "a");
  // A cookie changed after it was kept is verified afresh, and refused.
  std::string tampered = cookie;
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
  client.SetCookie(kCookie, tampered);
  EXPECT_EQ(post("/a/do", token).status, 401);
  EXPECT_EQ(handled, 3);
}

TEST_F(CSRFTest, TokenMayComeFromTheFormWhenTheHeaderIsEmpty) {
  Build();
  std::string token = client_.Get("/crumb").body;
  std::string encoded;
  for (char ch : token) encoded += ch == '+' ? "%2B" : ch == '/' ? "%2F" : ch == '=' ? "%3D" : std::string(1, ch);

  auto form = client_.Do({.method = "POST",
                          .target = "/do",
                          .headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                          .body = "a=1&csrf.token=" + encoded});
  EXPECT_EQ(form.status, 200);

  std::string body = "--XX\r\nContent-Disposition: form-data; name=\"csrf.token\"\r\n\r\n" + token + "\r\n--XX--\r\n";
  auto multipart = client_.Do({.method = "POST",
                               .target = "/do",
                               .headers = {{"Content-Type", "multipart/form-data; boundary=XX"}},
                               .body = body});
  EXPECT_EQ(multipart.status, 200);

  auto query = client_.Do({.method = "POST", .target = "/do?csrf.token=" + encoded});
  EXPECT_EQ(query.status, 200);
  EXPECT_EQ(handled_, 3);
}

TEST_F(CSRFTest, HttpsRequestsNeedARefererFromThisHostOrATrustedOrigin) {
  Build();
  std::string token = client_.Do({.target = "/crumb", .tls = true}).body;
  struct Case {
    const char* name;
    std::string host;
    std::string referer;  // "" sends none
    int want_status;
    const char* want_reason;
  };
  const Case cases[] = {
      {"same host", "app.example:8443", "https://app.example:8443/page", 200, nullptr},
      {"same host other case", "App.Example:8443", "https://app.EXAMPLE:8443/", 200, nullptr},
      {"trusted origin", "app.example:8443", "https://10.1.2.3:9443/x", 200, nullptr},
      {"no referer", "app.example:8443", "", 401, "referer not supplied"},
      {"unparsable referer", "app.example:8443", "https://app.example:8443/a b", 401, "referer not supplied"},
      {"other host", "app.example:8443", "https://evil.example/", 401, "referer invalid"},
      {"same host other port", "app.example:8443", "https://app.example:9443/", 401, "referer invalid"},
      {"relative referer", "app.example:8443", "/page", 401, "referer invalid"},
      {"host hidden in user info", "app.example:8443", "https://app.example:8443@evil.example/", 401,
       "referer invalid"},
  };
  logging::Capture cap;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", c.host}};
    if (!c.referer.empty()) headers.emplace_back("Referer", c.referer);
    auto res = Post(token, headers, /*tls=*/true);
    EXPECT_EQ(res.status, c.want_status);
    if (c.want_reason != nullptr) ExpectRefused(res, c.want_reason);
  }
  // Plain HTTP skips the Referer check.
  EXPECT_EQ(Post(token, {{"Referer", "https://evil.example/"}}).status, 200);
}

TEST(TrustedOrigins, DefaultAddressesGiveTheSixLocalAliases) {
  EXPECT_EQ(auth::TrustedOrigins("localhost:8080", ":443", {}),
            (std::vector<std::string>{"localhost:8080", "127.0.0.1:8080", "[::1]:8080", "localhost:443",
                                      "127.0.0.1:443", "[::1]:443"}));
}

TEST(TrustedOrigins, ListsBindHostsAndExtrasOnceInOrder) {
  struct Case {
    const char* name;
    std::string address, tls_address;
    std::vector<std::string> extra;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"address without port",
       "myhost",
       "",
       {},
       {"localhost:80", "127.0.0.1:80", "[::1]:80"}},
      {"bind host and IPv6 bind host",
       "0.0.0.0:9000",
       "[fe80::1]:9443",
       {},
       {"localhost:9000", "127.0.0.1:9000", "[::1]:9000", "0.0.0.0:9000", "localhost:9443", "127.0.0.1:9443",
        "[::1]:9443", "[fe80::1]:9443"}},
      {"TLS address without port",
       "localhost:8080",
       "secure.host",
       {},
       {"localhost:8080", "127.0.0.1:8080", "[::1]:8080", "localhost:443", "127.0.0.1:443", "[::1]:443"}},
      {"extras normalised, empty and repeated ones dropped",
       "localhost:8080",
       "",
       {" HTTPS://192.168.1.20:9443/ ", "/", "localhost:8080", "192.168.1.20:9443", "Example.com/app/x"},
       {"localhost:8080", "127.0.0.1:8080", "[::1]:8080", "192.168.1.20:9443", "example.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(auth::TrustedOrigins(c.address, c.tls_address, c.extra), c.want);
  }
}

TEST(NormalizeTrustedOrigin, ReducesToHostAndPort) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"HTTPS://10.1.2.3:9443/app/", "10.1.2.3:9443"},
      {"  host:1  ", "host:1"},
      {"/", ""},
      {"   ", ""},
      {"http://a.b//", "a.b"},
      {"a://b://c", "b:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(auth::NormalizeTrustedOrigin(c.in), c.want);
  }
}

}  // namespace
