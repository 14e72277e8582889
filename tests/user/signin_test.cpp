// Sign-up, sign-in, sign-out and the sign-in rate limit.

#include <gtest/gtest.h>

#include "db/store.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "global/useragent.hpp"
#include "user/accounts_fixture.hpp"
#include "user/keys.hpp"

namespace usertest {
namespace {

const char* kWrongCredentials = "Failed to log you in. Make sure you used the correct email address and password.";

json::Value SignupBody(const std::string& email, const std::string& username) {
  return {{"email", email},
          {"username", username},
          {"password", "Secret-123"},
          {"dateFormat", "yyyy-MM-dd"},
          {"timeFormat", "HH:mm"}};
}

using SignupTest = AccountsTest;

TEST_P(SignupTest, FirstAccountIsAdministratorLaterOnesAreUsersAndNamesAreUniqueIgnoringCase) {
  auto first = Post("/signup/email", SignupBody("Ann@example.org", "annsmith"));
  ASSERT_EQ(first["result"], true) << first.dump();
  EXPECT_EQ(first["data"]["user"]["roleId"], admin_role_);
  EXPECT_EQ(first["data"]["user"]["email"], "Ann@example.org");
  EXPECT_FALSE(first["data"]["user"].contains("password"));
  EXPECT_EQ(first["data"]["recoveryCodes"].size(), 10u);
  const auto ann = first["data"]["user"]["id"].get<std::uint64_t>();
  EXPECT_EQ(conf::Instance("app").GetString(ann, user::kDateFormat.name), "yyyy-MM-dd");

  EXPECT_EQ(Post("/signup/email", SignupBody("ann@EXAMPLE.org", "other.name")),
            Refusal(1001, "Email is already taken."));
  EXPECT_EQ(Post("/signup/email", SignupBody("bob@example.org", "AnnSmith")), Refusal(1002, "Username is already taken."));
  // The availability check is exact, sign-up is not.
  EXPECT_EQ(Post("/signup/username/available", {{"username", "AnnSmith"}}), OkNull());
  EXPECT_EQ(Post("/signup/username/available", {{"username", "annsmith"}}),
            (json::Value{{"result", false}, {"data", nullptr}, {"code", 0}}));

  auto second = Post("/signup/email", SignupBody("bob@example.org", "bobjones"));
  ASSERT_EQ(second["result"], true) << second.dump();
  EXPECT_EQ(second["data"]["user"]["roleId"], user_role_);
  // Sign-up does not sign in.
  int status = 0;
  Get("/api/user", &status);
  EXPECT_EQ(status, 401);
}

TEST_P(SignupTest, SignUpRecordsWhenEachAccountWasMade) {
  const auto first_at = clock_.Now();
  auto ann = Post("/signup/email", SignupBody("ann@example.org", "annsmith"));
  ASSERT_EQ(ann["result"], true) << ann.dump();
  clock_.Advance(std::chrono::minutes(90));
  auto bob = Post("/signup/email", SignupBody("bob@example.org", "bobjones"));
  ASSERT_EQ(bob["result"], true) << bob.dump();

  struct Case {
    const char* name;
    json::Value reply;
    clk::TimePoint want;
  };
  const Case cases[] = {
      {"first", ann, first_at},
      {"ninety minutes later", bob, first_at + std::chrono::minutes(90)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto id = tc.reply["data"]["user"]["id"].get<std::uint64_t>();
    auto stored = db::MainDB().First<types::User>("id = ?", {id});
    ASSERT_TRUE(stored.ok());
    EXPECT_FALSE(stored->CreatedAt.IsZero());
    EXPECT_EQ(stored->CreatedAt.Unix(), global::Time::FromSys(tc.want).Unix());
    // The reply shows the stored time.
    EXPECT_EQ(tc.reply["data"]["user"]["createdAt"], json::Value(stored->CreatedAt).get<std::string>());
  }
}

TEST_P(SignupTest, InvalidBodiesAnswerTheFailedFieldsWithCode1009) {
  struct Case {
    const char* name;
    std::string target;
    json::Value body;
    json::Value fields;
  };
  const Case cases[] = {
      {"bad email and weak password", "/signup/email",
       {{"email", "nope"}, {"username", "annsmith"}, {"password", "abc"}, {"dateFormat", "d"}, {"timeFormat", "t"}},
       json::Value::parse(R"([{"field":"Email","tag":"email"},{"field":"Password","tag":"password"}])")},
      {"short user name, formats missing", "/signup/email",
       {{"email", "a@example.org"}, {"username", "ab"}, {"password", "Secret-123"}},
       json::Value::parse(
           R"([{"field":"Username","tag":"username"},{"field":"DateFormat","tag":"required"},{"field":"TimeFormat","tag":"required"}])")},
      {"sign-in without password", "/signin/email", {{"email", "a@example.org"}},
       json::Value::parse(R"([{"field":"Password","tag":"required"}])")},
      {"reset with weak password", "/password/reset",
       {{"email", "a@example.org"}, {"recoveryCode", "X"}, {"newPassword", "password"}},
       json::Value::parse(R"([{"field":"NewPassword","tag":"password"}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Post(c.target, c.body, nullptr, std::string("198.51.100.") + std::to_string(&c - cases)),
              (json::Value{{"result", false}, {"data", c.fields}, {"code", 1009}}));
  }
  auto res = client_->Post("/signin/email", "{not json");
  EXPECT_EQ(res.status, 400);
}

TEST_P(SignupTest, StoredTextFieldsTakeTheirBoundAndRefuseOneMore) {
  const auto ann = AddAccount("ann", "Secret-123", user_role_);
  ASSERT_EQ(SignIn("ann", "Secret-123"), OkNull());
  // An address or a user name of exactly `length` characters, told apart by `tag`.
  auto email = [](const std::string& tag, std::size_t length) {
    const std::string domain = "@example.org";
    return tag + std::string(length - tag.size() - domain.size(), 'e') + domain;
  };
  auto name = [](const std::string& tag, std::size_t length) { return tag + std::string(length - tag.size(), 'n'); };
  struct Case {
    const char* name;
    const char* target;
    const char* key;  // the body's key
    std::string value;
    const char* failed;  // the declared field refused; null: accepted
  };
  const Case cases[] = {
      {"sign-up e-mail of 254", "/signup/email", "email", email("su1", 254), nullptr},
      {"sign-up e-mail of 255", "/signup/email", "email", email("su2", 255), "Email"},
      {"sign-up user name of 64", "/signup/email", "username", name("su3", 64), nullptr},
      {"sign-up user name of 65", "/signup/email", "username", name("su4", 65), "Username"},
      {"sign-up date format of 64", "/signup/email", "dateFormat", std::string(64, 'd'), nullptr},
      {"sign-up date format of 65", "/signup/email", "dateFormat", std::string(65, 'd'), "DateFormat"},
      {"sign-up time format of 64", "/signup/email", "timeFormat", std::string(64, 'H'), nullptr},
      {"sign-up time format of 65", "/signup/email", "timeFormat", std::string(65, 'H'), "TimeFormat"},
      {"new e-mail of 254", "/api/user/email/change", "email", email("ch1", 254), nullptr},
      {"new e-mail of 255", "/api/user/email/change", "email", email("ch2", 255), "Email"},
      {"new user name of 64", "/api/user/username/change", "username", name("ch3", 64), nullptr},
      {"new user name of 65", "/api/user/username/change", "username", name("ch4", 65), "Username"},
  };
  // What the account's row or settings hold under a body key.
  auto stored = [](std::uint64_t id, const std::string& key) -> std::string {
    if (key == "dateFormat" || key == "timeFormat") return conf::Instance("app").GetString(id, "appearance." + key);
    auto u = db::MainDB().First<types::User>("id = ?", {id});
    if (!u.ok()) return "<no user>";
    return key == "email" ? u->Email : u->Username;
  };
  int row = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ++row;
    const bool signup = std::string_view(tc.target) == "/signup/email";
    // Each sign-up starts from a valid body of its own, from its own address
    // (sign-ups are rate limited per client).
    json::Value body = signup ? SignupBody("row" + std::to_string(row) + "@example.org", "rowuser" + std::to_string(row))
                              : json::Value::object();
    body[tc.key] = tc.value;
    auto res = Post(tc.target, body, nullptr, "203.0.113." + std::to_string(row));
    if (tc.failed != nullptr) {
      const json::Value failures = json::Value::array({json::Value{{"field", tc.failed}, {"tag", "max"}}});
      EXPECT_EQ(res, (json::Value{{"result", false}, {"data", failures}, {"code", 1009}}));
      if (signup) {
        EXPECT_EQ(db::MainDB().Count<types::User>("email = ?", {body["email"].get<std::string>()}).value(), 0);
      } else {
        EXPECT_NE(stored(ann, tc.key), tc.value);
      }
      continue;
    }
    ASSERT_EQ(res["result"], true) << res.dump();
    const std::uint64_t id = signup ? res["data"]["user"]["id"].get<std::uint64_t>() : ann;
    EXPECT_EQ(stored(id, tc.key), tc.value);
  }
}

TEST_P(SignupTest, NoWriteLockIsHeldWhileThePasswordIsHashed) {
  if (GetParam() != db::Dialect::kSQLite) GTEST_SKIP() << "one write lock for the whole database is SQLite's";
  // A writer without patience: its BEGIN IMMEDIATE fails at once while any
  // other connection holds the database's write lock.
  auto other = db::Open({.dialect = db::Dialect::kSQLite,
                         .dsn = (dir_ / "test.db").string() + "?_journal_mode=WAL&_busy_timeout=0&_txlock=immediate"});
  ASSERT_TRUE(other.ok()) << other.error().Text();
  bool hashed = false;
  global::Error write_while_hashed;
  web::App app;
  web::RouteGroup api = app.Group("/api");
  user::RegisterUserRoutes(app, api,
                           {.clock = &clock_, .executor = &executor_, .after_signup_hash = [&] {
                              hashed = true;
                              write_while_hashed = other->Transaction([](const db::DB&) { return global::Error{}; });
                            }});
  web::TestClient client(app);
  auto res = client.Do({.method = "POST",
                        .target = "/signup/email",
                        .headers = {{"Content-Type", "application/json"}},
                        .body = SignupBody("ann@example.org", "annsmith").dump(),
                        .remote_addr = "127.0.0.1"});
  auto body = json::Value::parse(res.body, nullptr, false);
  EXPECT_EQ(body["result"], true) << res.body;
  ASSERT_TRUE(hashed);
  EXPECT_FALSE(write_while_hashed) << write_while_hashed.Text();
  other->Close();
}

TEST_P(SignupTest, SwitchedOffRegistrationAnswers1020BeforeTheLimiter) {
  ASSERT_FALSE(conf::Instance("app").SetBool(0, user::kRegistrationEnabled.name, false));
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(Post("/signup/username/available", {{"username", "annsmith"}}),
              Refusal(1020, "User registration is disabled."));
  }
  EXPECT_EQ(Post("/signup/email", SignupBody("a@example.org", "annsmith")), Refusal(1020, "User registration is disabled."));
  ASSERT_FALSE(conf::Instance("app").SetBool(0, user::kRegistrationEnabled.name, true));
  // No token was taken while switched off.
  EXPECT_EQ(Post("/signup/username/available", {{"username", "annsmith"}}), OkNull());
}

using SignInTest = AccountsTest;

TEST_P(SignInTest, WrongCredentialsAndDisabledAccountsAreRefusedWithExactSentences) {
  AddAccount("ann", "Secret-123", user_role_);
  AddAccount("dan", "Secret-123", user_role_, /*active=*/false);
  struct Case {
    const char* name;
    std::string email, password;
    json::Value want;
  };
  const Case cases[] = {
      {"unknown e-mail", "nobody@example.org", "Secret-123", Refusal(1010, kWrongCredentials)},
      {"wrong password", "ann@example.org", "Secret-124", Refusal(1010, kWrongCredentials)},
      {"e-mail in another case", "ANN@example.org", "Secret-123", Refusal(1010, kWrongCredentials)},
      {"disabled, wrong password", "dan@example.org", "nope", Refusal(1010, kWrongCredentials)},
      {"disabled, right password", "dan@example.org", "Secret-123",
       Refusal(1029, "Your account has been disabled. Contact your administrator.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Post("/signin/email", {{"email", c.email}, {"password", c.password}}), c.want);
  }
  int status = 0;
  Get("/api/user", &status);
  EXPECT_EQ(status, 401);
}

TEST_P(SignInTest, SignInStartsAFreshSessionAndSignOutEndsIt) {
  const auto ann = AddAccount("ann", "Secret-123", user_role_);
  // A session identifier known before the sign-in is not the signed-in one.
  // (A session reaches the browser once something is stored in it.)
  accesstest::SignedIn::SignIn(*client_, 0, 0);
  const std::string planted = client_->Cookie(accesstest::kCookieName);
  ASSERT_FALSE(planted.empty());
  EXPECT_EQ(SignIn("ann", "Secret-123"), OkNull());
  EXPECT_NE(client_->Cookie(accesstest::kCookieName), planted);

  int status = 0;
  auto account = Get("/api/user", &status);
  ASSERT_EQ(status, 200) << account.dump();
  EXPECT_EQ(account["data"]["user"]["id"], ann);
  EXPECT_EQ(account["data"]["user"]["email"], "ann@example.org");
  EXPECT_TRUE(account["data"]["settings"].is_array());

  web::TestClient attacker(*app_);
  attacker.SetCookie(accesstest::kCookieName, planted);
  auto res = attacker.Get("/api/user");
  EXPECT_EQ(res.status, 401);

  EXPECT_EQ(Get("/api/logout"), OkNull());
  Get("/api/user", &status);
  EXPECT_EQ(status, 401);
}

TEST_P(SignInTest, SixthAttemptWithinAMinuteIsRefusedPerClientAndPasswordChangesShareTheBucket) {
  AddAccount("ann", "Secret-123", user_role_);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(SignIn("ann", "Secret-123"), OkNull());
  json::Value change = {{"oldPassword", "wrong-one"}, {"password", "Changed-456"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Post("/api/password/change", change), Refusal(1009, "Current password wrong")) << i;
  }
  int status = 0;
  auto refused = client_->Do({.method = "POST", .target = "/api/password/change", .body = change.dump()});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "");
  // Another address has its own bucket.
  EXPECT_EQ(Post("/signin/email", {{"email", "ann@example.org"}, {"password", "x"}}, &status, "192.0.2.50"),
            Refusal(1010, kWrongCredentials));
  // A minute later one more token is there.
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_EQ(SignIn("ann", "Secret-123", &status), OkNull());
  SignIn("ann", "Secret-123", &status);
  EXPECT_EQ(status, 429);
}

TEST_P(SignInTest, ACompletedSignInNotifiesTheUserWhoAskedForIt) {
  const std::string kFirefox = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0";
  struct Sent {
    std::uint64_t user;
    std::int64_t service;
    std::string title, message, rcpt;
  };
  std::vector<Sent> sent;
  user::SetSignInNotifier([&](std::uint64_t user, std::int64_t service, const std::string& title,
                              const std::string& message, const std::string& rcpt) {
    sent.push_back({user, service, title, message, rcpt});
    return global::Error{};
  });
  const auto ann = AddAccount("ann", "Secret-123", user_role_);
  // Gives the account its own settings rows, as sign-up does.
  events::Default().Publish(events::UserRegistered{.UserID = ann, .RoleID = user_role_});
  auto& core = conf::Instance("app");
  ASSERT_EQ(SignIn("ann", "Secret-123"), OkNull());
  EXPECT_TRUE(sent.empty());  // not asked for

  ASSERT_FALSE(core.SetBool(ann, user::kSignInNotificationEnabled.name, true));
  ASSERT_FALSE(core.SetInt(ann, user::kSignInNotificationServiceID.name, 7));
  ASSERT_EQ(SignIn("ann", "Secret-123"), OkNull());
  EXPECT_TRUE(sent.empty());  // no recipient

  ASSERT_FALSE(core.SetString(ann, user::kSignInNotificationRecipient.name, "ann@example.org"));
  auto res = client_->Do({.method = "POST",
                          .target = "/signin/email",
                          .headers = {{"User-Agent", kFirefox}},
                          .body = json::Value{{"email", "ann@example.org"}, {"password", "Secret-123"}}.dump(),
                          .remote_addr = "127.0.0.1"});
  ASSERT_EQ(json::Value::parse(res.body), OkNull());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].user, ann);  // the channel is looked up as this user's
  EXPECT_EQ(sent[0].service, 7);
  EXPECT_EQ(sent[0].rcpt, "ann@example.org");
  EXPECT_TRUE(sent[0].title.ends_with(": New Sign In Detected")) << sent[0].title;
  EXPECT_TRUE(sent[0].message.starts_with("A new sign in was detected for your account.\n\nTime\n")) << sent[0].message;
  EXPECT_NE(sent[0].message.find("\nBrowser: " + global::FormatUserAgent(kFirefox) + "\n"), std::string::npos)
      << sent[0].message;
  EXPECT_TRUE(sent[0].message.ends_with("\nIP-Adress: 127.0.0.1")) << sent[0].message;
}

INSTANTIATE_TEST_SUITE_P(Engines, SignupTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Engines, SignInTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
}  // namespace usertest
