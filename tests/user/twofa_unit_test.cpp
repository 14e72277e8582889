// TOTP arithmetic, key URIs and recovery codes without a database.

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "auth/password.hpp"
#include "user/twofa.hpp"

namespace {

using std::chrono::seconds;

clk::TimePoint At(std::int64_t unix_seconds) { return clk::TimePoint(seconds(unix_seconds)); }

// The SHA-1 seed of RFC 6238 appendix B, "12345678901234567890".
const std::string kRfcSecret = user::Base32Encode("12345678901234567890");

TEST(Totp, MatchesTheRfcVectors) {
  struct Case {
    std::int64_t time;
    const char* want;  // the last six digits of the RFC's eight
  };
  for (const Case& c : {Case{59, "287082"}, Case{1111111109, "081804"}, Case{1111111111, "050471"},
                        Case{1234567890, "005924"}, Case{2000000000, "279037"}, Case{20000000000, "353130"}}) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(user::TotpCodeAt(kRfcSecret, static_cast<std::uint64_t>(c.time / 30)).value_or(""), c.want);
  }
}

TEST(Totp, AcceptsTheStepBeforeAndAfterButNotTwoAway) {
  const std::int64_t now = 1234567890;
  const std::uint64_t step = now / 30;
  struct Case {
    std::int64_t offset;
    bool ok;
  };
  for (const Case& c : {Case{0, true}, Case{1, true}, Case{-1, true}, Case{2, false}, Case{-2, false}}) {
    SCOPED_TRACE(c.offset);
    auto code = user::TotpCodeAt(kRfcSecret, step + c.offset);
    ASSERT_TRUE(code);
    EXPECT_EQ(user::CheckTotp(kRfcSecret, *code, At(now)), c.ok);
  }
  EXPECT_FALSE(user::CheckTotp(kRfcSecret, "", At(now)));
  EXPECT_FALSE(user::CheckTotp("not base32!", "000000", At(now)));
}

TEST(Totp, Base32RoundTripsAndRefusesForeignCharacters) {
  for (std::string raw : {std::string(), std::string("f"), std::string("fo"), std::string("foobar"),
                          std::string("\x00\xff\x10", 3)}) {
    EXPECT_EQ(user::Base32Decode(user::Base32Encode(raw)).value_or("<none>"), raw);
  }
  EXPECT_EQ(user::Base32Encode("foobar"), "MZXW6YTBOI");
  EXPECT_EQ(user::Base32Decode("mzxw6ytboi======").value_or(""), "foobar");
  EXPECT_FALSE(user::Base32Decode("MZXW1"));  // 1 is not in the alphabet
}

TEST(Totp, GenerateSecretGivesThirtyTwoSymbolsAndTheKeyUri) {
  auto key = user::GenerateSecret("Brimel Terminal", "ann.smith");
  ASSERT_TRUE(key.ok());
  ASSERT_EQ(key->secret.size(), 32u);
  EXPECT_EQ(user::Base32Decode(key->secret).value_or("").size(), 20u);
  EXPECT_EQ(key->url, "otpauth://totp/Brimel%20Terminal:ann.smith?algorithm=SHA1&digits=6&issuer=Brimel+Terminal"
                      "&period=30&secret=" + key->secret);
  EXPECT_NE(user::GenerateSecret("Brimel Terminal", "ann.smith")->secret, key->secret);
  EXPECT_FALSE(user::GenerateSecret("", "ann").ok());
  EXPECT_FALSE(user::GenerateSecret("Brimel Terminal", "").ok());
}

TEST(RecoveryCodes, TenCodesOfFourGroupsOverTheUnambiguousAlphabetHashedInOrder) {
  auto codes = user::GenerateRecoveryCodes();
  ASSERT_TRUE(codes.ok());
  ASSERT_EQ(codes->plain.size(), 10u);
  ASSERT_EQ(codes->hashed.size(), 10u);
  std::set<std::string> distinct(codes->plain.begin(), codes->plain.end());
  EXPECT_EQ(distinct.size(), 10u);
  const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  for (const auto& code : codes->plain) {
    ASSERT_EQ(code.size(), user::kRecoveryCodeLength) << code;
    for (std::size_t i = 0; i < code.size(); ++i) {
      if (i % 5 == 4) {
        EXPECT_EQ(code[i], '-') << code;
      } else {
        EXPECT_NE(alphabet.find(code[i]), std::string::npos) << code;
      }
    }
  }
  // Spot-check the pairing of plain and hashed codes (each check is an
  // Argon2 run).
  EXPECT_TRUE(auth::CheckHash(codes->plain[0], codes->hashed[0])->match);
  EXPECT_TRUE(auth::CheckHash(codes->plain[9], codes->hashed[9])->match);
  EXPECT_FALSE(auth::CheckHash(codes->plain[0], codes->hashed[1])->match);
}

}  // namespace
