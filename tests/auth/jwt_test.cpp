#include "auth/jwt.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "codec/base64.hpp"
#include "crypto/digest.hpp"
#include "global/logging.hpp"
#include "session/log_store.hpp"
#include "session/session.hpp"
#include "support/run_process.hpp"
#include "web/test_client.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kSecret = "4f1c0ffee0ddba11-not-a-real-secret-but-long-enough-for-tests";
constexpr const char* kPython = "/usr/bin/python3";
constexpr std::int64_t kStart = 1'700'000'000;

// A server with sessions, the token check on /api and a sign-in route that
// stores a token in the session, on a fake clock.
class JWTTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("jwt-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    auto store = session::OpenLogStoreDB(dir_.string(), clock_);
    ASSERT_TRUE(store.ok());
    store_ = *store;
    session::SettingsAccess keys{.get = [](std::string_view) { return std::string(); },
                                 .set = [](std::string_view, std::string) { return global::Error{}; }};
    {
      logging::Capture quiet;
      session::EnableSessions(app_, store_, keys, {.cookie_name = "sid", .lifetime_hours = 24, .clock = &clock_});
    }
    app_.Get("/signin", [](web::Ctx& c) {
      auto token = auth::SignUserToken(c.Query("email"));
      ASSERT_TRUE(token.ok());
      auto s = session::Start(c);
      s->SetImmutable(session::kUserID, 3);
      s->SetImmutable(session::kToken, *token);
      c.SendString(*token);
    });
    app_.Get("/sid", [](web::Ctx& c) { c.SendString(std::to_string(session::GetUserID(c))); });
    auto api = app_.Group("/api");
    ASSERT_FALSE(auth::EnableJWTWith(api, {.secret = kSecret, .lifetime_hours = 24, .clock = &clock_,
                                           .executor = &executor_}));
    auto whoami = [](web::Ctx& c) {
      const auth::VerifiedToken* t = auth::RequestToken(c);
      c.SendString(t ? t->claims.value("email", "") : "<none>");
    };
    api.Get("/roles", whoami);
    api.Get("/user", whoami);
    api.Post("/signout", [](web::Ctx& c) { c.SendString(auth::Logout(c) ? "failed" : "ok"); });
  }

  void TearDown() override {
    tokens_.Reset();
    sessions_.Reset();
    store_->Close();
    std::filesystem::remove_all(dir_);
  }

  std::string Token(std::string_view email) {
    auto t = auth::DefaultSigner()->SignUser({.Email = std::string(email)});
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : std::string();
  }

  clk::Fake clock_{clk::FromUnix(kStart)};
  concurrency::Executor executor_{clock_};
  // Ended before the executor its purge task runs on.
  global::Installed<auth::JWTState> tokens_ = auth::InstallJWTState();
  global::Installed<session::Defaults> sessions_ = session::InstallDefaults();
  std::filesystem::path dir_;
  session::StorePtr store_;
  web::App app_{{.io_threads = 1, .worker_threads = 1}};
  web::TestClient client_{app_};
};

TEST_F(JWTTest, IssuedTokenIsStandardHS256ThatPyJWTDecodes) {
  if (testsupport::RunProcess({kPython, "-c", "import jwt"}).status != 0) GTEST_SKIP() << "python3-jwt not installed";
  std::string token = Token("ann@example.com");
  auto r = testsupport::RunProcess(
      {kPython, "-c",
       "import jwt, json, sys\n"
       "h = jwt.get_unverified_header(sys.argv[1])\n"
       "p = jwt.decode(sys.argv[1], sys.argv[2], algorithms=['HS256'], options={'verify_exp': False, 'verify_iat': False})\n"
       "print(h['alg'], p['email'], p['iat'], p['exp'])",
       token, kSecret});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "HS256 ann@example.com " + std::to_string(kStart) + " " + std::to_string(kStart + 24 * 3600));

  // A wrong key is refused by the same library.
  auto wrong = testsupport::RunProcess(
      {kPython, "-c",
       "import jwt, sys\n"
       "jwt.decode(sys.argv[1], 'other', algorithms=['HS256'], options={'verify_exp': False})",
       token});
  EXPECT_NE(wrong.status, 0);
}

TEST_F(JWTTest, TokenSignedByPyJWTPassesOurCheck) {
  if (testsupport::RunProcess({kPython, "-c", "import jwt"}).status != 0) GTEST_SKIP() << "python3-jwt not installed";
  auto r = testsupport::RunProcess({kPython, "-c",
                                 "import jwt, sys\n"
                                 "print(jwt.encode({'email': 'py@example.com', 'exp': int(sys.argv[2])}, sys.argv[1], "
                                 "algorithm='HS256'))",
                                 kSecret, std::to_string(kStart + 60)});
  ASSERT_EQ(r.status, 0);
  auto res = client_.Get("/api/roles", {{"Authorization", "Bearer " + r.out}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "py@example.com");
}

TEST_F(JWTTest, TokenSourcesAreHeaderThenQueryThenSession) {
  client_.Get("/signin?email=session@example.com");
  std::string header = Token("header@example.com");
  std::string query = Token("query@example.com");
  struct Case {
    const char* name;
    std::string authorization;  // "" sends none
    std::string query;          // "" sends none
    std::string want;
  };
  const Case cases[] = {
      {"header over query", "Bearer " + header, query, "header@example.com"},
      {"bearer in any case", "bEaReR " + header, "", "header@example.com"},
      {"query over session", "", query, "query@example.com"},
      {"session last", "", "", "session@example.com"},
      {"other scheme is ignored", "Basic " + header, "", "session@example.com"},
      {"three parts are ignored", "Bearer " + header + " x", query, "query@example.com"},
      {"empty bearer value is ignored", "Bearer ", query, "query@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.authorization.empty()) headers.emplace_back("Authorization", c.authorization);
    auto res = client_.Get(c.query.empty() ? "/api/roles" : "/api/roles?token=" + c.query, headers);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.want);
  }
}

TEST_F(JWTTest, BadTokensAreRefusedWithTheFailureText) {
  std::string good = Token("x@example.com");
  auto dot1 = good.find('.');
  auto dot2 = good.rfind('.');
  auto b64 = [](std::string_view s) { return codec::Base64Encode(s, codec::kRawURLEncoding); };
  std::string payload = good.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string other_payload = b64(R"({"email":"admin@example.com","exp":1900000000})");
  auth::Signer other_key("another secret", 1h, clock_);

  struct Case {
    const char* name;
    std::string token;
    std::string want;
  };
  const Case cases[] = {
      {"none at all", "", "jwt: token is empty"},
      {"two parts", good.substr(0, dot2), "jwt: invalid token form"},
      {"four parts", good + ".x", "jwt: invalid token form"},
      {"alg none", b64(R"({"alg":"none","typ":"JWT"})") + "." + payload + ".", "jwt: unexpected token algorithm"},
      {"alg HS512", b64(R"({"alg":"HS512","typ":"JWT"})") + "." + payload + "." + good.substr(dot2 + 1),
       "jwt: unexpected token algorithm"},
      {"changed payload", good.substr(0, dot1) + "." + other_payload + good.substr(dot2),
       "jwt: invalid token signature"},
      {"other key", *other_key.SignUser({.Email = "x@example.com"}), "jwt: invalid token signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client_.Get("/api/roles", c.token.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                                         : std::vector<std::pair<std::string, std::string>>{
                                                               {"Authorization", "Bearer " + c.token}});
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, "{\"result\":false,\"data\":\"" + c.want + "\",\"code\":0}");
  }
}

// A correctly signed token whose "exp" lies beyond what the clock can hold
// (any number past the year 2262, up to 1e300) is malformed rather than
// valid for ever; its expiry is never converted to a time it cannot be.
TEST_F(JWTTest, ExpiryBeyondTheClocksRangeIsMalformed) {
  auto b64 = [](std::string_view s) { return codec::Base64Encode(s, codec::kRawURLEncoding); };
  auto sign = [&](const std::string& payload) {
    const std::string input = b64(R"({"alg":"HS256","typ":"JWT"})") + "." + b64(payload);
    return input + "." + b64(crypto::HmacSha256(kSecret, input));
  };
  const std::int64_t last = std::chrono::duration_cast<std::chrono::seconds>(
                                clk::TimePoint::max().time_since_epoch())
                                .count();
  auth::Signer signer(kSecret, 1h, clock_);
  struct Case {
    const char* name;
    std::string exp;
    std::string want;           // the error text, "" when valid
    clk::TimePoint expires{};  // when valid
  };
  const Case cases[] = {
      {"1e300", "1e300", "jwt: invalid token form"},
      {"beyond 64 bits", "18446744073709551615", "jwt: invalid token form"},
      {"beyond the signed integers", "1e19", "jwt: invalid token form"},
      {"one second past the clock", std::to_string(last + 1), "jwt: invalid token form"},
      {"the clock's last second", std::to_string(last), "", clk::FromUnix(last)},
      {"a fraction", std::to_string(kStart + 60) + ".75", "", clk::FromUnix(kStart + 60)},
      {"far past", "-1e300", "jwt: token expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = signer.Verify(sign(R"({"email":"x@example.com","exp":)" + c.exp + "}"));
    if (c.want.empty()) {
      ASSERT_TRUE(v.ok()) << v.error().Text();
      EXPECT_EQ(v->expires, c.expires);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().Text(), c.want);
    }
  }
  // Through the check too: refused with the failure text.
  auto res = client_.Get("/api/roles", {{"Authorization", "Bearer " + sign(R"({"email":"x@example.com","exp":1e300})")}});
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, "{\"result\":false,\"data\":\"jwt: invalid token form\",\"code\":0}");
}

// Verify itself, on a token it has not seen before: the "exp" second is the
// first second the token is refused, the second before it still passes.
TEST_F(JWTTest, AFreshTokenIsRefusedFromItsExpirySecond) {
  auto b64 = [](std::string_view s) { return codec::Base64Encode(s, codec::kRawURLEncoding); };
  auto sign = [&](std::int64_t exp) {
    const std::string input = b64(R"({"alg":"HS256","typ":"JWT"})") + "." +
                              b64(R"({"email":"x@example.com","exp":)" + std::to_string(exp) + "}");
    return input + "." + b64(crypto::HmacSha256(kSecret, input));
  };
  auth::Signer signer(kSecret, 1h, clock_);
  struct Case {
    const char* name;
    std::int64_t exp;  // relative to the clock's second
    bool valid;
  };
  const Case cases[] = {
      {"one second before exp", 1, true},
      {"at exp", 0, false},
      {"one second after exp", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = signer.Verify(sign(kStart + c.exp));
    if (c.valid) {
      ASSERT_TRUE(v.ok()) << v.error().Text();
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().Text(), "jwt: token expired");
    }
  }
}

TEST_F(JWTTest, ExpiredTokenDestroysTheSessionAndAnswers1026) {
  client_.Get("/signin?email=a@example.com");
  EXPECT_EQ(client_.Get("/api/roles").body, "a@example.com");
  clock_.Advance(24h - 1s);
  EXPECT_EQ(client_.Get("/api/roles").status, 200);
  clock_.Advance(1s);  // the "exp" second itself is no longer valid

  auto res = client_.Get("/api/roles");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, "{\"result\":false,\"data\":null,\"code\":1026}");
  EXPECT_EQ(client_.Get("/sid").body, "0");  // signed out: the session is gone

  // A new sign-in after expiry works again.
  client_.Get("/signin?email=b@example.com");
  EXPECT_EQ(client_.Get("/api/roles").body, "b@example.com");
}

TEST_F(JWTTest, ExpiredTokenOnApiUserAnswersTheTextWithCodeZero) {
  client_.Get("/signin?email=a@example.com");
  clock_.Advance(25h);
  auto res = client_.Get("/api/user");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, "{\"result\":false,\"data\":\"jwt: token expired\",\"code\":0}");
  EXPECT_EQ(client_.Get("/sid").body, "0");
}

TEST_F(JWTTest, SignedOutTokenIsBlockedUntilItExpiresThenPurged) {
  std::string token = Token("a@example.com");
  std::vector<std::pair<std::string, std::string>> bearer = {{"Authorization", "Bearer " + token}};
  auto out = client_.Do({.method = "POST", .target = "/api/signout", .headers = bearer});
  ASSERT_EQ(out.body, "ok");

  auto blocked = client_.Get("/api/roles", bearer);
  EXPECT_EQ(blocked.status, 401);
  EXPECT_EQ(blocked.body, "{\"result\":false,\"data\":\"jwt: token is blocked\",\"code\":0}");
  // Another token of the same user is not affected.
  clock_.Advance(1s);
  EXPECT_EQ(client_.Get("/api/roles", {{"Authorization", "Bearer " + Token("a@example.com")}}).status, 200);

  clock_.Advance(24h);
  executor_.WaitIdle();
  auto expired = client_.Get("/api/roles", bearer);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body, "{\"result\":false,\"data\":null,\"code\":1026}");
}

// A remembered token is the same object again, but the bytes are looked up
// whole and the expiry is checked on every call, also after the memory has
// been refilled by thousands of other tokens.
TEST(Signer, RemembersVerifiedTokensButChecksBytesAndExpiryEveryTime) {
  clk::Fake clock(clk::FromUnix(kStart));
  auth::Signer signer(kSecret, 1h, clock);
  const std::string token = *signer.SignUser({.Email = "a@example.com"});
  auto first = signer.VerifyShared(token);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  auto again = signer.VerifyShared(token);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ((*again)->claims.value("email", ""), "a@example.com");
  EXPECT_EQ((*again)->token, token);

  const auto dot1 = token.find('.');
  const auto dot2 = token.rfind('.');
  std::string other_sig = token;
  other_sig.back() = other_sig.back() == 'A' ? 'Q' : 'A';
  const std::string other_payload = token.substr(0, dot1) + "." +
                                    codec::Base64Encode(R"({"email":"admin@example.com","exp":1900000000})",
                                                        codec::kRawURLEncoding) +
                                    token.substr(dot2);
  struct Case {
    const char* name;
    std::string token;
    std::string want;
  };
  const Case cases[] = {
      {"last signature character changed", other_sig, "jwt: invalid token signature"},
      {"payload swapped under the remembered signature", other_payload, "jwt: invalid token signature"},
      {"remembered token with a suffix", token + "A", "jwt: invalid token signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = signer.VerifyShared(c.token);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().Text(), c.want);
  }

  for (int i = 0; i < 5000; ++i) {
    auto other = signer.SignUser({.Email = "b" + std::to_string(i) + "@example.com"});
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(signer.VerifyShared(*other).ok());
  }
  auto after_refill = signer.VerifyShared(token);
  ASSERT_TRUE(after_refill.ok());
  EXPECT_EQ((*after_refill)->claims.value("email", ""), "a@example.com");

  clock.Advance(1h - 1s);
  EXPECT_TRUE(signer.VerifyShared(token).ok());
  clock.Advance(1s);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto late = signer.VerifyShared(token);
    ASSERT_FALSE(late.ok());
    EXPECT_TRUE(late.error().Is(auth::kTokenExpired));
  }
}

TEST(BlockList, PurgeEvery30MinutesDropsOnlyExpiredEntries) {
  clk::Fake clock(clk::FromUnix(kStart));
  concurrency::Executor executor(clock);
  auto tokens = auth::InstallJWTState();
  web::App app({.io_threads = 1, .worker_threads = 1});
  auto api = app.Group("/api");
  ASSERT_FALSE(auth::EnableJWTWith(api, {.secret = kSecret, .lifetime_hours = 1, .clock = &clock, .executor = &executor}));
  auth::BlockList list(clock);
  list.Block("a", clock.Now() + 10min);
  list.Block("b", clock.Now() + 2h);
  EXPECT_TRUE(list.Has("a"));
  EXPECT_EQ(list.Purge(), 0u);
  clock.Advance(10min);
  EXPECT_EQ(list.Purge(), 1u);
  EXPECT_FALSE(list.Has("a"));
  EXPECT_TRUE(list.Has("b"));
  EXPECT_EQ(executor.Scheduled(), 1u);  // the process-wide list's purge task
  tokens.Reset();
  EXPECT_EQ(executor.Scheduled(), 0u);
}

TEST(EnableJWT, EmptySecretIsFatal) {
  web::App app({.io_threads = 1, .worker_threads = 1});
  auto api = app.Group("/api");
  logging::Capture cap;
  EXPECT_TRUE(auth::EnableJWTWith(api, {.secret = ""}));
  EXPECT_EQ(cap.FatalCount(), 1);
  EXPECT_TRUE(cap.Contains(logging::Level::kFatal, "Found no jwt secret in config."));
  EXPECT_EQ(auth::DefaultSigner(), nullptr);
  EXPECT_FALSE(auth::SignUserToken("a@example.com").ok());
}

}  // namespace
