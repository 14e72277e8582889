// The second factor end to end: setup, enable, sign-in with a code, the
// code guard, recovery codes and the limits on guessing.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>
#include <cctype>

#include "db/store.hpp"
#include "edition/edition.hpp"
#include "enc/enc.hpp"
#include "user/accounts_fixture.hpp"
#include "user/internal.hpp"

namespace usertest {
namespace {

class TwoFATest : public AccountsTest {
 protected:
  /// The code an authenticator would show now, `steps` steps away.
  std::string CodeNow(int steps = 0) const {
    const auto unix_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
    return user::TotpCodeAt(secret_, static_cast<std::uint64_t>(unix_seconds / 30 + steps)).value();
  }

  /// Signs ann in, sets the factor up and enables it; returns the codes.
  json::Value EnableForAnn() {
    ann_ = AddAccount("ann", "Secret-123", user_role_);
    EXPECT_EQ(SignIn("ann", "Secret-123"), OkNull());
    auto setup = Get("/api/2fa/setup");
    secret_ = setup["data"]["secret"].get<std::string>();
    auto enabled = Post("/api/2fa/enable", {{"code", CodeNow()}});
    EXPECT_EQ(enabled["result"], true) << enabled.dump();
    return enabled["data"];
  }

  std::uint64_t ann_ = 0;
  std::string secret_;
};

TEST_P(TwoFATest, SetupTwiceReplacesTheSecretAndEnableChecksTheNewOne) {
  ann_ = AddAccount("ann", "Secret-123", user_role_);
  ASSERT_EQ(SignIn("ann", "Secret-123"), OkNull());
  // No secret yet: a six-digit code cannot be checked.
  EXPECT_EQ(Post("/api/2fa/enable", {{"code", "123456"}}), Refusal(1010, "2FA is not enabled"));

  auto first = Get("/api/2fa/setup");
  auto second = Get("/api/2fa/setup");
  ASSERT_EQ(second["result"], true);
  EXPECT_NE(first["data"]["secret"], second["data"]["secret"]);
  // The issuer is the edition's product name, as in the browser title.
  const std::string product = edition::Current().Branding.ProductName;
  ASSERT_FALSE(product.empty());
  ASSERT_TRUE(std::all_of(product.begin(), product.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == ' '; }))
      << product;
  auto spaces = [&](std::string_view as) {
    std::string out;
    for (char ch : product) out += ch == ' ' ? std::string(as) : std::string(1, ch);
    return out;
  };
  EXPECT_EQ(second["data"]["qr"], "otpauth://totp/" + spaces("%20") + ":ann?algorithm=SHA1&digits=6&issuer=" + spaces("+") +
                                      "&period=30&secret=" + second["data"]["secret"].get<std::string>());
  secret_ = first["data"]["secret"].get<std::string>();
  EXPECT_EQ(Post("/api/2fa/enable", {{"code", CodeNow()}}), Refusal(1010, "Invalid verification code"));
  secret_ = second["data"]["secret"].get<std::string>();
  // Spaces around the code are fine; the step before counts too.
  auto enabled = Post("/api/2fa/enable", {{"code", " " + CodeNow(-1) + " "}});
  ASSERT_EQ(enabled["result"], true) << enabled.dump();
  EXPECT_EQ(enabled["data"].size(), 10u);
  EXPECT_EQ(Get("/api/2fa/setup"), Refusal(1009, "2FA is already enabled"));
  EXPECT_EQ(Get("/api/user")["data"]["user"]["totpEnabled"], true);
}

TEST_P(TwoFATest, PasswordSignInWaitsForTheCodeBeforeAnyApiRequest) {
  EnableForAnn();
  ASSERT_EQ(Get("/api/logout"), OkNull());

  EXPECT_EQ(SignIn("ann", "Secret-123"),
            (json::Value{{"result", true}, {"data", {{"2faPending", true}}}, {"code", 0}}));
  int status = 0;
  auto pending = Get("/api/user", &status);
  EXPECT_EQ(status, 401);
  EXPECT_EQ(pending["data"], "jwt: token is empty");

  EXPECT_EQ(Post("/2fa/signin", {{"code", CodeNow(2)}}), Refusal(1010, "Invalid verification code"));
  EXPECT_EQ(Post("/2fa/signin", {{"code", CodeNow()}}), OkNull());
  auto account = Get("/api/user", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(account["data"]["user"]["id"], ann_);
}

TEST_P(TwoFATest, RepeatedWrongCodesDropThePendingSignInAndTheRouteIsRateLimited) {
  EnableForAnn();
  ASSERT_EQ(Get("/api/logout"), OkNull());
  ASSERT_EQ(SignIn("ann", "Secret-123")["data"]["2faPending"], true);
  const std::string wrong = CodeNow(3);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Post("/2fa/signin", {{"code", wrong}}), Refusal(1010, "Invalid verification code")) << i;
  }
  // The sixth try from this address is not even looked at.
  int status = 0;
  auto res = client_->Do({.method = "POST", .target = "/2fa/signin", .body = json::Value{{"code", CodeNow()}}.dump()});
  EXPECT_EQ(res.status, 429);
  // From elsewhere, with the right code: the pending sign-in is gone.
  EXPECT_EQ(Post("/2fa/signin", {{"code", CodeNow()}}, &status, "192.0.2.77"), Refusal(1000, "Failed to retrieve user"));
  Get("/api/user", &status);
  EXPECT_EQ(status, 401);
}

TEST_P(TwoFATest, RecoveryCodesWorkOnceExactlyAsIssued) {
  auto codes = EnableForAnn();
  const std::string first = codes[0].get<std::string>();
  std::string lower = codes[1].get<std::string>();
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });

  // The guard on /api/2fa/disable.
  EXPECT_EQ(Post("/api/2fa/disable", {{"code", lower}}), Refusal(1010, "Invalid recovery code"));
  EXPECT_EQ(Post("/api/2fa/disable", json::Value::object()), Refusal(1010, "Invalid verification code"));
  // A recovery code used for the second step of a sign-in.
  ASSERT_EQ(Get("/api/logout"), OkNull());
  ASSERT_EQ(SignIn("ann", "Secret-123")["data"]["2faPending"], true);
  EXPECT_EQ(Post("/2fa/signin", {{"code", first}}), OkNull());
  auto stored = db::MainDB().First<types::User>("id = ?", {ann_});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->TotpRecoveryCodes.size(), 9u);
  // Used up: the guard refuses it now.
  EXPECT_EQ(Post("/api/2fa/disable", {{"code", first}}), Refusal(1010, "Invalid recovery code"));
  EXPECT_EQ(Post("/api/2fa/disable", {{"code", codes[2]}}), OkNull());
  stored = db::MainDB().First<types::User>("id = ?", {ann_});
  EXPECT_FALSE(stored->TotpEnabled);
  EXPECT_TRUE(stored->TotpSecret.empty());
  EXPECT_TRUE(stored->TotpRecoveryCodes.empty());
}

TEST_P(TwoFATest, PasswordChangeNeedsTheCodeOnceTheFactorIsOn) {
  EnableForAnn();
  json::Value change = {{"oldPassword", "Secret-123"}, {"password", "Changed-456"}};
  EXPECT_EQ(Post("/api/password/change", change), Refusal(1010, "Invalid verification code"));
  change["code"] = CodeNow();
  EXPECT_EQ(Post("/api/password/change", change), OkNull());
  ASSERT_EQ(Get("/api/logout"), OkNull());
  EXPECT_EQ(SignIn("ann", "Secret-123")["code"], 1010);
  EXPECT_EQ(SignIn("ann", "Changed-456")["data"]["2faPending"], true);
}

TEST_P(TwoFATest, SecretsAreSealedAtRestAndSurviveARotationOfTheMasterSecret) {
  EnableForAnn();
  auto stored = [&] { return db::MainDB().First<types::User>("id = ?", {ann_})->TotpSecret; };
  const std::string sealed = stored();
  EXPECT_EQ(sealed.find(secret_), std::string::npos);
  auto opened = user::OpenSecret(ann_, sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, secret_);
  // Another user's encryptor cannot open it.
  EXPECT_FALSE(user::OpenSecret(ann_ + 1, sealed).ok());

  auto next = enc::GenerateEncryptionSecret();
  ASSERT_TRUE(next.ok());
  auto rotation = enc::NewRotation(master_secret_, *next);
  ASSERT_TRUE(rotation.ok());
  ASSERT_FALSE(user::RotateEncryption(*rotation));
  EXPECT_NE(stored(), sealed);
  ASSERT_FALSE(enc::Init({.encryption_secret = *next}));
  EXPECT_TRUE(user::VerifyCode(ann_, CodeNow()).valid);
  EXPECT_FALSE(user::VerifyCode(ann_, CodeNow(5)).valid);

  // A row written before secrets were sealed still works, and a rotation
  // seals it.
  ASSERT_TRUE(db::MainDB().Exec("UPDATE users SET totp_secret = ? WHERE id = ?", {secret_, ann_}).ok());
  EXPECT_TRUE(user::VerifyCode(ann_, CodeNow()).valid);
  auto again = enc::NewRotation(*next, master_secret_);
  ASSERT_TRUE(again.ok());
  ASSERT_FALSE(user::RotateEncryption(*again));
  EXPECT_NE(stored(), secret_);
  ASSERT_FALSE(enc::Init({.encryption_secret = master_secret_}));
  EXPECT_TRUE(user::VerifyCode(ann_, CodeNow()).valid);
}

using PasswordResetTest = AccountsTest;

TEST_P(PasswordResetTest, ARecoveryCodeResetsThePasswordOnceAndNewCodesVoidTheOld) {
  auto signup = Post("/signup/email", {{"email", "ann@example.org"},
                                       {"username", "annsmith"},
                                       {"password", "Secret-123"},
                                       {"dateFormat", "d"},
                                       {"timeFormat", "t"}});
  ASSERT_EQ(signup["result"], true);
  const auto codes = signup["data"]["recoveryCodes"];
  json::Value reset = {{"email", "ANN@example.org"}, {"recoveryCode", codes[3]}, {"newPassword", "Changed-456"}};
  EXPECT_EQ(Post("/password/reset", reset),
            (json::Value{{"result", true}, {"data", "Password reset successfully."}, {"code", 0}}));
  EXPECT_EQ(Post("/password/reset", reset), Refusal(1010, "Invalid email or recovery code."));
  EXPECT_EQ(Post("/password/reset", {{"email", "nobody@example.org"}, {"recoveryCode", codes[4]}, {"newPassword", "Changed-789"}}),
            Refusal(1010, "Invalid email or recovery code."));
  // Three resets per address and minute.
  int status = 0;
  Post("/password/reset", reset, &status);
  EXPECT_EQ(status, 429);

  EXPECT_EQ(SignIn("ann", "Changed-456"), OkNull());
  EXPECT_EQ(Post("/api/password/recovery-codes/reset", {{"password", "wrong"}}), Refusal(1010, "Invalid password."));
  auto fresh = Post("/api/password/recovery-codes/reset", {{"password", "Changed-456"}});
  ASSERT_EQ(fresh["result"], true);
  EXPECT_EQ(fresh["data"].size(), 10u);
  clock_.Advance(std::chrono::minutes(5));
  EXPECT_EQ(Post("/password/reset", {{"email", "ann@example.org"}, {"recoveryCode", codes[5]}, {"newPassword", "Changed-789"}}),
            Refusal(1010, "Invalid email or recovery code."));
  EXPECT_EQ(Post("/password/reset", {{"email", "ann@example.org"}, {"recoveryCode", fresh["data"][0]}, {"newPassword", "Changed-789"}})["result"],
            true);
}

// A refused reset must not tell an address with an account from one
// without: same status, same body, and the same number of recovery-hash
// checks (the expensive step), however many codes the account has left.
TEST_P(PasswordResetTest, RefusedResetsAnswerAndWorkAlikeForKnownAndUnknownEmails) {
  const auto ann = AddAccount("ann", "Secret-123", user_role_);
  const auto bob = AddAccount("bob", "Secret-123", user_role_);
  auto codes = user::GenerateRecoveryCodes();
  ASSERT_TRUE(codes.ok());
  ASSERT_EQ(codes->hashed.size(), user::kRecoveryCodeCount);
  const std::vector<std::string> few(codes->hashed.begin(), codes->hashed.begin() + 3);
  ASSERT_TRUE(db::MainDB()
                  .Exec("UPDATE users SET password_recovery_codes = ? WHERE id = ?",
                        {json::Value(codes->hashed).dump(), ann})
                  .ok());
  ASSERT_TRUE(
      db::MainDB().Exec("UPDATE users SET password_recovery_codes = ? WHERE id = ?", {json::Value(few).dump(), bob}).ok());
  // A well-formed code that is nobody's.
  const std::string stranger = "ABCD-EFGH-JKLM-NPQR";

  struct Case {
    const char* name;
    std::string email;
  };
  const Case cases[] = {
      {"unknown e-mail", "nobody@example.org"},
      {"account with a full set, wrong code", "ann@example.org"},
      {"account with three codes left, wrong code", "BOB@example.org"},
  };
  std::string first_body;
  int i = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::uint64_t before = user::internal::RecoveryHashChecks();
    auto res = client_->Do({.method = "POST",
                            .target = "/password/reset",
                            .body = json::Value{{"email", tc.email}, {"recoveryCode", stranger}, {"newPassword", "Changed-456"}}
                                        .dump(),
                            .remote_addr = "192.0.2." + std::to_string(20 + i++)});
    EXPECT_EQ(user::internal::RecoveryHashChecks() - before, user::kRecoveryCodeCount);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(json::Value::parse(res.body, nullptr, false), Refusal(1010, "Invalid email or recovery code."));
    if (first_body.empty()) first_body = res.body;
    EXPECT_EQ(res.body, first_body);
  }
  // Nothing was spent.
  auto left = db::MainDB().Query("SELECT password_recovery_codes FROM users WHERE id = ?", {bob});
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(json::Value::parse(left->rows[0][0].Text()).size(), 3u);
}

TEST_P(PasswordResetTest, ARecoveryCodeIsSpentOnceEvenByRacingRequests) {
  const auto ann = AddAccount("ann", "Secret-123", user_role_);
  auto codes = user::GenerateRecoveryCodes();
  ASSERT_TRUE(codes.ok());
  const std::string list = json::Value(codes->hashed).dump();
  ASSERT_TRUE(db::MainDB()
                  .Exec("UPDATE users SET totp_recovery_codes = ?, password_recovery_codes = ? WHERE id = ?",
                        {list, list, ann})
                  .ok());
  constexpr int kRacers = 4;

  std::atomic<int> second_factor_wins{0};
  {
    std::vector<std::jthread> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back([&] {
        auto spent = user::VerifyRecoveryCode(ann, codes->plain[0]);
        if (spent.ok() && *spent) ++second_factor_wins;
      });
    }
  }
  EXPECT_EQ(second_factor_wins.load(), 1);

  std::atomic<int> reset_wins{0};
  {
    std::vector<std::jthread> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back([&, i] {
        web::TestClient client(*app_);
        auto res = client.Do({.method = "POST",
                              .target = "/password/reset",
                              .body = json::Value{{"email", "ann@example.org"},
                                                  {"recoveryCode", codes->plain[1]},
                                                  {"newPassword", "Changed-" + std::to_string(100 + i)}}
                                          .dump(),
                              .remote_addr = "192.0.2." + std::to_string(10 + i)});
        if (json::Value::parse(res.body, nullptr, false).value("result", false)) ++reset_wins;
      });
    }
  }
  EXPECT_EQ(reset_wins.load(), 1);
  auto stored = db::MainDB().First<types::User>("id = ?", {ann});
  EXPECT_EQ(stored->TotpRecoveryCodes.size(), 9u);
  EXPECT_EQ(stored->PasswordRecoveryCodes.size(), 9u);
}

INSTANTIATE_TEST_SUITE_P(Engines, TwoFATest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Engines, PasswordResetTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
}  // namespace usertest
