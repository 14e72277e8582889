// Sign-up, sign-in, sign-out and the sign-in rate limit.

#include <gtest/gtest.h>

#include "user/accounts_fixture.hpp"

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
  EXPECT_EQ(conf::Instance("app").GetString(ann, "appearance.dateFormat"), "yyyy-MM-dd");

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

TEST_P(SignupTest, SwitchedOffRegistrationAnswers1020BeforeTheLimiter) {
  ASSERT_FALSE(conf::Instance("app").SetBool(0, "registration.enabled", false));
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(Post("/signup/username/available", {{"username", "annsmith"}}),
              Refusal(1020, "User registration is disabled."));
  }
  EXPECT_EQ(Post("/signup/email", SignupBody("a@example.org", "annsmith")), Refusal(1020, "User registration is disabled."));
  ASSERT_FALSE(conf::Instance("app").SetBool(0, "registration.enabled", true));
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
  Get("/api/user");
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

INSTANTIATE_TEST_SUITE_P(Engines, SignupTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Engines, SignInTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
}  // namespace usertest
